// Kuhner-Felsenstein branch score and weighted Robinson-Foulds distances.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "distances/layout.hpp"

namespace tesselmark::distances {

// As distance_rf: n*n cells written into `out`, progress optional.
void distance_kf(Input input, std::span<double> out,
                 std::atomic<std::uint64_t>* progress);
void distance_wrf(Input input, std::span<double> out,
                  std::atomic<std::uint64_t>* progress);

}  // namespace tesselmark::distances
