// The quartet distance: the four-leaf sets whose induced topologies differ
// between two trees, resolved differently or resolved in one and a star
// in the other; trees are compared unrooted.
//
//   d = C(n, 4) - A - E      A: butterflies both trees have
//                            E: stars in both
//
// A pair is counted from the row tree's internal nodes, walked in
// post-order, against every internal node of the column tree:
//
//   row tree node x     its row: |x ∩ column| for every column (16-bit)
//   ──────────────────────────────────────────────────────────────────
//   stack of finished children's rows      [ x1 ][ x2 ] ← top
//   x's direction matrices against each y  (quartet_directions.hpp,
//                                           quartet_dense.hpp)
//   x's row = x1 + x2 (+ leaf children's   replaces its children's rows
//   paths up the column tree)
//
// A pair costs O(n^2) work and O(n) rows of O(n) at the most (few for
// real trees, see quartet_form.hpp); nothing is kept per tree beyond the
// form, so any two trees of sets read apart can be compared.
#pragma once

#include <cstddef>
#include <cstdint>

#include "distances/forms.hpp"
#include "distances/metric.hpp"
#include "distances/quartet_dense.hpp"
#include "distances/quartet_form.hpp"
#include "distances/tile.hpp"

namespace tesselmark::distances {

// C(n, 4): the four-leaf sets, the largest distance.
std::uint64_t quartet_count(std::uint64_t leaves) noexcept;

// The distance between tree x of `rows` and tree y of `cols` (forms of
// one leaf set), with the given binary-pair variant.
std::uint64_t quartet_pair(const QuartetForms& rows, std::size_t x,
                           const QuartetForms& cols, std::size_t y,
                           const detail::QuartetBinaryVariant& variant);

// FormTile of the quartet distance: counts, or with params.normalize the
// counts over C(n, 4) (0 below four leaves, where no set can differ).
void quartet_tile(const FormSides& sides, const TileRange& range, void* cells,
                  std::size_t stride, const MetricParams& params);

// The same with a chosen variant.
void quartet_tile_with(const detail::QuartetBinaryVariant& variant,
                       const FormSides& sides, const TileRange& range,
                       void* cells, std::size_t stride,
                       const MetricParams& params);

// The form the quartet distance reads.
extern const FormKind QUARTET_FORMS;

// A pair of 100-leaf trees takes some microseconds, of 1,000-leaf ones a
// millisecond or more: tasks of 2 x 8 pairs stay short at any size, and
// long enough at 100 leaves for a task's fixed cost not to show.
inline constexpr FormShape QUARTET_SHAPE{2, 8, 8};

}  // namespace tesselmark::distances
