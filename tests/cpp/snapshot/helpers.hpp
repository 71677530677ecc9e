// Shared fixtures of the snapshot tests: a call's leaf set with its parse
// context, tree sources over strings, and colliding leaf sets.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "snapshot/build.hpp"
#include "snapshot/fingerprint.hpp"
#include "snapshot/newick.hpp"
#include "snapshot/options.hpp"
#include "snapshot/snapshots.hpp"

namespace tesselmark::snapshot::testing {

inline ReadOptions options(bool rooted, bool weighted, bool with_snapshots) {
  ReadOptions o;
  o.rooted = rooted;
  o.weighted = weighted;
  o.with_snapshots = with_snapshots;
  return o;
}

// The leaf set of a call and its ParseContext. The context's index views the
// names, so a LeafSet never moves.
class LeafSet {
 public:
  LeafSet(std::vector<std::string> names, bool rooted)
      : names_(std::move(names)) {
    std::sort(names_.begin(), names_.end());
    ctx_.fingerprints = taxon_labels(names_.size());
    ctx_.full_key = full_key_of(ctx_.fingerprints);
    ctx_.leaf_index = build_leaf_index(names_);
    ctx_.rooted = rooted;
  }
  LeafSet(const LeafSet&) = delete;
  LeafSet& operator=(const LeafSet&) = delete;

  const ParseContext& ctx() const { return ctx_; }
  const std::vector<std::string>& names() const { return names_; }
  std::uint32_t index(std::string_view name) const {
    std::uint32_t i = ctx_.leaf_index.find(name);
    EXPECT_NE(i, LeafIndex::NOT_FOUND) << name;
    return i;
  }
  u128 key(std::initializer_list<std::string_view> leaves) const {
    u128 k = 0;
    for (auto l : leaves) k ^= ctx_.fingerprints[index(l)];
    return k;
  }
  // The unrooted key of a side: the smaller of it and its complement.
  u128 unrooted_key(std::initializer_list<std::string_view> leaves) const {
    u128 k = key(leaves);
    u128 c = k ^ ctx_.full_key;
    return c < k ? c : k;
  }
  Snapshot parse(std::string_view text, std::uint64_t tree = 0) const {
    Result<Snapshot> r = snapshot(text, TranslateMap{}, tree, ctx_);
    EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().text);
    return r.ok() ? std::move(r).value() : Snapshot{};
  }

 private:
  std::vector<std::string> names_;
  ParseContext ctx_;
};

// A TreeSource over strings. An empty optional delivers nothing once (the
// caller's iterator raising or yielding a non-string).
class VectorSource : public TreeSource {
 public:
  explicit VectorSource(std::vector<std::optional<std::string>> items,
                        const TranslateMap* map = nullptr, std::size_t hint = 0)
      : items_(std::move(items)), map_(map), hint_(hint) {}

  bool pull(Item& out) override {
    ++pulls;
    if (next_ >= items_.size()) return false;
    std::optional<std::string>& item = items_[next_++];
    if (!item) return false;
    out.text = std::move(*item);
    out.map = map_;
    return true;
  }
  std::size_t length_hint() override { return hint_; }

  std::size_t pulls = 0;

 private:
  std::vector<std::optional<std::string>> items_;
  const TranslateMap* map_;
  std::size_t hint_;
  std::size_t next_ = 0;
};

inline std::vector<std::optional<std::string>> as_items(
    const std::vector<std::string>& texts) {
  return {texts.begin(), texts.end()};
}

// The trees of a data file with one Newick tree per line.
inline std::vector<std::string> read_lines(const std::string& path,
                                           std::size_t limit = SIZE_MAX) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::vector<std::string> out;
  std::string line;
  while (out.size() < limit && std::getline(in, line)) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Tree files kept in the repository.
inline const std::string SOURCE_DIR = TESSELMARK_SOURCE_DIR;
inline const std::string TEST_DATA = SOURCE_DIR + "/tests/data/";
inline const std::string EXAMPLES = SOURCE_DIR + "/examples/";

// Names t000 .. t{n-1}, so that byte order is numeric order.
inline std::vector<std::string> numbered_names(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "t%03zu", i);
    out.emplace_back(buf);
  }
  return out;
}

// A non-empty set of leaf indices, all below n, whose fingerprints XOR to
// zero and whose size is even and at least 4: any split of it into two equal
// halves gives two disjoint leaf sets with equal keys and equal sizes. With
// more than 128 fingerprints some subset is dependent over GF(2); Gaussian
// elimination over a sliding window of 129 of them finds one.
inline std::vector<std::uint32_t> zero_xor_subset(std::size_t n) {
  const std::vector<u128> f = taxon_labels(n);
  for (std::size_t start = 0; start + 129 <= n; ++start) {
    // Each row: a value and the set of original vectors XORed into it.
    struct Row {
      u128 value;
      std::vector<bool> used;
    };
    std::vector<Row> basis;
    for (std::size_t i = start; i < start + 129; ++i) {
      Row row{f[i], std::vector<bool>(n, false)};
      row.used[i] = true;
      for (const Row& b : basis) {
        const int top =
            127 - (hi64(b.value) ? __builtin_clzll(hi64(b.value))
                                 : 64 + __builtin_clzll(lo64(b.value)));
        if ((row.value >> top) & 1) {
          row.value ^= b.value;
          for (std::size_t k = 0; k < n; ++k)
            row.used[k] = row.used[k] != b.used[k];
        }
      }
      if (row.value == 0) {
        std::vector<std::uint32_t> subset;
        for (std::size_t k = 0; k < n; ++k)
          if (row.used[k]) subset.push_back(static_cast<std::uint32_t>(k));
        if (subset.size() % 2 == 0 && subset.size() >= 4) return subset;
        break;  // try the next window
      }
      basis.push_back(std::move(row));
      // Keep the basis sorted by leading bit, highest first, so reduction
      // in order clears each leading bit once.
      std::sort(basis.begin(), basis.end(),
                [](const Row& a, const Row& b) { return a.value > b.value; });
    }
  }
  return {};
}

}  // namespace tesselmark::snapshot::testing
