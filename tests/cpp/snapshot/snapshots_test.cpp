// The ingestion driver: batch sizes, the first tree, errors by tree index,
// sources that stop or pause, and agreement with interning by hand.
#include "snapshot/snapshots.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/pool.hpp"
#include "helpers.hpp"

namespace tesselmark::snapshot {
namespace {

using testing::VectorSource;

TEST(BatchSize, Examples) {
  struct Case {
    std::size_t k, text, parts, leaves, want;
  } cases[] = {
      {8, 10000, 38, 20, 1480},
      {16, 100, 2, 2, 4096},
      {1, 1u << 24, 0, 0, 1},        // estimate 2^24: fits exactly, M = 1
      {1, (1u << 24) + 1, 0, 0, 1},  // over budget
      {1, 20'000'000, 10, 10, 1},
      {5000, 100, 2, 2, 5000},
      {3, 0, 0, 0, 3 * 1365},  // E raised to 1; 4096 / 3 = 1365 trees each
      {0, 100, 2, 2, 4096},    // no threads counts as one
      {4, SIZE_MAX, SIZE_MAX, SIZE_MAX, 4},  // sizes that overflow: one each
  };
  for (const Case& c : cases) {
    EXPECT_EQ(batch_size(c.k, c.text, c.parts, c.leaves), c.want)
        << c.k << " " << c.text << " " << c.parts << " " << c.leaves;
  }
}

Snapshots read_ok(VectorSource& src, bool rooted = false, bool weighted = true,
                  bool with_snapshots = true) {
  Result<Snapshots> r =
      from_newick_iter_opts(src, rooted, weighted, with_snapshots);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
  return r.ok() ? std::move(r).value() : Snapshots{};
}

std::string read_error(VectorSource& src, bool rooted = false) {
  Result<Snapshots> r = from_newick_iter_opts(src, rooted, false, false);
  EXPECT_FALSE(r.ok());
  return r.ok() ? "" : r.error().text;
}

TEST(Driver, EmptySourceGivesTheEmptySetAfterOnePull) {
  VectorSource src({std::nullopt, "(A,B);", "(A,B);"});
  Snapshots set = read_ok(src);
  EXPECT_EQ(src.pulls, 1u);
  EXPECT_EQ(set.tree_count(), 0u);
  EXPECT_TRUE(set.freqs.empty());
  EXPECT_TRUE(set.leaf_names.empty());
  EXPECT_EQ(set.clades.offsets(), std::vector<std::uint64_t>{0});
}

TEST(Driver, OneTree) {
  VectorSource src({"((C:1,A:2):3,(B:4,D:5):6);"});
  Snapshots set = read_ok(src);
  EXPECT_EQ(src.pulls, 2u);
  ASSERT_EQ(set.tree_count(), 1u);
  EXPECT_EQ(set.leaf_names, (std::vector<std::string>{"A", "B", "C", "D"}));
  // Pendants 0..3, then the AC|BD split with the summed root length.
  EXPECT_EQ(set.freqs, (std::vector<std::uint32_t>{1, 1, 1, 1, 1}));
  EXPECT_EQ(set.snaps[0].lengths, (std::vector<double>{2, 4, 1, 5, 9}));
  auto c = set.clades.clade(4);
  EXPECT_EQ(std::vector<std::uint32_t>(c.begin(), c.end()),
            (std::vector<std::uint32_t>{1, 3}));  // the side without A
}

TEST(Driver, SingleLeafTrees) {
  // A bare leaf has no edge at all; in a group its pendant edge is kept
  // unrooted and is the whole tree rooted.
  for (bool rooted : {false, true}) {
    VectorSource src({"(A:1.5);", "A:7;", "((A:2):3);"});
    Snapshots set = read_ok(src, rooted, true, true);
    ASSERT_EQ(set.tree_count(), 3u);
    EXPECT_EQ(set.freqs, std::vector<std::uint32_t>{3});
    EXPECT_EQ(set.snaps[0].lengths, std::vector<double>{rooted ? 0.0 : 1.5});
    EXPECT_EQ(set.snaps[1].lengths, std::vector<double>{0.0});
    EXPECT_EQ(set.snaps[2].lengths, std::vector<double>{rooted ? 0.0 : 5.0});
  }
}

TEST(Driver, FirstTreeErrors) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"(A,B,A);",
       "Tree 0 has duplicate leaf names. All leaf names must be unique."},
      {"(A,(B,C),(A,D));",
       "Tree 0 has duplicate leaf names. All leaf names must be unique."},
      {"(A,B",
       "Failed to parse newick at index 0: the tree does not end in ';'"},
      {"(A,,B);", "Tree 0 has an unnamed leaf. All leaves must be named."},
  };
  for (const Case& c : cases) {
    VectorSource src({c.text, "(A,B);"});
    EXPECT_EQ(read_error(src), c.error) << c.text;
  }
}

TEST(Driver, ErrorsNameTheTreeIndexInEveryBatch) {
  const std::string good = "((A,B),(C,D));";
  // Tree 2 falls in the first batch after the first tree.
  VectorSource early({good, good, "((A,B),(C,D);", good});
  EXPECT_EQ(read_error(early),
            "Failed to parse newick at index 2: a '(' is never closed");

  // A first tree over the 16 MiB budget makes batches of K trees, so the
  // bad tree at 2K + 2 is read in the third batch.
  const std::size_t k = pool::thread_count();
  std::vector<std::optional<std::string>> items;
  items.push_back("((A,B),[" + std::string(1u << 24, 'x') + "](C,D));");
  for (std::size_t i = 1; i < 2 * k + 2; ++i) items.push_back(good);
  items.push_back("((A,B),(C,E));");
  items.push_back(good);
  VectorSource late(std::move(items));
  EXPECT_EQ(
      read_error(late),
      "Tree " + std::to_string(2 * k + 2) +
          " has a different leaf set than tree 0. All trees must share the "
          "same taxa.");
}

TEST(Driver, ParseErrorsOfOneBatchReportOneOfThem) {
  std::vector<std::optional<std::string>> items{"(A,B,C);"};
  for (int i = 0; i < 50; ++i) items.push_back("(A,B,C,D);");
  VectorSource src(std::move(items));
  const std::string error = read_error(src);
  EXPECT_EQ(error.rfind("Tree ", 0), 0u) << error;
  EXPECT_NE(error.find(" has a different leaf set than tree 0."),
            std::string::npos);
}

TEST(Driver, APauseShortensTheBatchAndReadingGoesOn) {
  const std::string t = "((A,B),(C,D));";
  VectorSource src(
      {t, t, std::nullopt, "((A,C),(B,D));", std::nullopt, std::nullopt},
      nullptr, SIZE_MAX);  // an absurd hint reserves one batch
  Snapshots set = read_ok(src, false, false, false);
  EXPECT_EQ(set.tree_count(), 3u);
  EXPECT_EQ(set.freqs, (std::vector<std::uint32_t>{2, 1}));
}

TEST(Driver, TranslateMapsApplyToEveryTree) {
  const TranslateMap map{
      {"1", "Ant"}, {"2", "Bee"}, {"3", "Cat"}, {"4", "Dog"}};
  VectorSource src({"((1,2),(3,4));", "((1,3),(2,4));", "((4,3),(2,1));"},
                   &map);
  Snapshots set = read_ok(src, true, false, true);
  EXPECT_EQ(set.leaf_names,
            (std::vector<std::string>{"Ant", "Bee", "Cat", "Dog"}));
  ASSERT_EQ(set.tree_count(), 3u);
  // Rooted: clades {Ant,Bee} (2 trees), {Cat,Dog} (2), {Ant,Cat}, {Bee,Dog}.
  std::map<std::vector<std::uint32_t>, std::uint32_t> freq;
  for (std::size_t id = 4; id < set.split_count(); ++id) {
    auto c = set.clades.clade(id);
    freq[{c.begin(), c.end()}] = set.freqs[id];
  }
  EXPECT_EQ(freq, (std::map<std::vector<std::uint32_t>, std::uint32_t>{
                      {{0, 1}, 2}, {{2, 3}, 2}, {{0, 2}, 1}, {{1, 3}, 1}}));
}

// The driver gives what parsing and interning every tree by hand gives.
TEST(Driver, MatchesTheHandPipelineOnALargeSet) {
  const std::vector<std::string> texts =
      testing::read_lines(testing::TEST_DATA + "syn_200x2000.first40.nwk");
  for (bool rooted : {false, true}) {
    VectorSource src(testing::as_items(texts));
    Snapshots got = read_ok(src, rooted, true, true);

    testing::LeafSet L(leaf_names(texts[0], TranslateMap{}).value(), rooted);
    const auto n = static_cast<std::uint32_t>(L.names().size());
    Interner in(n, testing::options(rooted, true, true));
    for (std::size_t t = 0; t < texts.size(); ++t) {
      std::vector<Snapshot> one;
      one.push_back(L.parse(texts[t], t));
      ASSERT_TRUE(in.push_chunk(std::move(one), t).ok());
    }
    Snapshots want = std::move(in).finish(L.names()).value();
    ASSERT_EQ(got.tree_count(), want.tree_count());
    for (std::size_t t = 0; t < texts.size(); ++t) {
      ASSERT_EQ(got.snaps[t].ids, want.snaps[t].ids);
      ASSERT_EQ(got.snaps[t].lengths, want.snaps[t].lengths);
    }
    EXPECT_EQ(got.freqs, want.freqs);
    EXPECT_EQ(got.clades.members(), want.clades.members());
    EXPECT_EQ(got.leaf_names, want.leaf_names);
  }
}

// The tiny set's splits as its README describes them, unrooted.
TEST(Driver, TinySet) {
  VectorSource src(testing::as_items(
      testing::read_lines(testing::EXAMPLES + "tiny_6x5.nwk")));
  Snapshots set = read_ok(src, false, true, true);
  ASSERT_EQ(set.tree_count(), 5u);
  std::map<std::vector<std::uint32_t>, std::uint32_t> freq;
  for (std::size_t id = 6; id < set.split_count(); ++id) {
    auto c = set.clades.clade(id);
    freq[{c.begin(), c.end()}] = set.freqs[id];
  }
  // Sides without A (leaf 0): CDEF for AB, DEF for ABC, and so on.
  EXPECT_EQ(freq, (std::map<std::vector<std::uint32_t>, std::uint32_t>{
                      {{2, 3, 4, 5}, 4},  // AB
                      {{2, 3}, 3},        // CD
                      {{4, 5}, 5},        // EF
                      {{1, 3, 4, 5}, 1},  // AC
                      {{1, 3}, 1},        // BD
                      {{3, 4, 5}, 1}}));  // ABC
  // Tree 5's AB edge is its two basal edges; tree 4's A edge takes the
  // basal edge above BCDEF.
  const InternSnap& t5 = set.snaps[4];
  const InternSnap& t4 = set.snaps[3];
  EXPECT_DOUBLE_EQ(t5.lengths[t5.leading + 0], 0.2);
  EXPECT_DOUBLE_EQ(t4.lengths[0], 0.2);
}

// Fingerprints of 200 names hold dependent subsets; a tree whose two clades
// have the same key is refused instead of being counted twice.
TEST(Driver, CollidingLeafSetsAreRefused) {
  const std::size_t n = 200;
  const std::vector<std::uint32_t> zero = testing::zero_xor_subset(n);
  ASSERT_GE(zero.size(), 4u);
  const std::vector<std::string> names = testing::numbered_names(n);
  std::vector<bool> in_zero(n, false);
  for (std::uint32_t i : zero) in_zero[i] = true;
  const std::size_t half = zero.size() / 2;
  std::string x = "(", y = "(", rest;
  for (std::size_t k = 0; k < zero.size(); ++k)
    (k < half ? x : y) += (k == 0 || k == half ? "" : ",") + names[zero[k]];
  for (std::size_t i = 0; i < n; ++i)
    if (!in_zero[i]) rest += "," + names[i];
  std::string star = "(" + names[0];
  for (std::size_t i = 1; i < n; ++i) star += "," + names[i];
  star += ");";
  const std::string colliding = "(" + x + ")," + y + ")" + rest + ");";
  for (bool rooted : {true, false}) {
    VectorSource src({star, star, colliding, star});
    Result<Snapshots> r = from_newick_iter_opts(src, rooted, false, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(
        r.error().text,
        "Tree 2 has two different splits with the same split key. The leaf "
        "names collide; rename a taxon.");
  }
}

}  // namespace
}  // namespace tesselmark::snapshot

namespace tesselmark::snapshot {
namespace {

TEST(BatchTextBound, IsTheBudgetOrTheBatchEstimate) {
  EXPECT_EQ(batch_text_bound(4096, 100, 2, 2), std::size_t{1} << 24);
  // 1480 trees of E = 11 296 bytes: 16 718 080, just under the budget.
  EXPECT_EQ(batch_text_bound(1480, 10000, 38, 20), std::size_t{1} << 24);
  EXPECT_EQ(batch_text_bound(2, 1u << 24, 0, 0), std::size_t{2} << 24);
  EXPECT_EQ(batch_text_bound(SIZE_MAX, 10, 1, 1), SIZE_MAX);
}

// Trees far larger than the first end their batch once its texts pass the
// bound, so a batch never holds far more text than its budget. The bad tree
// shows where the batch ended: nothing after it is pulled.
TEST(Driver, LargeTextsEndABatchEarly) {
  const std::string good = "((A,B),(C,D));";
  const std::string comment = "[" + std::string(10u << 20, 'x') + "]";
  const std::string big = "((A,B)," + comment + "(C,D));";
  std::vector<std::optional<std::string>> items{good, big,
                                                "((A,B)," + comment + "(C,D);"};
  for (int i = 0; i < 5; ++i) items.push_back(good);
  VectorSource bad(items);
  EXPECT_EQ(read_error(bad),
            "Failed to parse newick at index 2: a '(' is never closed");
  // Tree 0 alone, then a batch that ends once 20 MB of text are in it.
  EXPECT_EQ(bad.pulls, 3u);

  items[2] = big;
  VectorSource fine(std::move(items));
  EXPECT_EQ(read_ok(fine, false, false, false).tree_count(), 8u);
}

}  // namespace
}  // namespace tesselmark::snapshot

namespace tesselmark::snapshot {
namespace {

// Split keys are what lets two sets read apart be compared: equal clades
// must get equal (key, side) in both, and different clades different ones.
TEST(Keys, MatchSplitsAcrossSetsReadApart) {
  const std::vector<std::string> a = {"((A,B),(C,D),(E,F));",
                                      "((A,C),(B,D),(E,F));"};
  const std::vector<std::string> b = {"((E,F),(C,D),(B,A));",
                                      "((A,F),(B,D),(E,C));"};
  for (bool rooted : {false, true}) {
    ReadOptions options = testing::options(rooted, true, true);
    options.keys = true;
    std::vector<Snapshots> sets;
    for (const auto* texts : {&a, &b}) {
      VectorSource src(testing::as_items(*texts));
      Result<Snapshots> r = ingest(src, options);
      ASSERT_TRUE(r.ok()) << r.error().text;
      sets.push_back(std::move(r).value());
    }
    std::map<std::vector<std::uint32_t>, std::pair<u128, std::uint32_t>> seen;
    for (const Snapshots& set : sets) {
      ASSERT_EQ(set.keys.size(), set.split_count());
      ASSERT_EQ(set.sides.size(), set.split_count());
      const std::vector<u128> pendant = taxon_labels(set.leaf_names.size());
      for (std::size_t id = 0; id < set.split_count(); ++id) {
        if (id < pendant.size()) {
          EXPECT_EQ(set.keys[id], pendant[id]);
          EXPECT_EQ(set.sides[id], 1u);
        }
        const auto clade = set.clades.clade(id);
        std::vector<std::uint32_t> members(clade.begin(), clade.end());
        const std::pair<u128, std::uint32_t> identity{set.keys[id],
                                                      set.sides[id]};
        auto [at, fresh] = seen.emplace(members, identity);
        if (!fresh) {
          EXPECT_TRUE(at->second == identity);
        }
      }
    }
    std::set<std::pair<u128, std::uint32_t>> distinct;
    for (const auto& [members, identity] : seen) distinct.insert(identity);
    EXPECT_EQ(distinct.size(), seen.size());
  }
}

TEST(Keys, OffUnlessAsked) {
  VectorSource src(testing::as_items({"((A,B),(C,D),(E,F));"}));
  Result<Snapshots> r = ingest(src, testing::options(false, true, true));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().keys.empty());
  EXPECT_TRUE(r.value().sides.empty());
}

}  // namespace
}  // namespace tesselmark::snapshot
