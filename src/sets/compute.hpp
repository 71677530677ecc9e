// Distances between the trees of tree sets, into memory the caller owns:
// all pairs of one list of trees (the full square, its upper half, or
// scipy's condensed upper triangle), or the rectangle of one list against
// another, from the same set or from two sets read apart on the same
// leaves.
//
//   one set     its own layout for the metric (built once, see
//               tree_set.hpp); the lists go to the engine as views of it
//   two sets    a column plan over both sets' trees, as if they had been
//               read as one, and the listed trees of each laid out under it
//               for the call:
//
//      a's split IDs ──────────────┐
//                                  ├─▶ joint IDs ─▶ plan ─▶ layout(a rows)
//      b's split IDs ─b_to_joint───┘                    └─▶ layout(b cols)
//
//               (metrics of tree forms need no plan: each set's own forms
//               are compared directly)
//
// Either way a cell equals, to the bit, the cell of the same two trees in
// the full square of the set (or of both sets read as one).
//
//   square, full        cell (i, j) at data[i * stride + j], zero diagonal
//   square, upper       the same, only the cells j >= i written
//   square, condensed   cell (i, j), i < j, at data[n*i - i*(i+1)/2 + j-i-1]
//   rectangle           cell (i, j) at data[i * stride + j]
#pragma once

#include <atomic>
#include <cstdint>

#include "distances/block.hpp"
#include "sets/tree_set.hpp"

namespace tesselmark::sets {

using distances::MetricInfo;
using distances::MetricParams;
using distances::SquareForm;

struct Output {
  void* data = nullptr;
  CellType type = CellType::u32;
  std::size_t stride = 0;                // cells from one row to the next
  SquareForm form = SquareForm::full;  // squares only
};

struct Request {
  const MetricInfo* metric = nullptr;
  // Checked against the metric's row (request.hpp).
  MetricParams params;
  // Finished pairs are added here when not null.
  std::atomic<std::uint64_t>* progress = nullptr;
};

void compute_square(const TreeSet& set, const Rows& rows,
                    const Request& request, const Output& out,
                    const Tuning& tuning);

// `a` and `b` must have the same leaf names and rootedness.
void compute_rectangle(const TreeSet& a, const Rows& rows, const TreeSet& b,
                       const Rows& cols, const Request& request,
                       const Output& out, const Tuning& tuning);

}  // namespace tesselmark::sets
