#include "sets/tree_set.hpp"

#include <utility>

#include "common/fault.hpp"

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

snapshot::ReadOptions set_read_options(bool rooted, bool lengths) {
  snapshot::ReadOptions options;
  options.rooted = rooted;
  options.weighted = lengths;
  options.with_snapshots = true;
  options.keys = true;
  return options;
}

}  // namespace tesselmark::sets
