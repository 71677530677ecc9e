// Trees rebuilt from their splits give the vectors reckoned from the splits
// themselves: path lengths (in edges and in lengths) and common-ancestor
// depths, for resolved trees, polytomies, caterpillars, rooted and unrooted
// reads, with and without lengths.
#include "distances/pair_vectors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "newick_trees.hpp"

namespace tesselmark::distances {
namespace {

using testing::NewickSpec;

struct VectorCase {
  std::string name;
  std::vector<std::string> texts;
  bool rooted = false;  // read as clades
  bool lengths = true;
};

std::ostream& operator<<(std::ostream& os, const VectorCase& c) {
  return os << c.name;
}

VectorCase random_case(std::string name, NewickSpec spec, std::size_t trees,
                       bool rooted, std::uint64_t seed) {
  return {std::move(name), testing::random_newicks(spec, trees, seed), rooted,
          spec.lengths};
}

std::vector<VectorCase> cases() {
  std::vector<VectorCase> out;
  NewickSpec resolved{.leaves = 23};
  NewickSpec polytomies{.leaves = 30, .polytomy = 0.6};
  NewickSpec rooted{.leaves = 17, .polytomy = 0.2, .rooted = true};
  NewickSpec bare{.leaves = 12, .lengths = false, .polytomy = 0.3};
  NewickSpec caterpillar{.leaves = 300, .caterpillar = true, .rooted = true};
  out.push_back(random_case("resolved", resolved, 6, false, 1));
  out.push_back(random_case("polytomies", polytomies, 6, false, 2));
  out.push_back(random_case("rooted_read_unrooted", rooted, 6, false, 3));
  out.push_back(random_case("rooted", rooted, 8, true, 4));
  out.push_back(random_case("rooted_polytomies", polytomies, 4, true, 5));
  out.push_back(random_case("no_lengths", bare, 5, false, 6));
  out.push_back(random_case("no_lengths_rooted", bare, 5, true, 7));
  out.push_back(random_case("caterpillar", caterpillar, 2, true, 8));
  out.push_back(random_case("caterpillar_unrooted", caterpillar, 2, false, 9));
  // A root edge to one leaf, and a root of two cherries, read both ways.
  const std::vector<std::string> roots = {
      "(t000:0.5,((t001:1,t002:2):0.25,(t003:3,t004:4):0.125):0.75);",
      "((t000:1,t001:2):0.5,(t002:3,(t003:4,t004:5):0.25):1.5);",
      "((t004:1,t003:2):0.5,t002:3,(t001:4,t000:5):0.25);"};
  out.push_back({"root_edges", roots, true, true});
  out.push_back({"root_edges_unrooted", roots, false, true});
  out.push_back({"three_leaves", {"(t000:1,t001:2,t002:3);"}, false, true});
  out.push_back(
      {"three_leaves_rooted", {"((t000:1,t001:2):4,t002:3);"}, true, true});
  return out;
}

class PairVectors : public ::testing::TestWithParam<VectorCase> {};

template <class T>
void expect_counts(const TreeNodes& tree, const std::vector<long double>& want,
                   bool paths, const std::string& what) {
  std::vector<T> got(want.size() + 5, T{9});
  if (paths) {
    path_counts<T>(tree, got);
  } else {
    ancestor_depths<T>(tree, got);
  }
  for (std::size_t k = 0; k < want.size(); ++k) {
    ASSERT_EQ(static_cast<long double>(got[k]), want[k]) << what << " " << k;
  }
  for (std::size_t k = want.size(); k < got.size(); ++k) {
    ASSERT_EQ(got[k], T{0}) << what << ": padding";
  }
}

void expect_near(const std::vector<double>& got,
                 const std::vector<long double>& want, std::size_t padding,
                 const std::string& what) {
  ASSERT_EQ(got.size(), want.size() + padding);
  long double scale = 1;
  for (long double w : want) scale = std::max(scale, w);
  for (std::size_t k = 0; k < want.size(); ++k) {
    ASSERT_NEAR(got[k], static_cast<double>(want[k]),
                static_cast<double>(1e-14L * scale))
        << what << " " << k;
  }
  for (std::size_t k = want.size(); k < got.size(); ++k) {
    ASSERT_EQ(got[k], 0.0) << what << ": padding";
  }
}

TEST_P(PairVectors, MatchTheSplits) {
  const VectorCase& c = GetParam();
  const snapshot::Snapshots set =
      testing::read_set(c.texts, c.rooted, c.lengths);
  ASSERT_EQ(set.tree_count(), c.texts.size());
  const std::size_t n = set.leaf_names.size();
  const auto unrooted =
      build_node_forms(set, c.rooted, true, NodeReach::diameter);
  for (std::size_t t = 0; t < set.tree_count(); ++t) {
    const std::string what = c.texts[t];
    const TreeNodes tree = unrooted->tree(t);
    const std::vector<long double> counts = testing::oracle_paths(set, t, true);
    ASSERT_EQ(counts.size(), pair_count(n));
    const long double diameter =
        counts.empty() ? 0 : *std::max_element(counts.begin(), counts.end());
    EXPECT_EQ(unrooted->reach(t), diameter) << what;
    if (diameter <= 255) expect_counts<std::uint8_t>(tree, counts, true, what);
    expect_counts<std::uint16_t>(tree, counts, true, what);
    expect_counts<std::uint32_t>(tree, counts, true, what);
    if (c.lengths) {
      std::vector<double> got(counts.size() + 3, 7.0);
      path_lengths(tree, got);
      expect_near(got, testing::oracle_paths(set, t, false), 3, what);
    }
  }
  if (!c.rooted) return;
  const auto rooted = build_node_forms(set, true, false, NodeReach::depth);
  for (std::size_t t = 0; t < set.tree_count(); ++t) {
    const std::string what = c.texts[t];
    const TreeNodes tree = rooted->tree(t);
    const std::vector<long double> depths =
        testing::oracle_kc(set, t, 0.0L, true);
    const long double deepest =
        depths.empty() ? 0 : *std::max_element(depths.begin(), depths.end());
    EXPECT_EQ(rooted->reach(t), deepest) << what;
    if (deepest <= 255) expect_counts<std::uint8_t>(tree, depths, false, what);
    expect_counts<std::uint16_t>(tree, depths, false, what);
    expect_counts<std::uint32_t>(tree, depths, false, what);
    if (!c.lengths) continue;
    for (double lam : {0.0, 0.25, 1.0}) {
      std::vector<double> got(depths.size() + n + 2, 7.0);
      kendall_colijn(tree, lam, got);
      expect_near(got, testing::oracle_kc(set, t, lam, false), 2,
                  what + " lam " + std::to_string(lam));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, PairVectors, ::testing::ValuesIn(cases()),
                         [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace tesselmark::distances
