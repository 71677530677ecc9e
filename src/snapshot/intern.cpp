// The sharded split interner.
//
// A batch goes through three parallel phases, each finished before the next:
//
//   1. routes    the batch is cut into tiles of consecutive trees (a few
//                thousand parts each); one task per tile counts its trees'
//                non-pendant parts per shard (the key's low byte) and places
//                them, shard by shard, into the tile's own entry buffer:
//
//                tile 0: | shard 0: t0 t0 t1 | shard 1: t1 t2 | ... |
//                tile 1: | shard 0: t5 | shard 1: t4 t4 t6 | ... |
//
//                (the ingestion driver routes each piece of a batch as a
//                tile of its own on the pool, right after parsing it, and
//                hands the batch over already routed: push_routed)
//   2. shards    one task per shard walks its run of every tile, tiles in
//                order, and looks up or appends each (key, side), writing a
//                packed ID beside the entry
//   3. assembly  one task per tree gathers its packed IDs (local << 8 |
//                shard) back into part order; the tree's lengths were laid
//                out when its parts were placed
//
// A shard's local indices follow the order in which its task first meets
// each split: trees in input order, parts in part order. Nothing depends on
// threads or on where batches or tiles begin, so the IDs are reproducible.
//
// A tile's trees are read twice in a row (count, then place) and its
// entries stay in one small buffer, so both passes run in cache; a shard
// task still streams through a few contiguous runs instead of touching
// every tree of the batch.
#include "snapshot/intern.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "common/checked.hpp"
#include "common/first_error.hpp"
#include "common/fault.hpp"
#include "common/pool.hpp"
#include "snapshot/fingerprint.hpp"
#include "snapshot/snapshots.hpp"

namespace tesselmark::snapshot {

namespace detail {

// One non-pendant part of the batch as its shard task needs it. The batch's
// entries are counting-sorted by shard, so a shard task reads one
// contiguous run, trees in input order and parts in part order within each.
struct RoutedEntry {
  u128 key;
  std::uint32_t side;
  std::uint32_t tree;  // position in the batch
  // The leaves below the part's edge: leaf_order[first .. first + size).
  std::uint32_t first;
  std::uint32_t size;
};

}  // namespace detail

// Consecutive trees of a batch, routed by one task. Entry positions (and
// the `ids` that point at them until assembly) are local to the tile.
struct Interner::Routed::Tile {
  std::size_t first = 0;  // batch position of its first tree
  std::size_t end = 0;    // one past its last tree
  std::array<std::uint32_t, SHARD_COUNT + 1> run{};  // shard s: run[s]..
  std::unique_ptr<detail::RoutedEntry[]> entries;
  std::unique_ptr<std::uint32_t[]> packed;  // beside each entry
  std::vector<InternSnap> snaps;            // its trees, started by route
  // For the clade tables only: its trees' leaf orders, n leaves each.
  std::vector<std::uint32_t> orders;
};

namespace {

using Entry = detail::RoutedEntry;
using Tile = Interner::Routed::Tile;

// Parts per tile at most, unless one tree alone has more: a tile's entries
// (32 bytes each) then stay within a core's cache.
constexpr std::size_t TILE_PARTS = std::size_t{1} << 13;

constexpr std::uint32_t EMPTY_SLOT = 0xFFFFFFFFu;
// The engine uses the ID 0xFFFFFFFF as its "no column" marker, so IDs stop
// below it and a tree set holds at most this many.
constexpr std::uint64_t MAX_SPLIT_IDS = 0xFFFFFFFEull;

[[gnu::cold, gnu::noinline]] Error too_many_splits() {
  return Error{"Too many distinct splits for 32-bit split IDs."};
}

inline std::uint32_t shard_of(u128 key) noexcept {
  return static_cast<std::uint32_t>(key & 0xFF);
}

// Bits 8..71 of the key: already uniform, so no hash function runs.
inline std::uint64_t hash_in_shard(u128 key) noexcept {
  return static_cast<std::uint64_t>(key >> 8);
}

// Cuts the chunk into tiles of about TILE_PARTS parts.
std::vector<Tile> cut_tiles(std::span<const Snapshot> chunk) {
  std::vector<Tile> tiles;
  std::size_t parts = 0;
  for (std::size_t t = 0; t < chunk.size(); ++t) {
    if (tiles.empty() || parts >= TILE_PARTS) {
      tiles.emplace_back();
      tiles.back().first = t;
      parts = 0;
    }
    parts += chunk[t].parts.size();
    tiles.back().end = t + 1;
  }
  return tiles;
}

// Adds the tree's non-pendant parts per shard to `counts`; returns their
// number.
std::uint32_t count_parts(const Snapshot& snap, std::uint32_t n,
                          std::uint32_t* counts) {
  TM_CHECK(snap.leaf_order.size() == n);
  TM_CHECK(snap.parts.size() < EMPTY_SLOT);
  // Pendant and other parts alternate with the tree's shape: counting
  // without a branch spares a misprediction at every other part.
  std::uint32_t kept = 0;
  for (const Part& p : snap.parts) {
    TM_CHECK(p.size <= n && std::uint64_t{p.first} + p.size <= n);
    const std::uint32_t inner = p.size != 1;
    counts[shard_of(p.key)] += inner;
    kept += inner;
  }
  return kept;
}

struct Shard {
  std::vector<u128> keys;
  std::vector<std::uint32_t> sides;
  std::vector<std::uint32_t> counts;
  // 1 + the interner-wide number of the last tree that met the split, so a
  // tree that meets one split twice (two leaf sets with one key) is caught.
  std::vector<std::uint32_t> last_tree;
  CladeTable clades;
  std::vector<std::uint32_t> table;  // local indices; power-of-two size
  std::size_t mask = 0;

  std::uint32_t find(u128 key, std::uint32_t side) const noexcept {
    if (table.empty()) return EMPTY_SLOT;
    std::size_t at = static_cast<std::size_t>(hash_in_shard(key)) & mask;
    for (;;) {
      const std::uint32_t l = table[at];
      if (l == EMPTY_SLOT) return EMPTY_SLOT;
      if (keys[l] == key && sides[l] == side) return l;
      at = (at + 1) & mask;
    }
  }

  // Appends a new split; the caller has checked it is absent.
  std::uint32_t append(u128 key, std::uint32_t side, std::uint32_t stamp) {
    const std::size_t len = keys.size();
    if (len == keys.capacity()) {
      const std::size_t grown =
          checked_add(len, std::max<std::size_t>(len / 2, 16));
      keys.reserve(grown);
      sides.reserve(grown);
      counts.reserve(grown);
      last_tree.reserve(grown);
    }
    // Keep the table at most half full so probe runs stay short.
    if (checked_mul(len + 1, 2) > table.size())
      rehash(std::max<std::size_t>(table.size() * 2, 32));
    const auto l = static_cast<std::uint32_t>(len);
    keys.push_back(key);
    sides.push_back(side);
    counts.push_back(1);
    last_tree.push_back(stamp);
    std::size_t at = static_cast<std::size_t>(hash_in_shard(key)) & mask;
    while (table[at] != EMPTY_SLOT) at = (at + 1) & mask;
    table[at] = l;
    return l;
  }

  void rehash(std::size_t size) {
    table.assign(size, EMPTY_SLOT);
    mask = size - 1;
    for (std::size_t l = 0; l < keys.size(); ++l) {
      std::size_t at = static_cast<std::size_t>(hash_in_shard(keys[l])) & mask;
      while (table[at] != EMPTY_SLOT) at = (at + 1) & mask;
      table[at] = static_cast<std::uint32_t>(l);
    }
  }
};

}  // namespace

struct Interner::State {
  std::array<Shard, SHARD_COUNT> shards;
  std::vector<InternSnap> snaps;
  std::uint32_t n_leaves;
  bool rooted;
  bool weighted;
  bool with_snapshots;
  bool keys;
  std::uint32_t shard_limit = MAX_SHARD_SPLITS;
  std::uint64_t id_limit = MAX_SPLIT_IDS;  // most split IDs of a tree set
  const TreeNamer* namer = nullptr;

  bool pendant_ids() const noexcept { return weighted || with_snapshots; }

  // Shard pass for shard s over its run of every tile, tiles in order;
  // writes the packed ID beside each entry. A failure is recorded in `slot`.
  void intern_shard(std::size_t s, std::span<Tile> tiles,
                    std::uint64_t first_tree, FirstError& slot) {
    Shard& shard = shards[s];
    const std::uint64_t done = snaps.size();
    const auto tag = static_cast<std::uint32_t>(s);
    for (Tile& tile : tiles) {
      const Entry* entries = tile.entries.get();
      std::uint32_t* packed = tile.packed.get();
      for (std::uint32_t q = tile.run[s]; q < tile.run[s + 1]; ++q) {
        if (slot.stopped()) return;
        const Entry& e = entries[q];
        const auto stamp = static_cast<std::uint32_t>(done + e.tree + 1);
        std::uint32_t l = shard.find(e.key, e.side);
        if (l != EMPTY_SLOT) {
          if (shard.last_tree[l] == stamp) [[unlikely]] {
            slot.offer(namer->name(TreeFault{TreeFault::Kind::SAME_KEY,
                                             first_tree + e.tree, 0, {}, {},
                                             {}}));
            return;
          }
          shard.last_tree[l] = stamp;
          ++shard.counts[l];
        } else {
          if (shard.keys.size() >= shard_limit) [[unlikely]] {
            slot.offer(too_many_splits());
            return;
          }
          l = shard.append(e.key, e.side, stamp);
          if (with_snapshots) {
            const std::span<const std::uint32_t> order(
                tile.orders.data() + std::size_t{e.tree - tile.first} * n_leaves,
                n_leaves);
            push_canonical(order, e.first, e.size, rooted, shard.clades);
          }
        }
        packed[q] = (l << 8) | tag;
      }
    }
  }

  // Routes one tile: counts, then places the parts of its trees (the
  // tile's range of the batch, trees[0] first) and starts their
  // InternSnaps.
  void route(std::span<const Snapshot> trees, Tile& tile) const {
    TM_CHECK(tile.end - tile.first == trees.size());
    std::array<std::uint32_t, SHARD_COUNT> cursor{};
    std::array<std::uint32_t, SHARD_COUNT> counts{};
    std::vector<std::uint32_t> kept(trees.size());
    for (std::size_t t = 0; t < trees.size(); ++t)
      kept[t] = count_parts(trees[t], n_leaves, counts.data());
    std::uint64_t total = 0;
    for (std::size_t s = 0; s < SHARD_COUNT; ++s) {
      // Entry positions are u32; a tile this large could not be held anyway.
      if (total >= EMPTY_SLOT) size_overflow();
      tile.run[s] = cursor[s] = static_cast<std::uint32_t>(total);
      total += counts[s];
    }
    if (total >= EMPTY_SLOT) size_overflow();
    tile.run[SHARD_COUNT] = static_cast<std::uint32_t>(total);
    const auto size = static_cast<std::size_t>(total);
    // Every entry is written below and every packed ID by the shard pass;
    // one more entry takes the pendant parts' writes.
    tile.entries = std::make_unique_for_overwrite<Entry[]>(size + 1);
    tile.packed = std::make_unique_for_overwrite<std::uint32_t[]>(size);
    tile.snaps.resize(trees.size());
    if (with_snapshots) {
      tile.orders.reserve(checked_mul(trees.size(), n_leaves));
      for (const Snapshot& tree : trees) {
        tile.orders.insert(tile.orders.end(), tree.leaf_order.begin(),
                           tree.leaf_order.end());
      }
    }
    for (std::size_t t = 0; t < trees.size(); ++t) {
      // Tree positions are u32, checked against the interner's tree count.
      tile.snaps[t] =
          place(trees[t], static_cast<std::uint32_t>(tile.first + t), cursor,
                kept[t], tile.entries.get(), tile.run[SHARD_COUNT]);
    }
  }

  // Interns routed tiles, batch positions from 0 in order.
  Status push_tiles(std::vector<Tile> tiles, std::uint64_t first_tree) {
    const std::size_t trees = tiles.empty() ? 0 : tiles.back().end;
    if (trees == 0) return {};
    FirstError slot;
    pool::for_each_index(SHARD_COUNT, [&](std::size_t s) {
      intern_shard(s, tiles, first_tree, slot);
    });
    if (slot.error()) return std::move(*slot.error());

    pool::for_each_index(tiles.size(), [&](std::size_t k) {
      Tile& tile = tiles[k];
      tile.entries.reset();
      for (InternSnap& snap : tile.snaps) {
        for (std::uint32_t& id : snap.ids) id = tile.packed[id];
      }
      tile.packed.reset();
      tile.orders = {};
    });
    snaps.reserve(checked_add(snaps.size(), trees));
    for (Tile& tile : tiles) {
      for (InternSnap& snap : tile.snaps) snaps.push_back(std::move(snap));
    }
    return {};
  }

  // Places tree t's non-pendant parts into their shards' runs at `cursor`
  // and starts its InternSnap while the parts are at hand: `ids`
  // temporarily hold the entry positions, which the shard pass turns into
  // packed IDs. A pendant part goes through the same steps into `spare`,
  // past every run, and is overwritten by the next: no branch follows the
  // tree's shape.
  InternSnap place(const Snapshot& snap, std::uint32_t t,
                   std::array<std::uint32_t, SHARD_COUNT>& cursor,
                   std::size_t kept, Entry* entries,
                   std::uint32_t spare) const {
    InternSnap out;
    out.ids.resize(checked_add(kept, 1));
    out.leading = pendant_ids() ? n_leaves : 0;
    if (weighted) out.lengths.assign(checked_add(out.leading, kept), 0.0);
    std::size_t j = 0;
    for (const Part& p : snap.parts) {
      const bool pendant = p.size == 1;
      std::uint32_t& next = cursor[shard_of(p.key)];
      const std::uint32_t slot = pendant ? spare : next;
      next += pendant ? 0 : 1;
      entries[slot] =
          Entry{p.key, std::min(p.size, n_leaves - p.size), t, p.first, p.size};
      out.ids[j] = slot;
      if (weighted) {
        // A pendant length goes to its leaf's place, the others in order.
        const std::size_t at =
            pendant ? snap.leaf_order[p.first] : out.leading + j;
        TM_CHECK(at < (pendant ? out.leading : out.lengths.size()));
        out.lengths[at] = p.length;
      }
      j += pendant ? 0 : 1;
    }
    out.ids.resize(kept);
    return out;
  }
};

Interner::Interner(std::uint32_t n_leaves, const ReadOptions& options,
                   const TreeNamer& namer)
    : state_(new State) {
  state_->namer = &namer;
  state_->n_leaves = n_leaves;
  state_->rooted = options.rooted;
  state_->weighted = options.weighted;
  state_->with_snapshots = options.with_snapshots;
  state_->keys = options.keys;
}

Interner::~Interner() { delete state_; }

Interner::Interner(Interner&& other) noexcept : state_(other.state_) {
  other.state_ = nullptr;
}

Interner& Interner::operator=(Interner&& other) noexcept {
  if (this != &other) {
    delete state_;
    state_ = other.state_;
    other.state_ = nullptr;
  }
  return *this;
}

std::size_t Interner::tree_count() const noexcept {
  return state_ ? state_->snaps.size() : 0;
}

void Interner::set_limits(std::uint32_t shard_splits, std::uint64_t split_ids) {
  TM_CHECK(state_ != nullptr);
  state_->shard_limit = std::min(shard_splits, MAX_SHARD_SPLITS);
  state_->id_limit = std::min(split_ids, MAX_SPLIT_IDS);
}

Status Interner::push_chunk(std::vector<Snapshot> chunk,
                            std::uint64_t first_tree) {
  TM_CHECK(state_ != nullptr);
  State& st = *state_;
  const std::size_t trees = chunk.size();
  if (trees == 0) return {};
  // Tree counts and last-tree stamps are u32.
  if (checked_add(st.snaps.size(), trees) >= 0xFFFFFFFFull) size_overflow();

  std::vector<Tile> tiles = cut_tiles(chunk);
  const std::span<Snapshot> all(chunk);
  pool::for_each_index(tiles.size(), [&](std::size_t k) {
    Tile& tile = tiles[k];
    st.route(all.subspan(tile.first, tile.end - tile.first), tile);
  });
  chunk = {};
  return st.push_tiles(std::move(tiles), first_tree);
}

Interner::Routed::Routed() = default;
Interner::Routed::~Routed() = default;
Interner::Routed::Routed(Routed&&) noexcept = default;
Interner::Routed& Interner::Routed::operator=(Routed&&) noexcept = default;

std::size_t Interner::Routed::size() const noexcept {
  return tile_ ? tile_->end - tile_->first : 0;
}

Interner::Routed Interner::route(std::span<const Snapshot> trees,
                                 std::size_t offset) const {
  TM_CHECK(state_ != nullptr);
  Routed out;
  out.tile_ = std::make_unique<Routed::Tile>();
  Tile& tile = *out.tile_;
  tile.first = offset;
  tile.end = checked_add(offset, trees.size());
  state_->route(trees, tile);
  return out;
}

Status Interner::push_routed(std::vector<Routed> pieces,
                             std::uint64_t first_tree) {
  TM_CHECK(state_ != nullptr);
  State& st = *state_;
  std::vector<Tile> tiles;
  tiles.reserve(pieces.size());
  std::size_t next = 0;
  for (Routed& piece : pieces) {
    if (!piece.tile_ || piece.size() == 0) continue;
    TM_CHECK(piece.tile_->first == next);
    next = piece.tile_->end;
    tiles.push_back(std::move(*piece.tile_));
  }
  std::vector<Routed>().swap(pieces);
  if (checked_add(st.snaps.size(), next) >= 0xFFFFFFFFull) size_overflow();
  return st.push_tiles(std::move(tiles), first_tree);
}

Result<Snapshots> Interner::finish(std::vector<std::string> leaf_names) && {
  TM_CHECK(state_ != nullptr);
  State& st = *state_;
  const std::uint64_t base = st.pendant_ids() ? st.n_leaves : 0;

  std::array<std::uint32_t, SHARD_COUNT> bases;
  std::uint64_t total = base;
  for (std::size_t s = 0; s < SHARD_COUNT; ++s) {
    if (total > st.id_limit) break;
    bases[s] = static_cast<std::uint32_t>(total);
    total += st.shards[s].keys.size();
  }
  if (total > st.id_limit) return too_many_splits();

  Snapshots out;
  out.snaps = std::move(st.snaps);
  pool::for_each_range(out.snaps.size(), 64, [&](std::size_t b, std::size_t e) {
    for (std::size_t t = b; t < e; ++t) {
      for (std::uint32_t& id : out.snaps[t].ids) {
        id = bases[id & 0xFF] + (id >> 8);
      }
    }
  });

  const auto tree_count = static_cast<std::uint32_t>(out.snaps.size());
  out.freqs.reserve(static_cast<std::size_t>(total));
  out.freqs.assign(static_cast<std::size_t>(base), tree_count);
  if (st.keys) {
    // Pendant IDs stand for single leaves, which the shards never see.
    out.keys.reserve(static_cast<std::size_t>(total));
    out.sides.reserve(static_cast<std::size_t>(total));
    if (base > 0) {
      out.keys = taxon_labels(st.n_leaves);
      out.sides.assign(static_cast<std::size_t>(base), 1);
    }
    for (const Shard& shard : st.shards) {
      out.keys.insert(out.keys.end(), shard.keys.begin(), shard.keys.end());
      out.sides.insert(out.sides.end(), shard.sides.begin(), shard.sides.end());
    }
  }
  std::vector<CladeTable> tables;
  tables.reserve(SHARD_COUNT + 1);
  if (st.with_snapshots) tables.push_back(CladeTable::singletons(st.n_leaves));
  for (Shard& shard : st.shards) {
    out.freqs.insert(out.freqs.end(), shard.counts.begin(), shard.counts.end());
    tables.push_back(std::move(shard.clades));
    shard = Shard();
  }
  out.clades = CladeTable::concat(std::move(tables));
  out.leaf_names = std::move(leaf_names);

  delete state_;
  state_ = nullptr;
  return out;
}

}  // namespace tesselmark::snapshot
