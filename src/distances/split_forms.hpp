// The form the split-matching metrics read: every non-trivial split of the
// set once, as a leaf bit set with its own information, and every tree as
// the list of its splits.
//
//   splits, numbered in content order (key, then bits):
//     0      1      2            ... each: bits[words], key, side size,
//   ┌──────┬──────┬──────┬─────      phylo h, sides log2 R(a) + log2 R(b),
//   │ ab|… │ cd|… │ abc|…│ ...       entropy x n, spread
//   └──────┴──────┴──────┴─────
//   trees: members[offsets[t] .. offsets[t + 1])   split numbers, ascending
//          self sums of h and of entropy x n, in that order
//          topology: the first tree of the set with the same splits
//
// Because split numbers follow content, a tree's list is in the same order
// in any set on the same leaves, and so is every sum taken along it: two
// sets read apart give forms whose trees compare as if read together.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/u128.hpp"
#include "distances/forms.hpp"
#include "distances/split_info.hpp"

namespace tesselmark::distances {

class SplitForms final : public TreeForms {
 public:
  explicit SplitForms(std::uint32_t leaves);

  std::size_t size() const noexcept override { return topology.size(); }

  std::uint32_t leaves() const noexcept { return info.leaves(); }
  std::span<const std::uint32_t> tree(std::size_t t) const noexcept {
    return {members.data() + offsets[t],
            static_cast<std::size_t>(offsets[t + 1] - offsets[t])};
  }
  const std::uint64_t* split_bits(std::uint32_t s) const noexcept {
    return bits.data() + std::size_t{s} * words;
  }

  InfoTables info;
  std::size_t words = 0;  // 64-bit words per bit set
  // Distinct for every forms object of the process, so a thread's cached
  // scores can never be taken for another set's.
  std::uint64_t serial = 0;

  // Per split number.
  std::vector<std::uint64_t> bits;
  std::vector<u128> keys;
  std::vector<std::uint32_t> side;  // leaves on the bit set's side
  std::vector<double> phylo;        // h
  std::vector<double> sides;        // log2 R(a) + log2 R(b)
  std::vector<double> spread;       // a log2 a + b log2 b
  std::vector<double> entropy_n;    // clustering entropy x n

  // Per tree.
  std::vector<std::uint64_t> offsets{0};
  std::vector<std::uint32_t> members;
  std::vector<double> self_phylo;
  std::vector<double> self_entropy_n;
  std::vector<std::uint32_t> topology;
};

// Forms of an unrooted set (a rooted one is refused before this is asked).
std::unique_ptr<const TreeForms> prepare_split_forms(const FormSource& source);

// Content order of split `a` of `x` against split `b` of `y`: negative,
// zero (the same split) or positive.
int compare_splits(const SplitForms& x, std::uint32_t a, const SplitForms& y,
                   std::uint32_t b) noexcept;

// Content order of two trees: their split lists compared as sequences.
int compare_trees(const SplitForms& x, std::uint32_t tx, const SplitForms& y,
                  std::uint32_t ty) noexcept;

}  // namespace tesselmark::distances
