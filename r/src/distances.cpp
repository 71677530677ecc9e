// Distances straight into R's memory. All pairs of one set fill the vector
// behind a `dist` object, whose layout is the engine's condensed one:
//
//   R's dist: column-major lower triangle   (2,1) (3,1) ... (n,1) (3,2) ...
//   condensed: row-major upper triangle     (1,2) (1,3) ... (1,n) (2,3) ...
//
// the same cells in the same order, since d(i, j) = d(j, i). A rectangle
// is computed row-major, as everywhere else in the engine, then turned
// into R's column-major matrix (a single row or column needs no turning).
#include <Rcpp.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "call.hpp"
#include "distances/boundary.hpp"
#include "handle.hpp"
#include "metrics.hpp"

namespace tesselmark::r {

namespace {

// The engine's dense shares as the Python package sets them, so that both
// give the same bits.
sets::Tuning tuning_for(sets::Metric metric, std::size_t trees) {
  sets::Tuning tuning;
  tuning.threads = pool::thread_count();
  if (metric != sets::Metric::rf) {
    tuning.weighted_share = distances::weighted_dense_share();
  } else if (trees >= distances::RF_SHARE_MIN_TREES) {
    tuning.rf_share = distances::rf_dense_share();
  }
  return tuning;
}

// Row-major `from` (rows x cols) into column-major `to`, in tiles that
// stay in cache.
template <class T>
void transpose(const T* from, T* to, std::size_t rows, std::size_t cols) {
  constexpr std::size_t TILE = 64;
  for (std::size_t i0 = 0; i0 < rows; i0 += TILE) {
    for (std::size_t j0 = 0; j0 < cols; j0 += TILE) {
      const std::size_t i1 = std::min(rows, i0 + TILE);
      const std::size_t j1 = std::min(cols, j0 + TILE);
      for (std::size_t i = i0; i < i1; ++i)
        for (std::size_t j = j0; j < j1; ++j) to[j * rows + i] = from[i * cols + j];
    }
  }
}

}  // namespace

}  // namespace tesselmark::r

// Distances between the trees of set `a` (rows `index_a`, NULL for all):
// with `b` NULL all pairs as a dist vector, else the length(a) x length(b)
// matrix against `b`. Integers for an integer metric not normalised.
// [[Rcpp::export(name = ".distances")]]
SEXP distances(SEXP a, SEXP index_a, SEXP b, SEXP index_b, std::string metric,
               bool normalize, int threads) {
  using namespace tesselmark;
  const r::MetricRow& row = r::metric_row(metric);
  const sets::SharedSet sa = r::shared_set_of(a);
  const sets::SharedSet sb = Rf_isNull(b) ? nullptr : r::shared_set_of(b);
  std::vector<std::uint32_t> storage_a, storage_b;
  const sets::Rows rows = r::rows_of(index_a, *sa, storage_a);
  const sets::Rows cols = sb ? r::rows_of(index_b, *sb, storage_b) : rows;
  if (normalize && !row.normalizable) {
    r::stop("normalize = TRUE does not apply to '" + metric + "'");
  }
  if (row.lengths && (!sa->has_lengths() || (sb && !sb->has_lengths()))) {
    r::stop("'" + metric +
            "' needs branch lengths, and these trees were read without them");
  }
  if (sb && (sa->leaf_names() != sb->leaf_names() ||
             sa->rooted() != sb->rooted())) {
    r::stop(std::string("the two tree sets differ in taxa or rootedness"));
  }
  sets::Request request;
  request.metric = row.metric;
  request.normalize = normalize;
  const bool integer = row.integer && !normalize;
  const sets::CellType cell =
      integer ? sets::CellType::u32 : sets::CellType::f64;
  const std::size_t n = rows.size(*sa);
  const std::size_t m = sb ? cols.size(*sb) : n;
  const std::size_t trees =
      sa->tree_count() + (sb && sb != sa ? sb->tree_count() : 0);
  const sets::Tuning tuning = r::tuning_for(row.metric, trees);
  if (!sb) {
    const auto cells = static_cast<R_xlen_t>(distances::square_pairs(n));
    Rcpp::RObject out = integer ? Rcpp::RObject(Rcpp::IntegerVector(cells))
                                : Rcpp::RObject(Rcpp::NumericVector(cells));
    void* data = integer ? static_cast<void*>(INTEGER(out))
                         : static_cast<void*>(REAL(out));
    r::run(threads, [&] {
      sets::compute_square(*sa, rows, request,
                           sets::Output{data, cell, n, true}, tuning);
    });
    return out;
  }
  Rcpp::RObject out =
      integer ? Rcpp::RObject(Rcpp::IntegerMatrix(static_cast<int>(n),
                                                  static_cast<int>(m)))
              : Rcpp::RObject(Rcpp::NumericMatrix(static_cast<int>(n),
                                                  static_cast<int>(m)));
  void* data = integer ? static_cast<void*>(INTEGER(out))
                       : static_cast<void*>(REAL(out));
  const bool turn = n > 1 && m > 1;
  // Eight bytes a cell covers both kinds.
  std::unique_ptr<std::uint64_t[]> row_major;
  r::run(threads, [&] {
    if (turn) row_major.reset(new std::uint64_t[n * m]);
    sets::compute_rectangle(
        *sa, rows, *sb, cols, request,
        sets::Output{turn ? row_major.get() : data, cell, m, false}, tuning);
  });
  if (turn) {
    if (integer) {
      r::transpose(reinterpret_cast<const std::uint32_t*>(row_major.get()),
                   reinterpret_cast<std::uint32_t*>(data), n, m);
    } else {
      r::transpose(reinterpret_cast<const double*>(row_major.get()),
                   static_cast<double*>(data), n, m);
    }
  }
  return out;
}
