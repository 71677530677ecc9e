/*
 * Checks per-tree sums, value counts and histogram bins taken tile by tile. Totals gathered over
 * the upper tiles of a symmetric matrix must equal its plain row sums, with each pair counted
 * once. Binning is compared with a direct search through the edges, on values chosen to lie on or
 * next to them. The tile kind decides what is counted: a diagonal tile counts only the cells above
 * its diagonal, a rectangle all of them.
 */
#include "reduce/tally.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace tesselmark::reduce {
namespace {

// Tiles of an n x n symmetric matrix of small integers (exact in either
// type, so any summation order gives the same total): per-tree totals over
// the upper tiles equal the matrix's row sums, each pair counted once.
template <class T>
void expect_totals(std::size_t n, std::size_t side) {
  std::mt19937 rng(11);
  std::vector<T> m(n * n, T{});
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      m[i * n + j] = m[j * n + i] = static_cast<T>(rng() % 100);
    }
  }
  // Totals and counts build up over all tiles, so they are zeroed once, before the loops.
  std::vector<SumOf<T>> total(n, SumOf<T>{});
  std::vector<std::uint64_t> counts(100, 0);
  for (std::size_t r0 = 0; r0 < n; r0 += side) {
    for (std::size_t c0 = r0; c0 < n; c0 += side) {
      const std::size_t rows = std::min(side, n - r0);
      const std::size_t cols = std::min(side, n - c0);
      // The tile in place, its rows `n` apart.
      const Tile tile{
          rows, cols, n, 0, 0, r0 == c0 ? TileKind::diagonal : TileKind::block};
      std::vector<SumOf<T>> row_sums(rows), col_sums(cols);
      tile_sums(m.data() + r0 * n + c0, tile, row_sums.data(), col_sums.data());
      for (std::size_t i = 0; i < rows; ++i) total[r0 + i] += row_sums[i];
      // A block above the diagonal stands for its mirror image too, so its column sums go to the
      // column trees: with side 7, tile (0, 7) adds to trees 0 to 6 by row and 7 to 13 by column.
      // A diagonal tile already holds both halves, and adding its columns would count them twice.
      if (r0 != c0) {
        for (std::size_t j = 0; j < cols; ++j) total[c0 + j] += col_sums[j];
      }
      // Values stay below 100, so each one has its own slot in `counts`.
      if constexpr (std::is_integral_v<T>) {
        count_values(m.data() + r0 * n + c0, tile, counts);
      }
    }
  }
  std::vector<std::uint64_t> want_counts(100, 0);
  for (std::size_t i = 0; i < n; ++i) {
    SumOf<T> want{};
    for (std::size_t j = 0; j < n; ++j) want += m[i * n + j];
    EXPECT_EQ(total[i], want) << "tree " << i;
    for (std::size_t j = i + 1; j < n; ++j) {
      ++want_counts[static_cast<std::size_t>(m[i * n + j])];
    }
  }
  if constexpr (std::is_integral_v<T>) {
    EXPECT_EQ(counts, want_counts);
  }
}

TEST(TileSums, UpperTilesGiveEveryTreeItsRowOnce) {
  // Side 1 makes every diagonal tile a single zero cell, 4 and 7 leave a last tile of 2, and 30 is
  // one tile.
  for (std::size_t side : {1u, 4u, 7u, 30u}) {
    SCOPED_TRACE(side);
    expect_totals<std::uint32_t>(30, side);
    expect_totals<double>(30, side);
  }
}

TEST(TileSums, RectangleSumsRowsOnly) {
  const std::vector<double> cells = {1, 2, 3, 4, 5, 6};
  // The -1 marks let the test see whether the column sums were written.
  std::vector<double> rows(2), cols(3, -1.0);
  tile_sums(cells.data(), Tile{2, 3, 3, 0, 0, TileKind::rectangle}, rows.data(),
            cols.data());
  EXPECT_EQ(rows, (std::vector<double>{6, 15}));
  EXPECT_EQ(cols, (std::vector<double>{-1, -1, -1}));  // untouched
}

// numpy's rule, cell by cell.
std::vector<std::uint64_t> reference_bins(const std::vector<double>& values,
                                          const std::vector<double>& edges) {
  // Needs at least one edge, as the size is unsigned and would wrap for none.
  std::vector<std::uint64_t> counts(edges.size() - 1, 0);
  for (double d : values) {
    for (std::size_t b = 0; b + 1 < edges.size(); ++b) {
      const bool last = b + 2 == edges.size();
      // A bin holds its lower edge but not its upper one, except the last, which holds both: with
      // edges 0 to 1, the value 1.0 falls in the last bin. NaN fails every comparison and lands
      // nowhere, as do values outside the edges.
      if (edges[b] <= d && (d < edges[b + 1] || (last && d == edges[b + 1]))) {
        ++counts[b];
        break;
      }
    }
  }
  return counts;
}

TEST(CountBins, AsNumpyForEvenAndUnevenEdges) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::vector<double> values = {0.0,  0.1,
                                0.2,  0.30000000000000004,
                                0.3,  0.7,
                                1.0,  1.0000000001,
                                -0.0, -1e-300,
                                nan,  inf,
                                0.5,  0.9999999999999999};
  std::mt19937 rng(5);
  // Reaches a little past 0 and 1, so that some values miss the first three edge sets.
  std::uniform_real_distribution<double> uniform(-0.1, 1.1);
  for (int k = 0; k < 500; ++k) values.push_back(uniform(rng));
  const std::vector<std::vector<double>> edge_sets = {
      {0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0},
      {0.0, 1.0},
      {0.0, 0.001, 0.01, 0.1, 1.0},
      {-1e300, 0.5, 1e300},
  };
  for (const std::vector<double>& edges : edge_sets) {
    std::vector<std::uint64_t> counts(edges.size() - 1, 0);
    // All values form one row of a rectangle, so none is left out as lying on or below a diagonal.
    count_bins(values.data(),
               Tile{1, values.size(), values.size(), 0, 0, TileKind::rectangle},
               edges, counts);
    EXPECT_EQ(counts, reference_bins(values, edges)) << edges.size();
  }
}

// Above the diagonal lie 1, 2 and 3, one for each of the last three bins. Counting the diagonal
// would put its zeros in the first bin, and counting the lower half would double the rest.
TEST(CountBins, DiagonalTileCountsCellsAboveTheDiagonal) {
  const std::vector<double> cells = {0, 1, 2, 1, 0, 3, 2, 3, 0};
  std::vector<std::uint64_t> counts(4, 0);
  count_bins(cells.data(), Tile{3, 3, 3, 0, 0, TileKind::diagonal},
             std::vector<double>{0, 1, 2, 3, 4}, counts);
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{0, 1, 1, 1}));
}

}  // namespace
}  // namespace tesselmark::reduce
