// The k nearest trees of every tree, gathered tile by tile without ever
// holding more than one tile of distances.
//
//   distances (trees x k)  [d0 <= d1 <= ... <= d(k-1)]   the worst last
//   indices   (trees x k)  [i0    i1    ...    i(k-1)]
//
// A list is ordered by (distance, index): of two trees at one distance the
// smaller index comes first, so the lists do not depend on the order in
// which tiles arrive, and partial lists of one tree merge into the same
// list in any order. Float distances order NaN after every number. An
// unfilled slot holds (EMPTY, INT64_MAX), after every real entry.
//
// Scanning a tile costs one compare per cell and side once the lists have
// filled: a cell is looked at closer only if it is not worse than the last
// entry of its tree's list, and after the first tiles few cells are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "reduce/tile.hpp"

namespace tesselmark::reduce {

// The k-long lists of consecutive trees: list r at dist[r * k], index[r * k].
template <class T>
struct Lists {
  T* dist = nullptr;
  std::int64_t* index = nullptr;
  std::size_t k = 0;
};

template <class T>
constexpr T empty_distance() {
  if constexpr (std::numeric_limits<T>::has_quiet_NaN) {
    return std::numeric_limits<T>::quiet_NaN();
  } else {
    return std::numeric_limits<T>::max();
  }
}

inline constexpr std::int64_t EMPTY_INDEX =
    std::numeric_limits<std::int64_t>::max();

// Makes `trees` lists empty.
template <class T>
void clear(Lists<T> lists, std::size_t trees);

// Offers every pair of `tile` (cells laid out as the tile says) to the
// lists of its row trees (`rows`: the list of row tree 0 of the tile
// first) and, for blocks and diagonal tiles, to those of its column trees
// (`cols`; for a diagonal tile the same lists as `rows`). Row trees collect
// column indices (col_first + j), column trees row indices (row_first + i).
template <class T>
void offer_tile(const T* cells, const Tile& tile, Lists<T> rows, Lists<T> cols);

// Merges `trees` lists of into.k entries each (`dist`, `index`, laid out
// as in Lists) into the matching lists of `into`.
template <class T>
void merge_lists(Lists<T> into, const T* dist, const std::int64_t* index,
                 std::size_t trees);

}  // namespace tesselmark::reduce
