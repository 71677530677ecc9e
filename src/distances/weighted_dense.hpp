// The dense pass of the KF and wRF kernels, in one variant per instruction
// set. A task of 8 rows meets the later trees 4 columns at a time; for
// each of the 32 pairs the variant sums g over the dense columns into the
// pair's 8 lanes (lane k takes the columns x with x mod 8 = k, in
// increasing x). That order is all that fixes the rounding, so a 512-bit
// register holding the 8 lanes, two 256-bit registers, or four 128-bit
// ones give the same bits.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/cpu.hpp"
#include "distances/block.hpp"
#include "distances/layout.hpp"
#include "distances/weighted.hpp"
#include "distances/weighted_ops.hpp"

namespace tesselmark::distances::detail {

inline constexpr std::size_t TASK_ROWS = 8;
inline constexpr std::size_t GROUP_COLUMNS = 4;
// Dense columns per step: 12 row segments of 4 KiB stay in the first-level
// cache while one step runs.
inline constexpr std::size_t STRIPE = 512;

using PairLanes = double[TASK_ROWS][GROUP_COLUMNS][LANES];

// One task's rows against one group of columns. Unused slots (rows past
// `rows_used`, columns past `columns_used`) repeat a used row or column, so
// that every pointer can be read; their lanes are never looked at. Only
// the pairs whose column ordinal first_column + c exceeds the row ordinal
// first_row + r are wanted: a triangle gives rows and columns their
// indices, a rectangle gives every column an ordinal above every row's.
struct DenseGroup {
  const double* rows[TASK_ROWS];
  const double* columns[GROUP_COLUMNS];
  bool row_clean[TASK_ROWS];  // free of NaN and negative lengths
  bool column_clean[GROUP_COLUMNS];
  std::size_t first_row;     // ordinal of rows[0]
  std::size_t first_column;  // ordinal of columns[0]
  std::size_t rows_used;
  std::size_t columns_used;
  std::size_t m;  // dense columns (trailing zeros add nothing)
};

// Where a group's pairs are finished: row r's cell of column c at
// rows[r][c], holding the pair's sparse sum on entry; the self terms.
struct GroupCells {
  double* rows[TASK_ROWS];
  double row_self[TASK_ROWS];
  double col_self[GROUP_COLUMNS];
};

// Fills the lanes of every pair (r, c) with first_column + c > first_row + r
// (the other pairs' lanes may hold anything), then finishes each such pair:
// p = (lane 0 + lane 1 + ... + lane 7) + cell, and the cell becomes
// h(max(raw, 0)) with raw = (T_row + T_col) - (p + p), NaN kept.
using WeightedDense = void (*)(const DenseGroup& group, PairLanes& lanes,
                               const GroupCells& cells);

struct WeightedDenseVariant {
  const char* name;
  std::uint32_t needs;  // cpu::Feature bits
  WeightedDense kf;
  WeightedDense wrf;

  bool supported() const noexcept { return cpu::has(needs); }
};

// From the most portable to the fastest; the portable one comes first.
std::span<const WeightedDenseVariant> weighted_dense_variants();

// The fastest variant this CPU runs.
const WeightedDenseVariant& weighted_dense_variant();

// A step of a task's KF or wRF cells (see block.hpp), at index v - v0 of
// scratch row u (the lead is 0): the sparse pass sums into them, the dense
// pass then finishes them. `cursors` as for rf_tile.
void weighted_tile(WeightedMetric metric, const WeightedDenseVariant& dense,
                   const BlockSides& sides, const TileRange& range,
                   const TileCells<double>& cells, SparseCursor* cursors);

}  // namespace tesselmark::distances::detail
