#include "distances/rf.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <string>
#include <vector>

#include "common/fault.hpp"
#include "distances/boundary.hpp"
#include "tree_sets.hpp"

namespace tesselmark::distances {
namespace {

using testing::Tree;

std::vector<std::uint32_t> run_rf(const snapshot::Snapshots& set,
                                  EngineSettings settings) {
  return testing::all_pairs<std::uint32_t>(set, "rf", settings, nullptr,
                                           SquareForm::full, 0xDEADBEEF);
}

void expect_reference(const std::vector<Tree>& trees,
                      const std::vector<std::uint32_t>& out,
                      const std::string& what) {
  const std::size_t n = trees.size();
  ASSERT_EQ(out.size(), n * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint32_t want =
          i == j ? 0 : testing::reference_rf(trees[i], trees[j]);
      ASSERT_EQ(out[i * n + j], want) << what << ": cell " << i << "," << j;
    }
  }
}

struct RfCase {
  std::size_t trees;
  std::uint32_t leading;
  std::uint64_t seed;
};

class RfAgainstReference : public ::testing::TestWithParam<RfCase> {};

// Every boundary (all shareable splits dense, all sparse, in between) and
// block size gives the exact RF distance.
TEST_P(RfAgainstReference, EveryLayoutGivesTheExactDistance) {
  const RfCase& c = GetParam();
  testing::RandomSpec spec;
  spec.trees = c.trees;
  spec.leading = c.leading;
  spec.splits = 150;  // > 128 columns: rows of three words
  spec.seed = c.seed;
  const std::vector<Tree> trees = testing::random_trees(spec);
  const snapshot::Snapshots set = testing::make_set(
      trees, c.leading, false, testing::split_count(trees), c.seed);
  const std::uint32_t n = static_cast<std::uint32_t>(c.trees);
  const EngineSettings layouts[] = {
      {2, 0}, {2, 3}, {n / 4 + 2, 2}, {n, 1}, {UINT32_MAX, 2}};
  for (const EngineSettings& s : layouts) {
    expect_reference(trees, run_rf(set, s),
                     "threshold " + std::to_string(s.threshold) + " shift " +
                         std::to_string(s.shift));
  }
}

INSTANTIATE_TEST_SUITE_P(Sets, RfAgainstReference,
                         ::testing::Values(RfCase{2, 0, 1}, RfCase{3, 4, 2},
                                           RfCase{17, 0, 3}, RfCase{40, 8, 4},
                                           RfCase{90, 0, 5}));

TEST(DistanceRf, CountsEveryPairOnce) {
  // 300 trees: past the size where the RF share applies; 255: below.
  for (std::size_t n : {255u, 300u}) {
    testing::RandomSpec spec;
    spec.trees = n;
    spec.leading = 5;
    spec.seed = n;
    const std::vector<Tree> trees = testing::random_trees(spec);
    const snapshot::Snapshots set =
        testing::make_set(trees, 5, false, testing::split_count(trees));
    std::atomic<std::uint64_t> progress{0};
    const auto out = testing::all_pairs<std::uint32_t>(
        set, "rf", rf_settings(n, RF_DENSE_SHARE_DEFAULT, 2), &progress);
    EXPECT_EQ(progress.load(), n * (n - 1) / 2);
    expect_reference(trees, out, "n " + std::to_string(n));
  }
}

// Every instruction-set variant of the dense pass that the CPU running the
// tests supports, and always the portable one, gives the exact distance on
// the same inputs: lanes that start mid-group and past n, rows longer than
// the 31 words a byte counter holds, trees without dense bits.
TEST(RfDenseVariants, EverySupportedVariantGivesTheExactDistance) {
  struct Shape {
    std::size_t trees;
    std::uint32_t splits;
  };
  const Shape shapes[] = {{2, 40}, {8, 90}, {19, 150}, {41, 3600}};
  std::vector<const detail::RfDenseVariant*> supported;
  for (const detail::RfDenseVariant& variant : detail::rf_dense_variants()) {
    if (variant.supported()) {
      supported.push_back(&variant);
    } else {
      std::cerr << "[ skipped  ] " << variant.name << ": not on this CPU\n";
    }
  }
  ASSERT_FALSE(supported.empty());
  std::vector<std::vector<Tree>> sets;
  for (const Shape& shape : shapes) {
    testing::RandomSpec spec;
    spec.trees = shape.trees;
    spec.splits = shape.splits;
    spec.seed = shape.trees;
    sets.push_back(testing::random_trees(spec));
    sets.back()[shape.trees / 2].clear();  // a row without set bits
  }
  // Nine trees, eight of which share 2100 splits: every bit of 33 words is
  // common to a pair, the most a byte counter can be asked to hold.
  Tree shared;
  for (std::uint32_t id = 0; id < 2100; ++id) shared[id] = 0.0;
  sets.emplace_back(8, shared);
  sets.back().push_back({{2100, 0.0}});
  for (const std::vector<Tree>& trees : sets) {
    const snapshot::Snapshots set =
        testing::make_set(trees, 0, false, testing::split_count(trees));
    const std::size_t n = trees.size();
    std::vector<std::uint32_t> want(n * n, 0);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        if (i != j) want[i * n + j] = testing::reference_rf(trees[i], trees[j]);
      }
    }
    const auto trees32 = static_cast<std::uint32_t>(n);
    const EngineSettings layouts[] = {{2, 0}, {trees32 / 4 + 2, 2}, {2, 3}};
    for (const detail::RfDenseVariant* variant : supported) {
      for (const EngineSettings& s : layouts) {
        EngineSettings forced = s;
        forced.rf_kernel = variant->name;
        EXPECT_EQ(run_rf(set, forced), want) << variant->name << " n " << n << " threshold "
                             << s.threshold;
      }
    }
  }
}

TEST(RfDenseVariants, PortableFirstAndTheChosenOneIsSupported) {
  const auto variants = detail::rf_dense_variants();
  ASSERT_FALSE(variants.empty());
  EXPECT_STREQ(variants[0].name, "portable");
  EXPECT_TRUE(variants[0].supported());
  EXPECT_TRUE(detail::rf_dense_variant().supported());
}

TEST(DistanceRf, TinySets) {
  EXPECT_TRUE(run_rf(snapshot::Snapshots{}, {2, 2}).empty());
  const snapshot::Snapshots single =
      testing::make_set({{{0, 0}, {1, 0}}}, 0, false, 2);
  EXPECT_EQ(run_rf(single, {2, 2}), std::vector<std::uint32_t>{0u});

  // Two trees sharing only the splits of all trees: the sum of the sizes.
  const std::vector<Tree> two = {{{0, 0}, {1, 0}, {2, 0}},
                                 {{0, 0}, {3, 0}, {4, 0}, {5, 0}}};
  expect_reference(two, run_rf(testing::make_set(two, 0, false, 6), {2, 2}),
                   "two");
}

TEST(DistanceRf, InconsistentTreeSetsFault) {
  snapshot::Snapshots set =
      testing::make_set({{{0, 0}, {1, 0}}, {{1, 0}}}, 0, false, 2);
  set.freqs[0] = 3;  // more trees than there are
  EXPECT_THROW(run_rf(set, {2, 2}), InternalFault);
  set.freqs[0] = 1;
  set.snaps[1].ids.push_back(2);  // no such split ID
  EXPECT_THROW(run_rf(set, {2, 2}), InternalFault);
}

TEST(BitRows, SpansCoverTheNonzeroWords) {
  const std::vector<std::uint64_t> words = {0, 4, 0, 8, 0,   // (1, 4)
                                            0, 0, 0, 0, 0,   // (0, 0)
                                            1, 0, 0, 0, 0,   // (0, 1)
                                            0, 0, 0, 0, 2};  // (4, 5)
  BitRows b = BitRows::from_words(words, 4, 5);
  ASSERT_EQ(b.spans.size(), 4u);
  const std::pair<std::size_t, std::size_t> want[] = {
      {1, 4}, {0, 0}, {0, 1}, {4, 5}};
  for (std::size_t t = 0; t < 4; ++t) {
    EXPECT_EQ(b.spans[t].first, want[t].first) << t;
    EXPECT_EQ(b.spans[t].end, want[t].second) << t;
  }
  BitRows empty = BitRows::from_words({}, 3, 0);
  EXPECT_EQ(empty.spans.size(), 3u);
  EXPECT_EQ(empty.spans[2].end, 0u);
}

}  // namespace
}  // namespace tesselmark::distances
