// The rows of the metric table (see metric.hpp), in the order users are
// shown them.
#include "distances/metric.hpp"

#include <array>

#include "common/fault.hpp"

namespace tesselmark::distances {

namespace {

// Fields a row leaves out keep the defaults of MetricInfo: kf and wrf name no cell type and so
// hold f64, accept either rooting and have no normalised form. The rf row counts in u32, but
// native(true) turns its cells into f64. The array's size is deduced from the rows.
const std::array TABLE = {
    MetricInfo{
        .name = "rf",
        .label = "RF",
        .description = "Robinson-Foulds: the splits in exactly one of the "
                       "two trees",
        .unit = "splits",
        .cells = CellType::u32,
        .normalizing = Normalizing::by_splits,
        .params = {},
        .kernel = {.family = Family::rf},
    },
    MetricInfo{
        .name = "kf",
        .label = "KF",
        .description = "Kuhner-Felsenstein branch score: the square root of "
                       "the summed squared branch-length differences",
        .unit = "branch length",
        .lengths = true,
        .params = {},
        .kernel = {.family = Family::weighted, .weighted = WeightedMetric::kf},
    },
    MetricInfo{
        .name = "wrf",
        .label = "wRF",
        .description = "weighted Robinson-Foulds: the summed absolute "
                       "branch-length differences",
        .unit = "branch length",
        .lengths = true,
        .params = {},
        .kernel = {.family = Family::weighted,
                   .weighted = WeightedMetric::wrf},
    },
};

}  // namespace

// The span views TABLE itself, which has static storage, so it and pointers to its rows stay valid
// after the call.
std::span<const MetricInfo> metrics() noexcept { return TABLE; }

const MetricInfo* find_metric(std::string_view name) noexcept {
  for (const MetricInfo& row : TABLE) {
    // The match is exact and case-sensitive, on the name and not the label: "rf" finds the first
    // row, "RF" finds none.
    if (row.name == name) return &row;
  }
  return nullptr;
}

const MetricInfo& metric(std::string_view name) {
  const MetricInfo* row = find_metric(name);
  // Must precede the dereference, since find_metric returns null for an unlisted name.
  TM_CHECK(row != nullptr);
  return *row;
}

}  // namespace tesselmark::distances
