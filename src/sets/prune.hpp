// Some of a set's trees cut down to fewer taxa, as a tree set of its own: as
// if each tree had been read with the other leaves deleted and the nodes
// left with one child suppressed (their edges' lengths summed).
//
// It works on the set's splits, not on trees: a split keeps the kept taxa
// of its canonical side, which with the kept taxa outside it is the split
// the pruned tree has, or nothing when either side is empty. Splits of a
// tree that become one are one edge, lengths summed (first the pendant
// lengths, then the tree's other splits in their order), and a split with
// one kept taxon on a side becomes that leaf's pendant edge.
#pragma once

#include <span>
#include <string>

#include "common/result.hpp"
#include "sets/tree_set.hpp"

namespace tesselmark::sets {

// `kept`: sorted, distinct, each one of the set's taxa.
Result<snapshot::Snapshots> prune(const TreeSet& set, const Rows& rows,
                                  std::span<const std::string> kept);

}  // namespace tesselmark::sets
