// The Kendall-Colijn distance (Kendall and Colijn 2016) between rooted
// trees: per tree the vector v = (1 - lam) m + lam M, with m the edges and
// M the summed lengths from the root to each leaf pair's last common
// ancestor, then per leaf m = 1 and M its pendant length; the distance is
// |v_x - v_y|. With lam = 0 the pendant entries are 1 in every tree and
// drop out: the vectors are small integers, and the distances exact.
#pragma once

#include "distances/euclidean.hpp"
#include "distances/metric.hpp"

namespace tesselmark::distances {

// The trees of a rooted set as they are rooted.
extern const FormKind ROOTED_NODES;

void kc_tile(const FormSides& sides, const TileRange& range, void* cells,
             std::size_t stride, const MetricParams& params);

FormShape kc_shape(const TreeForms& forms, const MetricParams& params);

}  // namespace tesselmark::distances
