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

#include "distances/tree_nodes.hpp"

namespace tesselmark::distances {

inline std::size_t pair_count(std::size_t leaves) noexcept {
  return leaves < 2 ? 0 : leaves * (leaves - 1) / 2;
}

// Topological path lengths (edges between the two leaves). With entries of
// type T narrower than the tree's diameter needs, the arithmetic wraps and
// the entries are the path lengths modulo 2^bits; the caller picks T from
// the diameter.
template <class T>
void path_counts(const TreeNodes& tree, std::span<T> out);

// Path lengths in summed branch lengths: h(i) + h(j) - 2 h(lca), with h the
// summed lengths from the root.
void path_lengths(const TreeNodes& tree, std::span<double> out);

// Edges from the root to each pair's last common ancestor (Kendall-Colijn
// with lambda 0, without the pendant entries, which are 1 in every tree).
template <class T>
void ancestor_depths(const TreeNodes& tree, std::span<T> out);

// Kendall-Colijn's (1 - lam) m + lam M: per pair, m the edges and M the
// summed lengths from the root to the last common ancestor; then per leaf,
// m = 1 and M its pendant length.
void kendall_colijn(const TreeNodes& tree, double lam, std::span<double> out);

}  // namespace tesselmark::distances
