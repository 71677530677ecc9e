// Any block of distances between laid-out trees, into a caller's buffer.
//
//   rectangle: rows = positions of layout A, columns = positions of B
//
//        columns v0 ........................ v1        a task: a band of
//   rows ┌────────┬────────┬────────┬───────┐          rows × a span of
//   u0   │ task   │ task   │ task   │ task  │          columns, computed
//        ├────────┼────────┼────────┼───────┤          into scratch, then
//   u1   │        │        │        │       │          cast and stored
//        └────────┴────────┴────────┴───────┘
//
//   square of one list of positions: only the tasks on and above the
//   diagonal run; each stores its cells (i, j), j > i, and, for the full
//   form, their mirror (j, i) as well; the diagonal is zero.
//
//   full:       out[i * stride + j]
//   upper:      the same, cells below the diagonal left alone
//   condensed:  out[n*i - i*(i+1)/2 + (j - i - 1)] for i < j (the order of
//               scipy's condensed distance vectors)
//
// Every cell of a block equals, to the bit (after the cast), the cell of
// the same two positions in the full square of their layout, whatever the
// thread count, task shapes, views or form: a pair's sums do not depend on
// which of the two trees is the row, and two positions of one tree (the
// same root position) are 0 apart like the diagonal.
//
// Columns given as a list (unsorted or repeated) are first gathered into a
// selection of their layout; rows are read in any order directly. RF blocks
// whose trees repeat few distinct topologies compute the distances among
// one tree of each topology and copy them out (see EngineSettings::dedupe).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/cells.hpp"
#include "distances/metric.hpp"
#include "distances/settings.hpp"
#include "distances/tile.hpp"
#include "distances/tree_layout.hpp"

namespace tesselmark::distances {

// Where a block's cells go: row r of a rectangle (or of a full square) at
// base + r * stride cells. A metric's u32 counts go out as u32 or u16 (the
// caller makes sure the distances fit), its u64 counts as u64, its floats
// (and normalised distances) as f64 or f32.
struct CellBuffer {
  void* base = nullptr;
  CellType type = CellType::u32;
  std::size_t stride = 0;  // in cells; unused by the condensed form
};

enum class SquareForm { full, upper, condensed };

struct BlockOptions {
  const MetricInfo* metric = nullptr;
  // Checked against the metric's row (params.normalize only where it has
  // a normalised form).
  MetricParams params;
  // Increased by the number of pairs as tasks finish.
  std::atomic<std::uint64_t>* progress = nullptr;
};

// Whether `type` can hold the cells of `metric` (normalised or not).
bool writes(const MetricInfo& metric, bool normalize, CellType type);

// Positions of a layout: the range [first, first + count), or `list` when
// it is not empty.
struct View {
  std::size_t first = 0;
  std::size_t count = 0;
  std::span<const std::uint32_t> list;

  static View range(std::size_t first, std::size_t count) {
    return {first, count, {}};
  }
  static View of(std::span<const std::uint32_t> list) {
    return {0, list.size(), list};
  }
  std::size_t size() const noexcept { return count; }
  std::size_t at(std::size_t k) const noexcept {
    return list.empty() ? first + k : list[k];
  }
};

// The cells (r, c) = distance(a[rows[r]], b[cols[c]]). `a` and `b` may be
// the same layout.
void compute_rectangle(const Layout& a, View rows, const Layout& b, View cols,
                       const CellBuffer& out, const BlockOptions& options,
                       const EngineSettings& settings);

// All pairs of the positions: n x n (full, upper) or n(n-1)/2 (condensed)
// cells.
void compute_square(const Layout& layout, View positions, SquareForm form,
                    const CellBuffer& out, const BlockOptions& options,
                    const EngineSettings& settings);

// The pairs of a rectangle and of a square of n positions (progress
// totals).
std::uint64_t rectangle_pairs(std::size_t rows, std::size_t cols);
std::uint64_t square_pairs(std::size_t n);

namespace detail {

// The two sides of a block as the kernels see them: row u is position
// row_position(u) of `rows`, column v is position col_first + v of `cols`.
// A triangle (a square) wants only the cells v > u, rows and columns then
// being the same positions of the same layout.
struct BlockSides {
  const Layout* rows = nullptr;
  View row_view;
  const Layout* cols = nullptr;
  std::size_t col_first = 0;
  bool triangle = false;

  std::size_t row_position(std::size_t u) const noexcept {
    return row_view.at(u);
  }
};

using distances::TileRange;

// Where a task's row goes on in the postings of one of its own sparse
// columns: postings [next, end) of the column layout are still to come.
struct SparseCursor {
  std::size_t next;
  std::size_t end;
  double length;  // the row tree's branch length (weighted)
};

// A task's scratch: cell (u, v) at data[(u - u0) * stride + lead + v - v0].
template <class T>
struct TileCells {
  T* data = nullptr;
  std::size_t stride = 0;
  std::size_t lead = 0;

  T* row(const TileRange& r, std::size_t u) const noexcept {
    return data + (u - r.u0) * stride + lead;
  }
};

}  // namespace detail

}  // namespace tesselmark::distances
