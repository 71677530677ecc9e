// The dense shares: where the boundary between dense columns and sparse
// postings lies, one fraction per family of metrics, which the bindings
// read once per process from the environment. They change speed and
// memory, never an RF result.
//
// A split shared by at least `dense_threshold(share, n)` of n trees gets a
// dense column (a bit or a double in every tree's row); rarer splits are
// only reached through the postings of the trees that hold them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tesselmark::distances {

inline constexpr double RF_DENSE_SHARE_DEFAULT = 0.03;
inline constexpr double WEIGHTED_DENSE_SHARE_DEFAULT = 0.25;

// Below this many trees RF makes every shareable split dense and never
// reads its share.
inline constexpr std::size_t RF_SHARE_MIN_TREES = 256;

// The value a share variable's text gives: `fallback` unless it parses as
// a finite number >= 0. nullptr means unset.
double parse_share(const char* text, double fallback);

// max(2, ceil(share * n)), saturating to u32.
std::uint32_t dense_threshold(double share, std::size_t n);

}  // namespace tesselmark::distances
