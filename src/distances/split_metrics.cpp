#include "distances/split_metrics.hpp"

#include <cstdint>

#include "common/fault.hpp"

namespace tesselmark::distances {

namespace {

template <SplitMetric M>
void fill(const FormSides& sides, const TileRange& range, void* cells,
          std::size_t stride, const MetricParams& params) {
  const auto* rows = dynamic_cast<const SplitForms*>(sides.rows);
  const auto* cols = dynamic_cast<const SplitForms*>(sides.cols);
  TM_CHECK(rows != nullptr && cols != nullptr);
  thread_local PairScratch scratch;
  for (std::size_t u = range.u0; u < range.u1; ++u) {
    const std::uint32_t tu = sides.row_trees[u];
    std::size_t v = range.v0;
    if (sides.triangle) v = std::max(v, u + 1);
    for (; v < range.v1; ++v) {
      const SplitDistance d =
          split_distance(M, *rows, tu, *cols, sides.col_trees[v], scratch);
      if constexpr (M == SplitMetric::msd) {
        static_cast<std::uint64_t*>(cells)[(u - range.u0) * stride + (v - range.v0)] =
            static_cast<std::uint64_t>(d.distance);
      } else {
        double out = d.distance;
        if (params.normalize) out = d.own > 0.0 ? d.distance / d.own : 0.0;
        static_cast<double*>(cells)[(u - range.u0) * stride + (v - range.v0)] =
            out;
      }
    }
  }
}

}  // namespace

void cid_tile(const FormSides& s, const TileRange& r, void* c, std::size_t st,
              const MetricParams& p) {
  fill<SplitMetric::cid>(s, r, c, st, p);
}
void pid_tile(const FormSides& s, const TileRange& r, void* c, std::size_t st,
              const MetricParams& p) {
  fill<SplitMetric::pid>(s, r, c, st, p);
}
void msid_tile(const FormSides& s, const TileRange& r, void* c, std::size_t st,
               const MetricParams& p) {
  fill<SplitMetric::msid>(s, r, c, st, p);
}
void msd_tile(const FormSides& s, const TileRange& r, void* c, std::size_t st,
              const MetricParams& p) {
  fill<SplitMetric::msd>(s, r, c, st, p);
}
void nye_tile(const FormSides& s, const TileRange& r, void* c, std::size_t st,
              const MetricParams& p) {
  fill<SplitMetric::nye>(s, r, c, st, p);
}
void irf_tile(const FormSides& s, const TileRange& r, void* c, std::size_t st,
              const MetricParams& p) {
  fill<SplitMetric::irf>(s, r, c, st, p);
}

FormShape split_shape(SplitMetric metric) {
  if (metric == SplitMetric::irf) return {16, 512, 2048};
  return {2, 128, 512};
}

}  // namespace tesselmark::distances
