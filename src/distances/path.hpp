// Path distances (Steel and Penny 1993): the Euclidean distance between two
// trees' vectors of leaf-to-leaf path lengths, trees taken as unrooted.
// `path` counts the edges on each path, `wpath` sums their lengths.
//
//   path(x, y)^2 = sum over leaf pairs i < j of (d_x(i, j) - d_y(i, j))^2
//
// Both read a set's trees rebuilt as unrooted (tree_nodes.hpp), one form
// for the two metrics.
#pragma once

#include <memory>

#include "distances/euclidean.hpp"
#include "distances/forms.hpp"

namespace tesselmark::distances {

std::unique_ptr<const TreeForms> prepare_unrooted_nodes(
    const FormSource& source);

void path_tile(const FormSides& sides, const TileRange& range, void* cells,
               std::size_t stride, const MetricParams& params);
void wpath_tile(const FormSides& sides, const TileRange& range, void* cells,
                std::size_t stride, const MetricParams& params);

FormShape path_shape(std::uint32_t leaves);
FormShape wpath_shape(std::uint32_t leaves);

}  // namespace tesselmark::distances
