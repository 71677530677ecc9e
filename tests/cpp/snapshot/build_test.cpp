// Reducing trees to their splits: which edges are kept, in which order,
// with which keys and lengths, and the canonical sides of the clade tables.
#include "snapshot/build.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "helpers.hpp"
#include "snapshot/clades.hpp"

namespace tesselmark::snapshot {
namespace {

using testing::LeafSet;

struct Want {
  u128 key;
  double length;
  std::uint32_t first;
  std::uint32_t size;
};

void expect_parts(const Snapshot& snap, const std::vector<Want>& want,
                  const std::string& text) {
  ASSERT_EQ(snap.parts.size(), want.size()) << text;
  for (std::size_t i = 0; i < want.size(); ++i) {
    const Part& p = snap.parts[i];
    EXPECT_TRUE(p.key == want[i].key) << text << " part " << i;
    EXPECT_EQ(p.length, want[i].length) << text << " part " << i;
    EXPECT_EQ(p.first, want[i].first) << text << " part " << i;
    EXPECT_EQ(p.size, want[i].size) << text << " part " << i;
  }
}

std::vector<std::string> abcd() { return {"A", "B", "C", "D"}; }

TEST(Extraction, RootedKeepsEveryCladeInEndOrder) {
  LeafSet L(abcd(), true);
  const std::string text = "((A:1,B:2):3,(C:4,D:5):6);";
  Snapshot snap = L.parse(text);
  expect_parts(snap,
               {{L.key({"A"}), 1, 0, 1},
                {L.key({"B"}), 2, 1, 1},
                {L.key({"A", "B"}), 3, 0, 2},
                {L.key({"C"}), 4, 2, 1},
                {L.key({"D"}), 5, 3, 1},
                {L.key({"C", "D"}), 6, 2, 2}},
               text);
  EXPECT_EQ(snap.leaf_order, (std::vector<std::uint32_t>{0, 1, 2, 3}));

  // Leaf order follows the text, by leaf index.
  EXPECT_EQ(L.parse("((D,B),(A,C));").leaf_order,
            (std::vector<std::uint32_t>{3, 1, 0, 2}));
}

TEST(Extraction, UnrootedBifurcatingRootIsOneEdge) {
  LeafSet L(abcd(), false);
  const std::string text = "((A:1,B:2):3,(C:4,D:5):6);";
  expect_parts(L.parse(text),
               {{L.key({"A"}), 1, 0, 1},
                {L.key({"B"}), 2, 1, 1},
                {L.unrooted_key({"A", "B"}), 9, 0, 2},
                {L.key({"C"}), 4, 2, 1},
                {L.key({"D"}), 5, 3, 1}},
               text);
}

TEST(Extraction, UnrootedTrifurcationKeepsTheCanonicalKey) {
  LeafSet L(abcd(), false);
  const std::string text = "(A:1,B:2,(C:4,D:5):6);";
  expect_parts(L.parse(text),
               {{L.key({"A"}), 1, 0, 1},
                {L.key({"B"}), 2, 1, 1},
                {L.key({"C"}), 4, 2, 1},
                {L.key({"D"}), 5, 3, 1},
                {L.unrooted_key({"C", "D"}), 6, 2, 2}},
               text);
  EXPECT_TRUE(L.unrooted_key({"C", "D"}) == L.unrooted_key({"A", "B"}));
}

// The edge above n-1 leaves is the pendant edge of the one leaf outside
// them, so its length joins that leaf's pendant part; the same unrooted
// tree then reads the same however it is drawn.
TEST(Extraction, UnrootedEdgeAboveAllButOneLeafJoinsThatLeafsPendant) {
  struct Case {
    std::vector<std::string> leaves;
    std::string text;
    std::vector<Want> (*want)(const LeafSet&);
  };
  const Case cases[] = {
      {abcd(), "(A:1,(B:2,(C:4,D:5):6):7);",
       [](const LeafSet& L) {
         return std::vector<Want>{{L.key({"A"}), 8, 0, 1},
                                  {L.key({"B"}), 2, 1, 1},
                                  {L.key({"C"}), 4, 2, 1},
                                  {L.key({"D"}), 5, 3, 1},
                                  {L.unrooted_key({"C", "D"}), 6, 2, 2}};
       }},
      // The same tree drawn with the root on the AB edge.
      {abcd(), "((A:8,B:2):0,(C:4,D:5):6);",
       [](const LeafSet& L) {
         return std::vector<Want>{{L.key({"A"}), 8, 0, 1},
                                  {L.key({"B"}), 2, 1, 1},
                                  {L.unrooted_key({"A", "B"}), 6, 0, 2},
                                  {L.key({"C"}), 4, 2, 1},
                                  {L.key({"D"}), 5, 3, 1}};
       }},
      // The outside leaf last in the text.
      {abcd(), "((B:2,(C:4,D:5):6):7,A:1);",
       [](const LeafSet& L) {
         return std::vector<Want>{{L.key({"B"}), 2, 0, 1},
                                  {L.key({"C"}), 4, 1, 1},
                                  {L.key({"D"}), 5, 2, 1},
                                  {L.unrooted_key({"C", "D"}), 6, 1, 2},
                                  {L.key({"A"}), 8, 3, 1}};
       }},
      // Three leaves: the cherry's edge is A's.
      {{"A", "B", "C"},
       "(A:1,(B:2,C:3):4);",
       [](const LeafSet& L) {
         return std::vector<Want>{{L.key({"A"}), 5, 0, 1},
                                  {L.key({"B"}), 2, 1, 1},
                                  {L.key({"C"}), 3, 2, 1}};
       }},
  };
  for (const Case& c : cases) {
    LeafSet L(c.leaves, false);
    expect_parts(L.parse(c.text), c.want(L), c.text);
  }

  // A unary chain above the n-1 leaves adds every link (sorted-key order,
  // since a unary group sends the tree through the sort).
  LeafSet L(abcd(), false);
  Snapshot snap = L.parse("(A:1,((B:2,(C:4,D:5):6):7):3);");
  ASSERT_EQ(snap.parts.size(), 5u);
  auto a = std::find_if(snap.parts.begin(), snap.parts.end(),
                        [&](const Part& p) { return p.key == L.key({"A"}); });
  ASSERT_NE(a, snap.parts.end());
  EXPECT_EQ(a->length, 11.0);

  // Rooted trees keep the n-1 clade and A's own length.
  LeafSet R(abcd(), true);
  Snapshot rooted = R.parse("(A:1,(B:2,(C:4,D:5):6):7);");
  ASSERT_EQ(rooted.parts.size(), 6u);
  EXPECT_EQ(rooted.parts[0].length, 1.0);
  EXPECT_EQ(rooted.parts[5].size, 3u);
  EXPECT_EQ(rooted.parts[5].length, 7.0);
}

TEST(Extraction, UnaryChainsMerge) {
  LeafSet R(abcd(), true);
  std::string text = "(((A,B):1):2,C,D);";
  expect_parts(R.parse(text),
               {{R.key({"A"}), 0, 0, 1},
                {R.key({"B"}), 0, 1, 1},
                {R.key({"A", "B"}), 3, 0, 2},
                {R.key({"C"}), 0, 2, 1},
                {R.key({"D"}), 0, 3, 1}},
               text);

  // The all-leaves clade of a unary root is dropped, rooted.
  text = "((A,B,C,D):5);";
  expect_parts(R.parse(text),
               {{R.key({"A"}), 0, 0, 1},
                {R.key({"B"}), 0, 1, 1},
                {R.key({"C"}), 0, 2, 1},
                {R.key({"D"}), 0, 3, 1}},
               text);

  // Unrooted, the same text keeps the leaves, sorted by key.
  LeafSet U(abcd(), false);
  Snapshot snap = U.parse(text);
  ASSERT_EQ(snap.parts.size(), 4u);
  EXPECT_TRUE(std::is_sorted(
      snap.parts.begin(), snap.parts.end(),
      [](const Part& a, const Part& b) { return a.key < b.key; }));
  for (const Part& p : snap.parts) EXPECT_EQ(p.size, 1u);

  // A unary group around a leaf lengthens its pendant edge.
  snap = U.parse("((A:1):2,B,(C,D));");
  auto a = std::find_if(snap.parts.begin(), snap.parts.end(),
                        [&](const Part& p) { return p.key == U.key({"A"}); });
  ASSERT_NE(a, snap.parts.end());
  EXPECT_EQ(a->length, 3.0);
  EXPECT_EQ(snap.parts.size(), 5u);
}

// Merged lengths are summed in text order, whatever sorting does to a long
// run of equal keys: lengths chosen so that the order shows in the sum.
TEST(Extraction, LongUnaryRunsSumInTextOrder) {
  LeafSet U(abcd(), false);
  const double lengths[] = {1e16, 1.0, -1e16, 1.0};
  std::string open, close;
  for (int i = 0; i < 60; ++i) {
    const double l = lengths[i % 4];
    open += "(";
    close += "):" + std::to_string(l);  // text order: innermost first
  }
  // The leaf's own edge (length 0) comes first, then the groups outwards.
  const std::string text = "(" + open + "A" + close + ",B,(C,D));";
  Snapshot snap = U.parse(text);
  auto a = std::find_if(snap.parts.begin(), snap.parts.end(),
                        [&](const Part& p) { return p.key == U.key({"A"}); });
  ASSERT_NE(a, snap.parts.end());
  double text_order = 0.0;
  std::size_t pos = 0;
  for (int i = 0; i < 60; ++i) {
    pos = text.find("):", pos) + 2;
    text_order += std::stod(text.substr(pos));
  }
  EXPECT_EQ(a->length, text_order);
}

TEST(Extraction, SingleLeaf) {
  LeafSet R({"A"}, true);
  EXPECT_TRUE(R.parse("(A);").parts.empty());
  EXPECT_TRUE(R.parse("A;").parts.empty());
  LeafSet U({"A"}, false);
  expect_parts(U.parse("(A:2);"), {{U.key({"A"}), 2, 0, 1}}, "(A:2);");
}

TEST(Extraction, LeafSetErrors) {
  LeafSet L(abcd(), false);
  const std::string other =
      "Tree 3 has a different leaf set than tree 0. All trees must share the "
      "same taxa.";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"(A,B,C);", other},
      {"(A,B,(C,D,E));", other},
      {"(A,E,B:x);", other},  // found when E is read, before the bad length
      {"(a,B,C,D);", other},
      {"(A,B,(C,A),D);",
       "Tree 3 repeats the leaf name \"A\". All leaf names must be unique."},
      {"(A,B,C,D,D:x);",
       "Tree 3 repeats the leaf name \"D\". All leaf names must be unique."},
  };
  for (const Case& c : cases) {
    Result<Snapshot> r = snapshot(c.text, TranslateMap{}, 3, L.ctx());
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text, c.error);
  }

  // Translation misses come before leaf-set checks; names are translated.
  const TranslateMap map{
      {"1", "A"}, {"2", "B"}, {"3", "C"}, {"4", "D"}, {"5", "A"}};
  Result<Snapshot> r = snapshot("(1,9,3,4);", map, 2, L.ctx());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text,
            "Tree 2 has an unnamed leaf. All leaves must be named.");
  r = snapshot("(1,2,3,5);", map, 2, L.ctx());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(
      r.error().text,
      "Tree 2 repeats the leaf name \"A\". All leaf names must be unique.");
  r = snapshot("(4,(3,2),1);", map, 2, L.ctx());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().leaf_order, (std::vector<std::uint32_t>{3, 2, 1, 0}));
}

// Two disjoint leaf sets whose fingerprints XOR alike: the end rule must
// not merge them into one edge.
TEST(Extraction, CollidingKeysInAMergeRunAreAnError) {
  const std::size_t n = 200;
  const std::vector<std::uint32_t> zero = testing::zero_xor_subset(n);
  ASSERT_GE(zero.size(), 4u);
  const std::vector<std::string> names = testing::numbered_names(n);
  std::vector<bool> in_zero(n, false);
  for (std::uint32_t i : zero) in_zero[i] = true;
  const std::size_t half = zero.size() / 2;
  auto group = [&](std::size_t b, std::size_t e) {
    std::string s = "(";
    for (std::size_t k = b; k < e; ++k)
      s += (k > b ? "," : "") + names[zero[k]];
    return s + ")";
  };
  std::string rest;
  for (std::size_t i = 0; i < n; ++i)
    if (!in_zero[i]) rest += "," + names[i];

  LeafSet L(names, false);
  auto key_of = [&](std::size_t b, std::size_t e) {
    u128 k = 0;
    for (std::size_t j = b; j < e; ++j) k ^= L.ctx().fingerprints[zero[j]];
    return k;
  };
  ASSERT_TRUE(key_of(0, half) == key_of(half, zero.size()));

  // The unary wrapper sends the tree through the sort-and-merge path.
  const std::string text =
      "((" + group(0, half) + ")," + group(half, zero.size()) + rest + ");";
  Result<Snapshot> r = snapshot(text, TranslateMap{}, 5, L.ctx());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text,
            "Tree 5 has two different splits with the same split key. The leaf "
            "names collide; rename a taxon.");

  // Without the colliding second group the same shape reads.
  std::string fine = "((" + group(0, half) + ")";
  for (std::size_t k = half; k < zero.size(); ++k) fine += "," + names[zero[k]];
  fine += rest + ");";
  EXPECT_TRUE(snapshot(fine, TranslateMap{}, 5, L.ctx()).ok());
}

TEST(CanonicalSide, RootedBelowUnrootedWithoutLeafZero) {
  LeafSet R(abcd(), true);
  LeafSet U(abcd(), false);
  // Leaf order C, A, B, D: the AB part lies at first 1, size 2.
  const std::string text = "(C,(A,B),D);";
  Snapshot rs = R.parse(text);
  Snapshot us = U.parse(text);
  auto ab = [](const Snapshot& s) {
    return *std::find_if(s.parts.begin(), s.parts.end(),
                         [](const Part& p) { return p.size == 2; });
  };
  CladeTable table;
  push_canonical(rs, ab(rs), true, table);        // {A, B} as is
  push_canonical(us, ab(us), false, table);       // holds A (leaf 0): {C, D}
  push_canonical(us, us.parts[0], false, table);  // pendant C stays {C}
  Snapshot a_first = U.parse("(A,C,(B,D));");
  push_canonical(a_first, a_first.parts[4], false, table);  // {B, D}, no leaf 0
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(
      std::vector<std::uint32_t>(table.clade(0).begin(), table.clade(0).end()),
      (std::vector<std::uint32_t>{0, 1}));
  EXPECT_EQ(
      std::vector<std::uint32_t>(table.clade(1).begin(), table.clade(1).end()),
      (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(
      std::vector<std::uint32_t>(table.clade(2).begin(), table.clade(2).end()),
      (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(
      std::vector<std::uint32_t>(table.clade(3).begin(), table.clade(3).end()),
      (std::vector<std::uint32_t>{1, 3}));
}

}  // namespace
}  // namespace tesselmark::snapshot
