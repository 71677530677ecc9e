// The batched ingestion driver, for any kind of tree feed: the pairwise
// functions' iterator (snapshots.cpp) and tree files (src/files).
//
// The first tree fixes the leaf set and sizes the batches; after it, the
// calling thread pulls one batch of trees at a time, handing them to the
// pool in pieces that are parsed while the pulls go on (when the pool has
// more than one thread), and the interner consumes the batch in input
// order. At most one batch of texts and Snapshots is alive at any time.
// Inside a batch the first parse error to take the error slot wins and a
// stop flag keeps the other workers from starting new trees.
//
//   batch   | piece 0 | piece 1 | piece 2 | ... |     pieces of 64 KiB or
//             parsing   parsing   pulling             256 trees, in order
//
// A Feed provides, all on the calling thread unless marked:
//
//   using Piece                 consecutive trees, parsed (and routed to
//                               the interner's shards) as one task; its
//                               `out` receives their Snapshots in order
//   bool pull(Piece&, std::size_t& text_bytes)
//                               appends the next tree; false at the end of
//                               the trees or on a failure (see status)
//   Status status()             the failure that ended the pulls, if any
//   Result<std::vector<std::string>> first_names(const Piece&)
//                               the first tree's leaf names in text order
//   Error duplicate_name(const Piece&, std::string_view name)
//   void prepare(ParseContext&) the leaf set is fixed: last settings
//   void parse(Piece&, std::uint64_t first_tree, const ParseContext&,
//              FirstError&, ParseScratch&) const
//                               any thread: fills `out`, reusing the memory
//                               of the Snapshots it holds; offers a failure
//   void settle(Piece&)         the piece's batch was read without error
//   const TreeNamer& namer()    words the interner's faults
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/checked.hpp"
#include "common/fault.hpp"
#include "common/first_error.hpp"
#include "common/pool.hpp"
#include "snapshot/fingerprint.hpp"
#include "snapshot/intern.hpp"
#include "snapshot/newick.hpp"
#include "snapshot/snapshots.hpp"

namespace tesselmark::snapshot::detail {

// What a pruned read takes from each piece's trees before they go to the
// interner, and records in tree order.
struct Marks {
  std::vector<std::uint32_t> pruned;
  std::vector<std::pair<std::size_t, std::vector<std::uint32_t>>> missing;
};

inline Marks take_marks(std::vector<Snapshot>& trees) {
  Marks marks;
  marks.pruned.reserve(trees.size());
  for (std::size_t j = 0; j < trees.size(); ++j) {
    marks.pruned.push_back(trees[j].pruned);
    if (!trees[j].missing.empty())
      marks.missing.emplace_back(j, std::move(trees[j].missing));
  }
  return marks;
}

inline void note(Marks& marks, std::uint64_t first_tree, PruneRecord& record) {
  record.pruned.insert(record.pruned.end(), marks.pruned.begin(),
                       marks.pruned.end());
  for (auto& [j, missing] : marks.missing) {
    for (const std::uint32_t p : missing) ++record.lacking[p];
    if (record.first_lacking == PruneRecord::NONE) {
      record.first_lacking = first_tree + j;
      record.first_missing = std::move(missing);
    }
  }
}

// Parsing memory that the pieces' tasks borrow, one set per task, and give
// back: a stream of trees keeps reusing a few sets (about one per thread)
// instead of allocating for every tree. Which set a task gets never
// changes a result.
class Shelf {
 public:
  struct Memory {
    ParseScratch scratch;
    std::vector<Snapshot> out;  // Snapshots whose vectors are reused
  };

  std::unique_ptr<Memory> take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!free_.empty()) {
        std::unique_ptr<Memory> memory = std::move(free_.back());
        free_.pop_back();
        return memory;
      }
    }
    return std::make_unique<Memory>();
  }

  void give(std::unique_ptr<Memory> memory) {
    std::lock_guard<std::mutex> lock(mutex_);
    free_.push_back(std::move(memory));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Memory>> free_;
};

// A piece is handed over once it holds this many text bytes or trees.
inline constexpr std::size_t PIECE_BYTES = std::size_t{1} << 16;
inline constexpr std::size_t PIECE_TREES = 256;
inline constexpr std::size_t PULLS_PER_CHECK = 256;

// Pulls one batch and parses it, and routes each piece to the interner's
// shards as soon as it is parsed, while its trees are still in cache; the
// routed pieces come back in batch order, none when the feed had nothing.
// A batch ends after `batch` trees, or once its texts pass `text_bound`
// bytes, so trees much larger than the first one cannot make it hold far
// more than its budget.
//
// With more than one thread the pool parses each piece while the calling
// thread goes on pulling: a Python iterator, which only that thread may
// touch, then no longer runs alone. The batch is still pulled to its end
// whatever the parse finds, so an iterator is left where it would be had
// the pulls come first. With one thread each piece is parsed as soon as it
// is full.
template <class Feed>
Result<std::vector<Interner::Routed>> pull_and_parse(
    Feed& feed, const Interner& interner, std::size_t batch,
    std::size_t text_bound, std::uint64_t base, const ParseContext& ctx,
    Shelf& shelf, PruneRecord* record, std::size_t& trees) {
  using Piece = typename Feed::Piece;
  struct Held {
    Piece piece;
    std::size_t offset = 0;  // of its first tree in the batch
    Interner::Routed routed;
    Marks marks;
  };
  // Declared before the pool's tasks, which refer to them, so that they
  // outlive the tasks also when a pull throws.
  std::deque<Held> pieces;
  FirstError first;
  pool::Background background;
  const bool parallel = background.active();
  std::size_t count = 0;
  std::size_t text_bytes = 0;

  Piece open;
  std::size_t open_trees = 0;
  std::size_t open_bytes = 0;
  const auto hand_over = [&] {
    Held& held = pieces.emplace_back(
        Held{std::move(open), count - open_trees, Interner::Routed(), Marks()});
    open = Piece();
    open_trees = 0;
    open_bytes = 0;
    if (first.stopped()) return;  // a failed batch parses nothing more
    const auto task = [&held, &feed, &interner, &ctx, &first, &shelf, base] {
      std::unique_ptr<Shelf::Memory> memory = shelf.take();
      held.piece.out.swap(memory->out);
      std::as_const(feed).parse(held.piece, base + held.offset, ctx, first,
                                memory->scratch);
      if (!first.stopped()) {  // else its batch is dropped
        if (ctx.prune) held.marks = take_marks(held.piece.out);
        if (!ctx.survey)
          held.routed = interner.route(held.piece.out, held.offset);
      }
      held.piece.out.swap(memory->out);
      shelf.give(std::move(memory));
    };
    if (parallel) {
      background.spawn(task);
    } else {
      task();
    }
  };
  while (count < batch && text_bytes <= text_bound) {
    // Pulls are the calling thread's serial stretch: a stop is looked for
    // between them (a Python iterator may take long over a few hundred).
    if (count % PULLS_PER_CHECK == 0) pool::checkpoint();
    std::size_t bytes = 0;
    if (!feed.pull(open, bytes)) break;
    ++count;
    ++open_trees;
    text_bytes += bytes;
    open_bytes += bytes;
    if (open_bytes >= PIECE_BYTES || open_trees >= PIECE_TREES) hand_over();
  }
  if (open_trees > 0) hand_over();
  background.wait();
  if (first.error()) return std::move(*first.error());
  Status pulled = feed.status();
  if (!pulled) return std::move(pulled).error();

  std::vector<Interner::Routed> out;
  out.reserve(pieces.size());
  for (Held& held : pieces) {
    feed.settle(held.piece);
    if (record != nullptr) note(held.marks, base + held.offset, *record);
    out.push_back(std::move(held.routed));
    held = Held();
  }
  trees = count;
  return out;
}

// Pulls the remaining trees batch by batch and interns them.
template <class Feed>
Result<Snapshots> from_chunks(Feed& feed, std::size_t batch,
                              std::size_t text_bound, const ParseContext& ctx,
                              Interner interner,
                              std::vector<std::string> names,
                              PruneRecord* record) {
  std::uint64_t base = 1;
  Shelf shelf;
  for (;;) {
    std::size_t trees = 0;
    Result<std::vector<Interner::Routed>> parsed = pull_and_parse(
        feed, interner, batch, text_bound, base, ctx, shelf, record, trees);
    if (!parsed) return std::move(parsed).error();
    if (trees == 0) return std::move(interner).finish(std::move(names));
    const std::uint64_t first = base;
    base += trees;
    if (ctx.survey) continue;
    Status pushed =
        interner.push_routed(std::move(parsed).value(), first);
    if (!pushed) return std::move(pushed).error();
  }
}

template <class Feed>
Result<Snapshots> drive(Feed& feed, const ReadOptions& options,
                        PruneRecord* record = nullptr) {
  TM_CHECK(!options.prunes() || record != nullptr);
  using Piece = typename Feed::Piece;
  Piece head;
  std::size_t head_bytes = 0;
  if (!feed.pull(head, head_bytes)) {
    Status pulled = feed.status();
    if (!pulled) return std::move(pulled).error();
    return Snapshots{};
  }

  Result<std::vector<std::string>> read = feed.first_names(head);
  if (!read) return std::move(read).error();
  std::vector<std::string> names = std::move(read).value();
  std::sort(names.begin(), names.end());
  const auto twice = std::adjacent_find(names.begin(), names.end());
  if (twice != names.end()) return feed.duplicate_name(head, *twice);
  if (options.leaves != nullptr) names = *options.leaves;
  // Leaf positions are u32 and the leaf index reserves one value (and a
  // pruned read one more).
  if (names.size() >= LeafIndex::NOT_FOUND - 1) size_overflow();
  const auto n = static_cast<std::uint32_t>(names.size());

  ParseContext ctx;
  ctx.fingerprints = taxon_labels(n);
  ctx.full_key = full_key_of(ctx.fingerprints);
  ctx.leaf_index = build_leaf_index(names);
  ctx.rooted = options.rooted;
  ctx.prune = options.prunes();
  ctx.survey = options.survey;
  feed.prepare(ctx);
  if (record != nullptr) {
    *record = PruneRecord{};
    record->leaves = names;
    record->lacking.assign(n, 0);
  }

  {
    FirstError failed;
    ParseScratch scratch;
    std::as_const(feed).parse(head, 0, ctx, failed, scratch);
    if (failed.error()) return std::move(*failed.error());
  }
  TM_CHECK(head.out.size() == 1);
  if (record != nullptr) {
    Marks marks = take_marks(head.out);
    note(marks, 0, *record);
  }
  const std::size_t parts = head.out[0].parts.size();
  const std::size_t batch =
      batch_size(pool::thread_count(), head_bytes, parts, n);
  const std::size_t text_bound = batch_text_bound(batch, head_bytes, parts, n);
  feed.settle(head);

  Interner interner(n, options, feed.namer());
  std::vector<Snapshot> chunk = std::move(head.out);
  head = Piece();
  if (!ctx.survey) {
    Status pushed = interner.push_chunk(std::move(chunk), 0);
    if (!pushed) return std::move(pushed).error();
  }

  // `names` only moves (its strings stay put) while ctx.leaf_index views them.
  return from_chunks(feed, batch, text_bound, ctx, std::move(interner),
                     std::move(names), record);
}

}  // namespace tesselmark::snapshot::detail
