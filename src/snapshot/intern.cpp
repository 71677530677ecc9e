// The sharded split interner.
//
// A batch goes through three parallel phases, each finished before the next:
//
//   1. routes    one task per tree: its non-pendant parts, counting-sorted
//                by shard (the key's low byte)
//   2. shards    one task per shard: walks the batch's trees in order and
//                looks up or appends each (key, side) met in that shard
//   3. assembly  one task per tree: gathers the 256 shard answers back into
//                the tree's part order as packed IDs (local << 8 | shard)
//
// A shard's local indices follow the order in which its task first meets
// each split: trees in input order, parts in part order. Nothing depends on
// threads or on where batches begin, so the IDs are reproducible.
#include "snapshot/intern.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <optional>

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

[[gnu::cold, gnu::noinline]] Error same_key_error(std::uint64_t tree) {
  return Error{"Tree " + std::to_string(tree) +
               " has two different splits with the same split key. The leaf "
               "names collide; rename a taxon."};
}

inline std::uint32_t shard_of(u128 key) noexcept {
  return static_cast<std::uint32_t>(key & 0xFF);
}

// Bits 8..71 of the key: already uniform, so no hash function runs.
inline std::uint64_t hash_in_shard(u128 key) noexcept {
  return static_cast<std::uint64_t>(key >> 8);
}

// One tree's non-pendant parts grouped by shard.
struct Route {
  std::vector<std::uint32_t> kept;   // part indices, ascending
  std::vector<std::uint32_t> order;  // positions into kept, by shard
  std::array<std::uint32_t, SHARD_COUNT + 1> bounds;

  static Route of(const Snapshot& snap) {
    Route r;
    TM_CHECK(snap.parts.size() < EMPTY_SLOT);
    std::size_t count = 0;
    for (const Part& p : snap.parts) count += p.size != 1;
    r.kept.reserve(count);
    r.bounds.fill(0);
    for (std::size_t i = 0; i < snap.parts.size(); ++i) {
      const Part& p = snap.parts[i];
      if (p.size == 1) continue;
      r.kept.push_back(static_cast<std::uint32_t>(i));
      ++r.bounds[shard_of(p.key) + 1];
    }
    for (std::size_t s = 1; s <= SHARD_COUNT; ++s) r.bounds[s] += r.bounds[s - 1];
    std::array<std::uint32_t, SHARD_COUNT> cursor;
    std::copy_n(r.bounds.begin(), SHARD_COUNT, cursor.begin());
    r.order.resize(count);
    for (std::size_t j = 0; j < count; ++j) {
      const std::uint32_t s = shard_of(snap.parts[r.kept[j]].key);
      r.order[cursor[s]++] = static_cast<std::uint32_t>(j);
    }
    return r;
  }
};

// What one shard task reports for one batch: the local indices it met,
// tree after tree; tree t's are ids[starts[t] .. starts[t+1]).
struct ShardResult {
  std::vector<std::uint32_t> ids;
  std::vector<std::size_t> starts;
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

}  // namespace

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
      const std::size_t grown = checked_add(len, std::max<std::size_t>(len / 2, 16));
      keys.reserve(grown);
      sides.reserve(grown);
      counts.reserve(grown);
      last_tree.reserve(grown);
    }
    // Keep the table at most half full so probe runs stay short.
    if (checked_mul(len + 1, 2) > table.size()) rehash(std::max<std::size_t>(table.size() * 2, 32));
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

  // Phase 2 for shard s; a failure is recorded in `slot`.
  void intern_shard(std::size_t s, std::span<const Snapshot> chunk,
                    std::span<const Route> routes, std::uint64_t first_tree,
                    ShardResult& result, ErrorSlot& slot) {
    Shard& shard = shards[s];
    const std::size_t trees = chunk.size();
    const std::uint64_t done = snaps.size();
    result.starts.resize(trees + 1);
    for (std::size_t t = 0; t < trees; ++t) {
      result.starts[t] = result.ids.size();
      if (slot.stop.load(std::memory_order_relaxed)) return;
      const Snapshot& snap = chunk[t];
      const Route& route = routes[t];
      const auto stamp = static_cast<std::uint32_t>(done + t + 1);
      for (std::uint32_t q = route.bounds[s]; q < route.bounds[s + 1]; ++q) {
        const Part& p = snap.parts[route.kept[route.order[q]]];
        TM_DEBUG_CHECK(p.size <= n_leaves);
        const std::uint32_t side = std::min(p.size, n_leaves - p.size);
        std::uint32_t l = shard.find(p.key, side);
        if (l != EMPTY_SLOT) {
          if (shard.last_tree[l] == stamp) [[unlikely]] {
            slot.record(same_key_error(first_tree + t));
            return;
          }
          shard.last_tree[l] = stamp;
          ++shard.counts[l];
        } else {
          if (shard.keys.size() >= shard_limit) [[unlikely]] {
            slot.record(too_many_splits());
            return;
          }
          l = shard.append(p.key, side, stamp);
          if (with_snapshots) push_canonical(snap, p, rooted, shard.clades);
        }
        result.ids.push_back(l);
      }
    }
    result.starts[trees] = result.ids.size();
  }

  // Phase 3 for one tree.
  InternSnap assemble(std::size_t t, const Snapshot& snap, const Route& route,
                      std::span<const ShardResult> results) const {
    InternSnap out;
    const std::size_t k = route.kept.size();
    out.ids.assign(k, 0);
    for (std::size_t s = 0; s < SHARD_COUNT; ++s) {
      const std::uint32_t b = route.bounds[s];
      const std::uint32_t e = route.bounds[s + 1];
      const ShardResult& r = results[s];
      TM_CHECK(r.starts[t + 1] - r.starts[t] == e - b);
      const std::uint32_t* local = r.ids.data() + r.starts[t];
      for (std::uint32_t q = b; q < e; ++q) {
        out.ids[route.order[q]] =
            (local[q - b] << 8) | static_cast<std::uint32_t>(s);
      }
    }
    out.leading = pendant_ids() ? n_leaves : 0;
    if (weighted) {
      out.lengths.assign(checked_add(out.leading, k), 0.0);
      for (const Part& p : snap.parts) {
        if (p.size != 1) continue;
        const std::uint32_t leaf = snap.leaf_order[p.first];
        TM_CHECK(leaf < out.leading);
        out.lengths[leaf] = p.length;
      }
      for (std::size_t i = 0; i < k; ++i) {
        out.lengths[out.leading + i] = snap.parts[route.kept[i]].length;
      }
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

  std::vector<Route> routes(trees);
  pool::for_each_index(trees, [&](std::size_t t) {
    TM_CHECK(chunk[t].leaf_order.size() == st.n_leaves);
    routes[t] = Route::of(chunk[t]);
  });

  std::vector<ShardResult> results(SHARD_COUNT);
  ErrorSlot slot;
  pool::for_each_index(SHARD_COUNT, [&](std::size_t s) {
    st.intern_shard(s, chunk, routes, first_tree, results[s], slot);
  });
  if (slot.error) return std::move(*slot.error);

  std::vector<InternSnap> fresh(trees);
  pool::for_each_index(trees, [&](std::size_t t) {
    fresh[t] = st.assemble(t, chunk[t], routes[t], results);
  });
  st.snaps.reserve(checked_add(st.snaps.size(), trees));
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
