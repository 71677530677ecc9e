// The rows of the metric table (see metric.hpp), in the order users are
// shown them.
#include "distances/metric.hpp"

#include <array>

#include "common/fault.hpp"
#include "distances/kc.hpp"
#include "distances/path.hpp"
#include "distances/quartet.hpp"

namespace tesselmark::distances {

namespace {

const ParamInfo KC_PARAMS[] = {{
    .name = "lam",
    .option = "lambda",
    .low = 0.0,
    .high = 1.0,
    .fallback = 0.0,
    .help = "weight of branch lengths against edge counts: 0 compares "
            "topologies alone, 1 branch lengths alone",
    .field = &MetricParams::lam,
}};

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
    MetricInfo{
        .name = "path",
        .label = "path",
        .description = "path difference (Steel-Penny): the Euclidean "
                       "distance between the trees' leaf-to-leaf path "
                       "lengths in edges, trees taken as unrooted",
        .unit = "edges",
        .params = {},
        .kernel = {.family = Family::forms,
                   .form = &UNROOTED_NODES,
                   .tile = path_tile,
                   .shape_for = path_shape},
    },
    MetricInfo{
        .name = "wpath",
        .label = "wpath",
        .description = "weighted path difference: the Euclidean distance "
                       "between the trees' leaf-to-leaf path lengths in "
                       "branch length, trees taken as unrooted",
        .unit = "branch length",
        .lengths = true,
        .params = {},
        .kernel = {.family = Family::forms,
                   .form = &UNROOTED_NODES,
                   .tile = wpath_tile,
                   .shape_for = wpath_shape},
    },
    MetricInfo{
        .name = "kc",
        .label = "KC",
        .description = "Kendall-Colijn: the Euclidean distance between the "
                       "rooted trees' depths of each pair's last common "
                       "ancestor, (1 - lam) in edges plus lam in branch "
                       "length, and pendant lengths",
        .unit = "edges (lam 0) to branch length (lam 1)",
        .lengths_with = &MetricParams::lam,
        .rooting = Rooting::rooted,
        .params = KC_PARAMS,
        .kernel = {.family = Family::forms,
                   .form = &ROOTED_NODES,
                   .tile = kc_tile,
                   .shape_for = kc_shape},
    },
    MetricInfo{
        .name = "quartet",
        .label = "quartet",
        .description = "quartet distance: the four-taxon subsets whose "
                       "topologies differ between the two trees, compared "
                       "unrooted",
        .unit = "quartets",
        .cells = CellType::u64,
        .normalizing = Normalizing::in_kernel,
        .params = {},
        .kernel = {.family = Family::forms,
                   .form = &QUARTET_FORMS,
                   .tile = quartet_tile,
                   .shape = QUARTET_SHAPE},
        .max_leaves = QUARTET_MAX_LEAVES,
    },
};

}  // namespace

std::span<const MetricInfo> metrics() noexcept { return TABLE; }

const MetricInfo* find_metric(std::string_view name) noexcept {
  for (const MetricInfo& row : TABLE) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

const MetricInfo& metric(std::string_view name) {
  const MetricInfo* row = find_metric(name);
  TM_CHECK(row != nullptr);
  return *row;
}

}  // namespace tesselmark::distances
