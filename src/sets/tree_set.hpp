// A tree set that outlives the call that read it: read once, then compared
// with itself or with other sets, whole or in any block, from any thread.
//
//   TreeSet (immutable once made, shared by every view of it)
//   ├── trees      split IDs per tree, branch lengths (unless read without),
//   │              split frequencies, keys and sides, clades, leaf names
//   └── rooted     how the splits were read
//
// A view (a subset, a slice, a reordering) is the set plus a list of tree
// positions; it lives in the binding and shares everything here.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "snapshot/snapshots.hpp"

namespace tesselmark::sets {

class TreeSet {
 public:
  // `trees` must have been read with pendant IDs, keys and clades.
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

 private:
  snapshot::Snapshots trees_;
  bool rooted_ = false;
  bool lengths_ = false;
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
