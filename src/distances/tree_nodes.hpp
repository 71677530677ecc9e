// Trees rebuilt from their splits, as parent arrays, for the metrics that
// walk whole trees (path lengths, depths of common ancestors).
//
//   node:    0 1 2 ... n-1 | n  n+1  ...  | last
//            leaves by index | internal nodes by growing clade | root
//   parent:  every node's parent comes after it, so one pass upwards
//            visits children before parents, one pass downwards the reverse
//
// A clade's parent is the smallest clade that contains it. Rooted sets hold
// clades, and the root is the node of all leaves. Unrooted sets hold each
// split by its side without leaf 0, so every split is a clade of the tree
// hung from leaf 0's neighbour, which becomes the root with leaf 0 among
// its children. Rebuilt "as unrooted", a rooted tree whose root has two
// children loses that root: its two edges become one, as the tree reads
// when the root is ignored (a root edge to a single leaf joins that leaf's
// pendant edge).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "distances/forms.hpp"
#include "snapshot/snapshots.hpp"

namespace tesselmark::distances {

// One tree's nodes: `parent[v]` for v < nodes - 1, `length[v]` the edge
// above v (null when the set has no lengths; the root's entry is unused).
struct TreeNodes {
  std::uint32_t leaves = 0;
  std::uint32_t nodes = 0;
  const std::uint32_t* parent = nullptr;
  const double* length = nullptr;

  std::uint32_t root() const noexcept { return nodes - 1; }
  std::uint32_t internal() const noexcept { return nodes - leaves; }
};

// What a tree's reach measures.
enum class NodeReach {
  diameter,  // edges on the longest leaf-to-leaf path
  depth,     // edges from the root down to the deepest internal node
};

class NodeForms;

// Rebuilds every tree of `trees` (read with pendant IDs and clades) in
// parallel; `as_unrooted` suppresses a rooted tree's two-child root.
std::unique_ptr<const NodeForms> build_node_forms(
    const snapshot::Snapshots& trees, bool rooted, bool as_unrooted,
    NodeReach reach);

// The nodes of every tree of a set, end to end, and per tree the largest
// entry its integer vector can hold (see NodeReach).
class NodeForms final : public TreeForms {
 public:
  std::size_t size() const noexcept override { return nodes_.size(); }

  TreeNodes tree(std::size_t t) const noexcept {
    const std::uint64_t at = first_[t];
    return {leaves_, nodes_[t], parent_.data() + at,
            length_.empty() ? nullptr : length_.data() + at};
  }
  std::uint32_t leaves() const noexcept { return leaves_; }
  bool has_lengths() const noexcept { return lengths_; }
  // The tree's largest integer entry, and the largest of the set.
  std::uint32_t reach(std::size_t t) const noexcept { return reach_[t]; }
  std::uint32_t max_reach() const noexcept { return max_reach_; }
  // Distinct for every forms object ever built in the process, so that a
  // thread's cached vectors can never be taken for another set's.
  std::uint64_t serial() const noexcept { return serial_; }

 private:
  friend std::unique_ptr<const NodeForms> build_node_forms(
      const snapshot::Snapshots&, bool, bool, NodeReach);

  std::uint32_t leaves_ = 0;
  bool lengths_ = false;
  std::vector<std::uint64_t> first_;  // per tree: its first node's slot
  std::vector<std::uint32_t> nodes_;  // per tree: node count
  std::vector<std::uint32_t> parent_;
  std::vector<double> length_;
  std::vector<std::uint32_t> reach_;
  std::uint32_t max_reach_ = 0;
  std::uint64_t serial_ = 0;
};

namespace detail {

// Rebuilds one tree into `parent` and `length` (null without lengths),
// which hold leaves + ids + 1 entries; returns the node count.
std::uint32_t rebuild_tree(const snapshot::Snapshots& trees, std::size_t t,
                           bool rooted, bool as_unrooted,
                           std::span<std::uint32_t> parent, double* length);

// The tree's diameter, or its deepest internal node's depth, in edges.
std::uint32_t tree_reach(const TreeNodes& tree, NodeReach what);

}  // namespace detail

}  // namespace tesselmark::distances
