// Canonical leaf memberships of many splits in two flat arrays.
//
//   members: [ 0 | 1 | 2 | 4 7 | 3 5 ]      each run sorted ascending
//   offsets: 0   1   2   3     5     7      clade k = members[offsets[k] ..
//                                                      offsets[k+1])
//
// Offsets are 64-bit so a table can never wrap, whatever its size.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <vector>

namespace tesselmark::snapshot {

class CladeTable {
 public:
  CladeTable() : offsets_{0} {}

  static CladeTable with_capacity(std::size_t clades, std::size_t members);
  // Clades {0}, {1}, ..., {n-1}.
  static CladeTable singletons(std::uint32_t n);
  // Joins the tables in order; clade k of table t follows all clades of
  // tables 0 .. t-1. The inputs are released as they are consumed.
  static CladeTable concat(std::vector<CladeTable> tables);

  // Appends one clade made of the concatenation of `a` and `b`, sorted.
  void push(std::span<const std::uint32_t> a,
            std::span<const std::uint32_t> b = {});

  std::size_t size() const noexcept { return offsets_.size() - 1; }
  std::span<const std::uint32_t> clade(std::size_t k) const noexcept {
    return {members_.data() + offsets_[k],
            static_cast<std::size_t>(offsets_[k + 1] - offsets_[k])};
  }
  const std::vector<std::uint32_t>& members() const noexcept {
    return members_;
  }
  const std::vector<std::uint64_t>& offsets() const noexcept {
    return offsets_;
  }

 private:
  std::vector<std::uint32_t> members_;
  std::vector<std::uint64_t> offsets_;
};

// Orders sorted, duplicate-free leaf lists as their bit sets read as
// sequences of 64-bit words, word 0 first, without building the words.
std::strong_ordering cmp_packed(std::span<const std::uint32_t> a,
                                std::span<const std::uint32_t> b) noexcept;

}  // namespace tesselmark::snapshot
