// A tile: one block of distances, as the engine wrote it into a caller's
// buffer, and where it sits among all the pairs a reduction is about.
//
//            col_first ──▶ cols
//   row_first ┌───────────────┐
//       │     │ cell (i, j) = │   tile[i * stride + j]
//       ▼     │ d(row_first+i,│
//     rows    │   col_first+j)│
//             └───────────────┘
//
//   rectangle  trees of one list against another: each cell is a pair
//              once, seen from its row tree only;
//   block      an off-diagonal block of one set's square: each cell is a
//              pair once, seen from both of its trees;
//   diagonal   a block of one set against itself (symmetric, zero
//              diagonal): the cells above the diagonal are the pairs, each
//              seen from both of its trees.
//
// Reductions never keep a tile: they fold it into per-tree state and the
// caller reuses the buffer for the next one.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tesselmark::reduce {

enum class TileKind { rectangle, block, diagonal };

struct Tile {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::size_t stride = 0;  // cells from one row to the next
  // The indices of the first row and column trees, as reported in results.
  std::int64_t row_first = 0;
  std::int64_t col_first = 0;
  TileKind kind = TileKind::rectangle;

  // Whether the column trees collect from this tile too.
  bool both_sides() const noexcept { return kind != TileKind::rectangle; }
  // The first column of row i that is a pair of this tile.
  std::size_t first_col(std::size_t i) const noexcept {
    return kind == TileKind::diagonal ? i + 1 : 0;
  }
};

}  // namespace tesselmark::reduce
