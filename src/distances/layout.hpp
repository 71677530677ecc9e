// The engine's view of a tree set: its per-tree split lists and the split
// frequencies, either owned (consumed block by block while laying out) or
// borrowed from a tree set the caller exports from afterwards.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "snapshot/snapshots.hpp"

namespace tesselmark::distances {

using snapshot::InternSnap;
using snapshot::Snapshots;

class Input {
 public:
  // Takes snaps and freqs; leaf names and clade table are released at once.
  static Input from(Snapshots&& set);
  // Views a tree set that outlives the computation.
  static Input borrow(const Snapshots& set);

  std::size_t tree_count() const noexcept { return snaps_.size(); }
  std::span<const InternSnap> snaps() const noexcept { return snaps_; }
  std::span<const std::uint32_t> freqs() const noexcept { return freqs_; }
  bool owning() const noexcept { return owning_; }

  // Owning inputs only: releases the ids and lengths of trees [begin, end).
  void release_trees(std::size_t begin, std::size_t end);
  // Owning inputs only: releases the frequencies.
  void release_freqs();

 private:
  std::vector<InternSnap> owned_snaps_;
  std::vector<std::uint32_t> owned_freqs_;
  std::span<const InternSnap> snaps_;
  std::span<const std::uint32_t> freqs_;
  bool owning_ = false;
};

}  // namespace tesselmark::distances
