// What the block driver (block.cpp), the stores (store.cpp) and the folding
// of repeated topologies (fold.cpp) share about one block being computed:
// the job, its scratch, and the step of cells a metric's kernel produces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "distances/aligned.hpp"
#include "distances/block.hpp"
#include "distances/rf.hpp"
#include "distances/weighted_dense.hpp"

namespace tesselmark::distances::detail {

enum class Shape { rectangle, full, upper, condensed };

// RF blocks over few distinct topologies: D holds the distances among one
// tree of each class, row class by column class.
struct Folded {
  std::vector<std::uint32_t> d;
  std::size_t d_cols = 0;
  std::vector<std::uint32_t> row_class;  // per block row, into D's rows
  std::vector<std::uint32_t> col_class;  // per block column
};

struct Job {
  BlockSides sides;
  std::size_t rows = 0;
  std::size_t cols = 0;
  Shape shape = Shape::rectangle;
  BlockOptions options;
  const MetricInfo* metric = nullptr;
  CellBuffer out;
  const RfDenseVariant* rf = nullptr;
  const WeightedDenseVariant* weighted = nullptr;
  const Folded* folded = nullptr;
  // The forms family: the tree of every block row and column.
  std::vector<std::uint32_t> row_trees;
  std::vector<std::uint32_t> col_trees;
  // Cells of two positions of one root tree are zero (beyond the diagonal
  // of a square, which is always zero).
  bool same_trees = false;
  std::size_t band = 0;   // rows per task
  std::size_t chunk = 0;  // columns per task
  std::size_t step = 0;   // columns per step of a task
  bool stream = false;    // streaming stores
};

// One buffer per thread, type and use, kept from task to task.
template <class T, int USE>
T* scratch(std::size_t cells) {
  thread_local LineVector<T> buffer;
  if (buffer.size() < cells) buffer.resize(cells);
  return buffer.data();
}

inline constexpr int CELLS = 0;  // a producer's cells
inline constexpr int CAST = 1;   // the same in the caller's type

// A scratch row stride of at least `cells` cells: whole 16-byte blocks and
// one cache line more, so that the rows of a tile, read down a column, do
// not all fall into the same few sets of the first-level cache (as they
// would a power-of-two number of bytes apart).
template <class T>
std::size_t padded(std::size_t cells) {
  constexpr std::size_t BLOCK = 16 / sizeof(T);
  return (cells + BLOCK - 1) / BLOCK * BLOCK + 64 / sizeof(T);
}

// Writes a step's cells into the caller's buffer: cast, normalised (RF by
// split counts) and, for a full square, mirrored, each cell exactly once.
void store_cells(const Job& job, const TileRange& r,
                 const TileCells<std::uint32_t>& cells);
void store_cells(const Job& job, const TileRange& r,
                 const TileCells<std::uint64_t>& cells);
void store_cells(const Job& job, const TileRange& r,
                 const TileCells<double>& cells);

// Whether an RF block is worth computing among one tree of each topology
// and copying out; if so `folded` holds those distances and the classes.
bool fold_rectangle(const Layout& a, View rows, const Layout& b, View cols,
                    const EngineSettings& settings, Folded& folded);
bool fold_square(const Layout& layout, View positions,
                 const EngineSettings& settings, Folded& folded);

}  // namespace tesselmark::distances::detail
