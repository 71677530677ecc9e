// The KF and wRF kernels. A task takes one or more bands of 8 rows; it
// first accumulates the sparse shared sums in its own output cells
// (through the postings), then combines each band with 4 columns at a time
// over the dense rows: the dense pass (one instruction-set variant, chosen
// once per process) fills the 8 lanes of each of the 32 pairs, and the
// pair's lanes, sparse sum and self terms are then combined here in their
// fixed order. How rows and columns are grouped changes no pair's sums.
#include "distances/weighted.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "distances/boundary.hpp"
#include "distances/matrix.hpp"
#include "distances/weighted_dense.hpp"
#include "distances/weighted_ops.hpp"

namespace tesselmark::distances {

namespace {

using namespace detail;

bool sparse_less(const SparseEntry& x, const SparseEntry& y) {
  return x.column < y.column;
}

template <class M>
struct WeightedLayout {
  Rows<double> rows;
  std::vector<double> self_terms;
  Postings postings;
  // Rows free of NaN and negative lengths; a pair of clean rows may take
  // the metric's shortcut in the dense pass.
  std::vector<std::uint8_t> clean;
};

template <class M>
WeightedLayout<M> weighted_lay_out(Input& input, std::uint32_t threshold,
                                   std::uint32_t shift) {
  const std::size_t n = input.tree_count();
  const std::span<const std::uint32_t> freqs = input.freqs();
  const std::size_t split_count = freqs.size();
  ColumnPlan plan = assign_columns(freqs, n, Family::weighted);
  plan.dense = count_dense(freqs, n, Family::weighted, threshold).dense;
  const std::size_t m = plan.dense;

  PostingsBuilder builder =
      Postings::builder(freqs, plan.column_of, m, plan.column_count, n, shift,
                        /*weighted=*/true);
  auto fill = [&](std::span<double> row, const InternSnap& snap,
                  std::vector<SparseEntry>& sparse) -> double {
    const std::uint32_t* column_of = plan.column_of.data();
    double private_sum = 0.0;
    for_each_split_length(snap, split_count, [&](std::uint32_t id, double b) {
      const std::uint32_t col = column_of[id];
      if (col == NO_COLUMN) {
        private_sum += M::g(b, b);
      } else if (col >= m) {
        sparse.push_back({static_cast<std::uint32_t>(col - m), b});
      } else {
        row[col] = b;
      }
    });
    std::sort(sparse.begin(), sparse.end(), sparse_less);
    alignas(16) double lanes[LANES] = {};
    if (m > 0) accumulate<M>(lanes, row.data(), row.data(), 0, m);
    double sparse_sum = 0.0;
    for (const SparseEntry& e : sparse) sparse_sum += M::g(e.length, e.length);
    return private_sum + (lane_sum(lanes) + sparse_sum);
  };
  LaidOut<double, double> laid =
      lay_out<double, double>(input, shift, m, builder, fill);

  WeightedLayout<M> out;
  out.postings = std::move(builder).finish();
  out.rows = std::move(laid.rows);
  out.self_terms = std::move(laid.self_terms);
  out.clean.assign(n, 0);
  if (m > 0) {
    pool::for_each_index(n, [&](std::size_t t) {
      const double* row = out.rows.row(t);
      bool clean = true;
      for (std::size_t x = 0; x < m; ++x) clean &= row[x] >= 0.0;
      out.clean[t] = clean;
    });
  }
  return out;
}

// Trees per block of the dense pass: their rows take about 256 KiB, an
// eighth of a typical second-level cache, a whole number of column groups.
std::size_t column_block(std::size_t m) {
  constexpr std::size_t BLOCK_BYTES = std::size_t{1} << 18;
  const std::size_t row_bytes = std::max<std::size_t>(1, m) * sizeof(double);
  const std::size_t trees = BLOCK_BYTES / row_bytes / GROUP_COLUMNS;
  return std::max<std::size_t>(1, trees) * GROUP_COLUMNS;
}

// Later trees per sparse step of a task of t rows: their cells take about
// 512 KiB, a quarter of a typical second-level cache, whole blocks.
std::size_t sparse_span(std::size_t t, std::size_t block) {
  constexpr std::size_t SPAN_BYTES = std::size_t{1} << 19;
  const std::size_t blocks = SPAN_BYTES / (t * sizeof(double)) / block;
  return std::max<std::size_t>(1, blocks) * block;
}

// A task of several bands of TASK_ROWS rows reads the later trees' rows
// from memory once for all its bands: up to 8 bands, as long as every
// thread still gets 16 tasks to balance the unequal rows.
std::size_t rows_per_task(std::size_t n, std::size_t threads) {
  std::size_t rows = 8 * TASK_ROWS;
  while (rows > TASK_ROWS && n / rows < 16 * threads) rows /= 2;
  return rows;
}

// row[y] += g(b, length) for the postings from q on, up to the end of the
// column or the first tree y at or past `stop`; returns where it stopped.
// Kept out of line: inside the task's loop nest its pointers would not
// stay in registers.
template <class M>
[[gnu::noinline]] std::size_t add_sparse(double* row, double b,
                                         const std::uint32_t* trees,
                                         const double* lengths, std::size_t q,
                                         std::size_t end, std::size_t stop) {
  for (; q < end; ++q) {
    const std::uint32_t y = trees[q];
    if (y >= stop) break;
    row[y] += M::g(b, lengths[q]);
  }
  return q;
}

// Points the N slots at the dense rows of trees first, first + 1, ...,
// first + used - 1; the slots past `used` repeat the first tree, so that the
// dense pass always reads valid rows (their lanes are never used).
template <class M, std::size_t N>
void point_at(const WeightedLayout<M>& laid, std::size_t first,
              std::size_t used, const double* (&rows)[N], bool (&clean)[N]) {
  for (std::size_t k = 0; k < N; ++k) {
    const std::size_t i = first + (k < used ? k : 0);
    rows[k] = laid.rows.row(i);
    clean[k] = laid.clean[i] != 0;
  }
}

template <class M>
void weighted_task(const WeightedLayout<M>& laid, WeightedDense dense,
                   std::size_t n, std::size_t f, std::span<double> cells) {
  const std::size_t t = cells.size() / n;
  const Postings& postings = laid.postings;
  const std::size_t m = laid.rows.width;

  // The later trees are taken in spans whose cells (t rows of them) stay in
  // the second-level cache from the sparse pass to the final values.
  const std::size_t block = column_block(m);
  const std::size_t span = sparse_span(t, block);

  // Per own sparse entry of the task's rows, in row and entry order: the
  // next posting not yet added.
  std::vector<std::size_t> cursors;
  for (std::size_t r = 0; r < t; ++r) {
    const Postings::Own own = postings.own(f + r);
    for (std::size_t e = own.begin; e < own.end; ++e) {
      cursors.push_back(postings.later_own(own, e));
    }
  }

  alignas(64) PairLanes lanes;
  DenseGroup group;
  group.m = m;
  for (std::size_t sb = f + 1; sb < n; sb += span) {
    const std::size_t se = std::min(n, sb + span);

    // Sparse pass: each cell (i, y) collects g over the sparse columns the
    // two trees share, in ascending column order (a cell's terms all come
    // in the span that holds y, entry by entry).
    const std::uint32_t* posted = postings.trees.data();
    const double* posted_lengths = postings.lengths.data();
    std::size_t k = 0;
    for (std::size_t r = 0; r < t; ++r) {
      double* row = cells.data() + r * n;
      const Postings::Own own = postings.own(f + r);
      for (std::size_t e = own.begin; e < own.end; ++e, ++k) {
        const double b = own.block->lengths[e];
        const std::size_t end = postings.column_end(own.block->columns[e]);
        cursors[k] =
            add_sparse<M>(row, b, posted, posted_lengths, cursors[k], end, se);
      }
    }

    // Dense pass: the task's rows in bands of TASK_ROWS against the span's
    // trees, one block of trees at a time for all bands, so that a block's
    // rows are fetched from memory once per task and then read from cache.
    for (std::size_t jb = sb; jb < se; jb += block) {
      const std::size_t je = std::min(se, jb + block);
      for (std::size_t band = 0; band < t; band += TASK_ROWS) {
        const std::size_t fb = f + band;
        const std::size_t tb = std::min(TASK_ROWS, t - band);
        group.first_row = fb;
        group.rows_used = tb;
        point_at(laid, fb, tb, group.rows, group.row_clean);
        for (std::size_t j0 = std::max(jb, fb + 1); j0 < je;
             j0 += GROUP_COLUMNS) {
          const std::size_t used = std::min(GROUP_COLUMNS, je - j0);
          group.first_column = j0;
          group.columns_used = used;
          point_at(laid, j0, used, group.columns, group.column_clean);
          if (m > 0) {
            dense(group, lanes);
          } else {
            std::memset(lanes, 0, sizeof lanes);
          }
          for (std::size_t r = 0; r < tb; ++r) {
            const std::size_t i = fb + r;
            for (std::size_t c = 0; c < used; ++c) {
              const std::size_t j = j0 + c;
              if (j <= i) continue;
              double& cell = cells[(band + r) * n + j];
              const double p = lane_sum(lanes[r][c]) + cell;
              const double raw =
                  (laid.self_terms[i] + laid.self_terms[j]) - (p + p);
              cell = M::h(clamp_raw(raw));
            }
          }
        }
      }
    }
  }
}

template <class M>
void weighted_distances(Input input, const EngineSettings& settings,
                        WeightedDense dense, std::span<double> out,
                        std::atomic<std::uint64_t>* progress,
                        MatrixCells cells) {
  const std::size_t n = input.tree_count();
  TM_CHECK(out.size() == matrix_cells(n, sizeof(double)));
  if (n == 0) return;
  TM_CHECK(n < UINT32_MAX);
  const std::size_t task_rows = settings.weighted_rows != 0
                                    ? settings.weighted_rows
                                    : rows_per_task(n, pool::thread_count());
  TM_CHECK(task_rows % TASK_ROWS == 0);
  const WeightedLayout<M> laid =
      weighted_lay_out<M>(input, settings.threshold, settings.shift);
  fill_symmetric(
      n, task_rows, out, progress,
      [&](std::size_t f, std::span<double> rows) {
        weighted_task<M>(laid, dense, n, f, rows);
      },
      cells);
}

EngineSettings weighted_settings(std::size_t n) {
  EngineSettings settings;
  // Read even for an empty tree set, so that the first call fixes it.
  settings.threshold = dense_threshold(weighted_dense_share(), n);
  settings.shift = block_shift(pool::thread_count());
  return settings;
}

}  // namespace

void weighted_distances_split(WeightedMetric metric, Input input,
                              const EngineSettings& settings,
                              std::span<double> out,
                              std::atomic<std::uint64_t>* progress,
                              MatrixCells cells) {
  detail::weighted_distances_with(detail::weighted_dense_variant(), metric,
                                  std::move(input), settings, out, progress,
                                  cells);
}

void detail::weighted_distances_with(const WeightedDenseVariant& dense,
                                     WeightedMetric metric, Input input,
                                     const EngineSettings& settings,
                                     std::span<double> out,
                                     std::atomic<std::uint64_t>* progress,
                                     MatrixCells cells) {
  if (metric == WeightedMetric::kf) {
    weighted_distances<Kf>(std::move(input), settings, dense.kf, out, progress,
                           cells);
  } else {
    weighted_distances<Wrf>(std::move(input), settings, dense.wrf, out,
                            progress, cells);
  }
}

void distance_kf(Input input, std::span<double> out,
                 std::atomic<std::uint64_t>* progress, MatrixCells cells) {
  const EngineSettings settings = weighted_settings(input.tree_count());
  weighted_distances_split(WeightedMetric::kf, std::move(input), settings, out,
                           progress, cells);
}

void distance_wrf(Input input, std::span<double> out,
                  std::atomic<std::uint64_t>* progress, MatrixCells cells) {
  const EngineSettings settings = weighted_settings(input.tree_count());
  weighted_distances_split(WeightedMetric::wrf, std::move(input), settings, out,
                           progress, cells);
}

}  // namespace tesselmark::distances
