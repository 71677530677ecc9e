// Robinson-Foulds distances: |A| + |B| - 2|A ∩ B| for the split sets A and
// B of two trees.
//
// Splits of all trees cancel out and splits of one tree are never shared,
// so both enter only the per-tree sizes. The others are either dense, one
// bit per tree in a row, intersected with AND + popcount, or sparse,
// counted through the postings.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/cpu.hpp"
#include "distances/block.hpp"
#include "distances/layout.hpp"
#include "distances/tree_layout.hpp"

namespace tesselmark::distances {

// Dense bit rows in tree order, with each row's nonzero word span: the
// flat form a layout's grouped rows are made from.
struct BitRows {
  struct Span {
    std::size_t first = 0;  // first nonzero word
    std::size_t end = 0;    // one past the last nonzero word; (0, 0) if none
  };
  std::vector<std::uint64_t> words;  // row t at [t*W, (t+1)*W)
  std::vector<Span> spans;
  std::size_t words_per_row = 0;  // W

  static BitRows from_words(std::vector<std::uint64_t> words, std::size_t n,
                            std::size_t words_per_row);
  const std::uint64_t* row(std::size_t t) const noexcept {
    return words.data() + t * words_per_row;
  }
};

namespace detail {

// One row tree: its words (a copy, contiguous), their nonzero span and its
// size.
struct RfRow {
  const std::uint64_t* words;
  std::size_t first;
  std::size_t end;
  std::uint32_t size;
};

// Finishes groups [g0, g1) of the column layout's grouped rows: cell
// 8 * (g - g0) + k holds, on entry, the sparse splits the row shares with
// position 8g + k, and on exit their distance size_row + size - 2 * (dense
// shared + sparse shared), in wrapping u32 (cells of padding lanes and of
// positions the caller does not want are computed all the same).
using RfDenseRow = void (*)(const RfRow& row, const RfPart& cols,
                            std::size_t g0, std::size_t g1,
                            std::uint32_t* cells);

// One instruction-set variant of the dense pass. All give the same cells.
struct RfDenseVariant {
  const char* name;
  std::uint32_t needs;  // cpu::Feature bits
  RfDenseRow row;

  bool supported() const noexcept { return cpu::has(needs); }
};

// From the most portable to the fastest.
std::span<const RfDenseVariant> rf_dense_variants();

// The fastest variant this CPU runs.
const RfDenseVariant& rf_dense_variant();

// A step of a task's RF cells (see block.hpp): scratch row u receives the
// distances of its columns v in [v0, v1) (v > u in a triangle) at index
// lead + v - v0, where lead = (col_first + v0) % 8; a row's scratch spans
// the whole groups of its columns. `cursors` holds one cursor per own
// sparse entry of the rows, in row and entry order; the step advances them
// past its columns.
void rf_tile(const RfDenseVariant& dense, const BlockSides& sides,
             const TileRange& range, const TileCells<std::uint32_t>& cells,
             SparseCursor* cursors);

}  // namespace detail

}  // namespace tesselmark::distances
