// Both counts are sums over leaf tuples with rows and columns told apart
// or alike; they come out of row and column power sums by inclusion and
// exclusion, so a cell is read a bounded number of times, except for the
// one term no power sum gives: pairs of rows that meet in two columns.
//
// Every sum is taken modulo 2^64. The true values are below 2^64 for the
// leaf counts the forms accept, and the additions, subtractions and
// products of the formulas commute with the modulus, so the wrapped
// results are the exact ones; the halving and the division by 24 come
// last, on exact values.
#include "distances/quartet_directions.hpp"

#include <algorithm>

namespace tesselmark::distances::detail {

void DirectionSums::fill(const DirectionMatrix& m) {
  row.assign(m.rows, 0);
  col.assign(m.cols, 0);
  row_sq.assign(m.rows, 0);
  col_sq.assign(m.cols, 0);
  row_by_col.assign(m.rows, 0);
  col_by_row.assign(m.cols, 0);
  for (std::size_t i = 0; i < m.rows; ++i) {
    for (std::size_t j = 0; j < m.cols; ++j) {
      const std::uint64_t v = m.at(i, j);
      row[i] += v;
      col[j] += v;
      row_sq[i] += v * v;
      col_sq[j] += v * v;
    }
  }
  total = rows_sq = cols_sq = cells_sq = 0;
  for (std::size_t i = 0; i < m.rows; ++i) {
    total += row[i];
    rows_sq += row[i] * row[i];
    cells_sq += row_sq[i];
  }
  for (std::size_t j = 0; j < m.cols; ++j) cols_sq += col[j] * col[j];
  for (std::size_t i = 0; i < m.rows; ++i) {
    for (std::size_t j = 0; j < m.cols; ++j) {
      const std::uint64_t v = m.at(i, j);
      row_by_col[i] += v * col[j];
      col_by_row[j] += v * row[i];
    }
  }
}

std::uint64_t shared_ends(const DirectionMatrix& m, const DirectionSums& s) {
  std::uint64_t ends = 0;
  for (std::size_t l = 0; l < m.rows; ++l) {
    const std::uint64_t r = s.row[l];
    for (std::size_t k = 0; k < m.cols; ++k) {
      const std::uint64_t v = m.at(l, k);
      if (v < 2) continue;
      const std::uint64_t c = s.col[k];
      // The matrix without row l and column k: its leaves, the squares of
      // its row and column sums, and of its cells.
      const std::uint64_t left = s.total - r - c + v;
      const std::uint64_t rows_sq = (s.rows_sq - r * r) -
                                    2 * (s.col_by_row[k] - r * v) +
                                    (s.col_sq[k] - v * v);
      const std::uint64_t cols_sq = (s.cols_sq - c * c) -
                                    2 * (s.row_by_col[l] - c * v) +
                                    (s.row_sq[l] - v * v);
      const std::uint64_t cells_sq =
          s.cells_sq - s.row_sq[l] - s.col_sq[k] + v * v;
      // Ordered pairs in two rows and two columns, then unordered.
      const std::uint64_t apart =
          (left * left - rows_sq - cols_sq + cells_sq) / 2;
      ends += v * (v - 1) / 2 * apart;
    }
  }
  return ends;
}

std::uint64_t shared_ends_three(const DirectionMatrix& m) {
  // Lines are the three rows, or the three columns: the count is the same
  // on the transpose.
  const bool by_rows = m.rows == 3;
  const std::size_t along = by_rows ? m.cols : m.rows;
  auto at = [&](std::size_t line, std::size_t x) {
    return by_rows ? m.at(line, x) : m.at(x, line);
  };
  std::uint64_t sum[3] = {}, dot01 = 0, dot02 = 0, dot12 = 0;
  for (std::size_t x = 0; x < along; ++x) {
    const std::uint64_t a = at(0, x), b = at(1, x), c = at(2, x);
    sum[0] += a, sum[1] += b, sum[2] += c;
    dot01 += a * b, dot02 += a * c, dot12 += b * c;
  }
  const std::uint64_t dots[3] = {dot12, dot02, dot01};  // without line l
  std::uint64_t ends = 0;
  for (std::size_t x = 0; x < along; ++x) {
    for (std::size_t l = 0; l < 3; ++l) {
      const std::uint64_t v = at(l, x);
      if (v < 2) continue;
      const std::size_t i = l == 0 ? 1 : 0, k = l == 2 ? 1 : 2;
      const std::uint64_t p = at(i, x), q = at(k, x);
      // Pairs across lines i and k, both away from x and from each other.
      const std::uint64_t apart =
          (sum[i] - p) * (sum[k] - q) - (dots[l] - p * q);
      ends += v * (v - 1) / 2 * apart;
    }
  }
  return ends;
}

namespace {

// Ordered 4-tuples of distinct indices, from the power sums of the
// weights: sum over i1..i4 all different of w_i1 w_i2 w_i3 w_i4.
std::uint64_t distinct_fours(std::uint64_t p1, std::uint64_t p2,
                             std::uint64_t p3, std::uint64_t p4) {
  return p1 * p1 * p1 * p1 - 6 * p1 * p1 * p2 + 3 * p2 * p2 + 8 * p1 * p3 -
         6 * p4;
}

// Matrices this small are cheaper to walk whole.
constexpr std::size_t SMALL_CELLS = 256;

// Sum over pairs of rows (i1, i2), both orders, of the square of
// sum_j M[i1][j] M[i2][j].
std::uint64_t row_meetings_sq_dense(const DirectionMatrix& m) {
  std::uint64_t sum = 0;
  for (std::size_t a = 0; a < m.rows; ++a) {
    for (std::size_t b = a; b < m.rows; ++b) {
      std::uint64_t dot = 0;
      for (std::size_t j = 0; j < m.cols; ++j) dot += m.at(a, j) * m.at(b, j);
      sum += (a == b ? 1 : 2) * dot * dot;
    }
  }
  return sum;
}

// The same through each column's nonzero cells, so a star
// against a star (one leaf a cell) costs its leaves, not rows^2 columns.
std::uint64_t row_meetings_sq(const DirectionMatrix& m, DirectionSums& s) {
  if (m.rows * m.cols <= SMALL_CELLS) return row_meetings_sq_dense(m);
  s.col_begin.assign(m.cols + 1, 0);
  for (std::size_t i = 0; i < m.rows; ++i) {
    for (std::size_t j = 0; j < m.cols; ++j)
      s.col_begin[j + 1] += m.at(i, j) != 0;
  }
  for (std::size_t j = 0; j < m.cols; ++j) s.col_begin[j + 1] += s.col_begin[j];
  s.col_rows.resize(s.col_begin[m.cols]);
  s.fill_at.assign(s.col_begin.begin(), s.col_begin.end() - 1);
  for (std::size_t i = 0; i < m.rows; ++i) {
    for (std::size_t j = 0; j < m.cols; ++j) {
      if (m.at(i, j) != 0) s.col_rows[s.fill_at[j]++] = i;
    }
  }
  s.meet.assign(m.rows, 0);
  std::uint64_t sum = 0;
  for (std::size_t a = 0; a < m.rows; ++a) {
    s.touched.clear();
    for (std::size_t j = 0; j < m.cols; ++j) {
      const std::uint64_t v = m.at(a, j);
      if (v == 0) continue;
      for (std::size_t k = s.col_begin[j]; k < s.col_begin[j + 1]; ++k) {
        const std::size_t b = s.col_rows[k];
        if (s.meet[b] == 0) s.touched.push_back(b);
        s.meet[b] += v * m.at(b, j);
      }
    }
    for (const std::size_t b : s.touched) {
      sum += s.meet[b] * s.meet[b];
      s.meet[b] = 0;
    }
  }
  return sum;
}

}  // namespace

std::uint64_t common_stars(const DirectionMatrix& m, DirectionSums& s) {
  if (m.rows < 4 || m.cols < 4) return 0;
  // Ordered 4-tuples of leaves in four rows, less those that share a
  // column, by inclusion and exclusion over which positions share one:
  //   all - 6 [12] + 3 [12][34] + 8 [123] - 6 [1234]
  // where [12] counts tuples in four rows whose first two share a column.
  const std::uint64_t n = s.total;
  std::uint64_t r3 = 0, r4 = 0;
  for (const std::uint64_t r : s.row) r3 += r * r * r, r4 += r * r * r * r;
  const std::uint64_t all = distinct_fours(n, s.rows_sq, r3, r4);

  std::uint64_t pair = 0, triple = 0, quad = 0;
  for (std::size_t j = 0; j < m.cols; ++j) {
    // Column j's weights a_i = M[i][j] against the row sums r_i.
    std::uint64_t p3 = 0, p4 = 0, q2 = 0, q3 = 0, s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < m.rows; ++i) {
      const std::uint64_t a = m.at(i, j), r = s.row[i];
      p3 += a * a * a;
      p4 += a * a * a * a;
      q2 += a * a * r;
      q3 += a * a * a * r;
      s1 += a * r * r;
      s2 += a * a * r * r;
    }
    const std::uint64_t p1 = s.col[j], p2 = s.col_sq[j], q1 = s.col_by_row[j];
    // Two leaves of column j in rows i1 != i2, then two more leaves in two
    // other rows: (n - r1 - r2)^2 - (sum r^2 - r1^2 - r2^2) ordered ways.
    pair += (n * n - s.rows_sq) * (p1 * p1 - p2) - 4 * n * (q1 * p1 - q2) +
            4 * (s1 * p1 - s2) + 2 * (q1 * q1 - s2);
    // Three leaves of column j in three rows, one more in a fourth row.
    triple += n * (p1 * p1 * p1 - 3 * p1 * p2 + 2 * p3) -
              3 * (q1 * p1 * p1 - 2 * q2 * p1 - q1 * p2 + 2 * q3);
    quad += distinct_fours(p1, p2, p3, p4);
  }
  // Two leaves of one column in rows i1 != i2, two of one column in two
  // rows other than those.
  std::uint64_t apart_sq = 0, rows_sq_sq = 0;
  for (std::size_t i = 0; i < m.rows; ++i) {
    const std::uint64_t d = s.row_by_col[i] - s.row_sq[i];
    apart_sq += d * d;
    rows_sq_sq += s.row_sq[i] * s.row_sq[i];
  }
  const std::uint64_t same = s.cols_sq - s.cells_sq;
  const std::uint64_t pairs =
      same * same - 4 * apart_sq + 2 * (row_meetings_sq(m, s) - rows_sq_sq);

  const std::uint64_t ordered =
      all - 6 * pair + 3 * pairs + 8 * triple - 6 * quad;
  return ordered / 24;
}

}  // namespace tesselmark::distances::detail
