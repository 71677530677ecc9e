// Trees given as edge lists, as a phylogenetics package keeps them in
// memory, read into a tree set without any text in between.
//
//   tips       nodes 1..n; labels[k] names node k + 1
//   internal   nodes n+1 .. e+1 of a tree with e edges
//   edge k     parents[k] -> children[k], lengths[k] when lengths are given;
//              messages number edges from 1, as nodes are
//
//          5             edge      1  2  3  4
//        /   \           parents   5  5  6  6      labels  A  B  C
//       6     C          children  6  3  1  2      tips    1  2  3
//      / \               the Newick text ((A,B),C); rows may come in
//     A   B              any order, each node's children in theirs
//
// Every tree is walked once from its root in postorder, each node's
// children in the order of their edges, and the walk feeds the same rules
// that reduce a Newick text to its splits (newick_splits.hpp): a tree gives the
// bits its Newick text would give, drawn with the children in that order.
// Whatever is not a tree (no tips, a node with two parents, two roots, a
// cycle, a node out of range), a repeated or empty label and a length that
// is not a finite number end the read with an Error naming the tree by its
// number, counted from 1, and its name when the caller gives names.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "snapshot/options.hpp"
#include "snapshot/prune.hpp"
#include "snapshot/snapshots.hpp"

namespace tesselmark::snapshot {

struct EdgeTree {
  std::span<const std::int32_t> parents;
  std::span<const std::int32_t> children;
  std::span<const double> lengths;  // one per edge, or empty for none
  std::span<const std::string_view> labels;  // UTF-8, one per tip
};

struct EdgeOptions {
  ReadOptions read;
  LeafChoice leaves;
  // Per tree, for messages: "tree 3 ('gene12')". May be empty.
  std::span<const std::string> names;
};

struct EdgeTrees {
  Snapshots set;
  // Reads with `leaves` other than SAME: per tree, the leaves cut away.
  std::vector<std::uint32_t> pruned;
};

// The views in `trees` must stay valid until the call returns; they are
// read from the pool's threads.
Result<EdgeTrees> read_edges(std::span<const EdgeTree> trees,
                             const EdgeOptions& options);

}  // namespace tesselmark::snapshot
