/*
 * Turns a snapshot set into numbered splits and per-tree lists of those numbers. The steps depend
 * on each other: splits are collected and sorted by content, the numbers then fill the per-split
 * tables and the tree lists, and the lists are hashed to group equal trees. Split and tree
 * comparisons at the end give the same order inside one forms object and across two, and the
 * grouping step uses them too.
 */
#include "distances/split_forms.hpp"

#include <algorithm>
#include <atomic>
#include <numeric>

#include "common/fault.hpp"
#include "common/pool.hpp"

namespace tesselmark::distances {

namespace {

// Marks an interned ID that got no split number, so trees skip it.
constexpr std::uint32_t NONE = UINT32_MAX;

int compare_words(const std::uint64_t* a, const std::uint64_t* b,
                  std::size_t words) noexcept {
  for (std::size_t w = 0; w < words; ++w) {
    if (a[w] != b[w]) return a[w] < b[w] ? -1 : 1;
  }
  return 0;
}

// Equal lists hash alike, but different lists may too, so callers must confirm a match by content.
std::uint64_t list_hash(std::span<const std::uint32_t> list) noexcept {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ list.size();
  for (std::uint32_t s : list) {
    h ^= s;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 29;
  }
  return h;
}

}  // namespace

SplitForms::SplitForms(std::uint32_t leaves)
    : info(leaves), words((std::size_t{leaves} + 63) / 64) {
  // Atomic, so forms made on several threads still get distinct serials. The first is 1, which
  // leaves 0 for caches that hold nothing yet.
  static std::atomic<std::uint64_t> made{0};
  serial = ++made;
}

std::unique_ptr<const TreeForms> prepare_split_forms(const FormSource& source) {
  const snapshot::Snapshots& set = source.trees;
  const auto n = static_cast<std::uint32_t>(set.leaf_names.size());
  auto forms = std::make_unique<SplitForms>(n);
  SplitForms& f = *forms;
  const std::size_t words = f.words;

  // The non-trivial splits some tree has (pendant IDs never are).
  std::vector<std::uint32_t> used;
  {
    std::vector<bool> seen(set.split_count(), false);
    for (const snapshot::InternSnap& snap : set.snaps) {
      for (std::uint32_t id : snap.ids) {
        const std::size_t size = set.clades.clade(id).size();
        // Both sides need two leaves: with n = 6, clades of 2 to 4 leaves stay and one of 5 is
        // dropped.
        if (!seen[id] && size >= 2 && size + 2 <= n) {
          seen[id] = true;
          used.push_back(id);
        }
      }
    }
  }
  const std::size_t count = used.size();
  std::vector<std::uint64_t> raw(count * words, 0);
  // Each k writes only its own `words` words, so the ranges need no lock. Leaf 70 sets bit 6 of
  // word 1.
  pool::for_each_range(count, 1024, [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      for (std::uint32_t leaf : set.clades.clade(used[k])) {
        raw[k * words + leaf / 64] |= std::uint64_t{1} << (leaf % 64);
      }
    }
  });
  std::vector<std::uint32_t> order(count);
  std::iota(order.begin(), order.end(), 0u);
  // Sorts positions in `used`, not IDs, by key and then by bits, so the numbers do not depend on
  // the order in which trees brought the splits in.
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const u128 ka = set.keys[used[a]], kb = set.keys[used[b]];
    if (ka != kb) return ka < kb;
    return compare_words(&raw[a * words], &raw[b * words], words) < 0;
  });

  std::vector<std::uint32_t> number(set.split_count(), NONE);
  f.bits.resize(count * words);
  f.keys.resize(count);
  f.side.resize(count);
  f.phylo.resize(count);
  f.sides.resize(count);
  f.spread.resize(count);
  f.entropy_n.resize(count);
  for (std::size_t s = 0; s < count; ++s) {
    const std::uint32_t k = order[s];
    const std::uint32_t id = used[k];
    number[id] = static_cast<std::uint32_t>(s);
    std::copy_n(&raw[k * words], words, &f.bits[s * words]);
    const auto a = static_cast<std::uint32_t>(set.clades.clade(id).size());
    f.keys[s] = set.keys[id];
    f.side[s] = a;
    f.phylo[s] = f.info.phylo(a);
    f.sides[s] = f.info.sides(a);
    f.spread[s] = f.info.spread(a);
    f.entropy_n[s] = f.info.entropy_n(a);
  }
  raw = {};

  const std::size_t trees = set.tree_count();
  f.offsets.resize(trees + 1);
  for (std::size_t t = 0; t < trees; ++t) {
    std::size_t kept = 0;
    // Counting first fixes where each tree's list starts, so the parallel pass below writes
    // disjoint ranges. Trees keeping 3 and 2 splits give offsets 0, 3, 5.
    for (std::uint32_t id : set.snaps[t].ids) kept += number[id] != NONE;
    f.offsets[t + 1] = f.offsets[t] + kept;
  }
  f.members.resize(f.offsets[trees]);
  f.self_phylo.resize(trees);
  f.self_entropy_n.resize(trees);
  std::vector<std::uint64_t> hashes(trees);
  pool::for_each_range(trees, 256, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) {
      std::uint32_t* out = f.members.data() + f.offsets[t];
      std::size_t kept = 0;
      for (std::uint32_t id : set.snaps[t].ids) {
        if (number[id] != NONE) out[kept++] = number[id];
      }
      std::sort(out, out + kept);
      // A split listed twice would be a fault of the reader; dropping it
      // keeps the sums a function of the split set.
      kept = static_cast<std::size_t>(std::unique(out, out + kept) - out);
      // The offsets counted every kept ID, so this holds only if `unique` removed nothing and the
      // tree's range is full.
      TM_CHECK(kept == f.offsets[t + 1] - f.offsets[t]);
      // Added in ascending split number: floating-point sums depend on order, and equal lists must
      // give equal bits.
      double phylo = 0.0, entropy = 0.0;
      for (std::size_t q = 0; q < kept; ++q) {
        phylo += f.phylo[out[q]];
        entropy += f.entropy_n[out[q]];
      }
      f.self_phylo[t] = phylo;
      f.self_entropy_n[t] = entropy;
      hashes[t] = list_hash(f.tree(t));
    }
  });

  // Topologies: trees sorted by hash and then content; the first of each
  // run of equal lists names it.
  std::vector<std::uint32_t> by(trees);
  std::iota(by.begin(), by.end(), 0u);
  // The tree index breaks ties, so a run of equal lists starts with its lowest tree.
  auto less = [&](std::uint32_t a, std::uint32_t b) {
    if (hashes[a] != hashes[b]) return hashes[a] < hashes[b];
    const int c = compare_trees(f, a, f, b);
    return c != 0 ? c < 0 : a < b;
  };
  std::sort(by.begin(), by.end(), less);
  f.topology.resize(trees);
  for (std::size_t q = 0; q < trees; ++q) {
    const std::uint32_t t = by[q];
    const bool same = q > 0 && hashes[by[q - 1]] == hashes[t] &&
                      compare_trees(f, by[q - 1], f, t) == 0;
    // Equal lists are neighbours after the sort, so looking one back is enough and the name passes
    // along the run. If trees 0 and 2 are equal, both get 0 and tree 1 gets 1.
    f.topology[t] = same ? f.topology[by[q - 1]] : t;
  }
  return forms;
}

// Within one object the numbers already follow content. Across two, both must have the same leaf
// count, as only x's word count is used.
int compare_splits(const SplitForms& x, std::uint32_t a, const SplitForms& y,
                   std::uint32_t b) noexcept {
  if (&x == &y) return a < b ? -1 : (a > b ? 1 : 0);
  const u128 ka = x.keys[a], kb = y.keys[b];
  if (ka != kb) return ka < kb ? -1 : 1;
  return compare_words(x.split_bits(a), y.split_bits(b), x.words);
}

// A list that is a prefix of the other comes first, so an empty tree precedes all non-empty ones.
int compare_trees(const SplitForms& x, std::uint32_t tx, const SplitForms& y,
                  std::uint32_t ty) noexcept {
  const auto a = x.tree(tx), b = y.tree(ty);
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t q = 0; q < common; ++q) {
    const int c = compare_splits(x, a[q], y, b[q]);
    if (c != 0) return c;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

}  // namespace tesselmark::distances
