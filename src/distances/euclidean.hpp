// Tiles of Euclidean distances between per-tree vectors that are never all
// held at once: each task builds its rows' and its columns' vectors from
// the trees' nodes into scratch of its thread, and fills the cells from
// their dot products.
//
//   task: rows u0..u1, in steps of columns
//     rows' vectors    built on the task's first step, kept for the others
//     step's columns   built for the step
//     cells            sqrt(|a|^2 + |b|^2 - 2 a.b)
//
// Integer vectors (counts of edges) give exact squared distances. Real
// ones (lengths) lose the distance of two close trees in the difference of
// large squares: such cells are summed again as |a - b|^2.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "distances/forms.hpp"
#include "distances/gram.hpp"
#include "distances/tree_nodes.hpp"

namespace tesselmark::distances {

// How a metric turns a tree into a vector: `entries(leaves)` entries, from
// `counts` (integer entries no larger than the tree's reach, as T = uint8_t,
// uint16_t or uint32_t by `width`) or `reals`.
struct VectorRecipe {
  std::size_t (*entries)(std::uint32_t leaves);
  void (*counts)(const TreeNodes& tree, void* out, std::size_t length,
                 unsigned width);
  void (*reals)(const TreeNodes& tree, double lam, double* out,
                std::size_t length);
};

// Calls build(std::span<T>) on `out` as `length` entries of T = uint8_t,
// uint16_t or uint32_t by `width` (1, 2 or 4 bytes).
template <class Build>
void with_width(void* out, std::size_t length, unsigned width, Build build) {
  switch (width) {
    case 1:
      build(std::span(static_cast<std::uint8_t*>(out), length));
      return;
    case 2:
      build(std::span(static_cast<std::uint16_t*>(out), length));
      return;
    default:
      build(std::span(static_cast<std::uint32_t*>(out), length));
  }
}

// Whether a tile's vectors are integers (counts) or reals.
enum class VectorEntries { counts, reals };

// The cells of `range` as doubles, both sides' forms being NodeForms.
void euclidean_tile(const VectorRecipe& recipe, VectorEntries entries,
                    const detail::GramVariant& variant, const FormSides& sides,
                    const TileRange& range, double* cells, std::size_t stride,
                    const MetricParams& params);

// Rows, columns per step and per task for trees of `leaves` leaves whose
// vectors take `width` bytes per entry (8 for reals): a task of some
// milliseconds, its vectors in a few tens of MiB.
FormShape euclidean_shape(std::uint32_t leaves, std::size_t entries,
                          unsigned width);

}  // namespace tesselmark::distances
