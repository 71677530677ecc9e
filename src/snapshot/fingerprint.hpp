// Leaf fingerprints and the leaf index.
//
// Leaf i of the call (the i-th of the first tree's names in byte order) gets
// a fixed 128-bit fingerprint drawn from SplitMix64; the key of any set of
// leaves is the XOR of their fingerprints, so a subtree's key is the XOR of
// its children's keys and the other side of an edge is key ^ full_key.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/u128.hpp"

namespace tesselmark::snapshot {

inline constexpr std::uint64_t FINGERPRINT_SEED = 0x243f6a8885a308d3ULL;

// Fingerprints of leaf indices 0 .. n-1.
std::vector<u128> taxon_labels(std::size_t n);

// XOR of all fingerprints.
u128 full_key_of(std::span<const u128> fingerprints);

// Name -> leaf index. Keys are views into the sorted name list passed to
// build_leaf_index, which must outlive the index and never move.
class LeafIndex {
 public:
  static constexpr std::uint32_t NOT_FOUND = 0xFFFFFFFFu;

  LeafIndex() = default;
  explicit LeafIndex(std::span<const std::string> sorted_names);

  std::uint32_t find(std::string_view name) const noexcept;
  std::size_t size() const noexcept { return count_; }

 private:
  struct Slot {
    std::string_view name;
    std::uint64_t hash = 0;
    std::uint32_t index = NOT_FOUND;
  };
  std::vector<Slot> slots_;  // open addressing, power-of-two size
  std::size_t mask_ = 0;
  std::size_t count_ = 0;
};

LeafIndex build_leaf_index(std::span<const std::string> sorted_names);

namespace detail {
// The index's string hash: fast and non-cryptographic; it has no effect
// beyond where a name sits in the table.
std::uint64_t name_hash(std::string_view s) noexcept;
}  // namespace detail

}  // namespace tesselmark::snapshot
