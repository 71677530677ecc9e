// Path distances (Steel and Penny 1993): the Euclidean distance between two
// trees' vectors of leaf-to-leaf path lengths, trees taken as unrooted.
// `path` counts the edges on each path, `wpath` sums their lengths.
//
//   path(x, y)^2 = sum over leaf pairs i < j of (d_x(i, j) - d_y(i, j))^2
//
// Both read a set's trees rebuilt as unrooted (tree_nodes.hpp): one form,
// built once per set for the two metrics.
#pragma once

#include "distances/euclidean.hpp"
#include "distances/metric.hpp"

namespace tesselmark::distances {

extern const FormKind UNROOTED_NODES;

void path_tile(const FormSides& sides, const TileRange& range, void* cells,
               std::size_t stride, const MetricParams& params);
void wpath_tile(const FormSides& sides, const TileRange& range, void* cells,
                std::size_t stride, const MetricParams& params);

FormShape path_shape(const TreeForms& forms, const MetricParams& params);
FormShape wpath_shape(const TreeForms& forms, const MetricParams& params);

}  // namespace tesselmark::distances
