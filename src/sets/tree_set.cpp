#include "sets/tree_set.hpp"

#include <utility>

#include "common/fault.hpp"
#include "common/pool.hpp"

namespace tesselmark::sets {

TreeSet::TreeSet(snapshot::Snapshots trees, bool rooted)
    : trees_(std::move(trees)), rooted_(rooted) {
  const std::size_t n = trees_.leaf_names.size();
  TM_CHECK(trees_.keys.size() == trees_.split_count());
  TM_CHECK(trees_.clades.size() == trees_.split_count());
  lengths_ = !trees_.snaps.empty() && !trees_.snaps.front().lengths.empty();
  for (const snapshot::InternSnap& snap : trees_.snaps) {
    TM_CHECK(snap.leading == n);
    TM_CHECK(snap.lengths.empty() != lengths_);
  }
}

distances::EngineSettings Tuning::for_trees(distances::Family family,
                                            std::size_t n) const {
  return family == distances::Family::rf
             ? distances::rf_settings(n, rf_share, threads)
             : distances::weighted_settings(n, weighted_share, threads);
}

const distances::Layout& TreeSet::layout(distances::Family family,
                                         const Tuning& tuning) const {
  Laid& laid = laid_[family == distances::Family::rf ? 0 : 1];
  if (const distances::Layout* ready =
          laid.ready.load(std::memory_order_acquire)) {
    return *ready;
  }
  // Another thread may be building it: wait for it, but never so long in
  // one go that a stop asked for meanwhile goes unseen.
  std::unique_lock<std::timed_mutex> lock(laid.building, std::defer_lock);
  while (!lock.try_lock_for(pool::POLL_INTERVAL)) pool::checkpoint();
  if (laid.layout == nullptr) {
    const std::size_t n = tree_count();
    const distances::EngineSettings settings = tuning.for_trees(family, n);
    const distances::ColumnPlan plan =
        distances::make_plan(trees_.freqs, n, family, settings.threshold);
    laid.layout =
        std::make_unique<const distances::Layout>(distances::Layout::build(
            {trees_.snaps, {}, {}}, plan, family, settings));
    laid.settings = settings;
    laid.ready.store(laid.layout.get(), std::memory_order_release);
  }
  return *laid.layout;
}

const distances::EngineSettings& TreeSet::layout_settings(
    distances::Family family) const {
  const Laid& laid = laid_[family == distances::Family::rf ? 0 : 1];
  TM_CHECK(laid.ready.load(std::memory_order_acquire) != nullptr);
  return laid.settings;
}

snapshot::ReadOptions set_read_options(bool rooted, bool lengths) {
  snapshot::ReadOptions options;
  options.rooted = rooted;
  options.weighted = lengths;
  options.with_snapshots = true;
  options.keys = true;
  return options;
}

}  // namespace tesselmark::sets
