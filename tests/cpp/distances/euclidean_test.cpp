// Path and Kendall-Colijn tiles: every cell is the distance between the
// vectors reckoned from the splits, and the same bits whatever the tile
// shape, the variant, which tree is the row, or which set the trees were
// read in; trees that are nearly the same keep their small distance.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "distances/kc.hpp"
#include "distances/path.hpp"
#include "newick_trees.hpp"

namespace tesselmark::distances {
namespace {

using testing::NewickSpec;

struct Metric {
  std::string name;
  FormTile tile;
  PairVector kind;
  bool kc;
  double lam;
  bool counts() const { return integer_entries(kind); }
};

const std::vector<Metric>& metrics() {
  static const std::vector<Metric> all = {
      {"path", path_tile, PairVector::path_counts, false, 0},
      {"wpath", wpath_tile, PairVector::path_lengths, false, 0},
      {"kc0", kc_tile, PairVector::ancestor_depths, true, 0},
      {"kc_half", kc_tile, PairVector::kendall_colijn, true, 0.5},
      {"kc1", kc_tile, PairVector::kendall_colijn, true, 1.0},
  };
  return all;
}

std::unique_ptr<const TreeForms> prepare(const Metric& m,
                                         const snapshot::Snapshots& set,
                                         bool rooted) {
  const FormSource source{set, rooted};
  return m.kc ? ROOTED_NODES.prepare(source) : UNROOTED_NODES.prepare(source);
}

std::vector<std::uint32_t> iota(std::size_t n) {
  std::vector<std::uint32_t> out(n);
  for (std::size_t k = 0; k < n; ++k) out[k] = static_cast<std::uint32_t>(k);
  return out;
}

// The cells a metric's tiles give for rows x columns (a triangle when both
// are the same forms and trees), in tiles of `tile_rows` x `tile_cols`;
// cells a triangle leaves out stay NaN.
using Tile = std::function<void(const FormSides&, const TileRange&, void*,
                                std::size_t, const MetricParams&)>;

std::vector<double> run(const Tile& tile, double lam, const TreeForms& rows,
                        const std::vector<std::uint32_t>& row_trees,
                        const TreeForms& cols,
                        const std::vector<std::uint32_t>& col_trees,
                        bool triangle, std::size_t tile_rows,
                        std::size_t tile_cols) {
  const std::size_t nr = row_trees.size(), nc = col_trees.size();
  std::vector<double> out(nr * nc, std::nan(""));
  const FormSides sides{&rows, &cols, row_trees, col_trees, triangle};
  MetricParams params;
  params.lam = lam;
  for (std::size_t u0 = 0; u0 < nr; u0 += tile_rows) {
    for (std::size_t v0 = triangle ? u0 : 0; v0 < nc; v0 += tile_cols) {
      const TileRange r{u0, std::min(nr, u0 + tile_rows), v0,
                        std::min(nc, v0 + tile_cols)};
      tile(sides, r, out.data() + u0 * nc + v0, nc, params);
    }
  }
  return out;
}

bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

std::vector<long double> oracle_vector(const Metric& m,
                                       const snapshot::Snapshots& set,
                                       std::size_t t) {
  if (m.kc) return testing::oracle_kc(set, t, m.lam, false);
  return testing::oracle_paths(set, t, m.counts());
}

struct TileCase {
  std::string name;
  NewickSpec spec;
  std::size_t trees;
  bool rooted;
};

std::ostream& operator<<(std::ostream& os, const TileCase& c) {
  return os << c.name;
}

class Tiles : public ::testing::TestWithParam<TileCase> {};

TEST_P(Tiles, AgreeWithTheSplitsInEveryShape) {
  const TileCase& c = GetParam();
  const std::vector<std::string> texts =
      testing::random_newicks(c.spec, c.trees, c.trees * 31 + c.spec.leaves);
  const snapshot::Snapshots set = testing::read_set(texts, c.rooted, true);
  const std::size_t n = set.tree_count();
  const std::vector<std::uint32_t> all = iota(n);
  for (const Metric& m : metrics()) {
    if (m.kc && !c.rooted) continue;
    const auto forms = prepare(m, set, c.rooted);
    std::vector<std::vector<long double>> vectors;
    for (std::size_t t = 0; t < n; ++t)
      vectors.push_back(oracle_vector(m, set, t));
    const std::vector<double> square =
        run(m.tile, m.lam, *forms, all, *forms, all, true, n, n);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        const long double want =
            testing::oracle_distance(vectors[i], vectors[j]);
        const double got = square[i * n + j];
        if (m.counts()) {
          ASSERT_EQ(got, static_cast<double>(want))
              << m.name << " " << i << "," << j;
        } else {
          ASSERT_NEAR(got, static_cast<double>(want),
                      1e-12 * (1 + static_cast<double>(want)))
              << m.name << " " << i << "," << j;
        }
      }
    }
    // Every shape, every variant, and the rectangle of the set against
    // itself (both orders of each pair) give the same bits.
    std::vector<std::pair<std::string, Tile>> tiles = {{"fastest", m.tile}};
    for (const detail::GramVariant& gram : detail::gram_variants()) {
      for (const PairVectorVariant& pairs : pair_vector_variants()) {
        if (!gram.supported() || !pairs.supported()) continue;
        const VectorKernels kernels{&gram, &pairs};
        tiles.emplace_back(
            std::string(gram.name) + "+" + pairs.name,
            [&m, kernels](const FormSides& s, const TileRange& r, void* cells,
                          std::size_t stride, const MetricParams& p) {
              euclidean_tile(m.kind, kernels, s, r, static_cast<double*>(cells),
                             stride, p);
            });
      }
    }
    for (const auto& [variant, tile] : tiles) {
      for (auto [tr, tc] : {std::pair<std::size_t, std::size_t>{1, 1},
                            {3, 5},
                            {8, 3},
                            {n, 7}}) {
        const std::vector<double> triangle =
            run(tile, m.lam, *forms, all, *forms, all, true, tr, tc);
        const std::vector<double> rectangle =
            run(tile, m.lam, *forms, all, *forms, all, false, tc, tr);
        for (std::size_t i = 0; i < n; ++i) {
          ASSERT_EQ(rectangle[i * n + i], 0.0) << m.name;
          for (std::size_t j = i + 1; j < n; ++j) {
            const double want = square[i * n + j];
            ASSERT_TRUE(same_bits(triangle[i * n + j], want))
                << m.name << " " << variant << " " << tr << "x" << tc;
            ASSERT_TRUE(same_bits(rectangle[i * n + j], want)) << m.name;
            ASSERT_TRUE(same_bits(rectangle[j * n + i], want)) << m.name;
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sets, Tiles,
    ::testing::Values(
        TileCase{"unrooted", {.leaves = 25, .polytomy = 0.2}, 13, false},
        TileCase{"rooted",
                 {.leaves = 21, .polytomy = 0.3, .rooted = true},
                 11,
                 true},
        // Diameters above 127: the vectors go as 16-bit words.
        TileCase{"caterpillars",
                 {.leaves = 150,
                  .polytomy = 0.05,
                  .caterpillar = true,
                  .rooted = true},
                 5,
                 true}),
    [](const auto& test) { return test.param.name; });

// Two sets read apart on the same leaves give each pair the bits it has in
// one set with both trees.
TEST(Tiles, SetsReadApartMatch) {
  const NewickSpec spec{.leaves = 19, .polytomy = 0.1, .rooted = true};
  const std::vector<std::string> texts = testing::random_newicks(spec, 9, 5);
  const std::vector<std::string> first(texts.begin(), texts.begin() + 4);
  const std::vector<std::string> second(texts.begin() + 4, texts.end());
  for (bool rooted : {false, true}) {
    const snapshot::Snapshots all = testing::read_set(texts, rooted, true);
    const snapshot::Snapshots a = testing::read_set(first, rooted, true);
    const snapshot::Snapshots b = testing::read_set(second, rooted, true);
    for (const Metric& m : metrics()) {
      if (m.kc && !rooted) continue;
      const auto fa = prepare(m, a, rooted), fb = prepare(m, b, rooted),
                 fall = prepare(m, all, rooted);
      const auto ia = iota(first.size()), ib = iota(second.size()),
                 iall = iota(texts.size());
      const std::vector<double> whole =
          run(m.tile, m.lam, *fall, iall, *fall, iall, false, 4, 4);
      const std::vector<double> ab =
          run(m.tile, m.lam, *fa, ia, *fb, ib, false, 2, 3);
      for (std::size_t i = 0; i < first.size(); ++i) {
        for (std::size_t j = 0; j < second.size(); ++j) {
          ASSERT_TRUE(same_bits(ab[i * second.size() + j],
                                whole[i * texts.size() + first.size() + j]))
              << m.name << " rooted " << rooted;
        }
      }
    }
  }
}

// Trees of one topology whose lengths differ in the ninth digit: the
// difference of squares would keep little of their distance.
TEST(Tiles, CloseTreesKeepTheirDistance) {
  const std::vector<std::string> texts = {
      "((t000:1.0,t001:2.0):0.5,(t002:3.0,(t003:4.0,t004:5.0):0.25):1.5);",
      "((t000:1.000000001,t001:2.0):0.5,(t002:3.0,(t003:4.0,t004:5.0):0.25):"
      "1.5);",
      "((t000:1.0,t001:2.0):0.5,(t002:3.0,(t003:4.0,t004:5.0):0.25):"
      "1.500000003);"};
  const snapshot::Snapshots set = testing::read_set(texts, true, true);
  const auto all = iota(texts.size());
  for (const Metric& m : metrics()) {
    if (m.counts()) continue;
    const auto forms = prepare(m, set, true);
    const std::vector<double> got =
        run(m.tile, m.lam, *forms, all, *forms, all, true, 3, 3);
    for (std::size_t i = 0; i < texts.size(); ++i) {
      for (std::size_t j = i + 1; j < texts.size(); ++j) {
        const long double want = testing::oracle_distance(
            oracle_vector(m, set, i), oracle_vector(m, set, j));
        ASSERT_GT(want, 0.0L);
        // The entries themselves are rounded to some 1e-15, the distances
        // some 1e-9: well within 1e-4 of them.
        ASSERT_NEAR(got[i * texts.size() + j], static_cast<double>(want),
                    1e-4 * static_cast<double>(want))
            << m.name << " " << i << "," << j;
      }
    }
  }
}

// Kendall and Colijn's worked idea on four leaves: ((A,B),(C,D)) and
// (((A,B),C),D) differ in the depths of AB, AC, BC and CD by one each.
TEST(Tiles, KendallColijnByHand) {
  const snapshot::Snapshots set = testing::read_set(
      {"((t000,t001),(t002,t003));", "(((t000,t001),t002),t003);"}, true,
      false);
  const auto forms = ROOTED_NODES.prepare({set, true});
  const auto all = iota(2);
  EXPECT_EQ(run(kc_tile, 0.0, *forms, all, *forms, all, true, 2, 2)[1], 2.0);
  // Unrooted they are the same tree: 0 path apart.
  const auto unrooted = UNROOTED_NODES.prepare({set, true});
  EXPECT_EQ(run(path_tile, 0.0, *unrooted, all, *unrooted, all, true, 2, 2)[1],
            0.0);
}

}  // namespace
}  // namespace tesselmark::distances
