// What one node x of a tree and one node y of another contribute to the
// quartet count, read from how their directions cut the leaves:
//
//               y's directions (children, then towards leaf 0)
//               y1   y2   y3   up
//   x's   x1  [  2    0    1    0 ]     M[i][j]: leaves in direction i
//   dirs  x2  [  0    3    0    1 ]     of x and direction j of y; every
//         up  [  1    0    2    4 ]     leaf is in exactly one cell
//
// A butterfly ab|cd has two ends, the nodes where a and b part while c and
// d go on together (and the other way round); both trees have it when
// some x and y are ends with the same pair together, which happens at two
// pairs (x, y). A star (four leaves in four directions) has one centre.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tesselmark::distances::detail {

// Row-major, rows x cols.
struct DirectionMatrix {
  const std::uint64_t* cells = nullptr;
  std::size_t rows = 0;
  std::size_t cols = 0;

  std::uint64_t at(std::size_t i, std::size_t j) const noexcept {
    return cells[i * cols + j];
  }
};

// Row and column sums and the like, kept between calls for their capacity.
struct DirectionSums {
  std::vector<std::uint64_t> row, col;        // sums
  std::vector<std::uint64_t> row_sq, col_sq;  // sums of squares
  std::vector<std::uint64_t> row_by_col;      // sum_j M[i][j] * col[j]
  std::vector<std::uint64_t> col_by_row;      // sum_i M[i][j] * row[i]
  std::uint64_t total = 0, rows_sq = 0, cols_sq = 0, cells_sq = 0;
  // Working space of common_stars: each column's nonzero rows, and one
  // row's products with the others.
  std::vector<std::size_t> col_begin, fill_at, col_rows, touched;
  std::vector<std::uint64_t> meet;

  void fill(const DirectionMatrix& m);
};

// Sum over cells (l, l') of C(M[l][l'], 2) times the leaf pairs in two
// other rows and two other columns: the butterflies with both ends here.
// Needs `sums` filled from `m`.
std::uint64_t shared_ends(const DirectionMatrix& m, const DirectionSums& sums);

// The same for a matrix of three rows or three columns (a binary node on
// one side), without `sums`.
std::uint64_t shared_ends_three(const DirectionMatrix& m);

// Four-leaf sets in four rows and four columns: the stars centred at both
// x and y. Needs `sums` filled from `m`.
std::uint64_t common_stars(const DirectionMatrix& m, DirectionSums& sums);

}  // namespace tesselmark::distances::detail
