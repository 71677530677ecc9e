// One split-ID space for two sets read apart. Equal leaf names give equal
// leaf fingerprints, so a split has the same (key, side) in both sets: b's
// IDs are looked up among a's, and b's splits that a lacks get new IDs
// after a's, in b's ID order.
//
//   a:  0 .......... A-1
//   b:  ids ──lookup──▶ an ID of a, or A, A+1, ... for splits only b has
#pragma once

#include <cstdint>
#include <vector>

#include "sets/tree_set.hpp"

namespace tesselmark::sets {

struct JointIds {
  std::vector<std::uint32_t> b_to_joint;  // per split ID of b
  std::size_t count = 0;                  // IDs of the joint space
};

// Both sets must have the same leaf names (the caller checks and reports).
JointIds match_splits(const TreeSet& a, const TreeSet& b);

}  // namespace tesselmark::sets
