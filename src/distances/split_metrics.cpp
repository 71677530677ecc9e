/*
 * Fills tiles of pairwise distances for six metrics through one template. A tile function fixes
 * the metric, `fill` walks the rows and columns, and a per-thread memo answers column topologies
 * already seen for the row before the pair driver is asked. The memo outlives a call, so it is
 * keyed by the serials of both forms and the row's topology.
 */
#include "distances/split_metrics.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "common/fault.hpp"

namespace tesselmark::distances {

namespace {

// A row's distances by column topology: a tree repeated in the columns
// (a chain that stayed put) is computed once per row, and a row whose
// topology repeats the previous row's keeps them all. Keyed by the column
// forms' topologies, which name the first tree with the same splits.
class TopologyMemo {
 public:
  // Must run before `find` or `put` for a row. A new key advances the stamp, which empties the
  // memo without touching its entries.
  void start_row(std::uint64_t rows, std::uint64_t cols, std::uint32_t topology,
                 std::size_t col_trees) {
    if (rows == rows_ && cols == cols_ && topology == topology_ &&
        stamp_of_.size() == col_trees) {
      return;
    }
    rows_ = rows, cols_ = cols, topology_ = topology;
    if (stamp_of_.size() != col_trees) {
      stamp_of_.assign(col_trees, 0);
      values_.resize(col_trees);
      stamp_ = 0;
    }
    // Once the stamp wraps to 0, old entries could match a reused stamp, so all are cleared and
    // counting restarts at 1; 0 stays the mark of an empty entry.
    if (++stamp_ == 0) {
      std::fill(stamp_of_.begin(), stamp_of_.end(), 0u);
      stamp_ = 1;
    }
  }
  const SplitDistance* find(std::uint32_t topology) const noexcept {
    return stamp_of_[topology] == stamp_ ? &values_[topology] : nullptr;
  }
  void put(std::uint32_t topology, const SplitDistance& d) noexcept {
    stamp_of_[topology] = stamp_;
    values_[topology] = d;
  }

 private:
  std::uint64_t rows_ = 0, cols_ = 0;
  std::uint32_t topology_ = 0, stamp_ = 0;
  // An entry of `values_` counts only while its stamp here equals `stamp_`.
  std::vector<std::uint32_t> stamp_of_;
  std::vector<SplitDistance> values_;
};

template <SplitMetric M>
void fill(const FormSides& sides, const TileRange& range, void* cells,
          std::size_t stride, const MetricParams& params) {
  const auto* rows = dynamic_cast<const SplitForms*>(sides.rows);
  const auto* cols = dynamic_cast<const SplitForms*>(sides.cols);
  TM_CHECK(rows != nullptr && cols != nullptr);
  // Each metric's instantiation has its own memo, which is why the memo's key holds no metric;
  // sharing one between metrics would mix their distances.
  thread_local PairScratch scratch;
  thread_local TopologyMemo memo;
  for (std::size_t u = range.u0; u < range.u1; ++u) {
    const std::uint32_t tu = sides.row_trees[u];
    memo.start_row(rows->serial, cols->serial, rows->topology[tu], cols->size());
    std::size_t v = range.v0;
    // In a triangle only cells right of the diagonal are written: for u = 5 and v0 = 4 the row
    // starts at v = 6, and the cells before it are left untouched.
    if (sides.triangle) v = std::max(v, u + 1);
    for (; v < range.v1; ++v) {
      const std::uint32_t tv = sides.col_trees[v];
      const std::uint32_t topology = cols->topology[tv];
      SplitDistance d;
      if (const SplitDistance* seen = memo.find(topology)) {
        d = *seen;
      } else {
        d = split_distance(M, *rows, tu, *cols, tv, scratch);
        // Stored before normalising, so a later call with another `normalize` can reuse it.
        memo.put(topology, d);
      }
      if constexpr (M == SplitMetric::msd) {
        // Indices are relative to the tile's corner: two rows down and three columns in, with
        // stride 64, is cell 131.
        static_cast<std::uint64_t*>(cells)[(u - range.u0) * stride + (v - range.v0)] =
            static_cast<std::uint64_t>(d.distance);
      } else {
        double out = d.distance;
        // Two trees without information of their own get 0 instead of 0 / 0; a distance of 6 with
        // `own` 24 gives 0.25.
        if (params.normalize) out = d.own > 0.0 ? d.distance / d.own : 0.0;
        static_cast<double*>(cells)[(u - range.u0) * stride + (v - range.v0)] =
            out;
      }
    }
  }
}

}  // namespace

// The header's extern declaration gives this const object external linkage.
const FormKind SPLIT_FORM{"splits", &prepare_split_forms};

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
// The caller's cells must be 64-bit unsigned integers here and doubles for the other five metrics.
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

}  // namespace tesselmark::distances
