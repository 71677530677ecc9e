// The dense shares: where the boundary between dense columns and sparse
// postings lies, one fraction per family of metrics, read once per process
// from the environment. They change speed and memory, never an RF result.
#pragma once

#include <cstdint>

namespace tesselmark::distances {

inline constexpr double RF_DENSE_SHARE_DEFAULT = 0.03;
inline constexpr double WEIGHTED_DENSE_SHARE_DEFAULT = 0.25;

double rf_dense_share();        // TESSELMARK_RF_DENSE_SHARE
double weighted_dense_share();  // TESSELMARK_WEIGHTED_DENSE_SHARE

// The value a share variable's text gives: `fallback` unless it parses as
// a finite number >= 0. nullptr means unset.
double parse_share(const char* text, double fallback);

// max(2, ceil(share * n)), saturating to u32.
std::uint32_t dense_threshold(double share, std::size_t n);

}  // namespace tesselmark::distances
