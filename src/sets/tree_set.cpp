/*
 * Holds the trees of a set and, for each way of reading them, one engine layout built on first
 * request. The constructor settles what the set keeps; laid picks the slot for a metric, layout
 * fills it under that slot's own mutex, and layout_settings returns what was stored beside it.
 * Builds in different slots therefore do not wait for each other's mutex.
 */
#include "sets/tree_set.hpp"

#include <utility>

#include "common/fault.hpp"
#include "common/pool.hpp"

namespace tesselmark::sets {

TreeSet::TreeSet(snapshot::Snapshots trees, bool rooted)
    : trees_(std::move(trees)), rooted_(rooted) {
  const std::size_t n = trees_.leaf_names.size();
  const std::uint32_t leading =
      trees_.snaps.empty() ? 0 : trees_.snaps.front().leading;
  // Trees must agree: pendant IDs for every leaf or for none, and lengths in all trees or in none.
  // That is why the first tree can stand for the rest here.
  TM_CHECK(leading == 0 || leading == n);
  complete_ = leading == n && trees_.keys.size() == trees_.split_count() &&
              trees_.clades.size() == trees_.split_count();
  lengths_ = !trees_.snaps.empty() && !trees_.snaps.front().lengths.empty();
  for (const snapshot::InternSnap& snap : trees_.snaps) {
    TM_CHECK(snap.leading == leading);
    TM_CHECK(snap.lengths.empty() != lengths_);
  }
}

distances::EngineSettings Tuning::for_trees(distances::Family family,
                                            std::size_t n) const {
  switch (family) {
    case distances::Family::rf:
      return distances::rf_settings(n, rf_share, threads);
    case distances::Family::weighted:
      return distances::weighted_settings(n, weighted_share, threads);
    case distances::Family::forms:
      break;
  }
  // Forms have no plan and no dense rows: nothing to tune.
  return {};
}

TreeSet::Laid& TreeSet::laid(const distances::MetricInfo& metric) const {
  const distances::Kernel& kernel = metric.kernel;
  switch (kernel.family) {
    case distances::Family::rf:
      return laid_[0];
    case distances::Family::weighted:
      return laid_[1];
    case distances::Family::forms:
      break;
  }
  TM_CHECK(kernel.form != nullptr);
  // The lock covers the search and the insertion, not the build. Slots sit behind unique_ptr, so a
  // reference stays good when forms_ grows and moves its elements.
  std::lock_guard<std::mutex> lock(forms_lock_);
  for (auto& [kind, slot] : forms_) {
    if (kind == kernel.form) return *slot;
  }
  forms_.emplace_back(kernel.form, std::make_unique<Laid>());
  return *forms_.back().second;
}

const distances::Layout& TreeSet::layout(const distances::MetricInfo& metric,
                                         const Tuning& tuning) const {
  Laid& laid = this->laid(metric);
  if (const distances::Layout* ready =
          laid.ready.load(std::memory_order_acquire)) {
    return *ready;
  }
  // Another thread may be building it: wait for it, but never so long in
  // one go that a stop asked for meanwhile goes unseen.
  std::unique_lock<std::timed_mutex> lock(laid.building, std::defer_lock);
  while (!lock.try_lock_for(pool::POLL_INTERVAL)) pool::checkpoint();
  // Tested again under the lock, as another thread may have finished the build during the wait. If
  // a build ends in an exception, `layout` is still null and the next caller starts over. The
  // tuning of the caller that builds is the one kept.
  if (laid.layout == nullptr) {
    const std::size_t n = tree_count();
    const distances::Kernel& kernel = metric.kernel;
    const distances::EngineSettings settings = tuning.for_trees(metric, n);
    if (kernel.family == distances::Family::forms) {
      TM_CHECK(complete_);
      std::shared_ptr<const distances::TreeForms> forms =
          kernel.form->prepare({trees_, rooted_});
      TM_CHECK(forms != nullptr && forms->size() == n);
      laid.layout = std::make_unique<const distances::Layout>(
          distances::Layout::of_forms(std::move(forms), kernel.form));
    } else {
      const distances::ColumnPlan plan = distances::make_plan(
          trees_.freqs, n, kernel.family, settings.threshold);
      laid.layout =
          std::make_unique<const distances::Layout>(distances::Layout::build(
              {trees_.snaps, {}, {}}, plan, kernel.family, settings));
    }
    laid.settings = settings;
    // Stored last, with release: a thread whose acquire load sees the pointer also sees the layout
    // and settings written before it, without taking the mutex.
    laid.ready.store(laid.layout.get(), std::memory_order_release);
  }
  return *laid.layout;
}

const distances::EngineSettings& TreeSet::layout_settings(
    const distances::MetricInfo& metric) const {
  const Laid& laid = this->laid(metric);
  TM_CHECK(laid.ready.load(std::memory_order_acquire) != nullptr);
  return laid.settings;
}

// Keys are asked for whatever the arguments, since the constructor calls a set complete only with
// one key per split.
snapshot::ReadOptions set_read_options(bool rooted, bool lengths) {
  snapshot::ReadOptions options;
  options.rooted = rooted;
  options.weighted = lengths;
  options.with_snapshots = true;
  options.keys = true;
  return options;
}

}  // namespace tesselmark::sets
