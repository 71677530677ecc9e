// Sums and counts of a tile's distances, for mean distances and histograms
// over more pairs than fit in memory.
//
// Sums are partial, one per tree and tile, and the caller adds them up
// tile by tile in a fixed order, so a float total has the same bits
// whichever machine or thread computed each tile:
//
//   tile (rows x cols)      row sums: every row, left to right in 4 lanes
//   ┌────────────┐ ──▶ r    column sums (blocks only): top to bottom
//   │            │ ──▶ r
//   └────────────┘
//     ▼  ▼  ▼  ▼
//     c  c  c  c
//
// A diagonal tile's row sum covers the whole row: the tile is symmetric
// with a zero diagonal, so that is the tree's sum over the block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "reduce/tile.hpp"

namespace tesselmark::reduce {

// Integer cells sum exactly in 64 bits; float cells in double.
template <class T>
using SumOf = std::conditional_t<std::is_integral_v<T>, std::uint64_t, double>;

// Writes the tile's row sums to `row_sums` (tile.rows) and, for a block, its
// column sums to `col_sums` (tile.cols; unused otherwise).
template <class T>
void tile_sums(const T* cells, const Tile& tile, SumOf<T>* row_sums,
               SumOf<T>* col_sums);

// Adds the tile's pairs to `counts`: counts[d] for distance d. Every
// distance must be below counts.size().
void count_values(const std::uint32_t* cells, const Tile& tile,
                  std::span<std::uint64_t> counts);

// Adds the tile's pairs to `counts` (edges.size() - 1 bins) as numpy's
// histogram does: bin b holds edges[b] <= d < edges[b + 1], the last bin
// holds its upper edge too, and distances outside the edges or NaN are not
// counted. `edges` must be increasing.
void count_bins(const double* cells, const Tile& tile,
                std::span<const double> edges, std::span<std::uint64_t> counts);

}  // namespace tesselmark::reduce
