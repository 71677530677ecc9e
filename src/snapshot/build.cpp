// The canonical side of a split, as the exported clade tables show it.
//
// A rooted split is the clade below its edge. An unrooted split has two
// sides and the key names whichever has the smaller XOR, which says nothing
// about membership; the table shows the side without leaf 0 instead, so a
// bipartition reads the same whichever way a tree was drawn.
#include "snapshot/build.hpp"

#include <algorithm>
#include <span>

#include "common/fault.hpp"
#include "snapshot/clades.hpp"

namespace tesselmark::snapshot {

void push_canonical(const Snapshot& snapshot, const Part& part, bool rooted,
                    CladeTable& table) {
  push_canonical(snapshot.leaf_order, part.first, part.size, rooted, table);
}

void push_canonical(std::span<const std::uint32_t> order, std::uint32_t first,
                    std::uint32_t size, bool rooted, CladeTable& table) {
  TM_CHECK(std::uint64_t{first} + size <= order.size());
  const auto below = order.subspan(first, size);
  const bool holds_leaf_zero =
      std::find(below.begin(), below.end(), 0u) != below.end();
  if (rooted || size <= 1 || !holds_leaf_zero) {
    table.push(below);
  } else {
    table.push(order.first(first), order.subspan(std::size_t{first} + size));
  }
}

}  // namespace tesselmark::snapshot
