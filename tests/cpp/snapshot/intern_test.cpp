// Interning: IDs, counts, lengths and memberships, their independence of
// batch boundaries, and the failure paths.
#include "snapshot/intern.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "helpers.hpp"
#include "snapshot/snapshots.hpp"

namespace tesselmark::snapshot {
namespace {

using testing::LeafSet;
using Leaves = std::vector<std::uint32_t>;

// Two limits share this exact text: a shard that is full when a split is pushed, and a total ID
// count that is too large at finish.
const std::string TOO_MANY = "Too many distinct splits for 32-bit split IDs.";

// A tree over leaves 0..n-1 in index order with the given parts.
Snapshot make_snap(std::uint32_t n, std::vector<Part> parts) {
  Snapshot s;
  s.parts = std::move(parts);
  // With the identity order, a part's first field is itself a leaf index, so Part{k, 0, 4, 3}
  // covers leaves 4, 5 and 6.
  for (std::uint32_t i = 0; i < n; ++i) s.leaf_order.push_back(i);
  return s;
}

// Pendant parts of leaves 0..n-1 with lengths 1, 2, ...
std::vector<Part> pendants(std::uint32_t n) {
  std::vector<Part> out;
  // The factor 0x100 keeps the keys distinct while their low byte stays 1; leaf 2 gets the low
  // word 0x201 and length 3.0.
  for (std::uint32_t i = 0; i < n; ++i)
    out.push_back(Part{make_u128(0xAAAA, 0x100u * i + 1), 1.0 + i, i, 1});
  return out;
}

// Consumes the interner, so a caller must not push to it afterwards. The names are t000, t001 and
// so on, already in byte order as leaf indices require.
Snapshots finish(Interner& in, std::uint32_t n) {
  std::vector<std::string> names = testing::numbered_names(n);
  Result<Snapshots> r = std::move(in).finish(std::move(names));
  // EXPECT, because ASSERT needs a function that returns void. On failure the empty Snapshots
  // below lets the caller's own checks go on without reading a missing value.
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
  return r.ok() ? std::move(r).value() : Snapshots{};
}

// Pushes the trees in order, cycling through sizes until all are taken. The list must not be
// empty, and at least one entry must be above zero, or the loop never advances.
Snapshots intern_in_batches(const std::vector<Snapshot>& trees, std::uint32_t n,
                            bool rooted, bool weighted, bool with_snapshots,
                            const std::vector<std::size_t>& sizes) {
  Interner in(n, testing::options(rooted, weighted, with_snapshots));
  std::size_t at = 0;
  for (std::size_t k = 0; at < trees.size(); ++k) {
    // The last batch is cut to what is left: 100 trees with sizes 1, 7, 64, 3, 100 are pushed as
    // 1, 7, 64, 3, 25.
    const std::size_t take =
        std::min(sizes[k % sizes.size()], trees.size() - at);
    // A copy, since push_chunk takes its trees by move and the callers reuse the same vector for
    // several runs.
    std::vector<Snapshot> chunk(
        trees.begin() + static_cast<std::ptrdiff_t>(at),
        trees.begin() + static_cast<std::ptrdiff_t>(at + take));
    // The second argument is the index of the chunk's first tree in the whole input, from which
    // error messages number the trees.
    Status s = in.push_chunk(std::move(chunk), at);
    EXPECT_TRUE(s.ok()) << s.error().text;
    at += take;
  }
  return finish(in, n);
}

void expect_same(const Snapshots& a, const Snapshots& b) {
  // Must stop here on a mismatch, because the loop indexes b by the size of a. ASSERT leaves only
  // this helper, not the calling test.
  ASSERT_EQ(a.snaps.size(), b.snaps.size());
  for (std::size_t t = 0; t < a.snaps.size(); ++t) {
    // The ID numbers themselves must agree, not just the grouping of splits, so a renumbering
    // caused by batch boundaries fails here.
    EXPECT_EQ(a.snaps[t].ids, b.snaps[t].ids) << "tree " << t;
    EXPECT_EQ(a.snaps[t].leading, b.snaps[t].leading);
    // Bit for bit, so that -0.0 and NaN payloads count too.
    const auto bits = [](const std::vector<double>& v) {
      std::vector<std::uint64_t> out(v.size());
      for (std::size_t i = 0; i < v.size(); ++i)
        out[i] = std::bit_cast<std::uint64_t>(v[i]);
      return out;
    };
    EXPECT_EQ(bits(a.snaps[t].lengths), bits(b.snaps[t].lengths));
  }
  EXPECT_EQ(a.freqs, b.freqs);
  EXPECT_EQ(a.clades.members(), b.clades.members());
  EXPECT_EQ(a.clades.offsets(), b.clades.offsets());
  EXPECT_EQ(a.leaf_names, b.leaf_names);
}

// Checks a finished set against the parsed trees it came from: every ID
// names one canonical leaf set across all trees, frequencies are the tree
// counts, lengths sit beside their IDs, and memberships match.
void expect_faithful(const Snapshots& set, const std::vector<Snapshot>& trees,
                     std::uint32_t n, bool rooted, bool weighted,
                     bool with_snapshots) {
  // Either flag reserves IDs 0..n-1 for the pendant splits, with the leaf index as the ID. Without
  // both, IDs start at 0 with the first split of two or more leaves.
  const bool pendant_ids = weighted || with_snapshots;
  const std::uint32_t leading = pendant_ids ? n : 0;
  // The two maps check both directions of a one-to-one match. emplace keeps the entry of the first
  // tree that showed a set or an ID, and later trees are compared with it.
  std::map<Leaves, std::uint32_t> id_of_set;
  std::map<std::uint32_t, Leaves> set_of_id;
  std::vector<std::uint32_t> recount(set.freqs.size(), 0);
  ASSERT_EQ(set.snaps.size(), trees.size());
  for (std::size_t t = 0; t < trees.size(); ++t) {
    const Snapshot& tree = trees[t];
    const InternSnap& snap = set.snaps[t];
    ASSERT_EQ(snap.leading, leading);
    // Every tree holds every leaf, so each pendant ID counts once per tree although snap.ids does
    // not list it.
    for (std::uint32_t i = 0; i < leading; ++i) ++recount[i];
    // Position among the parts that are not pendant. snap.ids follows the order of those parts, so
    // j moves only when one has been checked.
    std::size_t j = 0;
    std::set<std::uint32_t> seen;
    for (const Part& p : tree.parts) {
      if (p.size == 1) {
        if (weighted) {
          // Pendant lengths are stored by leaf index, not by position in the tree, hence the step
          // through leaf_order.
          EXPECT_EQ(snap.lengths[tree.leaf_order[p.first]], p.length);
        }
        continue;
      }
      ASSERT_LT(j, snap.ids.size());
      const std::uint32_t id = snap.ids[j];
      ASSERT_LT(id, set.freqs.size());
      // An ID below leading would clash with a pendant split.
      ASSERT_GE(id, leading);
      EXPECT_TRUE(seen.insert(id).second) << "tree " << t << " repeats " << id;
      ++recount[id];
      Leaves below(tree.leaf_order.begin() + p.first,
                   tree.leaf_order.begin() + p.first + p.size);
      std::sort(below.begin(), below.end());
      Leaves canon = below;
      // Without a root, a side and its complement are one split, and the side without leaf 0
      // stands for it. With n = 5, {0, 1} becomes {2, 3, 4}, the same set that a part over 2, 3, 4
      // gives.
      if (!rooted && below.front() == 0) {
        canon.clear();
        for (std::uint32_t x = 0; x < n; ++x)
          if (!std::binary_search(below.begin(), below.end(), x))
            canon.push_back(x);
      }
      auto [it, fresh] = id_of_set.emplace(canon, id);
      EXPECT_EQ(it->second, id) << "one leaf set, two IDs";
      auto [jt, fresh2] = set_of_id.emplace(id, canon);
      EXPECT_EQ(jt->second, canon) << "one ID, two leaf sets";
      if (with_snapshots) {
        auto c = set.clades.clade(id);
        // Compared as sequences, so the stored members must be ascending as well as complete.
        EXPECT_EQ(Leaves(c.begin(), c.end()), canon);
      }
      if (weighted) {
        // Lengths of the other splits follow the n pendant ones: with n = 50, the third such part
        // has its length at index 52.
        EXPECT_EQ(snap.lengths[leading + j], p.length);
      }
      ++j;
    }
    EXPECT_EQ(j, snap.ids.size());
    EXPECT_EQ(snap.lengths.size(), weighted ? leading + j : 0);
  }
  EXPECT_EQ(set.freqs, recount);
  // Rules out gaps: each ID from leading up must have been met in some tree.
  EXPECT_EQ(set.freqs.size(), leading + set_of_id.size());
  if (with_snapshots) {
    ASSERT_EQ(set.clades.size(), set.freqs.size());
    // Pendant clades are always the leaf alone, so leaf 0 stays {0} even in unrooted sets, where
    // the rule above would have taken the complement.
    for (std::uint32_t i = 0; i < n; ++i) {
      auto c = set.clades.clade(i);
      EXPECT_EQ(Leaves(c.begin(), c.end()), Leaves{i});
    }
  } else {
    EXPECT_EQ(set.clades.size(), 0u);
  }
}

// The field order matches the parameters of testing::options, and the brace lists below rely on
// it.
struct Flags {
  bool rooted, weighted, with_snapshots;
};

class InternFlags : public ::testing::TestWithParam<Flags> {};

TEST_P(InternFlags, FaithfulAndIndependentOfBatchSizes) {
  const Flags f = GetParam();
  const std::vector<std::string> texts =
      testing::read_lines(testing::TEST_DATA + "syn_50x1000.first100.nwk");
  ASSERT_EQ(texts.size(), 100u);
  // The first tree supplies the leaf set for the whole file; L.parse reports a failure for a later
  // tree that does not fit it.
  auto names = leaf_names(texts[0], TranslateMap{});
  ASSERT_TRUE(names.ok());
  LeafSet L(names.value(), f.rooted);
  const auto n = static_cast<std::uint32_t>(L.names().size());
  std::vector<Snapshot> trees;
  for (std::size_t t = 0; t < texts.size(); ++t)
    trees.push_back(L.parse(texts[t], t));

  // The single-batch result is the reference. Only it is checked against the parsed trees; the
  // other batchings need only equal it bit for bit.
  const Snapshots whole = intern_in_batches(trees, n, f.rooted, f.weighted,
                                            f.with_snapshots, {trees.size()});
  expect_faithful(whole, trees, n, f.rooted, f.weighted, f.with_snapshots);
  expect_same(whole, intern_in_batches(trees, n, f.rooted, f.weighted,
                                       f.with_snapshots, {1}));
  expect_same(whole, intern_in_batches(trees, n, f.rooted, f.weighted,
                                       f.with_snapshots, {1, 7, 64, 3, 100}));
}

INSTANTIATE_TEST_SUITE_P(
    Interner, InternFlags,
    ::testing::Values(Flags{false, false, false}, Flags{false, true, false},
                      Flags{false, false, true}, Flags{false, true, true},
                      Flags{true, false, false}, Flags{true, true, true}),
    [](const ::testing::TestParamInfo<Flags>& i) {
      // GoogleTest needs distinct names without spaces or punctuation, such as
      // UnrootedWeightedSnapshots.
      return std::string(i.param.rooted ? "Rooted" : "Unrooted") +
             (i.param.weighted ? "Weighted" : "") +
             (i.param.with_snapshots ? "Snapshots" : "");
    });

TEST(Interner, IdsFollowShardOrderThenFirstAppearance) {
  // Pendant IDs off: the split of shard 3 is ID 0 although the tree lists
  // the shard-7 split first; a later new split of shard 3 comes next.
  const std::uint32_t n = 6;
  // The low bits of the key's low word pick the shard: 0x203 and 0x303 both fall in shard 3, 0x107
  // in shard 7.
  const u128 k7 = make_u128(1, 0x107), k3 = make_u128(2, 0x203),
             k3b = make_u128(3, 0x303);
  Interner in(n, testing::options(true, false, false));
  ASSERT_TRUE(
      in.push_chunk({make_snap(n, {Part{k7, 0, 0, 2}, Part{k3, 0, 0, 3}})}, 0)
          .ok());
  ASSERT_TRUE(
      in.push_chunk({make_snap(n, {Part{k3b, 0, 0, 4}, Part{k7, 0, 0, 2}}),
                     make_snap(n, pendants(n))},
                    1)
          .ok());
  EXPECT_EQ(in.tree_count(), 3u);
  Snapshots set = finish(in, n);
  ASSERT_EQ(set.snaps.size(), 3u);
  // Shard 3 is numbered first, k3 = 0 and k3b = 1 by appearance, then k7 = 2. The first tree lists
  // k7 before k3, hence 2, 0. IDs are final only at finish, as k3b arrived a push later than k7.
  EXPECT_EQ(set.snaps[0].ids, (Leaves{2, 0}));
  EXPECT_EQ(set.snaps[1].ids, (Leaves{1, 2}));
  EXPECT_TRUE(set.snaps[2].ids.empty());  // only pendants
  EXPECT_EQ(set.freqs, (Leaves{1, 1, 2}));
  EXPECT_EQ(set.snaps[0].leading, 0u);
  EXPECT_TRUE(set.snaps[0].lengths.empty());
}

TEST(Interner, EqualKeysWithDifferentSidesAreDifferentSplits) {
  const std::uint32_t n = 8;
  // A split is identified by its key together with the size of its smaller side. For n = 8, size 6
  // reduces to 8 - 6 = 2 and joins the first split, which is why its count is 2.
  const u128 k = make_u128(9, 0x4205);
  Interner in(n, testing::options(false, false, false));
  // Sides 2 and 3; sizes 2 and 6 share side 2 and so one split.
  ASSERT_TRUE(in.push_chunk({make_snap(n, {Part{k, 0, 0, 2}, Part{k, 0, 0, 3}}),
                             make_snap(n, {Part{k, 0, 2, 6}})},
                            0)
                  .ok());
  Snapshots set = finish(in, n);
  EXPECT_EQ(set.freqs, (Leaves{2, 1}));
  EXPECT_EQ(set.snaps[0].ids, (Leaves{0, 1}));
  EXPECT_EQ(set.snaps[1].ids, (Leaves{0}));
}

TEST(Interner, StarsAndPendantModes) {
  const std::uint32_t n = 4;
  // Weighted without snapshots: pendant IDs and lengths, no clades.
  Interner w(n, testing::options(false, true, false));
  ASSERT_TRUE(
      w.push_chunk({make_snap(n, pendants(n)), make_snap(n, pendants(n))}, 0)
          .ok());
  Snapshots set = finish(w, n);
  EXPECT_EQ(set.freqs, (Leaves{2, 2, 2, 2}));
  EXPECT_EQ(set.clades.size(), 0u);
  EXPECT_EQ(set.snaps[1].leading, n);
  // A star has no other splits, so the lengths end after the n pendant entries.
  EXPECT_EQ(set.snaps[1].lengths, (std::vector<double>{1, 2, 3, 4}));

  // Neither: a star has no split at all.
  Interner plain(n, testing::options(false, false, false));
  ASSERT_TRUE(plain.push_chunk({make_snap(n, pendants(n))}, 0).ok());
  set = finish(plain, n);
  EXPECT_TRUE(set.freqs.empty());
  EXPECT_TRUE(set.snaps[0].ids.empty());
  EXPECT_TRUE(set.snaps[0].lengths.empty());
}

TEST(Interner, SameIdTwiceInOneTreeIsACollision) {
  const std::uint32_t n = 8;
  const u128 k = make_u128(5, 0x77);
  Interner in(n, testing::options(true, false, false));
  // Makes k a known split before the failing push, so the repeat is found through an existing
  // entry; the second interner below meets k for the first time.
  ASSERT_TRUE(in.push_chunk({make_snap(n, {Part{k, 0, 0, 3}})}, 9).ok());
  Status s = in.push_chunk(
      {make_snap(n, {Part{k, 0, 0, 3}}),
       make_snap(n, {Part{k, 0, 0, 3}, Part{make_u128(1, 2), 0, 0, 2},
                     Part{k, 0, 4, 3}})},
      10);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(
      s.error().text,
      "Tree 11 has two different splits with the same split key. The leaf "
      "names collide; rename a taxon.");
  // A key new to the tree's batch collides just the same.
  Interner fresh(n, testing::options(true, false, false));
  s = fresh.push_chunk({make_snap(n, {Part{k, 0, 0, 3}, Part{k, 0, 4, 3}})}, 0);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().text.find("Tree 0 has two different splits"),
            std::string::npos);
}

TEST(Interner, FullShardStillResolvesItsSplits) {
  const std::uint32_t n = 8;
  const u128 a = make_u128(1, 0x1005), b = make_u128(2, 0x2005),
             c = make_u128(3, 0x3005), other = make_u128(4, 0x3006);
  Interner in(n, testing::options(true, false, false));
  // The first limit caps the splits of one shard, the second the total of IDs. Here a, b and c
  // share a shard with room for two, while other falls in the next one.
  in.set_limits(2, 0xFFFFFFFFull);
  ASSERT_TRUE(
      in.push_chunk({make_snap(n, {Part{a, 0, 0, 2}, Part{b, 0, 0, 3}})}, 0)
          .ok());
  ASSERT_TRUE(in.push_chunk({make_snap(n, {Part{b, 0, 0, 3}, Part{a, 0, 0, 2},
                                           Part{other, 0, 0, 4}})},
                            1)
                  .ok());
  // The first tree needs only a known split; c would be the third in its shard and makes the push
  // fail.
  Status s = in.push_chunk(
      {make_snap(n, {Part{a, 0, 0, 2}}), make_snap(n, {Part{c, 0, 0, 4}})}, 2);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text, TOO_MANY);
}

TEST(Interner, FinishRefusesMoreIdsThanFit) {
  const std::uint32_t n = 4;
  auto run = [&](std::uint64_t limit) {
    Interner in(n, testing::options(true, true, false));
    // The shard limit is far out of reach, so only the total can fail, and it does so in finish
    // while the push still succeeds.
    in.set_limits(1u << 24, limit);
    EXPECT_TRUE(
        in.push_chunk({make_snap(n, {Part{make_u128(1, 1), 0, 0, 2},
                                     Part{make_u128(1, 2), 0, 0, 3},
                                     Part{make_u128(1, 0x301), 0, 1, 2}})},
                      0)
            .ok());
    return std::move(in).finish(testing::numbered_names(n));
  };
  // Weighted mode adds n pendant IDs to the three splits, 4 + 3 = 7. A limit of 7 is still
  // accepted, and 6 is one too few.
  Result<Snapshots> fits = run(n + 3);
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits.value().split_count(), n + 3u);
  Result<Snapshots> over = run(n + 2);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().text, TOO_MANY);
}

}  // namespace
}  // namespace tesselmark::snapshot
