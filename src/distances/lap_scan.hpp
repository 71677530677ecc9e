// The passes the assignment solver makes over a row, in one variant per
// instruction set: the path search's relaxation of the open columns from
// a row (fused with finding the open column nearest the free row, so the
// keys are read once per settled column), and the row reduction's search
// for a row's two cheapest columns.
//
//   key[j]      distance of open column j (+inf once settled)
//   open[j]     price of open column j (-inf once settled, so that a
//               relaxation through it gives +inf and never lowers key)
//
// Every pass is exact (subtractions, comparisons, and the first index of a
// tie), so every variant gives the same bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tesselmark::distances::detail {

// A row's two cheapest reduced costs: `first` at the first column j1 that
// has it, `second` the cheapest of the other columns, at the first such
// column j2 (so first == second, a tie, has j1 < j2).
struct TwoLowest {
  double first, second;
  std::uint32_t j1, j2;
};

struct LapScanVariant {
  const char* name;
  std::uint32_t needs;
  // key[j] = row[j] - open[j] - shift where that is smaller, pred[j] = i
  // there; then the first j < k of the smallest key[j] (k > 0).
  std::uint32_t (*relax_min)(const double* row, const double* open,
                             double shift, double* key, std::uint32_t* pred,
                             std::uint32_t i, std::size_t k);
  // The two cheapest of row[j] - price[j], j < k (k >= 2).
  TwoLowest (*two_lowest)(const double* row, const double* price,
                          std::size_t k);
};

std::span<const LapScanVariant> lap_scan_variants();

// The fastest variant this CPU runs, chosen once.
const LapScanVariant& lap_scan_variant();

}  // namespace tesselmark::distances::detail
