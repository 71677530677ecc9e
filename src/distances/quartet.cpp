// The pair walk (see quartet.hpp). Binary row nodes meet the column
// tree's binary nodes through the vectorised variant and everything else
// through the direction matrices; the first count is doubled against the
// second, so the total is four times the shared butterflies:
//   4 A = (binary pairs' sum) + 2 (other pairs' shared ends).
// All sums are exact integers modulo 2^64 (4 C(n, 4) < 2^64 for the leaf
// counts accepted), so a cell does not depend on which tree is the row
// one, on the variant, or on anything but the two trees.
#include "distances/quartet.hpp"

#include <algorithm>
#include <vector>

#include "common/fault.hpp"
#include "distances/quartet_directions.hpp"

namespace tesselmark::distances {

namespace {

// A thread's working space; it only ever grows.
struct PairScratch {
  std::vector<std::uint16_t> stack;  // finished children's rows
  // Leaf children's rows, all zero between uses.
  std::vector<std::uint16_t> leaf_rows;
  std::vector<const std::uint16_t*> kid_rows;
  std::vector<std::uint32_t> kid_sizes;
  std::vector<std::uint64_t> matrix;
  detail::DirectionSums sums;
  // Per row node: the column nodes that can meet it (see count_pair).
  std::vector<std::uint32_t> low, high;
};

// The lowest common ancestor of internal nodes u and v of `t`.
std::uint32_t meet(const QuartetTree& t, std::uint32_t u, std::uint32_t v) {
  if (u < v) std::swap(u, v);
  while (t.first[u] > v) u = t.parent[u];
  return u;
}

void add_row(std::uint16_t* row, const std::uint16_t* other,
             std::size_t width) {
  for (std::size_t c = 0; c < width; ++c) {
    row[c] = static_cast<std::uint16_t>(row[c] + other[c]);
  }
}

struct Counts {
  std::uint64_t binary = 0;  // twice the shared ends of binary pairs
  std::uint64_t ends = 0;    // shared ends of the other pairs
  std::uint64_t stars = 0;   // stars centred at both nodes
};

// Row node x (children's rows in scratch) against column node j. When
// one node's leaves all lie in one direction of the other, no butterfly
// end or star centre can be at both (each needs two of the four leaves
// in different directions of both nodes), and the matrix is not summed.
void count_matrix(const QuartetTree& y, std::uint32_t j, std::uint32_t n,
                  std::uint32_t x_size, std::size_t kids, PairScratch& s,
                  Counts& counts) {
  const std::uint32_t* cols = y.kid_cols.data() + y.kid_begin[j];
  const std::size_t y_kids = y.kid_begin[j + 1] - y.kid_begin[j];
  const std::uint64_t y_size = y.sizes[j];
  const std::size_t width = y_kids + 1;
  s.matrix.resize((kids + 1) * width);
  std::uint64_t* m = s.matrix.data();
  std::uint64_t inside = 0;
  bool apart = false;
  for (std::size_t i = 0; i < kids; ++i) {
    std::uint64_t along = 0;
    for (std::size_t k = 0; k < y_kids; ++k) {
      const std::uint64_t v = s.kid_rows[i][cols[k]];
      m[i * width + k] = v;
      along += v;
    }
    m[i * width + y_kids] = s.kid_sizes[i] - along;
    inside += along;
    apart |= along == y_size;  // y within child i of x
  }
  std::uint64_t* up = m + kids * width;
  for (std::size_t k = 0; k < y_kids; ++k) {
    std::uint64_t down = 0;
    for (std::size_t i = 0; i < kids; ++i) down += m[i * width + k];
    up[k] = y.col_sizes[cols[k]] - down;
    apart |= down == x_size;  // x within child k of y
  }
  if (apart || inside == 0) return;
  up[y_kids] = std::uint64_t{n} - x_size - y_size + inside;
  const detail::DirectionMatrix matrix{m, kids + 1, width};
  if (kids == 2 || y_kids == 2) {  // three directions: no common star
    counts.ends += detail::shared_ends_three(matrix);
    return;
  }
  s.sums.fill(matrix);
  counts.ends += detail::shared_ends(matrix, s.sums);
  counts.stars += detail::common_stars(matrix, s.sums);
}

std::uint64_t count_pair(const QuartetTree& x, const QuartetTree& y,
                         std::uint32_t n,
                         const detail::QuartetBinaryVariant& variant,
                         PairScratch& s) {
  const std::size_t width = y.columns;
  Counts counts;
  std::size_t top = 0;  // rows on the stack
  if (s.low.size() < x.internal) {
    s.low.resize(x.internal);
    s.high.resize(x.internal);
  }
  for (std::uint32_t j = 0; j < x.internal; ++j) {
    const std::uint32_t begin = x.kid_begin[j], end = x.kid_begin[j + 1];
    const std::size_t kids = end - begin;
    std::size_t inner = 0;
    for (std::uint32_t k = begin; k < end; ++k) inner += !x.is_leaf(x.kids[k]);
    const std::size_t leaves = kids - inner;
    if (s.leaf_rows.size() < leaves * width) {
      s.leaf_rows.resize(leaves * width, 0);
    }
    s.kid_rows.resize(kids);
    s.kid_sizes.resize(kids);
    // Internal children's rows are the top `inner` rows, in child order; a
    // leaf's row is its path up the column tree.
    std::size_t slot = top - inner, leaf = 0;
    for (std::uint32_t k = begin; k < end; ++k) {
      const std::uint32_t ref = x.kids[k];
      std::uint16_t* row;
      if (x.is_leaf(ref)) {
        row = s.leaf_rows.data() + leaf++ * width;
        for (std::uint32_t c = y.leaf_cols[ref - x.internal]; c != NO_PARENT;
             c = y.up[c]) {
          row[c] = 1;
        }
        s.kid_sizes[k - begin] = 1;
      } else {
        row = s.stack.data() + slot++ * width;
        s.kid_sizes[k - begin] = x.sizes[ref];
      }
      s.kid_rows[k - begin] = row;
    }

    // Only column nodes y whose subtree holds a leaf of x, and that are
    // not above the lowest one holding all of them, can meet x in a
    // butterfly end or a star centre: otherwise x's leaves fall in one
    // direction of y, and every count needs two of them in different
    // directions of both. Those nodes are the post-order run from the
    // lowest parent of a leaf of x to that lowest common ancestor.
    std::uint32_t low = NO_PARENT, high = 0;
    bool any = false;
    for (std::uint32_t k = begin; k < end; ++k) {
      const std::uint32_t ref = x.kids[k];
      const bool is_leaf = x.is_leaf(ref);
      const std::uint32_t kid_low =
          is_leaf ? y.leaf_parent[ref - x.internal] : s.low[ref];
      const std::uint32_t kid_high =
          is_leaf ? y.leaf_parent[ref - x.internal] : s.high[ref];
      low = std::min(low, kid_low);
      high = any ? meet(y, high, kid_high) : kid_high;
      any = true;
    }
    s.low[j] = low;
    s.high[j] = high;

    const std::uint32_t x_size = x.sizes[j];
    if (kids == 2) {
      // Whole vectors of the binary nodes in the run.
      const std::uint32_t b0 =
          y.binary_before[low] / BINARY_LANES * BINARY_LANES;
      const std::uint32_t b1 = (y.binary_before[high + 1] + BINARY_LANES - 1) /
                               BINARY_LANES * BINARY_LANES;
      detail::BinaryRun run;
      run.a = s.kid_rows[0] + b0;
      run.b = s.kid_rows[0] + y.lanes + b0;
      run.c = s.kid_rows[1] + b0;
      run.d = s.kid_rows[1] + y.lanes + b0;
      run.first_size = s.kid_sizes[0];
      run.second_size = s.kid_sizes[1];
      run.first_sizes = y.first_sizes.data() + b0;
      run.second_sizes = y.second_sizes.data() + b0;
      run.count = b1 - b0;
      run.leaves = n;
      counts.binary += variant.run(run);
      const auto from =
          std::lower_bound(y.polytomies.begin(), y.polytomies.end(), low);
      for (auto it = from; it != y.polytomies.end() && *it <= high; ++it) {
        count_matrix(y, *it, n, x_size, kids, s, counts);
      }
    } else {
      for (std::uint32_t yj = low; yj <= high; ++yj) {
        count_matrix(y, yj, n, x_size, kids, s, counts);
      }
    }

    // x's row, the sum of its children's, takes its first internal
    // child's place (the root's is never read).
    const std::size_t base = top - inner;
    if (j + 1 < x.internal) {
      if (s.stack.size() < (base + 1) * width) {
        s.stack.resize((base + 1) * width);
      }
      std::uint16_t* row = s.stack.data() + base * width;
      const std::uint16_t* leaf_rows = s.leaf_rows.data();
      std::size_t leaf_from = 0;
      if (inner == 0) {
        std::copy(leaf_rows, leaf_rows + width, row);
        leaf_from = 1;
      }
      for (std::size_t r = 1; r < inner; ++r) {
        add_row(row, row + r * width, width);
      }
      for (std::size_t r = leaf_from; r < leaves; ++r) {
        add_row(row, leaf_rows + r * width, width);
      }
      top = base + 1;
    }
    std::fill(s.leaf_rows.begin(), s.leaf_rows.begin() + leaves * width,
              std::uint16_t{0});
  }
  const std::uint64_t shared = (counts.binary + 2 * counts.ends) / 4;
  return quartet_count(n) - shared - counts.stars;
}

}  // namespace

std::uint64_t quartet_count(std::uint64_t n) noexcept {
  if (n < 4) return 0;
  // Each partial product divides exactly: C(n, k) = C(n, k - 1) (n - k + 1) /
  // k.
  return n * (n - 1) / 2 * (n - 2) / 3 * (n - 3) / 4;
}

std::uint64_t quartet_pair(const QuartetForms& rows, std::size_t x,
                           const QuartetForms& cols, std::size_t y,
                           const detail::QuartetBinaryVariant& variant) {
  TM_CHECK(rows.leaves() == cols.leaves());
  const std::uint32_t n = rows.leaves();
  if (n < 4) return 0;
  thread_local PairScratch scratch;
  return count_pair(rows.tree(x), cols.tree(y), n, variant, scratch);
}

void quartet_tile_with(const detail::QuartetBinaryVariant& variant,
                       const FormSides& sides, const TileRange& range,
                       void* cells, std::size_t stride,
                       const MetricParams& params) {
  const auto& rows = static_cast<const QuartetForms&>(*sides.rows);
  const auto& cols = static_cast<const QuartetForms&>(*sides.cols);
  const double all = static_cast<double>(quartet_count(rows.leaves()));
  for (std::size_t u = range.u0; u < range.u1; ++u) {
    const std::size_t v0 =
        sides.triangle ? std::max(range.v0, u + 1) : range.v0;
    for (std::size_t v = v0; v < range.v1; ++v) {
      const std::uint64_t d = quartet_pair(rows, sides.row_trees[u], cols,
                                           sides.col_trees[v], variant);
      const std::size_t at = (u - range.u0) * stride + (v - range.v0);
      if (params.normalize) {
        static_cast<double*>(cells)[at] =
            all == 0.0 ? 0.0 : static_cast<double>(d) / all;
      } else {
        static_cast<std::uint64_t*>(cells)[at] = d;
      }
    }
  }
}

void quartet_tile(const FormSides& sides, const TileRange& range, void* cells,
                  std::size_t stride, const MetricParams& params) {
  static const detail::QuartetBinaryVariant& variant =
      detail::quartet_binary_variant();
  quartet_tile_with(variant, sides, range, cells, stride, params);
}

const FormKind QUARTET_FORMS{"quartet", &prepare_quartet_forms};

}  // namespace tesselmark::distances
