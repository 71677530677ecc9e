// The tile functions of `tesselkit._core`: tiles of distances folded into
// per-tree nearest lists, sums and counts (reduce/), so that questions
// about more pairs than fit in memory are answered one tile at a time.
// Tiles and state are numpy arrays that the Python layer
// (tesselkit._reduce) owns, sizes and checks; the checks here only keep a
// direct caller from making a kernel read or write out of bounds.
//
//   nearest_offer(tile, kind, row_first, col_first,
//                 row_dist, row_index, col_dist, col_index)
//   nearest_merge(into_dist, into_index, from_dist, from_index)
//   tile_sums(tile, kind, row_sums, col_sums)
//   count_values(tile, kind, counts)
//   count_bins(tile, kind, edges, counts)
//   transpose(tile, out)
//
// kind is "rectangle", "block" or "diagonal" (reduce/tile.hpp).
#pragma once

#include "binding/binding.hpp"

namespace tesselmark::kit {

// Adds the functions above to `module` (borrowed). False with an
// exception set on failure.
bool add_reduce_functions(PyObject* module);

}  // namespace tesselmark::kit
