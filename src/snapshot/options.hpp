// What a read keeps of each tree besides its split IDs. One struct instead
// of a row of flags, so that a new kind of output is one more field, not one
// more parameter in every signature between the driver and the interner.
#pragma once

#include <string>
#include <vector>

namespace tesselmark::snapshot {

struct ReadOptions {
  // Splits are clades (the leaves below each edge) rather than bipartitions.
  bool rooted = false;
  // Keeps every edge's branch length; turns pendant IDs on.
  bool weighted = false;
  // Keeps the canonical leaf membership of every split (the clade table);
  // turns pendant IDs on.
  bool with_snapshots = false;
  // Keeps every split's key and smaller side, so that the splits of two
  // tree sets read apart (on the same leaves) can be matched one to one.
  bool keys = false;
  // When set, every tree is cut down to these taxa (sorted, distinct)
  // instead of having to hold exactly the first tree's; it must outlive
  // the read.
  const std::vector<std::string>* leaves = nullptr;
  // Prunes to `leaves`, or to the first tree's taxa without them, only to
  // learn which taxa each tree lacks: nothing is interned.
  bool survey = false;

  bool prunes() const noexcept { return leaves != nullptr || survey; }

  bool pendant_ids() const noexcept { return weighted || with_snapshots; }
};

}  // namespace tesselmark::snapshot
