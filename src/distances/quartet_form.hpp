// What the quartet count keeps of each tree: the unrooted tree hung from
// leaf 0, with every other node numbered twice, once as a parent (its
// internal node index) and once as a child (its column).
//
//        leaf 0                      internal nodes, post-order, larger
//          │                         child first: 0 = {1,2}, 1 = {1,2,3},
//        root 2 = {1..4}             2 = root (every leaf but 0)
//        ╱      ╲
//     node 1     leaf 4              columns, one per node but the root:
//     ╱    ╲                           [0, L)    first child of binary b
//  node 0  leaf 3                      [L, 2L)   second child of binary b
//  ╱    ╲                              [2L, ..)  children of the other
// leaf 1 leaf 2                                  nodes, each node's
//                                                together
//
// The column side of a pair reads a binary node's two children at b and
// L + b, so a run of binary nodes is two runs of consecutive columns and
// the count over them vectorises. L is the binary node count B rounded up
// to whole vectors; the columns B .. L - 1 of each run belong to no node,
// stay zero in every row and count nothing (a pair of empty children). The row
// side walks the internal nodes in post-order keeping one row per finished
// child; larger children first keeps that stack shallow (a caterpillar holds
// one or two rows). A split read from a rooted set is turned into the side
// without leaf 0 first, so both root-side clades give the same bipartition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "distances/forms.hpp"

namespace tesselmark::distances {

// Ends a chain of parent columns (a node whose parent is the root).
inline constexpr std::uint32_t NO_PARENT = UINT32_MAX;

// Binary nodes are laid out in runs of whole vectors of this many.
inline constexpr std::uint32_t BINARY_LANES = 16;

struct QuartetTree {
  std::uint32_t internal = 0;  // internal nodes; the root is the last
  std::uint32_t binary = 0;    // B: internal nodes with two children
  std::uint32_t lanes = 0;     // L: B rounded up to BINARY_LANES
  std::uint32_t columns = 0;   // nodes but the root, and 2 (L - B) unused
  // Per internal node: its children at kids[kid_begin[j] .. kid_begin[j+1]),
  // each a node reference (internal node k as k, leaf a as internal + a)
  // beside its column at kid_cols[...].
  std::vector<std::uint32_t> kid_begin;
  std::vector<std::uint32_t> kids;
  std::vector<std::uint32_t> kid_cols;
  std::vector<std::uint32_t> sizes;  // per internal node: leaves below
  // Per binary node b (post-order among binary nodes): its children's
  // sizes, the columns b and L + b; zero from B to L.
  std::vector<std::uint16_t> first_sizes;
  std::vector<std::uint16_t> second_sizes;
  // Internal nodes with more than two children, in post-order.
  std::vector<std::uint32_t> polytomies;
  std::vector<std::uint32_t> col_sizes;  // per column
  std::vector<std::uint32_t> up;         // per column: the parent's column
  std::vector<std::uint32_t> leaf_cols;  // per leaf (leaf 0 has none)
  // The subtree of internal node j is the internal nodes first[j] .. j;
  // parents by internal index (the root's is itself).
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> parent;
  std::vector<std::uint32_t> leaf_parent;  // per leaf: internal index
  // Binary nodes among the internal nodes 0 .. j-1, for j = 0 .. internal.
  std::vector<std::uint32_t> binary_before;

  bool is_leaf(std::uint32_t ref) const noexcept { return ref >= internal; }
};

// Trees above this many leaves cannot be counted: intersections are kept
// as 16-bit counts.
inline constexpr std::size_t QUARTET_MAX_LEAVES = 65535;

class QuartetForms final : public TreeForms {
 public:
  QuartetForms(std::uint32_t leaves, std::vector<QuartetTree> trees)
      : leaves_(leaves), trees_(std::move(trees)) {}
  std::size_t size() const noexcept override { return trees_.size(); }
  std::uint32_t leaves() const noexcept { return leaves_; }
  const QuartetTree& tree(std::size_t t) const noexcept { return trees_[t]; }

 private:
  std::uint32_t leaves_;
  std::vector<QuartetTree> trees_;
};

std::unique_ptr<const TreeForms> prepare_quartet_forms(
    const FormSource& source);

}  // namespace tesselmark::distances
