// A side of a tile (its rows, or one step's columns) is the trees' vectors
// end to end in scratch of the thread, with the squared norms of integer
// vectors. The rows
// stay from step to step of a task: a side is rebuilt only when it is asked
// for other trees, another set, another entry width or another lambda.
#include "distances/euclidean.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/fault.hpp"
#include "common/pool.hpp"
#include "distances/aligned.hpp"

namespace tesselmark::distances {

namespace {

struct Side {
  std::uint64_t serial = 0;
  PairVector kind = PairVector::path_counts;
  unsigned width = 0;
  std::uint64_t lam = 0;
  std::vector<std::uint32_t> trees;
  LineVector<unsigned char> data;
  std::vector<std::uint64_t> count_norms;  // integer vectors: |v|^2
};

struct Build {
  PairVector kind;
  const VectorKernels& kernels;
  const detail::GramBlock& block;  // length, width, largest
  double lam;
};

bool holds(const Side& side, const NodeForms& forms,
           std::span<const std::uint32_t> trees, const Build& b) {
  return side.serial == forms.serial() && side.kind == b.kind &&
         side.width == b.block.width &&
         side.lam == std::bit_cast<std::uint64_t>(b.lam) &&
         side.trees.size() == trees.size() &&
         std::equal(trees.begin(), trees.end(), side.trees.begin());
}

void build(Side& side, const NodeForms& forms,
           std::span<const std::uint32_t> trees, const Build& b) {
  if (holds(side, forms, trees, b)) return;
  const std::size_t stride = b.block.stride;
  side.serial = 0;  // not valid until complete
  side.data.resize(trees.size() * stride);
  side.count_norms.resize(trees.size());
  for (std::size_t k = 0; k < trees.size(); ++k) {
    unsigned char* at = side.data.data() + k * stride;
    build_pair_vector(*b.kernels.pairs, b.kind, forms.tree(trees[k]), b.lam, at,
                      b.block.length, b.block.width);
    if (integer_entries(b.kind)) {
      side.count_norms[k] = b.kernels.gram->self_ints(b.block, at);
    }
  }
  side.kind = b.kind;
  side.width = b.block.width;
  side.lam = std::bit_cast<std::uint64_t>(b.lam);
  side.trees.assign(trees.begin(), trees.end());
  side.serial = forms.serial();
}

}  // namespace

VectorKernels VectorKernels::fastest() {
  return {&detail::gram_variant(), &pair_vector_variant()};
}

void euclidean_tile(PairVector kind, const VectorKernels& kernels,
                    const FormSides& sides, const TileRange& range,
                    double* cells, std::size_t stride,
                    const MetricParams& params) {
  if (range.u0 >= range.u1 || range.v0 >= range.v1) return;
  const auto& rows = static_cast<const NodeForms&>(*sides.rows);
  const auto& cols = static_cast<const NodeForms&>(*sides.cols);
  TM_CHECK(rows.leaves() == cols.leaves());
  const bool counts = integer_entries(kind);
  detail::GramBlock block;
  block.largest = std::max(rows.max_reach(), cols.max_reach());
  block.width = counts ? detail::gram_width(block.largest) : 8u;
  block.length =
      detail::gram_padded(entry_count(kind, rows.leaves()), block.width);
  block.stride = block.length * block.width;
  const Build b{kind, kernels, block, counts ? 0.0 : params.lam};

  thread_local Side row_side, col_side;
  const auto row_trees = sides.row_trees.subspan(range.u0, range.u1 - range.u0);
  const auto col_trees = sides.col_trees.subspan(range.v0, range.v1 - range.v0);
  build(row_side, rows, row_trees, b);
  build(col_side, cols, col_trees, b);
  block.rows = row_side.data.data();
  block.row_count = row_trees.size();
  block.cols = col_side.data.data();
  block.col_count = col_trees.size();

  const std::size_t width = col_trees.size();
  auto wanted = [&](std::size_t u, std::size_t v) {
    return !sides.triangle || range.v0 + v > range.u0 + u;
  };
  if (counts) {
    thread_local std::vector<std::uint64_t> dots;
    dots.resize(row_trees.size() * width);
    kernels.gram->ints(block, dots.data(), width);
    for (std::size_t u = 0; u < row_trees.size(); ++u) {
      double* out = cells + u * stride;
      for (std::size_t v = 0; v < width; ++v) {
        if (!wanted(u, v)) continue;
        const std::uint64_t squared = row_side.count_norms[u] +
                                      col_side.count_norms[v] -
                                      2 * dots[u * width + v];
        out[v] = std::sqrt(static_cast<double>(squared));
      }
    }
    return;
  }
  thread_local std::vector<double> gaps;
  gaps.resize(row_trees.size() * width);
  kernels.gram->gaps(block, gaps.data(), width);
  for (std::size_t u = 0; u < row_trees.size(); ++u) {
    double* out = cells + u * stride;
    for (std::size_t v = 0; v < width; ++v) {
      if (wanted(u, v)) out[v] = std::sqrt(gaps[u * width + v]);
    }
  }
}

FormShape euclidean_shape(PairVector kind, const NodeForms& forms) {
  // A task's rows are built once and kept while its thread goes along the
  // band, its columns once per task: rows as many as fit in a few MiB
  // beside as many columns per step (the engine makes a step at least a
  // band wide), so that both stay in the last-level cache while the dot
  // products go over them chunk by chunk.
  constexpr std::size_t SIDE_BYTES = std::size_t{4} << 20;
  // Bytes of vectors compared per task, some milliseconds' worth: a byte
  // of an integer vector and one of a real vector cost about alike.
  constexpr std::size_t TASK_BYTES = std::size_t{1} << 30;
  const std::size_t width =
      integer_entries(kind) ? detail::gram_width(forms.max_reach()) : 8;
  const std::size_t vector = std::max<std::size_t>(
      64,
      detail::gram_padded(entry_count(kind, forms.leaves()), width) * width);
  // A set too small to give every thread a few bands gets lower ones.
  const std::size_t spread =
      std::max<std::size_t>(8, forms.size() / (4 * pool::thread_count()));
  FormShape shape;
  shape.rows = std::clamp<std::size_t>(SIDE_BYTES / vector, 8,
                                       std::min<std::size_t>(256, spread));
  shape.step = shape.rows;
  const std::size_t steps = TASK_BYTES / vector / shape.rows / shape.step;
  shape.columns = shape.step * std::max<std::size_t>(1, steps);
  return shape;
}

}  // namespace tesselmark::distances
