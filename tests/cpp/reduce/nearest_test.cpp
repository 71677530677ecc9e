/*
 * Checks the lists of each tree's k nearest trees against a full sort. Matrices with many ties are
 * cut into tiles, the tiles are offered to cleared lists, and the lists are compared entry by
 * entry with the sorted columns. Square matrices offer only their upper tiles, which must serve
 * both row and column trees; rectangles serve row trees alone and are collected in parts that are
 * then merged. Lists have to be cleared before the first offer or merge.
 */
#include "reduce/nearest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace tesselmark::reduce {
namespace {

// A symmetric n x n matrix with a zero diagonal and many ties, as RF
// distances have; float matrices also get NaN and infinity.
template <class T>
std::vector<T> symmetric(std::size_t n, unsigned seed) {
  // Distances run from 0 to 5, so equal ones are common and the tie rule is exercised. Each pair
  // is drawn once and written to both halves, which keeps the matrix symmetric even for NaN.
  std::mt19937 rng(seed);
  std::vector<T> m(n * n, T{});
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      T d = static_cast<T>(rng() % 6);
      if constexpr (std::is_floating_point_v<T>) {
        const auto r = static_cast<unsigned>(rng() % 50);
        if (r == 0) d = std::numeric_limits<T>::quiet_NaN();
        if (r == 1) d = std::numeric_limits<T>::infinity();
      }
      m[i * n + j] = m[j * n + i] = d;
    }
  }
  return m;
}

// The order the lists must have: numbers by size, NaN after everything including infinity, and
// equal distances by lower index. (4, tree 3) comes before (4, tree 7), and (infinity, 9) before
// (NaN, 2). Handling NaN first also gives std::sort a consistent order, which a plain < would not.
template <class T>
bool ordered_before(T d, std::int64_t i, T e, std::int64_t j) {
  if (std::isnan(static_cast<double>(d)) !=
      std::isnan(static_cast<double>(e))) {
    return !std::isnan(static_cast<double>(d));
  }
  if (!std::isnan(static_cast<double>(d)) && d != e) return d < e;
  return i < j;
}

// Row r's k nearest among `cols` columns of an n-wide matrix, by sorting;
// the diagonal is skipped when `skip_self`.
template <class T>
void expect_nearest(const std::vector<T>& m, std::size_t rows, std::size_t cols,
                    bool skip_self, const std::vector<T>& dist,
                    const std::vector<std::int64_t>& index, std::size_t k) {
  // Rows of `m` must lie exactly `cols` apart, and k may not exceed the columns left to choose
  // from (cols - 1 with `skip_self`), or `order[e]` reads past its end.
  for (std::size_t r = 0; r < rows; ++r) {
    std::vector<std::int64_t> order;
    for (std::size_t c = 0; c < cols; ++c) {
      if (!(skip_self && c == r)) order.push_back(static_cast<std::int64_t>(c));
    }
    std::sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) {
      return ordered_before(m[r * cols + a], a, m[r * cols + b], b);
    });
    for (std::size_t e = 0; e < k; ++e) {
      ASSERT_EQ(index[r * k + e], order[e]) << "tree " << r << " entry " << e;
      const T want = m[r * cols + order[e]];
      if constexpr (std::is_floating_point_v<T>) {
        // NaN never equals itself, so it needs its own check.
        if (std::isnan(want)) {
          EXPECT_TRUE(std::isnan(dist[r * k + e]));
          continue;
        }
      }
      EXPECT_EQ(dist[r * k + e], want);
    }
  }
}

// The tile (r0, c0) of size rows x cols copied out of the n x n matrix.
template <class T>
std::vector<T> cut(const std::vector<T>& m, std::size_t n, std::size_t r0,
                   std::size_t rows, std::size_t c0, std::size_t cols) {
  std::vector<T> out(rows * cols);
  for (std::size_t i = 0; i < rows; ++i) {
    std::copy_n(m.begin() + static_cast<std::ptrdiff_t>((r0 + i) * n + c0),
                cols, out.begin() + static_cast<std::ptrdiff_t>(i * cols));
  }
  return out;
}

// Runs each typed test for an integer and a floating type; only double brings in NaN and infinity.
template <class T>
class NearestTest : public ::testing::Test {};
using CellTypes = ::testing::Types<std::uint32_t, double>;
TYPED_TEST_SUITE(NearestTest, CellTypes);

// The upper tiles of the square in any order, tile sizes that do and do
// not divide n, k from 1 to all other trees: the lists equal a full sort.
TYPED_TEST(NearestTest, SquareTilesInAnyOrderEqualAFullSort) {
  using T = TypeParam;
  const std::size_t n = 23;
  const std::vector<T> m = symmetric<T>(n, 7);
  // With n = 23, side 5 leaves a last tile of 3 and side 8 one of 7, while 23 makes the whole
  // matrix one diagonal tile.
  for (std::size_t side : {5u, 8u, 23u}) {
    // 22 is every other tree, so the lists are filled completely.
    for (std::size_t k : {1u, 3u, 22u}) {
      for (bool reversed : {false, true}) {
        std::vector<T> dist(n * k);
        std::vector<std::int64_t> index(n * k);
        Lists<T> all{dist.data(), index.data(), k};
        clear(all, n);
        std::vector<std::pair<std::size_t, std::size_t>> tiles;
        // Columns start at the row's own tile, so each pair of trees lies in exactly one tile: 15
        // tiles for side 5.
        for (std::size_t r0 = 0; r0 < n; r0 += side) {
          for (std::size_t c0 = r0; c0 < n; c0 += side)
            tiles.emplace_back(r0, c0);
        }
        if (reversed) std::reverse(tiles.begin(), tiles.end());
        for (auto [r0, c0] : tiles) {
          const std::size_t rows = std::min(side, n - r0);
          const std::size_t cols = std::min(side, n - c0);
          const std::vector<T> cells = cut(m, n, r0, rows, c0, cols);
          // The cells are a compact copy, so the row stride is `cols`; the origins turn positions
          // within the tile into tree numbers.
          Tile tile{rows,
                    cols,
                    cols,
                    static_cast<std::int64_t>(r0),
                    static_cast<std::int64_t>(c0),
                    r0 == c0 ? TileKind::diagonal : TileKind::block};
          // Both views point into the same arrays at the tile's first tree. For tile (5, 10) with
          // k = 3 they start at entries 15 and 30; on a diagonal tile they are the same lists.
          Lists<T> row_lists{dist.data() + r0 * k, index.data() + r0 * k, k};
          Lists<T> col_lists{dist.data() + c0 * k, index.data() + c0 * k, k};
          offer_tile(cells.data(), tile, row_lists, col_lists);
        }
        SCOPED_TRACE(::testing::Message() << "side " << side << " k " << k);
        expect_nearest(m, n, n, true, dist, index, k);
      }
    }
  }
}

// A rectangle collects for its row trees only; partial lists of the
// column blocks merge into the lists of the whole.
TYPED_TEST(NearestTest, RectanglePartsMergeIntoTheWhole) {
  using T = TypeParam;
  const std::size_t n = 9, m_cols = 17, k = 4, side = 6;
  const std::vector<T> sq = symmetric<T>(n + m_cols, 3);
  // The rows are trees 0 to 8 and the columns the 17 trees after them, so no tree meets itself and
  // nothing is skipped in the comparison.
  const std::vector<T> rect = cut(sq, n + m_cols, 0, n, n, m_cols);
  std::vector<T> dist(n * k);
  std::vector<std::int64_t> index(n * k);
  Lists<T> whole{dist.data(), index.data(), k};
  clear(whole, n);
  // Blocks of 6, 6 and 5 columns, each collected in fresh lists. The origin c0 makes the stored
  // indices count across the whole rectangle, as merging needs.
  for (std::size_t c0 = 0; c0 < m_cols; c0 += side) {
    const std::size_t cols = std::min(side, m_cols - c0);
    const std::vector<T> cells = cut(rect, m_cols, 0, n, c0, cols);
    std::vector<T> part_dist(n * k);
    std::vector<std::int64_t> part_index(n * k);
    Lists<T> part{part_dist.data(), part_index.data(), k};
    clear(part, n);
    offer_tile(cells.data(),
               Tile{n, cols, cols, 0, static_cast<std::int64_t>(c0),
                    TileKind::rectangle},
               part, Lists<T>{});
    merge_lists(whole, part_dist.data(), part_index.data(), n);
  }
  expect_nearest(rect, n, m_cols, false, dist, index, k);
}

// Two trees numbered 10 and 11 with room for three neighbours: each finds only the other, at
// distance 4. Its own zero on the diagonal must not take a slot, and the two slots left over keep
// the empty index.
TEST(Nearest, UnfilledSlotsStayEmpty) {
  const std::vector<std::uint32_t> cells = {0, 4, 4, 0};
  std::vector<std::uint32_t> dist(2 * 3);
  std::vector<std::int64_t> index(2 * 3);
  Lists<std::uint32_t> lists{dist.data(), index.data(), 3};
  clear(lists, 2);
  offer_tile(cells.data(), Tile{2, 2, 2, 10, 10, TileKind::diagonal}, lists,
             lists);
  EXPECT_EQ(index, (std::vector<std::int64_t>{11, EMPTY_INDEX, EMPTY_INDEX, 10,
                                              EMPTY_INDEX, EMPTY_INDEX}));
  EXPECT_EQ(dist[0], 4u);
  EXPECT_EQ(dist[1], empty_distance<std::uint32_t>());
}

}  // namespace
}  // namespace tesselmark::reduce
