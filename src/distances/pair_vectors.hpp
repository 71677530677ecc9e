// One tree as a vector with an entry per pair of leaves: the path between
// them (in edges, or summed lengths) or the depth of their last common
// ancestor (Kendall-Colijn). Two trees on the same leaves are then as far
// apart as their vectors.
//
//   entry of pair (i, j), i < j:   i * n - i * (i + 1) / 2 + (j - i - 1)
//   (scipy's condensed order), then with Kendall-Colijn lengths one entry
//   per leaf, then zeros up to the padded length
//
// Every entry comes from one row of "the value of the last common ancestor
// of leaf x with each leaf": the rows of all internal nodes, filled from
// the root down. A node's row is its parent's, except on the leaves below
// it, where it is the node's own value; the row of leaf i's parent gives
// the ancestors leaf i shares with every other leaf. Each row is a plain
// loop over the leaves, so a tree costs some n^2 / 16 vector operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/cpu.hpp"
#include "distances/tree_nodes.hpp"

namespace tesselmark::distances {

inline std::size_t pair_count(std::size_t leaves) noexcept {
  return leaves < 2 ? 0 : leaves * (leaves - 1) / 2;
}

// What a vector holds.
enum class PairVector {
  // Topological path lengths (edges between the two leaves). Entries of a
  // type narrower than the tree's diameter needs wrap: they are the lengths
  // modulo 2^bits, so the caller picks the width from the diameter.
  path_counts,
  // Path lengths in summed branch lengths: h(i) + h(j) - 2 h(lca), with h
  // the summed lengths from the root.
  path_lengths,
  // Edges from the root to each pair's last common ancestor (Kendall-Colijn
  // with lambda 0, without the pendant entries, 1 in every tree).
  ancestor_depths,
  // Kendall-Colijn's (1 - lam) m + lam M: per pair, m the edges and M the
  // summed lengths from the root to the last common ancestor; then per
  // leaf, m = 1 and M its pendant length.
  kendall_colijn,
};

bool integer_entries(PairVector kind);

// Entries before the padding.
std::size_t entry_count(PairVector kind, std::uint32_t leaves);

template <class T>
using CountBuilder = void (*)(const TreeNodes& tree, std::span<T> out);

struct CountBuilders {
  CountBuilder<std::uint8_t> bytes;
  CountBuilder<std::uint16_t> words;
  CountBuilder<std::uint32_t> wide;
};

// The builders compiled for one instruction set; all give the same
// entries.
struct PairVectorVariant {
  const char* name;
  std::uint32_t needs;  // cpu::Feature bits
  CountBuilders path_counts;
  CountBuilders ancestor_depths;
  void (*path_lengths)(const TreeNodes& tree, std::span<double> out);
  void (*kendall_colijn)(const TreeNodes& tree, double lam,
                         std::span<double> out);

  bool supported() const noexcept { return cpu::has(needs); }
};

// From the most portable to the fastest.
std::span<const PairVectorVariant> pair_vector_variants();

// The fastest variant this CPU runs.
const PairVectorVariant& pair_vector_variant();

// Fills `length` entries at `out` (the vector, then zeros): integers of
// `width` bytes (1, 2 or 4), or doubles; `lam` is Kendall-Colijn's.
void build_pair_vector(const PairVectorVariant& variant, PairVector kind,
                       const TreeNodes& tree, double lam, void* out,
                       std::size_t length, unsigned width);

}  // namespace tesselmark::distances
