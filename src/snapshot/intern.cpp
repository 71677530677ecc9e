// The sharded split interner.
//
// A batch goes through three parallel phases, each finished before the next:
//
//   1. routes    one task per tree counts its non-pendant parts per shard
//                (the key's low byte); a prefix sum over (shard, tree) gives
//                every tree its slots, and one task per tree places them:
//
//                entries: | shard 0: t0 t0 t1 t3 | shard 1: t1 t2 | ...
//
//   2. shards    one task per shard walks its run in order and looks up or
//                appends each (key, side), writing a packed ID beside it
//   3. assembly  one task per tree gathers its packed IDs (local << 8 |
//                shard) back into part order; the tree's lengths were laid
//                out when its parts were placed
//
// A shard's local indices follow the order in which its task first meets
// each split: trees in input order, parts in part order. Nothing depends on
// threads or on where batches begin, so the IDs are reproducible.
//
// The routing is one counting sort over the whole batch rather than one per
// tree: a shard task then streams through a contiguous run of entries
// instead of touching every tree of the batch, which for small trees cost
// a cache miss per (shard, tree) pair.
#include "snapshot/intern.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "common/checked.hpp"
#include "common/fault.hpp"
#include "common/pool.hpp"
#include "snapshot/snapshots.hpp"

namespace tesselmark::snapshot {

namespace {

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

// One non-pendant part of the batch as its shard task needs it. The batch's
// entries are counting-sorted by shard, so a shard task reads one
// contiguous run, trees in input order and parts in part order within each.
struct Entry {
  u128 key;
  std::uint32_t side;
  std::uint32_t tree;  // position in the chunk
  std::uint32_t part;  // index into the tree's parts
};

// The routes of one batch: a (tree x shard) matrix of u32 cells. `count`
// fills tree t's row with its number of non-pendant parts per shard;
// `place` then turns every cell into the position of the tree's first
// entry in that shard's run and returns the runs' bounds.
class Routes {
 public:
  explicit Routes(std::size_t trees)
      : trees_(trees), cells_(checked_mul(trees, SHARD_COUNT)) {}

  std::uint32_t* row(std::size_t t) noexcept {
    return cells_.data() + t * SHARD_COUNT;
  }

  // Returns the tree's number of non-pendant parts.
  static std::uint32_t count(const Snapshot& snap, std::uint32_t n,
                             std::uint32_t* row) {
    TM_CHECK(snap.leaf_order.size() == n);
    TM_CHECK(snap.parts.size() < EMPTY_SLOT);
    std::uint32_t kept = 0;
    for (const Part& p : snap.parts) {
      TM_CHECK(p.size <= n && std::uint64_t{p.first} + p.size <= n);
      if (p.size == 1) continue;
      ++row[shard_of(p.key)];
      ++kept;
    }
    return kept;
  }

  std::array<std::uint64_t, SHARD_COUNT + 1> place() {
    std::array<std::uint64_t, SHARD_COUNT + 1> run{};
    for (std::size_t t = 0; t < trees_; ++t) {
      const std::uint32_t* r = row(t);
      for (std::size_t s = 0; s < SHARD_COUNT; ++s) run[s + 1] += r[s];
    }
    for (std::size_t s = 0; s < SHARD_COUNT; ++s) run[s + 1] += run[s];
    // Entry positions are u32; a batch this large could not be held anyway.
    if (run[SHARD_COUNT] >= EMPTY_SLOT) size_overflow();
    std::array<std::uint32_t, SHARD_COUNT> next;
    for (std::size_t s = 0; s < SHARD_COUNT; ++s)
      next[s] = static_cast<std::uint32_t>(run[s]);
    for (std::size_t t = 0; t < trees_; ++t) {
      std::uint32_t* r = row(t);
      for (std::size_t s = 0; s < SHARD_COUNT; ++s) {
        const std::uint32_t count = r[s];
        r[s] = next[s];
        next[s] += count;
      }
    }
    return run;
  }

 private:
  std::size_t trees_;
  std::vector<std::uint32_t> cells_;
};

// First failure of a parallel phase; later ones are dropped.
struct ErrorSlot {
  std::mutex mutex;
  std::optional<Error> error;
  std::atomic<bool> stop{false};

  void record(Error e) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!error) error = std::move(e);
    }
    stop.store(true, std::memory_order_relaxed);
  }
};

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
  std::uint32_t shard_limit = MAX_SHARD_SPLITS;
  std::uint64_t id_limit = MAX_SPLIT_IDS;  // most split IDs of a tree set

  bool pendant_ids() const noexcept { return weighted || with_snapshots; }

  // Shard pass for shard s over its run of the batch's entries; writes the
  // packed ID beside each entry. A failure is recorded in `slot`.
  void intern_shard(std::size_t s, std::span<const Snapshot> chunk,
                    std::span<const Entry> entries,
                    std::span<std::uint32_t> packed, std::uint64_t first_tree,
                    ErrorSlot& slot) {
    Shard& shard = shards[s];
    const std::uint64_t done = snaps.size();
    for (std::size_t q = 0; q < entries.size(); ++q) {
      if (slot.stop.load(std::memory_order_relaxed)) return;
      const Entry& e = entries[q];
      const auto stamp = static_cast<std::uint32_t>(done + e.tree + 1);
      std::uint32_t l = shard.find(e.key, e.side);
      if (l != EMPTY_SLOT) {
        if (shard.last_tree[l] == stamp) [[unlikely]] {
          slot.record(detail::same_key_error(first_tree + e.tree));
          return;
        }
        shard.last_tree[l] = stamp;
        ++shard.counts[l];
      } else {
        if (shard.keys.size() >= shard_limit) [[unlikely]] {
          slot.record(too_many_splits());
          return;
        }
        l = shard.append(e.key, e.side, stamp);
        if (with_snapshots) {
          const Snapshot& snap = chunk[e.tree];
          push_canonical(snap, snap.parts[e.part], rooted, shard.clades);
        }
      }
      packed[q] = (l << 8) | static_cast<std::uint32_t>(s);
    }
  }

  // Places tree t's non-pendant parts into their shards' runs and starts
  // its InternSnap while the parts are at hand: `ids` temporarily hold the
  // entry positions, which the shard pass turns into packed IDs.
  InternSnap place(const Snapshot& snap, std::uint32_t t,
                   const std::uint32_t* first_slots, std::size_t kept,
                   Entry* entries) const {
    InternSnap out;
    out.ids.resize(kept);
    out.leading = pendant_ids() ? n_leaves : 0;
    double* inner = nullptr;
    if (weighted) {
      out.lengths.assign(checked_add(out.leading, kept), 0.0);
      inner = out.lengths.data() + out.leading;
    }
    std::array<std::uint32_t, SHARD_COUNT> cursor;
    std::copy_n(first_slots, SHARD_COUNT, cursor.begin());
    std::size_t j = 0;
    for (std::size_t i = 0; i < snap.parts.size(); ++i) {
      const Part& p = snap.parts[i];
      if (p.size == 1) {
        if (weighted) {
          const std::uint32_t leaf = snap.leaf_order[p.first];
          TM_CHECK(leaf < out.leading);
          out.lengths[leaf] = p.length;
        }
        continue;
      }
      const std::uint32_t slot = cursor[shard_of(p.key)]++;
      entries[slot] = Entry{p.key, std::min(p.size, n_leaves - p.size), t,
                            static_cast<std::uint32_t>(i)};
      out.ids[j] = slot;
      if (weighted) inner[j] = p.length;
      ++j;
    }
    return out;
  }
};

Interner::Interner(std::uint32_t n_leaves, bool rooted, bool weighted,
                   bool with_snapshots)
    : state_(new State) {
  state_->n_leaves = n_leaves;
  state_->rooted = rooted;
  state_->weighted = weighted;
  state_->with_snapshots = with_snapshots;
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

  Routes routes(trees);
  std::vector<std::uint32_t> kept(trees);
  pool::for_each_index(trees, [&](std::size_t t) {
    kept[t] = Routes::count(chunk[t], st.n_leaves, routes.row(t));
  });
  const std::array<std::uint64_t, SHARD_COUNT + 1> run = routes.place();
  const std::uint64_t total = run[SHARD_COUNT];

  // Every slot is written by the placement below, so none is zeroed first.
  const auto entry_count = static_cast<std::size_t>(total);
  std::unique_ptr<Entry[]> entries =
      std::make_unique_for_overwrite<Entry[]>(entry_count);
  std::vector<InternSnap> fresh(trees);
  pool::for_each_index(trees, [&](std::size_t t) {
    fresh[t] = st.place(chunk[t], static_cast<std::uint32_t>(t), routes.row(t),
                        kept[t], entries.get());
  });

  std::unique_ptr<std::uint32_t[]> packed =
      std::make_unique_for_overwrite<std::uint32_t[]>(entry_count);
  ErrorSlot slot;
  pool::for_each_index(SHARD_COUNT, [&](std::size_t s) {
    const auto b = static_cast<std::size_t>(run[s]);
    const auto e = static_cast<std::size_t>(run[s + 1]);
    st.intern_shard(s, chunk, std::span<const Entry>(entries.get() + b, e - b),
                    std::span<std::uint32_t>(packed.get() + b, e - b),
                    first_tree, slot);
  });
  if (slot.error) return std::move(*slot.error);
  entries.reset();

  pool::for_each_index(trees, [&](std::size_t t) {
    for (std::uint32_t& id : fresh[t].ids) id = packed[id];
  });
  for (InternSnap& s : fresh) st.snaps.push_back(std::move(s));
  return {};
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
