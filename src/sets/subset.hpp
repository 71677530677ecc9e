// Some of a set's trees as a tree set of their own, as if only they had been
// read: split IDs renumbered densely over the splits they hold (pendant IDs
// first, the others in their original order), frequencies, keys, sides and
// clades to match. The split exports of a view go through it, so a view
// exports exactly what reading its trees alone would.
#pragma once

#include "sets/tree_set.hpp"

namespace tesselmark::sets {

snapshot::Snapshots subset(const TreeSet& set, const Rows& rows);

}  // namespace tesselmark::sets
