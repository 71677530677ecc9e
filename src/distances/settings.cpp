// Settings from the dense shares and the pool's size.
#include "distances/settings.hpp"

#include <algorithm>
#include <bit>

#include "common/checked.hpp"
#include "distances/boundary.hpp"

namespace tesselmark::distances {

std::uint32_t block_shift(std::size_t threads) {
  std::size_t trees = checked_mul(threads == 0 ? 1 : threads, 4);
  return static_cast<std::uint32_t>(std::bit_width(trees) - 1);
}

// At least this many trees per layout block: the trees of a block are laid
// out in parallel, and the blocks one after the other.
constexpr std::uint32_t LAYOUT_SHIFT_MIN = 8;

std::uint32_t layout_shift(std::size_t threads) {
  return std::max(block_shift(threads), LAYOUT_SHIFT_MIN);
}

EngineSettings rf_settings(std::size_t n, double share, std::size_t threads) {
  EngineSettings settings;
  settings.threshold = n < RF_SHARE_MIN_TREES ? 2 : dense_threshold(share, n);
  settings.shift = layout_shift(threads);
  return settings;
}

EngineSettings weighted_settings(std::size_t n, double share,
                                 std::size_t threads) {
  EngineSettings settings;
  settings.threshold = dense_threshold(share, n);
  settings.shift = layout_shift(threads);
  return settings;
}

}  // namespace tesselmark::distances
