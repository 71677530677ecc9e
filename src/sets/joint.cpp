/*
 * Gives two sets' splits one numbering. A hash table over the first set's splits is filled once,
 * then probed with each split of the second; a hit reuses the ID found, a miss takes the next free
 * number.
 */
#include "sets/joint.hpp"

#include <bit>

#include "common/checked.hpp"
#include "common/fault.hpp"

namespace tesselmark::sets {

namespace {

constexpr std::uint32_t EMPTY = UINT32_MAX;

// Open addressing over a's IDs; the key's bits are uniform already.
class KeyIndex {
 public:
  explicit KeyIndex(const snapshot::Snapshots& set) : set_(set) {
    // More than twice as many slots as keys, rounded up to a power of two so that the mask works:
    // 3 keys give 7, then 8 slots, and no keys give 1. An empty slot therefore remains, which is
    // what ends the loop in find.
    const std::size_t size = std::bit_ceil(checked_mul(set.keys.size(), 2) | 1);
    slots_.assign(size, EMPTY);
    mask_ = size - 1;
    for (std::size_t id = 0; id < set.keys.size(); ++id) {
      std::size_t at = slot(set.keys[id]);
      while (slots_[at] != EMPTY) at = (at + 1) & mask_;
      slots_[at] = static_cast<std::uint32_t>(id);
    }
  }

  std::uint32_t find(u128 key, std::uint32_t side) const noexcept {
    for (std::size_t at = slot(key);; at = (at + 1) & mask_) {
      const std::uint32_t id = slots_[at];
      if (id == EMPTY) return EMPTY;
      // An entry with the same key but another side is passed over, and probing goes on.
      if (set_.keys[id] == key && set_.sides[id] == side) return id;
    }
  }

 private:
  std::size_t slot(u128 key) const noexcept {
    return static_cast<std::size_t>(key >> 64) & mask_;
  }
  const snapshot::Snapshots& set_;
  std::vector<std::uint32_t> slots_;
  std::size_t mask_ = 0;
};

}  // namespace

JointIds match_splits(const TreeSet& a, const TreeSet& b) {
  TM_CHECK(a.complete() && b.complete());

  TM_CHECK(a.leaf_names() == b.leaf_names());
  TM_CHECK(a.rooted() == b.rooted());
  const snapshot::Snapshots& sa = a.trees();
  const snapshot::Snapshots& sb = b.trees();
  const KeyIndex index(sa);
  JointIds out;
  out.b_to_joint.resize(sb.split_count());
  // With 10 splits in a, the first two that only b has become 10 and 11.
  std::size_t next = sa.split_count();
  for (std::size_t id = 0; id < sb.split_count(); ++id) {
    const std::uint32_t found = index.find(sb.keys[id], sb.sides[id]);
    if (found != EMPTY) {
      out.b_to_joint[id] = found;
    } else {
      // IDs stop below the engine's "no column" marker.
      if (next >= UINT32_MAX - 1) size_overflow();
      out.b_to_joint[id] = static_cast<std::uint32_t>(next++);
    }
  }
  out.count = next;
  return out;
}

}  // namespace tesselmark::sets
