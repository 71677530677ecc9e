// Trees rebuilt from their splits give the vectors reckoned from the splits
// themselves: path lengths (in edges and in lengths) and common-ancestor
// depths, for resolved trees, polytomies, caterpillars, rooted and unrooted
// reads, with and without lengths.
#include "distances/pair_vectors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "newick_trees.hpp"

namespace tesselmark::distances {
namespace {

using testing::NewickSpec;

// One set of Newick texts and the way to read it. `lengths` must agree with the texts, as it also
// decides whether the checks that use lengths run.
struct VectorCase {
  std::string name;
  std::vector<std::string> texts;
  bool rooted = false;  // read as clades
  bool lengths = true;
};

// GoogleTest prints a failing parameter through this operator, so a case shows by name and not as
// raw bytes.
std::ostream& operator<<(std::ostream& os, const VectorCase& c) {
  return os << c.name;
}

// `rooted` sets only how the texts are read; spec.rooted shapes the texts by ending in two
// subtrees. The two are independent, so a tree with a two-child root can be read as unrooted and
// one with a three-way root as clades.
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
  // 300 leaves joined one at a time nest 298 joins deep, which takes both path counts and ancestor
  // depths past 255, the limit of the 8-bit vectors.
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
  // The smallest trees: the first has only pendant edges, the second adds one clade of length 4.
  out.push_back({"three_leaves", {"(t000:1,t001:2,t002:3);"}, false, true});
  out.push_back(
      {"three_leaves_rooted", {"((t000:1,t001:2):4,t002:3);"}, true, true});
  return out;
}

// Holds no state; it ties the parameterized test to its instantiation below.
class PairVectors : public ::testing::TestWithParam<VectorCase> {};

// Leaves out variants that report themselves unsupported, so what gets tested depends on the
// machine. The pointers refer to the elements of pair_vector_variants(), which must outlive their
// use.
std::vector<const PairVectorVariant*> supported() {
  std::vector<const PairVectorVariant*> out;
  for (const PairVectorVariant& v : pair_vector_variants()) {
    if (v.supported()) out.push_back(&v);
  }
  return out;
}

// Counts are whole numbers, so they are compared exactly. A failed ASSERT leaves only this helper,
// and the calling test goes on with its next check.
template <class T>
void expect_counts(PairVector kind, const TreeNodes& tree,
                   const std::vector<long double>& want,
                   const std::string& what) {
  for (const PairVectorVariant* variant : supported()) {
    // Five entries too long and filled with 9, so the padding passes only if the builder writes
    // zeros there.
    std::vector<T> got(want.size() + 5, T{9});
    build_pair_vector(*variant, kind, tree, 0.0, got.data(), got.size(),
                      sizeof(T));
    for (std::size_t k = 0; k < want.size(); ++k) {
      ASSERT_EQ(static_cast<long double>(got[k]), want[k])
          << what << " " << variant->name << " " << k;
    }
    for (std::size_t k = want.size(); k < got.size(); ++k) {
      ASSERT_EQ(got[k], T{0}) << what << ": padding";
    }
  }
}

// Every variant gives the portable one's bits, near the splits' values.
void expect_reals(PairVector kind, const TreeNodes& tree, double lam,
                  const std::vector<long double>& want,
                  const std::string& what) {
  // Starting at 1 keeps the tolerance at 1e-14 or more: a largest value of 250 allows 2.5e-12, and
  // values that are all below 1 still allow 1e-14.
  long double scale = 1;
  for (long double w : want) scale = std::max(scale, w);
  std::vector<double> first;
  for (const PairVectorVariant* variant : supported()) {
    std::vector<double> got(want.size() + 3, 7.0);
    build_pair_vector(*variant, kind, tree, lam, got.data(), got.size(), 8);
    for (std::size_t k = 0; k < want.size(); ++k) {
      ASSERT_NEAR(got[k], static_cast<double>(want[k]),
                  static_cast<double>(1e-14L * scale))
          << what << " " << k;
    }
    for (std::size_t k = want.size(); k < got.size(); ++k) {
      ASSERT_EQ(got[k], 0.0) << what << ": padding";
    }
    // The first supported variant becomes the reference. The padding keeps `got` from being empty,
    // so this assigns only once.
    if (first.empty()) first = got;
    // Comparing bytes is stricter than ==, as it also tells 0.0 from -0.0, and it covers the
    // padding.
    ASSERT_EQ(
        std::memcmp(got.data(), first.data(), got.size() * sizeof(double)), 0)
        << what << " " << variant->name;
  }
}

// Builds node forms from the splits and compares their vectors with the oracles, tree by tree.
// Paths are checked for both kinds of read, ancestor depths only for rooted ones.
TEST_P(PairVectors, MatchTheSplits) {
  const VectorCase& c = GetParam();
  const snapshot::Snapshots set =
      testing::read_set(c.texts, c.rooted, c.lengths);
  // read_set returns an empty set when reading fails, so the test stops here before any tree is
  // used.
  ASSERT_EQ(set.tree_count(), c.texts.size());
  const std::size_t n = set.leaf_names.size();
  // Paths are taken on the unrooted form even for a rooted read, matching oracle_paths, which
  // merges the two edges at a two-child root. In the first root_edges tree, 0.5 and 0.75 become
  // one edge of 1.25, so t000 to t001 crosses 3 edges and not 4.
  const auto unrooted =
      build_node_forms(set, c.rooted, true, NodeReach::diameter);
  for (std::size_t t = 0; t < set.tree_count(); ++t) {
    const std::string what = c.texts[t];
    const TreeNodes tree = unrooted->tree(t);
    const std::vector<long double> counts = testing::oracle_paths(set, t, true);
    ASSERT_EQ(counts.size(), pair_count(n));
    const long double diameter =
        counts.empty() ? 0 : *std::max_element(counts.begin(), counts.end());
    // The reach is the longest path in edges, so it tells which integer width can hold the counts.
    EXPECT_EQ(unrooted->reach(t), diameter) << what;
    const PairVector paths = PairVector::path_counts;
    // Narrow entries are tried only when the largest count fits; the wider types run for each
    // tree.
    if (diameter <= 255) expect_counts<std::uint8_t>(paths, tree, counts, what);
    expect_counts<std::uint16_t>(paths, tree, counts, what);
    expect_counts<std::uint32_t>(paths, tree, counts, what);
    if (c.lengths) {
      expect_reals(PairVector::path_lengths, tree, 0.0,
                   testing::oracle_paths(set, t, false), what);
    }
  }
  if (!c.rooted) return;
  const auto rooted = build_node_forms(set, true, false, NodeReach::depth);
  for (std::size_t t = 0; t < set.tree_count(); ++t) {
    const std::string what = c.texts[t];
    const TreeNodes tree = rooted->tree(t);
    // With lam = 0 and the leaf entries left out, the oracle gives the bare number of shared
    // clades per pair.
    const std::vector<long double> depths =
        testing::oracle_kc(set, t, 0.0L, true);
    const long double deepest =
        depths.empty() ? 0 : *std::max_element(depths.begin(), depths.end());
    EXPECT_EQ(rooted->reach(t), deepest) << what;
    const PairVector kc = PairVector::ancestor_depths;
    if (deepest <= 255) expect_counts<std::uint8_t>(kc, tree, depths, what);
    expect_counts<std::uint16_t>(kc, tree, depths, what);
    expect_counts<std::uint32_t>(kc, tree, depths, what);
    if (!c.lengths) continue;
    // Lam weighs counts against lengths: 0 uses counts alone, 1 lengths alone. At 0.25 a pair
    // sharing one clade of length 4 gives 0.75 * 1 + 0.25 * 4 = 1.75, and a leaf with a pendant
    // edge of 3 gives 0.75 + 0.75 = 1.5.
    for (double lam : {0.0, 0.25, 1.0}) {
      expect_reals(PairVector::kendall_colijn, tree, lam,
                   testing::oracle_kc(set, t, lam, false),
                   what + " lam " + std::to_string(lam));
    }
  }
}

// The case name becomes part of the test's name, so names must be unique and keep to letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Trees, PairVectors, ::testing::ValuesIn(cases()),
                         [](const auto& test) { return test.param.name; });

}  // namespace
}  // namespace tesselmark::distances
