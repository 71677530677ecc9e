// The rows of the metric table (see metric.hpp), in the order users are
// shown them.
#include "distances/metric.hpp"

#include <array>

#include "common/fault.hpp"
#include "distances/kc.hpp"
#include "distances/path.hpp"
#include "distances/quartet.hpp"
#include "distances/split_metrics.hpp"

namespace tesselmark::distances {

namespace {

// The split-matching metrics share one form and differ in their tiles.
constexpr Kernel split_kernel(FormTile tile, SplitMetric metric) {
  return {.family = Family::forms,
          .form = &SPLIT_FORM,
          .tile = tile,
          .shape = split_shape(metric)};
}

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
        .name = "cid",
        .label = "CID",
        .description = "clustering information distance: the information "
                       "of the two trees' splits less twice the mutual "
                       "clustering information of their best matching",
        .unit = "bits",
        .rooting = Rooting::unrooted,
        .normalizing = Normalizing::in_kernel,
        .params = {},
        .kernel = split_kernel(&cid_tile, SplitMetric::cid),
    },
    MetricInfo{
        .name = "pid",
        .label = "PID",
        .description = "phylogenetic information distance: the information "
                       "of the two trees' splits less twice the "
                       "phylogenetic information their best matching shares",
        .unit = "bits",
        .rooting = Rooting::unrooted,
        .normalizing = Normalizing::in_kernel,
        .params = {},
        .kernel = split_kernel(&pid_tile, SplitMetric::pid),
    },
    MetricInfo{
        .name = "msid",
        .label = "MSID",
        .description = "matching split information distance: the "
                       "information of the two trees' splits less twice the "
                       "split information of their best matching",
        .unit = "bits",
        .rooting = Rooting::unrooted,
        .normalizing = Normalizing::in_kernel,
        .params = {},
        .kernel = split_kernel(&msid_tile, SplitMetric::msid),
    },
    MetricInfo{
        .name = "msd",
        .label = "MSD",
        .description = "matching split distance: the fewest leaves moved "
                       "over a best matching of the two trees' splits",
        .unit = "leaves",
        .cells = CellType::u64,
        .rooting = Rooting::unrooted,
        .params = {},
        .kernel = split_kernel(&msd_tile, SplitMetric::msd),
    },
    MetricInfo{
        .name = "nye",
        .label = "Nye",
        .description = "Nye et al. distance: the splits of the two trees "
                       "less twice the similarity of their best matching",
        .unit = "splits",
        .rooting = Rooting::unrooted,
        .normalizing = Normalizing::in_kernel,
        .params = {},
        .kernel = split_kernel(&nye_tile, SplitMetric::nye),
    },
    MetricInfo{
        .name = "irf",
        .label = "IRF",
        .description = "information-weighted Robinson-Foulds: the "
                       "phylogenetic information of the splits in exactly "
                       "one of the two trees",
        .unit = "bits",
        .rooting = Rooting::unrooted,
        .normalizing = Normalizing::in_kernel,
        .params = {},
        .kernel = split_kernel(&irf_tile, SplitMetric::irf),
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
