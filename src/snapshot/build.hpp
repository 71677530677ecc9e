// One parsed tree reduced to its splits.
//
// `snapshot` (newick.hpp) turns a tree text into a Snapshot: one Part per
// retained edge, keyed by the XOR of the fingerprints of the leaves below
// it (for an unrooted internal edge, the smaller of that key and its
// complement), plus the order in which the text lists its leaves. The
// leaves below an edge are always the contiguous run
// leaf_order[first .. first + size).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/result.hpp"
#include "common/u128.hpp"
#include "snapshot/fingerprint.hpp"

namespace tesselmark::snapshot {

class CladeTable;

// How quotes read in a tree text.
enum class Dialect : std::uint8_t {
  // The pairwise functions' texts: only "double-quoted" runs protect
  // delimiters and blanks, and they stay in the name with their quotes.
  PAIRWISE,
  // Tree files: 'single-quoted' runs too ('' inside stands for one quote),
  // and a label that is one quoted run of either kind names the text
  // inside, as NEXUS and Newick files quote taxon names.
  FILES,
};

// Shared read-only by every tree parse of one call.
struct ParseContext {
  std::vector<u128> fingerprints;  // by leaf index; n = size
  u128 full_key = 0;
  LeafIndex leaf_index;
  bool rooted = false;
  Dialect dialect = Dialect::PAIRWISE;
  // Trees are cut down to the leaves above: a label of any other taxon is
  // dropped with its leaf, a tree may lack some of them (Snapshot::missing
  // says which), and the splits are those of the tree left over.
  bool prune = false;
  // With prune: only which leaves each tree lacks is wanted, not its splits.
  bool survey = false;

  std::uint32_t leaf_count() const {
    return static_cast<std::uint32_t>(fingerprints.size());
  }
};

struct Part {
  u128 key = 0;
  double length = 0.0;
  std::uint32_t first = 0;
  std::uint32_t size = 0;
};

struct Snapshot {
  std::vector<Part> parts;
  std::vector<std::uint32_t> leaf_order;
  // Pruned reads only: leaves of other taxa cut away, and the leaf indices
  // the tree lacks (then `parts` are a star's, never to be compared).
  std::uint32_t pruned = 0;
  std::vector<std::uint32_t> missing;
};

// Appends the canonical side of `part` to `table`: the leaves below the
// edge, except for an unrooted non-pendant split whose lower side holds
// leaf 0, where it is the complement.
void push_canonical(const Snapshot& snapshot, const Part& part, bool rooted,
                    CladeTable& table);
// The same for the part of `size` leaves from `first` of a leaf order.
void push_canonical(std::span<const std::uint32_t> order, std::uint32_t first,
                    std::uint32_t size, bool rooted, CladeTable& table);

}  // namespace tesselmark::snapshot
