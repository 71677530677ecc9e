/*
 * Cuts chosen trees down to a subset of their taxa and builds a new, self-contained split table
 * for them. Each old split is restricted to the kept taxa once, on first use, and the result is
 * remembered for later trees. It vanishes, becomes a pendant edge, or gets an inner ID shared with
 * the old splits that now look the same. Trees are rebuilt one by one from these IDs, with the
 * lengths of merged edges added, and the frequencies are counted at the end.
 */
#include "sets/prune.hpp"

#include <algorithm>
#include <unordered_map>

#include "common/checked.hpp"
#include "common/fault.hpp"
#include "common/pool.hpp"
#include "snapshot/fingerprint.hpp"

namespace tesselmark::sets {

namespace {

constexpr std::uint32_t CUT = UINT32_MAX;
constexpr std::uint32_t TRIVIAL = UINT32_MAX;
// Must differ from TRIVIAL, as new_id_ stores both: one means not mapped yet, the other mapped to
// nothing.
constexpr std::uint32_t UNSEEN = UINT32_MAX - 1;

struct KeyHash {
  std::size_t operator()(const u128& k) const noexcept {
    return static_cast<std::size_t>(static_cast<std::uint64_t>(k) ^
                                    static_cast<std::uint64_t>(k >> 64));
  }
};

// What an old split becomes over the kept taxa.
struct Pruned {
  u128 key = 0;
  std::uint32_t side = 0;
  std::vector<std::uint32_t> clade;  // canonical side, new leaf indices
};

// Holds a reference to the set's snapshots, so the set must outlive it. Call map for the splits of
// the chosen trees first and finish last, since finish moves the tables out.
class Pruner {
 public:
  Pruner(const TreeSet& set, std::span<const std::string> kept)
      : from_(set.trees()), rooted_(set.rooted()),
        n_(static_cast<std::uint32_t>(kept.size())),
        fingerprints_(snapshot::taxon_labels(kept.size())),
        full_(snapshot::full_key_of(fingerprints_)),
        new_id_(from_.split_count(), UNSEEN) {
    // Both name lists are sorted alike, so one merge maps old to new.
    const std::vector<std::string>& old = from_.leaf_names;
    // Old names A, B, C, D with A, C, D kept give 0, CUT, 1, 2. A kept name that the set lacks
    // stops the merge, and the check below fails.
    new_leaf_.assign(old.size(), CUT);
    std::size_t j = 0;
    for (std::size_t i = 0; i < old.size() && j < kept.size(); ++i) {
      if (old[i] == kept[j]) new_leaf_[i] = static_cast<std::uint32_t>(j++);
    }
    TM_CHECK(j == kept.size());
    // Pendant splits take IDs 0 to n - 1 up front, so the first inner split gets n.
    for (std::uint32_t p = 0; p < n_; ++p) {
      keys_.push_back(fingerprints_[p]);
      sides_.push_back(1);
      clades_.push(std::span<const std::uint32_t>(&p, 1));
    }
  }

  // The new ID of old split `id` (a pendant ID below n), or TRIVIAL.
  Result<std::uint32_t> map(std::uint32_t id) {
    std::uint32_t& slot = new_id_[id];
    if (slot != UNSEEN) return slot;
    Pruned split;
    // CUT covers both a trivial and an inner split here; side 0 tells the trivial one apart.
    const std::uint32_t leaf = restrict(id, split);
    if (leaf != CUT) {
      slot = leaf;
      return slot;
    }
    if (split.side == 0) {
      slot = TRIVIAL;
      return slot;
    }
    const auto [at, added] = by_key_.try_emplace(
        split.key, static_cast<std::uint32_t>(keys_.size()));
    if (!added) {
      // An equal key alone does not prove an equal split, so the taxa are compared too before the
      // ID is shared.
      const auto c = clades_.clade(at->second);
      if (!std::equal(c.begin(), c.end(), split.clade.begin(), split.clade.end()))
        return Error{"two different splits of the pruned trees have the same "
                     "split key. The leaf names collide; rename a taxon."};
    } else {
      keys_.push_back(split.key);
      sides_.push_back(split.side);
      clades_.push(split.clade);
    }
    slot = at->second;
    return slot;
  }

  snapshot::Snapshots finish(std::vector<snapshot::InternSnap> snaps,
                             std::span<const std::string> kept) {
    snapshot::Snapshots out;
    out.snaps = std::move(snaps);
    out.freqs.assign(keys_.size(), 0);
    for (const snapshot::InternSnap& snap : out.snaps) {
      for (const std::uint32_t id : snap.ids) ++out.freqs[id];
    }
    // The snapshots list inner splits only, so the loop above leaves the pendant counts at 0; each
    // pendant is in every tree.
    std::fill(out.freqs.begin(), out.freqs.begin() + n_,
              static_cast<std::uint32_t>(out.snaps.size()));
    out.keys = std::move(keys_);
    out.sides = std::move(sides_);
    out.clades = std::move(clades_);
    out.leaf_names.assign(kept.begin(), kept.end());
    return out;
  }

  std::uint32_t leaves() const noexcept { return n_; }

 private:
  // Fills `split` with the kept part of old split `id`, side 0 when it is
  // trivial; returns the new leaf when it is a pendant edge, else CUT.
  std::uint32_t restrict(std::uint32_t id, Pruned& split) const {
    split.clade.clear();
    u128 key = 0;
    // new_leaf_ rises with the old index, so a sorted clade stays sorted, which the gap search and
    // the complement below rely on.
    for (const std::uint32_t i : from_.clades.clade(id)) {
      const std::uint32_t p = new_leaf_[i];
      if (p == CUT) continue;
      split.clade.push_back(p);
      key ^= fingerprints_[p];
    }
    const auto r = static_cast<std::uint32_t>(split.clade.size());
    split.side = 0;
    // With no kept taxon on one side, the split separates nothing.
    if (r == 0 || r == n_) return CUT;
    if (r == 1) return split.clade[0];
    // Without a root, n - 1 taxa against one is that one's pendant edge: of 5 taxa, {0, 1, 3, 4}
    // returns 2. In a rooted tree it remains a clade of its own.
    if (!rooted_ && r + 1 == n_) {
      // The one kept taxon outside: the first gap in the sorted run.
      std::uint32_t p = 0;
      while (p < r && split.clade[p] == p) ++p;
      return p;
    }
    split.side = std::min(r, n_ - r);
    if (rooted_) {
      split.key = key;
      return CUT;
    }
    // An unrooted split can arrive from either side; taking the smaller of the two keys gives both
    // the same one.
    const u128 other = key ^ full_;
    split.key = other < key ? other : key;
    if (split.clade[0] == 0) {  // the canonical side never holds leaf 0
      // With 5 taxa, {0, 3} is stored as {1, 2, 4}.
      std::vector<std::uint32_t> complement;
      complement.reserve(n_ - r);
      std::size_t k = 0;
      for (std::uint32_t p = 0; p < n_; ++p) {
        if (k < r && split.clade[k] == p) {
          ++k;
        } else {
          complement.push_back(p);
        }
      }
      split.clade = std::move(complement);
    }
    return CUT;
  }

  const snapshot::Snapshots& from_;
  bool rooted_;
  std::uint32_t n_;
  std::vector<u128> fingerprints_;
  u128 full_;
  std::vector<std::uint32_t> new_leaf_;
  std::vector<std::uint32_t> new_id_;
  std::unordered_map<u128, std::uint32_t, KeyHash> by_key_;
  std::vector<u128> keys_;
  std::vector<std::uint32_t> sides_;
  snapshot::CladeTable clades_;
};

}  // namespace

Result<snapshot::Snapshots> prune(const TreeSet& set, const Rows& rows,
                                  std::span<const std::string> kept) {
  TM_CHECK(set.complete());
  TM_CHECK(std::is_sorted(kept.begin(), kept.end()));
  Pruner pruner(set, kept);
  const snapshot::Snapshots& from = set.trees();
  const std::size_t count = rows.size(set);
  const std::uint32_t n = pruner.leaves();
  const std::size_t old_n = from.leaf_names.size();
  const bool lengths = set.has_lengths();

  std::vector<snapshot::InternSnap> snaps(count);
  // Where each new ID sits in the tree being built, so that splits which
  // become one are summed into one entry without a search.
  std::vector<std::uint32_t> at;
  for (std::size_t k = 0; k < count; ++k) {
    if (k % 256 == 0) pool::checkpoint();
    const snapshot::InternSnap& old = from.snaps[rows.at(k)];
    snapshot::InternSnap& snap = snaps[k];
    snap.leading = n;
    if (lengths) snap.lengths.assign(n, 0.0);
    // Adds one edge to the tree being built. Lengths hold the n pendants first, then the inner
    // splits in the order of snap.ids, hence n + place. If B is cut from the cherry (A, B), the
    // cherry's edge maps to A's pendant: 0.1 and 0.2 become 0.3.
    const auto add = [&](std::uint32_t id, double length) {
      if (id == TRIVIAL) return;
      if (id < n) {
        if (lengths) snap.lengths[id] += length;
        return;
      }
      if (at.size() <= id) at.resize(std::size_t{id} + 1, UINT32_MAX);
      std::uint32_t& place = at[id];
      if (place == UINT32_MAX) {
        place = static_cast<std::uint32_t>(snap.ids.size());
        snap.ids.push_back(id);
        if (lengths) snap.lengths.push_back(length);
      } else if (lengths) {
        snap.lengths[n + place] += length;
      }
    };
    for (std::uint32_t leaf = 0; leaf < old_n; ++leaf) {
      Result<std::uint32_t> id = pruner.map(leaf);
      // A pendant split keeps at most one taxon, so map returns before the key comparison that can
      // fail.
      TM_CHECK(id.ok());
      add(id.value(), lengths ? old.lengths[leaf] : 0.0);
    }
    for (std::size_t i = 0; i < old.ids.size(); ++i) {
      Result<std::uint32_t> id = pruner.map(old.ids[i]);
      if (!id) return std::move(id).error();
      add(id.value(), lengths ? old.lengths[old_n + i] : 0.0);
    }
    // Only the entries this tree used are reset, so the cost follows the tree's size and not the
    // table's.
    for (const std::uint32_t id : snap.ids) at[id] = UINT32_MAX;
  }
  return pruner.finish(std::move(snaps), kept);
}

}  // namespace tesselmark::sets
