// Robinson-Foulds distances of all pairs of a tree set.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "distances/layout.hpp"

namespace tesselmark::distances {

// Writes the symmetric n x n matrix (zero diagonal) into `out`, which holds
// exactly n*n cells (their prior content is ignored). `progress`, when not
// null, is increased by n*(n-1)/2 over the call.
void distance_rf(Input input, std::span<std::uint32_t> out,
                 std::atomic<std::uint64_t>* progress);

}  // namespace tesselmark::distances
