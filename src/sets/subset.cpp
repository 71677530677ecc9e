/*
 * Copies the trees picked by `rows` into new Snapshots in three steps: count the splits they hold,
 * give those splits dense new IDs, then copy the trees with their IDs mapped. All leaf names are
 * kept, so the taxon numbers in the clades need no change.
 */
#include "sets/subset.hpp"

#include "common/checked.hpp"
#include "common/fault.hpp"
#include "common/pool.hpp"

namespace tesselmark::sets {

namespace {

constexpr std::uint32_t UNUSED = UINT32_MAX;

}  // namespace

snapshot::Snapshots subset(const TreeSet& set, const Rows& rows) {
  TM_CHECK(set.complete());

  const snapshot::Snapshots& from = set.trees();
  const std::size_t count = rows.size(set);
  const std::size_t splits = from.split_count();
  const std::size_t leading = from.leaf_names.size();

  // Trees may repeat in a view; a split is counted once per appearance, as
  // it would be had the tree been read twice.
  std::vector<std::uint32_t> freqs(splits, 0);
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint32_t t = rows.at(k);
    TM_CHECK(t < from.tree_count());
    for (std::uint32_t id : from.snaps[t].ids) ++freqs[id];
  }
  std::vector<std::uint32_t> renumber(splits, UNUSED);
  snapshot::Snapshots out;
  out.leaf_names = from.leaf_names;
  std::size_t next = 0;
  // Pendant IDs stay even when no tree is picked, and keep their numbers. With leading = 3 and
  // counts 2, 0, 1 for IDs 3, 4, 5, the map is 0, 1, 2, 3, UNUSED, 4 and `next` ends at 5.
  for (std::size_t id = 0; id < splits; ++id) {
    if (id >= leading && freqs[id] == 0) continue;
    renumber[id] = static_cast<std::uint32_t>(next++);
  }
  out.freqs.reserve(next);
  out.keys.reserve(next);
  out.sides.reserve(next);
  std::vector<snapshot::CladeTable> tables(1);
  for (std::size_t id = 0; id < splits; ++id) {
    if (renumber[id] == UNUSED) continue;
    out.freqs.push_back(id < leading ? static_cast<std::uint32_t>(count)
                                     : freqs[id]);
    out.keys.push_back(from.keys[id]);
    out.sides.push_back(from.sides[id]);
    tables[0].push(from.clades.clade(id));
  }
  out.clades = snapshot::CladeTable::concat(std::move(tables));

  out.snaps.resize(count);
  // Each task writes only its own out.snaps[k], and the counting loop has already range-checked
  // the rows. IDs keep their places within a tree, so its lengths are copied as they are.
  pool::for_each_index(count, [&](std::size_t k) {
    const snapshot::InternSnap& snap = from.snaps[rows.at(k)];
    snapshot::InternSnap& copy = out.snaps[k];
    copy.leading = snap.leading;
    copy.lengths = snap.lengths;
    copy.ids.resize(snap.ids.size());
    for (std::size_t i = 0; i < snap.ids.size(); ++i) {
      copy.ids[i] = renumber[snap.ids[i]];
    }
  });
  return out;
}

}  // namespace tesselmark::sets
