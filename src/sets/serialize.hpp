// The binary form of a tree set, for pickling: what was interned, never
// Newick text. Reading it back checks everything a corrupted or truncated
// blob could break (sizes against the bytes there are, IDs in range, no ID
// twice in one tree, clades sorted and in range, leaf names sorted and
// distinct), so bad bytes give an error, never a crash or a set the engine
// could fault on. Frequencies are recomputed, not stored.
//
//   "TMSET\0" u16 version u32 flags (rooted, lengths)
//   u64 trees  u64 leaves  u64 splits
//   leaf names         u32 length + bytes, each
//   per tree           u32 count of non-pendant IDs, the IDs (u32)
//   per tree           its lengths (f64): pendant ones, then one per ID
//   per split          key (u128 as two u64, low first), side (u32)
//   clades             offsets (u64, splits + 1), members (u32)
//
// Little-endian throughout.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/result.hpp"
#include "sets/tree_set.hpp"

namespace tesselmark::sets {

std::string serialize(const TreeSet& set);

Result<SharedSet> deserialize(std::span<const std::uint8_t> bytes);

}  // namespace tesselmark::sets
