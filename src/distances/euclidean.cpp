// A side of a tile (its rows, or one step's columns) is the trees' vectors
// end to end in scratch of the thread, with their squared norms. The rows
// stay from step to step of a task: a side is rebuilt only when it is asked
// for other trees, another set, another entry width or another lambda.
#include "distances/euclidean.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "common/fault.hpp"
#include "distances/aligned.hpp"

namespace tesselmark::distances {

namespace {

// Below this share of |a|^2 + |b|^2, a squared distance from the dot
// product has lost too many of its bits to the difference: the cell's
// rounding error is then at most some hundred units of the last place of
// |a|^2 + |b|^2, which the direct sum avoids. Above it, the error stays
// below about 2^-40 of the distance.
constexpr double CANCELLATION = 1.0 / 1024;

struct Side {
  std::uint64_t serial = 0;
  PairVector kind = PairVector::path_counts;
  unsigned width = 0;
  std::uint64_t lam = 0;
  std::vector<std::uint32_t> trees;
  LineVector<unsigned char> data;
  std::vector<std::uint64_t> count_norms;
  std::vector<double> real_norms;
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
  side.real_norms.resize(trees.size());
  for (std::size_t k = 0; k < trees.size(); ++k) {
    unsigned char* at = side.data.data() + k * stride;
    build_pair_vector(*b.kernels.pairs, b.kind, forms.tree(trees[k]), b.lam, at,
                      b.block.length, b.block.width);
    if (integer_entries(b.kind)) {
      side.count_norms[k] = b.kernels.gram->self_ints(b.block, at);
    } else {
      side.real_norms[k] = b.kernels.gram->self_reals(
          b.block, reinterpret_cast<const double*>(at));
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
  thread_local std::vector<double> dots;
  dots.resize(row_trees.size() * width);
  kernels.gram->reals(block, dots.data(), width);
  for (std::size_t u = 0; u < row_trees.size(); ++u) {
    double* out = cells + u * stride;
    for (std::size_t v = 0; v < width; ++v) {
      if (!wanted(u, v)) continue;
      const double norms = row_side.real_norms[u] + col_side.real_norms[v];
      const double dot = dots[u * width + v];
      double squared = norms - (dot + dot);
      if (squared < CANCELLATION * norms) {
        squared =
            detail::squared_gap(reinterpret_cast<const double*>(
                                    row_side.data.data() + u * block.stride),
                                reinterpret_cast<const double*>(
                                    col_side.data.data() + v * block.stride),
                                block.length);
      }
      out[v] = std::sqrt(std::max(squared, 0.0));
    }
  }
}

FormShape euclidean_shape(PairVector kind, const NodeForms& forms) {
  // Scratch for the vectors of a task's rows and of one step's columns.
  constexpr std::size_t SCRATCH_BYTES = std::size_t{48} << 20;
  // Bytes of vectors multiplied per task, some milliseconds' worth: a
  // byte of an integer vector and one of a real vector cost about alike.
  constexpr std::size_t TASK_BYTES = std::size_t{1} << 30;
  const std::size_t width =
      integer_entries(kind) ? detail::gram_width(forms.max_reach()) : 8;
  const std::size_t vector = std::max<std::size_t>(
      64,
      detail::gram_padded(entry_count(kind, forms.leaves()), width) * width);
  const std::size_t room = std::max<std::size_t>(16, SCRATCH_BYTES / vector);
  FormShape shape;
  shape.rows = std::clamp<std::size_t>(room / 4, 8, 64);
  shape.step = std::clamp<std::size_t>(room - shape.rows, 8, 256);
  const std::size_t cells = std::max<std::size_t>(1, TASK_BYTES / vector);
  shape.columns = std::clamp<std::size_t>(cells / shape.rows, shape.step,
                                          std::size_t{1} << 16);
  return shape;
}

}  // namespace tesselmark::distances
