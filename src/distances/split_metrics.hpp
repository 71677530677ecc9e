// The split-matching metrics as tree-form kernels: cid, pid, msid, msd,
// nye and irf share one form (SplitForms) and one pair driver; each has a
// tile function that fills cells pair by pair on the calling thread's
// scratch.
#pragma once

#include "distances/forms.hpp"
#include "distances/metric.hpp"
#include "distances/split_pair.hpp"

namespace tesselmark::distances {

// The one form of the six metrics: a set asked for several builds it once.
extern const FormKind SPLIT_FORM;

void cid_tile(const FormSides& sides, const TileRange& range, void* cells,
              std::size_t stride, const MetricParams& params);
void pid_tile(const FormSides& sides, const TileRange& range, void* cells,
              std::size_t stride, const MetricParams& params);
void msid_tile(const FormSides& sides, const TileRange& range, void* cells,
               std::size_t stride, const MetricParams& params);
// Integer cells (leaves moved), never normalised.
void msd_tile(const FormSides& sides, const TileRange& range, void* cells,
              std::size_t stride, const MetricParams& params);
void nye_tile(const FormSides& sides, const TileRange& range, void* cells,
              std::size_t stride, const MetricParams& params);
void irf_tile(const FormSides& sides, const TileRange& range, void* cells,
              std::size_t stride, const MetricParams& params);

// Tasks of a few milliseconds on posterior-like trees of some hundred
// leaves: one row a task for the matching metrics, since a pair of
// unrelated 200-leaf trees takes milliseconds and a stop waits for the
// task.
constexpr FormShape split_shape(SplitMetric metric) {
  if (metric == SplitMetric::irf) return {16, 512, 2048};
  return {1, 64, 256};
}

}  // namespace tesselmark::distances
