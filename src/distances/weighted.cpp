// The KF and wRF kernels. A task first accumulates, per row, the sparse
// shared sums in its scratch cells (through the column layout's postings,
// restricted to the task's columns), then combines its rows in bands of 8
// with 4 columns at a time over the dense rows: the dense pass (one
// instruction-set variant) fills the 8 lanes of each of the 32 pairs, and
// the pair's lanes, sparse sum and self terms are then combined here in
// their fixed order. How rows and columns are grouped changes no pair's
// sums, and neither does which of the two trees is the row.
#include "distances/weighted.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "distances/boundary.hpp"
#include "distances/weighted_dense.hpp"
#include "distances/weighted_ops.hpp"

namespace tesselmark::distances {

namespace detail {

namespace {

// Column trees per block of the dense pass: their rows take about 256 KiB,
// an eighth of a typical second-level cache, a whole number of column
// groups.
std::size_t column_block(std::size_t m) {
  constexpr std::size_t BLOCK_BYTES = std::size_t{1} << 18;
  const std::size_t row_bytes = std::max<std::size_t>(1, m) * sizeof(double);
  const std::size_t trees = BLOCK_BYTES / row_bytes / GROUP_COLUMNS;
  return std::max<std::size_t>(1, trees) * GROUP_COLUMNS;
}

// row[y - base] += g(b, length) for the postings from q on, up to the end
// of the column or the first tree y at or past `stop`; returns where it
// stopped. Kept out of line: inside the task's loop nest its pointers would
// not stay in registers.
template <class M>
[[gnu::noinline]] std::size_t add_sparse(double* row, std::size_t base,
                                         double b, const std::uint32_t* trees,
                                         const double* lengths, std::size_t q,
                                         std::size_t end, std::size_t stop) {
  for (; q < end; ++q) {
    const std::uint32_t y = trees[q];
    if (y >= stop) break;
    row[y - base] += M::g(b, lengths[q]);
  }
  return q;
}

// Points the N slots at the rows of `positions(first)` .. `positions(first
// + used - 1)`; the slots past `used` repeat the first one, so that the
// dense pass always reads valid rows (their lanes are never used).
template <std::size_t N, class Position>
void point_at(const WeightedPart& part, std::size_t first, std::size_t used,
              Position&& position, const double* (&rows)[N], bool (&clean)[N]) {
  for (std::size_t k = 0; k < N; ++k) {
    const std::size_t p = position(first + (k < used ? k : 0));
    rows[k] = part.rows[p];
    clean[k] = part.clean[p] != 0;
  }
}

template <class M>
const std::vector<double>& self_terms(const WeightedPart& part);
template <>
const std::vector<double>& self_terms<Kf>(const WeightedPart& part) {
  return part.self_kf;
}
template <>
const std::vector<double>& self_terms<Wrf>(const WeightedPart& part) {
  return part.self_wrf;
}

// A column ordinal above every row's: a rectangle wants all its pairs.
constexpr std::size_t ALL_PAIRS = std::size_t{1} << 62;

template <class M>
void tile(WeightedDense dense, const BlockSides& sides, const TileRange& r,
          const TileCells<double>& cells, SparseCursor* cursors) {
  const Layout& a = *sides.rows;
  const Layout& b = *sides.cols;
  const WeightedPart& rows = a.weighted();
  const WeightedPart& cols = b.weighted();
  const std::size_t m = rows.width;
  TM_CHECK(cols.width == m);
  const Postings& own_index = a.postings();
  const Postings& posted = b.postings();
  const std::vector<double>& row_self = self_terms<M>(rows);
  const std::vector<double>& col_self = self_terms<M>(cols);
  const std::size_t col_first = sides.col_first;
  auto row_position = [&](std::size_t u) { return sides.row_position(u); };
  auto col_position = [&](std::size_t v) { return col_first + v; };

  // Sparse pass: each cell (u, v) collects g over the sparse columns the
  // two trees share, in ascending column order.
  const std::uint32_t* trees = posted.trees.data();
  const double* lengths = posted.lengths.data();
  const std::size_t base = col_first + r.v0;
  const std::size_t last = col_first + r.v1;
  for (std::size_t u = r.u0; u < r.u1; ++u) {
    const std::size_t p = row_position(u);
    const Postings::Own own = own_index.own(p);
    const std::size_t lo = sides.triangle ? std::max(r.v0, u + 1) : r.v0;
    if (lo >= r.v1) {
      cursors += own.end - own.begin;
      continue;
    }
    const std::size_t first = col_first + lo;
    double* row = cells.row(r, u);
    std::fill(row + (first - base), row + (last - base), 0.0);
    for (const SparseCursor* stop = cursors + (own.end - own.begin);
         cursors != stop; ++cursors) {
      cursors->next = add_sparse<M>(row, base, cursors->length, trees, lengths,
                                    cursors->next, cursors->end, last);
    }
  }

  // Dense pass and finish (one variant does both): the task's rows in
  // bands of TASK_ROWS against its columns, one block of columns at a time
  // for all bands, so that a block's rows are fetched from memory once per
  // task and then read from cache.
  alignas(64) PairLanes lanes;
  DenseGroup group;
  group.m = rows.stride;
  const std::size_t block = column_block(m);
  for (std::size_t jb = r.v0; jb < r.v1; jb += block) {
    const std::size_t je = std::min(r.v1, jb + block);
    for (std::size_t fb = r.u0; fb < r.u1; fb += TASK_ROWS) {
      const std::size_t tb = std::min(TASK_ROWS, r.u1 - fb);
      group.first_row = sides.triangle ? fb : 0;
      group.rows_used = tb;
      point_at(rows, fb, tb, row_position, group.rows, group.row_clean);
      GroupCells finish;
      double* band_cells[TASK_ROWS];
      for (std::size_t k = 0; k < TASK_ROWS; ++k) {
        const std::size_t u = fb + (k < tb ? k : 0);
        band_cells[k] = cells.row(r, u);
        finish.row_self[k] = row_self[row_position(u)];
      }
      const std::size_t start = sides.triangle ? std::max(jb, fb + 1) : jb;
      for (std::size_t j0 = start; j0 < je; j0 += GROUP_COLUMNS) {
        const std::size_t used = std::min(GROUP_COLUMNS, je - j0);
        group.first_column = sides.triangle ? j0 : ALL_PAIRS;
        group.columns_used = used;
        point_at(cols, j0, used, col_position, group.columns,
                 group.column_clean);
        for (std::size_t k = 0; k < TASK_ROWS; ++k) {
          finish.rows[k] = band_cells[k] + (j0 - r.v0);
        }
        for (std::size_t c = 0; c < GROUP_COLUMNS; ++c) {
          finish.col_self[c] = col_self[col_position(j0 + (c < used ? c : 0))];
        }
        dense(group, lanes, finish);
      }
    }
  }
}

}  // namespace

void weighted_tile(WeightedMetric metric, const WeightedDenseVariant& dense,
                   const BlockSides& sides, const TileRange& range,
                   const TileCells<double>& cells, SparseCursor* cursors) {
  TM_CHECK(cells.lead == 0);
  if (metric == WeightedMetric::kf) {
    tile<Kf>(dense.kf, sides, range, cells, cursors);
  } else {
    tile<Wrf>(dense.wrf, sides, range, cells, cursors);
  }
}

}  // namespace detail

}  // namespace tesselmark::distances
