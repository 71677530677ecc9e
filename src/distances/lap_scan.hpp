// The two passes the assignment solver's path search makes for every
// column it settles, in one variant per instruction set: relaxing the open
// columns from a row, and finding the open column nearest the free row.
//
//   key[j]      distance of open column j (+inf once settled)
//   open[j]     price of open column j (-inf once settled, so that a
//               relaxation through it gives +inf and never lowers key)
//
// Both passes are exact (subtractions, comparisons, and the first index
// of a tie), so every variant gives the same bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tesselmark::distances::detail {

struct LapScanVariant {
  const char* name;
  std::uint32_t needs;
  // key[j] = row[j] - open[j] - shift where that is smaller, pred[j] = i
  // there; j < k.
  void (*relax)(const double* row, const double* open, double shift,
                double* key, std::uint32_t* pred, std::uint32_t i,
                std::size_t k);
  // The first j < k of the smallest key[j] (k > 0).
  std::uint32_t (*argmin)(const double* key, std::size_t k);
};

std::span<const LapScanVariant> lap_scan_variants();

// The fastest variant this CPU runs, chosen once.
const LapScanVariant& lap_scan_variant();

}  // namespace tesselmark::distances::detail
