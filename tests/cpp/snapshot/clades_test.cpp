/*
 * Checks a table of leaf sets stored as one member array with an offset array, and the comparison
 * that orders such sets. Clade k spans offsets k to k+1, so the offsets start at 0 and have one
 * more entry than there are clades. The comparison must rank two sorted leaf lists as if each were
 * a row of 64-bit mask words, compared from word 0 on. Hand-picked pairs cover its edge cases,
 * then random sets compare it with real words.
 */
#include "snapshot/clades.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <compare>
#include <random>
#include <vector>

namespace tesselmark::snapshot {
namespace {

using Leaves = std::vector<std::uint32_t>;

Leaves clade(const CladeTable& t, std::size_t k) {
  auto c = t.clade(k);
  return {c.begin(), c.end()};
}

TEST(CladeTable, PushSortsTheJoinedRuns) {
  CladeTable t = CladeTable::with_capacity(3, 8);
  EXPECT_EQ(t.size(), 0u);
  const Leaves a{9, 4}, b{1};
  // The two runs are sorted as one clade: 9, 4 and 1 must come out as 1, 4, 9, with 1 from the
  // second run in front.
  t.push(a, b);
  // An empty clade still counts. It adds no members but repeats the offset, hence 3, 3 in the
  // expected offsets.
  t.push({});
  t.push(Leaves{7});
  ASSERT_EQ(t.size(), 3u);
  EXPECT_EQ(clade(t, 0), (Leaves{1, 4, 9}));
  EXPECT_EQ(clade(t, 1), Leaves{});
  EXPECT_EQ(clade(t, 2), Leaves{7});
  EXPECT_EQ(t.offsets(), (std::vector<std::uint64_t>{0, 3, 3, 4}));
}

TEST(CladeTable, SingletonsAndConcat) {
  CladeTable none = CladeTable::singletons(0);
  EXPECT_EQ(none.size(), 0u);
  EXPECT_EQ(none.offsets(), std::vector<std::uint64_t>{0});

  CladeTable tail;
  tail.push(Leaves{4, 7});
  tail.push(Leaves{5, 3});
  std::vector<CladeTable> parts;
  parts.push_back(CladeTable::singletons(3));
  parts.push_back(CladeTable());  // zero clades add nothing
  parts.push_back(std::move(tail));
  parts.push_back(CladeTable());
  // Each part's offsets shift by the members before it: the tail's own 0, 2, 4 become 3, 5, 7
  // after three singletons.
  CladeTable joined = CladeTable::concat(std::move(parts));
  ASSERT_EQ(joined.size(), 5u);
  EXPECT_EQ(joined.members(), (Leaves{0, 1, 2, 4, 7, 3, 5}));
  EXPECT_EQ(joined.offsets(), (std::vector<std::uint64_t>{0, 1, 2, 3, 5, 7}));
  EXPECT_EQ(clade(joined, 4), (Leaves{3, 5}));

  CladeTable empty = CladeTable::concat({});
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.offsets(), std::vector<std::uint64_t>{0});
}

TEST(CmpPacked, Examples) {
  struct Case {
    Leaves a, b;
    std::strong_ordering want;
  } cases[] = {
      {{1}, {0, 2}, std::strong_ordering::less},
      {{0, 70}, {0, 65}, std::strong_ordering::greater},
      {{5}, {5, 100}, std::strong_ordering::less},
      {{}, {63}, std::strong_ordering::less},
      {{64}, {0}, std::strong_ordering::less},
      {{0}, {1}, std::strong_ordering::less},
      {{3, 64, 200}, {3, 64, 200}, std::strong_ordering::equal},
      {{}, {}, std::strong_ordering::equal},
      {{1, 2}, {3}, std::strong_ordering::less},        // word 6 against 8
      {{1, 2, 3}, {1, 4}, std::strong_ordering::less},  // 14 against 18
      {{0, 128}, {0, 64}, std::strong_ordering::less},  // word 1: 0 against 1
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cmp_packed(c.a, c.b), c.want);
    // Swapping the arguments must flip the result; 0 <=> less is greater, and equal stays equal.
    EXPECT_EQ(cmp_packed(c.b, c.a), 0 <=> c.want);
  }
}

// Against the definition: build the words and compare them.
TEST(CmpPacked, AgreesWithTheWordOrder) {
  // Four words hold leaves 0 to 255, which covers the largest universe below. Vector comparison is
  // lexicographic, so word 0 decides first.
  auto words = [](const Leaves& l) {
    std::vector<std::uint64_t> w(4, 0);
    for (std::uint32_t x : l) w[x / 64] |= std::uint64_t{1} << (x % 64);
    return w;
  };
  std::mt19937_64 rng(20240611);
  std::vector<Leaves> sets;
  for (int i = 0; i < 400; ++i) {
    Leaves l;
    // Small universes make shared prefixes and equal words common.
    const std::uint32_t universe = (i % 3 == 0) ? 8 : 256;
    // Counting upwards gives sorted lists without repeats, the form in which the table keeps its
    // clades.
    for (std::uint32_t x = 0; x < universe; ++x)
      if (rng() % 4 == 0) l.push_back(x);
    sets.push_back(std::move(l));
  }
  for (const Leaves& a : sets) {
    for (const Leaves& b : sets) {
      ASSERT_EQ(cmp_packed(a, b), words(a) <=> words(b));
    }
  }
}

}  // namespace
}  // namespace tesselmark::snapshot
