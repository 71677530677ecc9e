// Metrics that read whole trees rather than laid-out split rows.
//
//   TreeSet ──prepare (once per set and form, on first use)──▶ TreeForms
//                                                              │ per tree:
//                                                              │ whatever the
//                                                              │ kernel needs
//   block task: rows u0..u1 × columns v0..v1                   ▼
//     FormSides { rows' forms, columns' forms, block row → tree,
//                 block column → tree }  ──tile──▶ 8-byte cells
//
// A form is built from the interned set alone (split IDs, lengths, clade
// memberships, keys), so two sets read apart on the same leaves have forms
// that can be compared with each other. A tile function computes every
// cell from the two trees' forms and nothing else: a cell is then the same
// whatever the block, the task shape, the thread count or which of the two
// trees is the row, which the kernels must keep to the bit (d(x, y) and
// d(y, x) are one computation, or two whose rounding cannot differ).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "distances/tile.hpp"
#include "snapshot/snapshots.hpp"

namespace tesselmark::distances {

// A metric's parameters, checked against the metric's table row before
// any kernel sees them.
struct MetricParams {
  double lam = 0.0;  // Kendall-Colijn: weight of branch lengths, in [0, 1]
  // The metric's normalised form (cells are doubles).
  bool normalize = false;
};

// What a tree-form metric keeps of a set: built once, then read by any
// number of threads at once.
class TreeForms {
 public:
  virtual ~TreeForms() = default;
  // Trees the forms were built for.
  virtual std::size_t size() const noexcept = 0;
};

// What forms are built from. `trees` was read with pendant IDs, keys and
// clades: per tree the IDs of its non-pendant splits (`ids`), with
// lengths unless the set has none (`leading` pendant lengths by leaf index,
// then one per entry of `ids`); per split ID its canonical side
// (`clades`), key and smaller side's size; IDs 0 .. n-1 are the pendant
// splits of leaves 0 .. n-1, in every tree.
struct FormSource {
  const snapshot::Snapshots& trees;
  bool rooted = false;  // splits are clades
};

using PrepareForms = std::unique_ptr<const TreeForms> (*)(
    const FormSource& source);

// The two sides of a tile: block row u holds tree row_trees[u] of `rows`,
// block column v tree col_trees[v] of `cols`. `rows` and `cols` may be the
// same forms. In a triangle only the cells v > u are wanted (rows and
// columns are then the same list of trees).
struct FormSides {
  const TreeForms* rows = nullptr;
  const TreeForms* cols = nullptr;
  std::span<const std::uint32_t> row_trees;
  std::span<const std::uint32_t> col_trees;
  bool triangle = false;
};

// Fills the cells (u, v) of `range` at cells[(u - u0) * stride + v - v0]:
// std::uint64_t counts for an integer metric not normalised, doubles
// otherwise. Cells it is not asked for may be left as they are.
using FormTile = void (*)(const FormSides& sides, const TileRange& range,
                          void* cells, std::size_t stride,
                          const MetricParams& params);

// How a form metric's blocks are cut: rows per task, columns per task
// step (the step's cells and forms should stay in cache), columns per
// task. A task should take some milliseconds: a stop waits for the tasks
// that have begun.
struct FormShape {
  std::size_t rows = 8;
  std::size_t step = 256;
  std::size_t columns = 1024;
};

}  // namespace tesselmark::distances
