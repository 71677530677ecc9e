// Distances straight into R's memory. All pairs of one set fill the vector
// behind a `dist` object, whose layout is the engine's condensed one:
//
//   R's dist: column-major lower triangle   (2,1) (3,1) ... (n,1) (3,2) ...
//   condensed: row-major upper triangle     (1,2) (1,3) ... (1,n) (2,3) ...
//
// the same cells in the same order, since d(i, j) = d(j, i). A rectangle
// is computed row-major, as everywhere else in the engine, then turned
// into R's column-major matrix (a single row or column needs no turning).
//
// Cells: counts the metric keeps in 32 bits come back as R integers (RF
// is below twice the taxa); 64-bit counts, which R's integers cannot
// hold, and everything else as doubles.
#include <Rcpp.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "binding/environment.hpp"
#include "call.hpp"
#include "common/transpose.hpp"
#include "handle.hpp"
#include "metrics.hpp"
#include "sets/request.hpp"

namespace tesselmark::r {

namespace {

// A u32 count R cannot hold as an integer turns the whole result into
// doubles: no metric of the table gives one, but the row alone does not
// promise it.
SEXP as_r_integers(SEXP cells) {
  const auto* u = reinterpret_cast<const std::uint32_t*>(INTEGER(cells));
  const R_xlen_t n = Rf_xlength(cells);
  for (R_xlen_t k = 0; k < n; ++k) {
    if (u[k] > static_cast<std::uint32_t>(INT32_MAX)) {
      Rcpp::NumericVector wide(n);
      for (R_xlen_t j = 0; j < n; ++j) wide[j] = u[j];
      wide.attr("dim") = Rf_getAttrib(cells, R_DimSymbol);
      return wide;
    }
  }
  return cells;
}

void* cells_of(SEXP x) {
  return TYPEOF(x) == INTSXP ? static_cast<void*>(INTEGER(x))
                             : static_cast<void*>(REAL(x));
}

}  // namespace

}  // namespace tesselmark::r

// Distances between the trees of set `a` (rows `index_a`, NULL for all):
// with `b` NULL all pairs as a dist vector, else the length(a) x length(b)
// matrix against `b`. `params`: the metric's parameters, a named list.
// [[Rcpp::export(name = ".distances")]]
SEXP distances(SEXP a, SEXP index_a, SEXP b, SEXP index_b, std::string metric,
               bool normalize, SEXP params, int threads) {
  using namespace tesselmark;
  const sets::Request request = r::request_of(metric, params, normalize);
  const distances::MetricInfo& row = *request.metric;
  const sets::SharedSet sa = r::shared_set_of(a);
  const sets::SharedSet sb = Rf_isNull(b) ? nullptr : r::shared_set_of(b);
  std::vector<std::uint32_t> storage_a, storage_b;
  const sets::Rows rows = r::rows_of(index_a, *sa, storage_a);
  const sets::Rows cols = sb ? r::rows_of(index_b, *sb, storage_b) : rows;
  if (Status fits = sets::check_sets(row, request.params, *sa, sb.get());
      !fits) {
    r::stop(fits.error());
  }
  if (sb && (sa->leaf_names() != sb->leaf_names() ||
             sa->rooted() != sb->rooted())) {
    r::stop(std::string("the two tree sets differ in taxa or rootedness"));
  }
  const CellType native = row.native(normalize);
  const bool integer = native == CellType::u32;
  const CellType cell = integer ? CellType::u32 : CellType::f64;
  const std::size_t n = rows.size(*sa);
  const std::size_t m = sb ? cols.size(*sb) : n;
  const std::size_t trees =
      sa->tree_count() + (sb && sb != sa ? sb->tree_count() : 0);
  const sets::Tuning tuning = binding::tuning_for(row.kernel.family, trees);
  // Not zeroed: the engine writes every cell, and zeroing hundreds of
  // megabytes first would cost a tenth of the call.
  const auto vector_of = [&](R_xlen_t cells) {
    return integer ? Rcpp::RObject(Rcpp::IntegerVector(Rcpp::no_init(cells)))
                   : Rcpp::RObject(Rcpp::NumericVector(Rcpp::no_init(cells)));
  };
  if (!sb) {
    Rcpp::RObject out =
        vector_of(static_cast<R_xlen_t>(distances::square_pairs(n)));
    r::run(threads, [&] {
      sets::compute_square(
          *sa, rows, request,
          sets::Output{r::cells_of(out), cell, n, sets::SquareForm::condensed},
          tuning);
    });
    return integer ? r::as_r_integers(out) : SEXP(out);
  }
  Rcpp::RObject out = vector_of(static_cast<R_xlen_t>(n * m));
  out.attr("dim") = Rcpp::IntegerVector::create(static_cast<int>(n),
                                                static_cast<int>(m));
  const bool turn = n > 1 && m > 1;
  // Eight bytes a cell hold either kind.
  std::unique_ptr<std::uint64_t[]> row_major;
  r::run(threads, [&] {
    if (turn) row_major.reset(new std::uint64_t[n * m]);
    sets::compute_rectangle(
        *sa, rows, *sb, cols, request,
        sets::Output{turn ? row_major.get() : r::cells_of(out), cell, m},
        tuning);
  });
  if (turn && integer) {
    transpose::matrix(reinterpret_cast<const std::uint32_t*>(row_major.get()),
                      n, m, reinterpret_cast<std::uint32_t*>(r::cells_of(out)));
  } else if (turn) {
    transpose::matrix(row_major.get(), n, m,
                      reinterpret_cast<std::uint64_t*>(r::cells_of(out)));
  }
  return integer ? r::as_r_integers(out) : SEXP(out);
}
