// The sharded split interner.
//
//            key bits 127 ..................... 8 | 7 .. 0
//                     hash inside the shard       | shard number
//
//   batch of Snapshots --counting sort by shard--> 256 shard tasks
//   shard s: keys[] sides[] counts[] clades   + hash table of local indices
//   packed ID = (shard-local index << 8) | shard      (until finish)
//
// Each shard is interned by exactly one task per batch, trees in input
// order, so no lock is taken and the IDs do not depend on thread count,
// timing or batch sizes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "snapshot/build.hpp"
#include "snapshot/clades.hpp"
#include "snapshot/messages.hpp"
#include "snapshot/options.hpp"

namespace tesselmark::snapshot {

struct Snapshots;

// One tree after interning.
struct InternSnap {
  // One per non-pendant part, in part order: packed IDs until finish, then
  // global split IDs.
  std::vector<std::uint32_t> ids;
  // Empty unless weighted: `leading` pendant lengths by leaf index, then one
  // per entry of `ids`.
  std::vector<double> lengths;
  // n when pendant IDs are on (IDs 0 .. n-1 are implicit), else 0.
  std::uint32_t leading = 0;
};

inline constexpr std::size_t SHARD_COUNT = 256;
inline constexpr std::uint32_t MAX_SHARD_SPLITS = 1u << 24;

class Interner {
 public:
  // `namer` words the faults of push_chunk; it must outlive the interner.
  Interner(std::uint32_t n_leaves, const ReadOptions& options,
           const TreeNamer& namer = by_index());
  ~Interner();
  Interner(Interner&&) noexcept;
  Interner& operator=(Interner&&) noexcept;

  // Interns a batch of trees; `first_tree` is the tree index of chunk[0]
  // (for messages). On error nothing is appended.
  Status push_chunk(std::vector<Snapshot> chunk, std::uint64_t first_tree);

  // Consecutive trees of a batch, routed to the shards: the first step of
  // interning, which route() takes on any thread as soon as the trees are
  // parsed, while they are still in cache.
  class Routed {
   public:
    Routed();
    ~Routed();
    Routed(Routed&&) noexcept;
    Routed& operator=(Routed&&) noexcept;
    std::size_t size() const noexcept;  // trees
    struct Tile;                        // defined where it is used

   private:
    friend class Interner;
    std::unique_ptr<Tile> tile_;
  };
  // `offset` is the position of trees[0] in its batch. Only reads the
  // interner's settings, so many threads may route at once, but never
  // while a push runs. The tile keeps what it needs of the trees (their
  // leaf orders, for the clade table), so the caller may reuse them.
  Routed route(std::span<const Snapshot> trees, std::size_t offset) const;
  // Interns a batch routed piece by piece, pieces in batch order from
  // offset 0: the same as push_chunk with all their trees.
  Status push_routed(std::vector<Routed> pieces, std::uint64_t first_tree);

  // Fixes the global split IDs and yields the tree set; fails when they
  // would reach 0xFFFFFFFF, the engine's "no column" marker.
  Result<Snapshots> finish(std::vector<std::string> leaf_names) &&;

  std::size_t tree_count() const noexcept;

  // Lowers the split limits (never raises them above the built-in ones:
  // 2^24 splits per shard, 2^32 - 2 split IDs in all), so the overflow
  // paths can be exercised without billions of splits.
  void set_limits(std::uint32_t shard_splits, std::uint64_t split_ids);

 private:
  struct State;
  State* state_;
};

}  // namespace tesselmark::snapshot
