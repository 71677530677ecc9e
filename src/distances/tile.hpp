// The unit every kernel of the block engine fills: a rectangle of a
// block's rows and columns.
#pragma once

#include <cstddef>

namespace tesselmark::distances {

// Rows [u0, u1) and columns [v0, v1) of a block.
struct TileRange {
  std::size_t u0 = 0, u1 = 0, v0 = 0, v1 = 0;
};

}  // namespace tesselmark::distances
