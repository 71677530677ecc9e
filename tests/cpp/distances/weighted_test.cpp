#include "distances/weighted.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <bit>
#include <map>
#include <cmath>
#include <cstring>
#include <iostream>
#include <limits>
#include <vector>

#include <oneapi/tbb/global_control.h>

#include "distances/boundary.hpp"
#include "distances/weighted_dense.hpp"
#include "tree_sets.hpp"

namespace tesselmark::distances {
namespace {

using testing::Tree;
constexpr WeightedMetric KF = WeightedMetric::kf;
constexpr WeightedMetric WRF = WeightedMetric::wrf;

const char* name_of(WeightedMetric metric) {
  return metric == KF ? "kf" : "wrf";
}
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

std::vector<double> run(WeightedMetric metric, const snapshot::Snapshots& set,
                        EngineSettings settings) {
  return testing::all_pairs<double>(set, name_of(metric), settings, nullptr,
                                    SquareForm::full, -7.0);
}

std::vector<double> run_with(const detail::WeightedDenseVariant& variant,
                             WeightedMetric metric,
                             const snapshot::Snapshots& set,
                             EngineSettings settings) {
  EngineSettings forced = settings;
  forced.weighted_kernel = variant.name;
  return run(metric, set, forced);
}

// The portable variant first, then every other one this CPU can run.
std::vector<const detail::WeightedDenseVariant*> supported_variants() {
  std::vector<const detail::WeightedDenseVariant*> out;
  for (const detail::WeightedDenseVariant& v :
       detail::weighted_dense_variants()) {
    if (v.supported()) {
      out.push_back(&v);
    } else {
      std::cerr << "[ skipped  ] " << v.name << ": not on this CPU\n";
    }
  }
  return out;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

void expect_reference(WeightedMetric metric, const std::vector<Tree>& trees,
                      const std::vector<double>& out, const std::string& what) {
  const bool kf = metric == KF;
  const std::size_t n = trees.size();
  ASSERT_EQ(out.size(), n * n);
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_EQ(out[i * n + i], 0.0);
    for (std::size_t j = 0; j < n; ++j) {
      if (i == j) continue;
      const long double want = testing::reference_sum(trees[i], trees[j], kf);
      const long double got =
          kf ? static_cast<long double>(out[i * n + j]) * out[i * n + j]
             : out[i * n + j];
      const long double tolerance =
          1e-12L * (testing::scale(trees[i], kf) +
                    testing::scale(trees[j], kf) + 1);
      ASSERT_NEAR(static_cast<double>(got), static_cast<double>(want),
                  static_cast<double>(tolerance))
          << what << ": cell " << i << "," << j;
      ASSERT_EQ(out[i * n + j], out[j * n + i]);
    }
  }
}

struct WeightedCase {
  std::size_t trees;
  std::uint32_t leading;
  double negative;
  std::uint64_t seed;
};

class WeightedAgainstReference
    : public ::testing::TestWithParam<WeightedCase> {};

// KF and wRF agree with the brute force (to rounding) for every boundary
// and block size; with negative lengths wRF still sums |a - b|.
TEST_P(WeightedAgainstReference, EveryLayoutAgrees) {
  const WeightedCase& c = GetParam();
  testing::RandomSpec spec;
  spec.trees = c.trees;
  spec.leading = c.leading;
  spec.splits = 70;
  spec.negative = c.negative;
  spec.seed = c.seed;
  const std::vector<Tree> trees = testing::random_trees(spec);
  const snapshot::Snapshots set = testing::make_set(
      trees, c.leading, true, testing::split_count(trees), c.seed);
  const auto n = static_cast<std::uint32_t>(c.trees);
  const EngineSettings layouts[] = {
      {2, 0}, {2, 2}, {n / 3 + 2, 3}, {n, 1}, {UINT32_MAX, 2}};
  for (WeightedMetric metric : {KF, WRF}) {
    for (const EngineSettings& s : layouts) {
      expect_reference(metric, trees, run(metric, set, s),
                       std::string(metric == KF ? "KF" : "wRF") +
                           " threshold " + std::to_string(s.threshold) +
                           " shift " + std::to_string(s.shift));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sets, WeightedAgainstReference,
    ::testing::Values(WeightedCase{2, 3, 0.0, 1}, WeightedCase{9, 0, 0.0, 2},
                      WeightedCase{21, 6, 0.0, 3}, WeightedCase{37, 5, 0.3, 4},
                      WeightedCase{60, 0, 0.5, 5}));

TEST(WeightedDistances, BitIdenticalForAnyThreadCountAndBlockSize) {
  testing::RandomSpec spec;
  spec.trees = 45;
  spec.leading = 10;
  // > 512 dense columns: several stripes and a tail that is not a multiple
  // of the 8 lanes; rows so long that a block of later trees is shorter
  // than the set.
  spec.splits = 2400;
  spec.negative = 0.1;
  const std::vector<Tree> trees = testing::random_trees(spec);
  const snapshot::Snapshots set =
      testing::make_set(trees, 10, true, testing::split_count(trees));
  for (WeightedMetric metric : {KF, WRF}) {
    for (std::uint32_t threshold : {2u, 12u}) {
      const std::vector<double> pooled = run(metric, set, {threshold, 2});
      std::vector<double> sequential;
      {
        tbb::global_control one(tbb::global_control::max_allowed_parallelism,
                                1);
        sequential = run(metric, set, {threshold, 2});
      }
      EXPECT_TRUE(same_bits(pooled, sequential));
      EXPECT_TRUE(same_bits(pooled, run(metric, set, {threshold, 0})));
      EXPECT_TRUE(same_bits(pooled, run(metric, set, {threshold, 5})));
      // Tasks of several bands of 8 rows, the last one partial.
      for (std::size_t rows : {8u, 16u, 24u, 64u}) {
        EXPECT_TRUE(same_bits(pooled, run(metric, set, {threshold, 2, rows})))
            << rows << " rows per task";
      }
    }
  }
}

// Tasks of 64 rows take the later trees in spans (cells of 1024 trees per
// row here) for the sparse pass: more trees than one span, with sparse
// splits posted across span boundaries, give the bits of 8-row tasks.
TEST(WeightedDistances, SpansOfLaterTreesGiveTheSameBits) {
  testing::RandomSpec spec;
  spec.trees = 1300;
  spec.leading = 4;
  spec.splits = 90;
  spec.negative = 0.1;
  spec.seed = 21;
  const std::vector<Tree> trees = testing::random_trees(spec);
  const snapshot::Snapshots set =
      testing::make_set(trees, 4, true, testing::split_count(trees));
  for (WeightedMetric metric : {KF, WRF}) {
    // Threshold 300: the splits in ~5% of the trees are sparse.
    const std::vector<double> narrow = run(metric, set, {300, 2, 8});
    EXPECT_TRUE(same_bits(narrow, run(metric, set, {300, 2, 64})));
    EXPECT_TRUE(same_bits(narrow, run(metric, set, {300, 2, 16})));
  }
}

// The result for one pair, written out in the fixed summation order:
// private terms in visit order, dense columns in 8 lanes (lane k takes the
// columns x = k mod 8, lanes added 0 to 7), sparse columns ascending.
double in_fixed_order(WeightedMetric metric, const snapshot::Snapshots& set,
                      std::uint32_t threshold, std::size_t i, std::size_t j) {
  auto g = [&](double a, double b) {
    if (metric == KF) return a * b;
    if (a < 0.0 || b < 0.0) {
      return ((std::fabs(a) + std::fabs(b)) - std::fabs(a - b)) * 0.5;
    }
    return b != b ? a : (a < b ? a : b);
  };
  const std::size_t n = set.tree_count();
  const ColumnPlan plan = assign_columns(set.freqs, n, Family::weighted);
  const std::size_t m =
      count_dense(set.freqs, n, Family::weighted, threshold).dense;
  struct Laid {
    std::vector<double> row;
    std::map<std::uint32_t, double> sparse;  // by sparse column
    double self = 0.0;
  };
  auto lay = [&](const InternSnap& snap) {
    Laid t;
    t.row.assign(m, 0.0);
    double private_sum = 0.0;
    for_each_split_length(snap, set.freqs.size(),
                          [&](std::uint32_t id, double b) {
                            const std::uint32_t col = plan.column_of[id];
                            if (col == NO_COLUMN) {
                              private_sum += g(b, b);
                            } else if (col >= m) {
                              t.sparse[static_cast<std::uint32_t>(col - m)] = b;
                            } else {
                              t.row[col] = b;
                            }
                          });
    double lanes[8] = {};
    for (std::size_t x = 0; x < m; ++x) lanes[x % 8] += g(t.row[x], t.row[x]);
    double sparse_sum = 0.0;
    for (auto [s, b] : t.sparse) sparse_sum += g(b, b);
    double lane_total = lanes[0];
    for (int k = 1; k < 8; ++k) lane_total += lanes[k];
    t.self = private_sum + (lane_total + sparse_sum);
    return t;
  };
  const Laid a = lay(set.snaps[i]), b = lay(set.snaps[j]);
  double shared_sparse = 0.0;
  for (auto [s, x] : a.sparse) {
    auto found = b.sparse.find(s);
    if (found != b.sparse.end()) shared_sparse += g(x, found->second);
  }
  double lanes[8] = {};
  for (std::size_t x = 0; x < m; ++x) lanes[x % 8] += g(a.row[x], b.row[x]);
  double d = lanes[0];
  for (int k = 1; k < 8; ++k) d += lanes[k];
  const double p = d + shared_sparse;
  const double raw = (a.self + b.self) - (p + p);
  const double clamped = raw > 0.0 || raw != raw ? raw : 0.0;
  return metric == KF ? std::sqrt(clamped) : clamped;
}

TEST(WeightedDistances, SumsInTheFixedOrderToTheBit) {
  testing::RandomSpec spec;
  spec.trees = 14;
  spec.leading = 9;
  spec.splits = 800;  // several stripes of dense columns
  spec.negative = 0.2;
  spec.seed = 11;
  const std::vector<Tree> trees = testing::random_trees(spec);
  const snapshot::Snapshots set =
      testing::make_set(trees, 9, true, testing::split_count(trees));
  const std::size_t n = trees.size();
  for (const detail::WeightedDenseVariant* variant : supported_variants()) {
    for (WeightedMetric metric : {KF, WRF}) {
      for (std::uint32_t threshold : {2u, 6u}) {
        const std::vector<double> out =
            run_with(*variant, metric, set, {threshold, 2});
        for (std::size_t i = 0; i < n; ++i) {
          for (std::size_t j = i + 1; j < n; ++j) {
            const double want = in_fixed_order(metric, set, threshold, i, j);
            ASSERT_EQ(std::bit_cast<std::uint64_t>(out[i * n + j]),
                      std::bit_cast<std::uint64_t>(want))
                << variant->name << " " << (metric == KF ? "KF" : "wRF")
                << " threshold " << threshold << " pair " << i << "," << j
                << ": " << out[i * n + j] << " vs " << want;
          }
        }
      }
    }
  }
}

// Every dense-pass variant the CPU running the tests supports gives the
// portable variant's bits, for KF and wRF, with negative lengths, NaN and
// infinities among the dense columns, over several stripes, a tail of
// fewer than 8 columns, and tasks and groups that are not full.
TEST(WeightedDenseVariants, EverySupportedVariantMatchesThePortableOne) {
  struct Shape {
    std::size_t trees;
    std::uint32_t leading;
    std::uint32_t splits;
  };
  const Shape shapes[] = {{2, 3, 20}, {13, 9, 1100}, {30, 4, 130}};
  const auto variants = supported_variants();
  ASSERT_STREQ(variants.front()->name, "portable");
  for (const Shape& shape : shapes) {
    testing::RandomSpec spec;
    spec.trees = shape.trees;
    spec.leading = shape.leading;
    spec.splits = shape.splits;
    spec.negative = 0.15;
    spec.seed = shape.splits;
    std::vector<Tree> trees = testing::random_trees(spec);
    if (shape.trees > 5) {
      trees[3][0] = NaN;  // a pendant split: dense in every layout
      trees[4][1] = INF;
      trees[5][1] = INF;  // INF - INF on the same split
      trees[5][2] = -INF;
    }
    const snapshot::Snapshots set = testing::make_set(
        trees, shape.leading, true, testing::split_count(trees));
    const auto n = static_cast<std::uint32_t>(shape.trees);
    const EngineSettings layouts[] = {{2, 2}, {n / 3 + 2, 1}, {n, 3}};
    for (WeightedMetric metric : {KF, WRF}) {
      for (const EngineSettings& s : layouts) {
        const std::vector<double> want =
            run_with(*variants.front(), metric, set, s);
        for (const detail::WeightedDenseVariant* variant : variants) {
          EXPECT_TRUE(same_bits(run_with(*variant, metric, set, s), want))
              << variant->name << " " << (metric == KF ? "KF" : "wRF")
              << " n " << n << " threshold " << s.threshold;
        }
      }
    }
  }
}

TEST(WeightedDenseVariants, PortableFirstAndTheChosenOneIsSupported) {
  const auto variants = detail::weighted_dense_variants();
  ASSERT_FALSE(variants.empty());
  EXPECT_STREQ(variants[0].name, "portable");
  EXPECT_TRUE(variants[0].supported());
  EXPECT_TRUE(detail::weighted_dense_variant().supported());
}

// The upper form (what a consumer that mirrors the cells itself asks for)
// writes exactly the full square's cells on and above the diagonal and
// leaves the others alone; both count every pair once.
TEST(WeightedDistances, UpperFormWritesTheUpperCellsOfTheFullSquare) {
  testing::RandomSpec spec;
  spec.trees = 30;
  spec.leading = 4;
  const std::vector<Tree> trees = testing::random_trees(spec);
  const snapshot::Snapshots set =
      testing::make_set(trees, 4, true, testing::split_count(trees));
  const std::size_t n = trees.size();
  const EngineSettings settings =
      weighted_settings(n, WEIGHTED_DENSE_SHARE_DEFAULT, 2);
  for (WeightedMetric metric : {KF, WRF}) {
    std::atomic<std::uint64_t> full_pairs{0}, upper_pairs{0};
    const std::vector<double> full = testing::all_pairs<double>(
        set, name_of(metric), settings, &full_pairs);
    const std::vector<double> upper = testing::all_pairs<double>(
        set, name_of(metric), settings, &upper_pairs, SquareForm::upper, -7.0);
    EXPECT_EQ(full_pairs.load(), n * (n - 1) / 2);
    EXPECT_EQ(upper_pairs.load(), n * (n - 1) / 2);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        if (j >= i) {
          EXPECT_TRUE(same_bits({upper[i * n + j]}, {full[i * n + j]}));
        } else {
          EXPECT_EQ(upper[i * n + j], -7.0);
        }
      }
    }
  }
}

// Three of the trees are equal: they are exactly 0.0 apart in every layout.
TEST(WeightedDistances, IdenticalTreesAreExactlyZero) {
  testing::RandomSpec spec;
  spec.trees = 12;
  spec.leading = 5;
  spec.negative = 0.2;
  std::vector<Tree> trees = testing::random_trees(spec);
  trees[4] = trees[9] = trees[1];
  const snapshot::Snapshots set =
      testing::make_set(trees, 5, true, testing::split_count(trees));
  for (WeightedMetric metric : {KF, WRF}) {
    for (std::uint32_t threshold : {2u, 5u, UINT32_MAX}) {
      const std::vector<double> out = run(metric, set, {threshold, 1});
      EXPECT_EQ(out[1 * 12 + 4], 0.0);
      EXPECT_EQ(out[4 * 12 + 9], 0.0);
      EXPECT_EQ(out[9 * 12 + 1], 0.0);
    }
  }
}

TEST(WeightedDistances, PendantLengthsCount) {
  // Two trees that differ only in one leaf's branch length.
  const std::vector<Tree> trees = {{{0, 0.5}, {1, 1.0}, {2, 0.3}},
                                   {{0, 0.7}, {1, 1.0}, {2, 0.3}}};
  const snapshot::Snapshots set = testing::make_set(trees, 2, true, 3);
  for (std::uint32_t threshold : {2u, 3u}) {
    EXPECT_NEAR(run(KF, set, {threshold, 2})[1], 0.2, 1e-12);
    EXPECT_NEAR(run(WRF, set, {threshold, 2})[1], 0.2, 1e-12);
  }
}

struct NanCase {
  const char* what;
  std::vector<Tree> trees;  // no pendant IDs, split IDs 0..3
  std::size_t poisoned;     // the tree whose pairs become NaN (or npos)
  std::pair<std::size_t, std::size_t> nan_pair;
};

// NaN never passes for identity: a NaN length (on a dense, sparse or
// private split) makes every pair with its tree NaN; two infinities on the
// same split make their pair NaN. The diagonal stays 0.0.
TEST(WeightedDistances, NanIsReportedNotHidden) {
  const std::size_t NONE = SIZE_MAX;
  const NanCase cases[] = {
      {"shared split",
       {{{0, NaN}, {1, 1.0}}, {{0, 0.5}, {1, 1.0}}, {{0, 0.5}, {2, 1.0}}},
       0, {NONE, NONE}},
      {"private split",
       {{{0, 0.5}, {3, NaN}}, {{0, 0.5}}, {{0, 0.5}, {1, 2.0}}},
       0, {NONE, NONE}},
      {"infinity on the same split",
       {{{0, INF}, {1, 1.0}}, {{0, INF}, {1, 1.0}}, {{0, 0.5}, {1, 1.0}}},
       NONE, {0, 1}},
  };
  for (const NanCase& c : cases) {
    const snapshot::Snapshots set = testing::make_set(c.trees, 0, true, 4);
    for (WeightedMetric metric : {KF, WRF}) {
      for (std::uint32_t threshold : {2u, 3u, UINT32_MAX}) {
        const std::vector<double> out = run(metric, set, {threshold, 2});
        for (std::size_t i = 0; i < 3; ++i) {
          EXPECT_EQ(out[i * 3 + i], 0.0);
          for (std::size_t j = 0; j < 3; ++j) {
            if (i == j) continue;
            const bool nan = i == c.poisoned || j == c.poisoned ||
                             (std::min(i, j) == c.nan_pair.first &&
                              std::max(i, j) == c.nan_pair.second);
            if (nan) {
              EXPECT_TRUE(std::isnan(out[i * 3 + j]))
                  << c.what << " " << i << "," << j << " = " << out[i * 3 + j];
            }
          }
        }
      }
    }
  }
}

// wRF with a negative length on a split one tree lacks: |b| whatever the
// split's column (dense, sparse, or none at all).
TEST(WeightedDistances, NegativeLengthsDoNotDependOnTheShare) {
  // Split 0 in trees 0 and 2; split 1 in tree 1 only.
  const std::vector<Tree> trees = {{{0, -0.5}, {2, 1.0}},
                                   {{1, -0.25}, {2, 1.0}},
                                   {{0, 0.25}, {2, 1.0}}};
  const snapshot::Snapshots set = testing::make_set(trees, 0, true, 3);
  for (std::uint32_t threshold : {2u, 3u, UINT32_MAX}) {
    const std::vector<double> wrf = run(WRF, set, {threshold, 2});
    EXPECT_EQ(wrf[0 * 3 + 1], 0.75) << threshold;  // |-0.5| + |-0.25|
    EXPECT_EQ(wrf[0 * 3 + 2], 0.75) << threshold;  // |-0.5 - 0.25|
    EXPECT_EQ(wrf[1 * 3 + 2], 0.5) << threshold;   // 0.25 + 0.25
    const std::vector<double> kf = run(KF, set, {threshold, 2});
    EXPECT_NEAR(kf[0 * 3 + 1], std::sqrt(0.25 + 0.0625), 1e-15);
  }
}

// Rounding may push T_i + T_j - 2 sum slightly below zero for nearly equal
// trees; that is a distance of 0.0, not the square root of a negative.
TEST(WeightedDistances, NegativeRoundingClampsToZero) {
  double a = 0.1;
  double b = std::nextafter(a, 1.0);
  for (int k = 0; k < 10000; ++k) {
    if ((a * a + b * b) - (a * b + a * b) < 0.0) break;
    a += 0.0123;
    b = std::nextafter(a, 1.0);
  }
  ASSERT_LT((a * a + b * b) - (a * b + a * b), 0.0);
  const std::vector<Tree> trees = {{{0, a}}, {{0, b}}};
  const snapshot::Snapshots set = testing::make_set(trees, 0, true, 1);
  EXPECT_EQ(run(KF, set, {2, 2})[1], 0.0);
}

TEST(WeightedDistances, TinySets) {
  EXPECT_TRUE(run(KF, snapshot::Snapshots{}, {2, 2}).empty());
  const snapshot::Snapshots single =
      testing::make_set({{{0, 0.5}, {1, 0.25}}}, 1, true, 2);
  EXPECT_EQ(run(KF, single, {2, 2}), std::vector<double>{0.0});
  EXPECT_EQ(run(WRF, single, {2, 2}), std::vector<double>{0.0});
}

}  // namespace
}  // namespace tesselmark::distances
