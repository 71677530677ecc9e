// A tree set that outlives the call that read it: read once, then compared
// with itself or with other sets, whole or in any block, from any thread.
//
//   TreeSet (immutable once made, shared by every view of it)
//   ├── trees      split IDs per tree, branch lengths (unless read without),
//   │              split frequencies, keys and sides, clades, leaf names
//   ├── rooted     how the splits were read
//   └── layouts    RF │ weighted │ one per kind of tree forms: every tree
//                  laid out for the engine, built on the first request of a
//                  metric that reads it, then shared by every block of every
//                  view, from any thread
//
// A view (a subset, a slice, a reordering) is the set plus a list of tree
// positions; it lives in the binding and shares everything here.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "distances/boundary.hpp"
#include "distances/metric.hpp"
#include "distances/settings.hpp"
#include "distances/tree_layout.hpp"
#include "snapshot/snapshots.hpp"

namespace tesselmark::sets {

// What the binding reads once (the dense shares, the pool's size); the
// engine settings of any number of trees follow from it.
struct Tuning {
  double rf_share = distances::RF_DENSE_SHARE_DEFAULT;
  double weighted_share = distances::WEIGHTED_DENSE_SHARE_DEFAULT;
  std::size_t threads = 1;

  distances::EngineSettings for_trees(distances::Family family,
                                      std::size_t n) const;
  distances::EngineSettings for_trees(const distances::MetricInfo& metric,
                                      std::size_t n) const {
    return for_trees(metric.kernel.family, n);
  }
};

class TreeSet {
 public:
  // Sets made for users are read with pendant IDs, keys and clades
  // (set_read_options), so that they can be pruned, exported, serialised
  // and compared with sets read apart; a set made for one computation may
  // keep less, and then is only ever asked for its distances.
  TreeSet(snapshot::Snapshots trees, bool rooted);
  TreeSet(const TreeSet&) = delete;
  TreeSet& operator=(const TreeSet&) = delete;

  const snapshot::Snapshots& trees() const noexcept { return trees_; }
  std::size_t tree_count() const noexcept { return trees_.tree_count(); }
  std::size_t leaf_count() const noexcept { return trees_.leaf_names.size(); }
  std::size_t split_count() const noexcept { return trees_.split_count(); }
  const std::vector<std::string>& leaf_names() const noexcept {
    return trees_.leaf_names;
  }
  bool rooted() const noexcept { return rooted_; }
  // Whether branch lengths were kept (KF and wRF need them).
  bool has_lengths() const noexcept { return lengths_; }
  // Whether it keeps pendant IDs, keys and clades (see the constructor).
  bool complete() const noexcept { return complete_; }

  // Every tree, in order, laid out as `metric` reads it: under the set's
  // own plan for its family, or as its kind of forms. Built once, by the
  // first caller (who may be stopped: the next one then builds it);
  // callers that arrive meanwhile wait, polling for a stop.
  const distances::Layout& layout(const distances::MetricInfo& metric,
                                  const Tuning& tuning) const;
  // The settings that layout was built with (it must exist).
  const distances::EngineSettings& layout_settings(
      const distances::MetricInfo& metric) const;

 private:
  struct Laid {
    std::timed_mutex building;
    std::atomic<const distances::Layout*> ready{nullptr};
    std::unique_ptr<const distances::Layout> layout;
    distances::EngineSettings settings;
  };
  Laid& laid(const distances::MetricInfo& metric) const;

  snapshot::Snapshots trees_;
  bool rooted_ = false;
  bool lengths_ = false;
  bool complete_ = false;
  mutable std::array<Laid, 2> laid_;  // RF, weighted
  // One per kind of forms asked for so far; slots are never removed, so a
  // reference to one stays good.
  mutable std::mutex forms_lock_;
  mutable std::vector<
      std::pair<const distances::FormKind*, std::unique_ptr<Laid>>>
      forms_;
};

using SharedSet = std::shared_ptr<const TreeSet>;

// The options every read for a TreeSet uses: pendant IDs, clades for the
// split exports, keys for comparing sets read apart.
snapshot::ReadOptions set_read_options(bool rooted, bool lengths);

// Which of a set's trees a request is about: positions into the set, or
// all of them in order when `positions` is empty and `all` is set.
struct Rows {
  std::span<const std::uint32_t> positions;
  bool all = true;

  std::size_t size(const TreeSet& set) const noexcept {
    return all ? set.tree_count() : positions.size();
  }
  std::uint32_t at(std::size_t k) const noexcept {
    return all ? static_cast<std::uint32_t>(k) : positions[k];
  }
};

}  // namespace tesselmark::sets
