// Tiles of Euclidean distances between per-tree vectors that are never all
// held at once: each task builds its rows' and its columns' vectors from
// the trees' nodes into scratch of its thread, and fills the cells.
//
//   task: rows u0..u1, in steps of columns
//     rows' vectors    built on the task's first step, kept for the others
//     step's columns   built for the step
//     cells            integer vectors: sqrt(|a|^2 + |b|^2 - 2 a.b), exact
//                      real vectors:    sqrt(|a - b|^2), summed directly
//
// Real vectors of similar trees are too close for the difference of their
// large squares (gram.hpp); integer ones lose nothing to it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "distances/forms.hpp"
#include "distances/gram.hpp"
#include "distances/pair_vectors.hpp"
#include "distances/tree_nodes.hpp"

namespace tesselmark::distances {

// The instruction-set variants a tile runs.
struct VectorKernels {
  const detail::GramVariant* gram;
  const PairVectorVariant* pairs;

  // The fastest of each this CPU runs.
  static VectorKernels fastest();
};

// The cells of `range` as doubles between the vectors of `kind`, both
// sides' forms being NodeForms.
void euclidean_tile(PairVector kind, const VectorKernels& kernels,
                    const FormSides& sides, const TileRange& range,
                    double* cells, std::size_t stride,
                    const MetricParams& params);

// Rows, columns per step and per task for vectors of `kind` of the trees of
// `forms`: a task of some milliseconds, its vectors in a few tens of MiB.
FormShape euclidean_shape(PairVector kind, const NodeForms& forms);

}  // namespace tesselmark::distances
