// The batched ingestion driver.
//
// The first tree fixes the leaf set and sizes the batches; after it, the
// calling thread pulls one batch of texts at a time, the pool parses the
// batch into Snapshots (piece by piece while the pulls go on, when it has
// more than one thread), and the interner consumes them in input order. At
// most one batch of texts and Snapshots is alive at any time. Inside a
// batch the first parse error to take the error slot wins and a stop flag
// keeps the other workers from starting new trees.
#include "snapshot/snapshots.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <optional>

#include "common/checked.hpp"
#include "common/pool.hpp"
#include "snapshot/fingerprint.hpp"
#include "snapshot/newick.hpp"

namespace tesselmark::snapshot {

namespace {

// Estimated bytes in flight per batch.
constexpr std::size_t BATCH_BUDGET = std::size_t{1} << 24;
// Trees per batch at most (before rounding down to a multiple of K).
constexpr std::size_t BATCH_TREES = 4096;

const TranslateMap EMPTY_MAP;

const TranslateMap& map_of(const TreeSource::Item& item) {
  return item.map ? *item.map : EMPTY_MAP;
}

[[gnu::cold, gnu::noinline]] Error duplicate_names_error() {
  return Error{
      "Tree 0 has duplicate leaf names. All leaf names must be unique."};
}

// The first parse error of a batch. Workers only ever try the lock: one
// that finds it busy or the slot filled drops its own error.
struct FirstError {
  std::mutex mutex;
  std::optional<Error> error;
  std::atomic<bool> stop{false};

  void offer(Error&& e) {
    std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
    if (lock.owns_lock() && !error) error = std::move(e);
    stop.store(true, std::memory_order_release);
  }
  bool stopped() const noexcept { return stop.load(std::memory_order_acquire); }
};

// Parses a batch in parallel; the Snapshots come back in batch order.
Result<std::vector<Snapshot>> parse_batch(
    const std::vector<TreeSource::Item>& batch, std::uint64_t base,
    const ParseContext& ctx) {
  std::vector<Snapshot> out(batch.size());
  FirstError first;
  pool::for_each_index(batch.size(), [&](std::size_t j) {
    if (first.stopped()) return;
    Result<Snapshot> r =
        snapshot(batch[j].text, map_of(batch[j]), base + j, ctx);
    if (!r) {
      first.offer(std::move(r).error());
      return;
    }
    if (first.stopped()) return;  // a result after the stop is discarded
    out[j] = std::move(r).value();
  });
  if (first.error) return std::move(*first.error);
  return out;
}

// Consecutive trees of a batch that the pool parses as one task while the
// calling thread pulls the rest of the batch.
struct Piece {
  std::vector<TreeSource::Item> items;
  std::vector<Snapshot> out;
  std::uint64_t base = 0;  // tree index of items[0]
};

// A piece is handed over once it holds this many text bytes or trees.
constexpr std::size_t PIECE_BYTES = std::size_t{1} << 16;
constexpr std::size_t PIECE_TREES = 256;

void parse_piece(Piece& piece, const ParseContext& ctx, FirstError& first) {
  piece.out.resize(piece.items.size());
  for (std::size_t j = 0; j < piece.items.size(); ++j) {
    if (first.stopped()) break;
    const TreeSource::Item& item = piece.items[j];
    Result<Snapshot> r = snapshot(item.text, map_of(item), piece.base + j, ctx);
    if (!r) {
      first.offer(std::move(r).error());
      break;
    }
    if (first.stopped()) break;  // a result after the stop is discarded
    piece.out[j] = std::move(r).value();
  }
  piece.items = {};  // the texts go as soon as they are read
}

// Pulls one batch and parses it; the Snapshots come back in batch order,
// none when the source had nothing. A batch ends after `batch` trees, or
// once its texts pass `text_bound` bytes, so trees much larger than the
// first one cannot make it hold far more than its budget.
//
// With more than one thread the pool parses each piece of the batch while
// the calling thread goes on pulling: the Python iterator, which only that
// thread may touch, then no longer runs alone. The batch is still pulled
// to its end whatever the parse finds, exactly as when the pulls come
// first, so the iterator is left where it would be anyway.
Result<std::vector<Snapshot>> pull_and_parse(
    TreeSource& source, std::size_t batch, std::size_t text_bound,
    std::size_t reserve, std::uint64_t base, const ParseContext& ctx) {
  // Declared before the pool's tasks, which refer to them, so that they
  // outlive the tasks also when a pull throws.
  std::deque<Piece> pieces;
  FirstError first;
  pool::Background background;
  std::size_t count = 0;
  std::size_t text_bytes = 0;

  if (!background.active()) {
    std::vector<TreeSource::Item> items;
    items.reserve(reserve);
    while (count < batch && text_bytes <= text_bound) {
      TreeSource::Item item;
      if (!source.pull(item)) break;
      text_bytes += item.text.size();
      items.push_back(std::move(item));
      ++count;
    }
    return parse_batch(items, base, ctx);
  }

  Piece open;
  open.base = base;
  std::size_t open_bytes = 0;
  const auto hand_over = [&] {
    Piece& piece = pieces.emplace_back(std::move(open));
    open = Piece();
    open.base = base + count;
    open_bytes = 0;
    if (first.stopped()) return;  // a failed batch parses nothing more
    background.spawn(
        [&piece, &ctx, &first] { parse_piece(piece, ctx, first); });
  };
  while (count < batch && text_bytes <= text_bound) {
    TreeSource::Item item;
    if (!source.pull(item)) break;
    text_bytes += item.text.size();
    open_bytes += item.text.size();
    open.items.push_back(std::move(item));
    ++count;
    if (open_bytes >= PIECE_BYTES || open.items.size() >= PIECE_TREES)
      hand_over();
  }
  if (!open.items.empty()) hand_over();
  background.wait();
  if (first.error) return std::move(*first.error);

  std::vector<Snapshot> out;
  out.reserve(count);
  for (Piece& piece : pieces) {
    for (Snapshot& snap : piece.out) out.push_back(std::move(snap));
    piece = Piece();
  }
  return out;
}

// Pulls the remaining trees batch by batch and interns them.
Result<Snapshots> from_chunks(TreeSource& source, std::size_t batch,
                              std::size_t text_bound, const ParseContext& ctx,
                              Interner interner,
                              std::vector<std::string> names) {
  const std::size_t reserve = std::min(batch, source.length_hint());
  std::uint64_t base = 1;
  for (;;) {
    Result<std::vector<Snapshot>> parsed =
        pull_and_parse(source, batch, text_bound, reserve, base, ctx);
    if (!parsed) return std::move(parsed).error();
    std::vector<Snapshot> chunk = std::move(parsed).value();
    if (chunk.empty()) return std::move(interner).finish(std::move(names));
    const std::uint64_t first = base;
    base += chunk.size();
    Status pushed = interner.push_chunk(std::move(chunk), first);
    if (!pushed) return std::move(pushed).error();
  }
}

}  // namespace

std::size_t batch_size(std::size_t k, std::size_t text_bytes, std::size_t parts,
                       std::size_t leaves) {
  k = std::max<std::size_t>(k, 1);
  std::size_t e, w;
  std::size_t m = 1;
  const bool fits = !__builtin_mul_overflow(parts, std::size_t{32}, &e) &&
                    !__builtin_add_overflow(e, text_bytes, &e) &&
                    !__builtin_mul_overflow(leaves, std::size_t{4}, &w) &&
                    !__builtin_add_overflow(e, w, &e) &&
                    !__builtin_mul_overflow(k, std::max<std::size_t>(e, 1), &w);
  if (fits && w <= BATCH_BUDGET) {
    m = std::min(BATCH_BUDGET / w, std::max<std::size_t>(1, BATCH_TREES / k));
  }
  return checked_mul(k, m);
}

std::size_t batch_text_bound(std::size_t batch, std::size_t text_bytes,
                             std::size_t parts, std::size_t leaves) {
  // E as in batch_size, saturating: a bound too large to compute is no bound.
  std::size_t e, w, bound;
  if (__builtin_mul_overflow(parts, std::size_t{32}, &e) ||
      __builtin_add_overflow(e, text_bytes, &e) ||
      __builtin_mul_overflow(leaves, std::size_t{4}, &w) ||
      __builtin_add_overflow(e, w, &e) ||
      __builtin_mul_overflow(batch, std::max<std::size_t>(e, 1), &bound)) {
    return SIZE_MAX;
  }
  return std::max(bound, BATCH_BUDGET);
}

Result<Snapshots> from_newick_iter_opts(TreeSource& source, bool rooted,
                                        bool weighted, bool with_snapshots) {
  ReadOptions options;
  options.rooted = rooted;
  options.weighted = weighted;
  options.with_snapshots = with_snapshots;
  return ingest(source, options);
}

Result<Snapshots> ingest(TreeSource& source, const ReadOptions& options) {
  TreeSource::Item first;
  if (!source.pull(first)) return Snapshots{};

  Result<std::vector<std::string>> read = leaf_names(first.text, map_of(first));
  if (!read) return std::move(read).error();
  std::vector<std::string> names = std::move(read).value();
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) {
    return duplicate_names_error();
  }
  // Leaf positions are u32 and the leaf index reserves one value.
  if (names.size() >= LeafIndex::NOT_FOUND) size_overflow();
  const auto n = static_cast<std::uint32_t>(names.size());

  ParseContext ctx;
  ctx.fingerprints = taxon_labels(n);
  ctx.full_key = full_key_of(ctx.fingerprints);
  ctx.leaf_index = build_leaf_index(names);
  ctx.rooted = options.rooted;

  Result<Snapshot> snap0 = snapshot(first.text, map_of(first), 0, ctx);
  if (!snap0) return std::move(snap0).error();
  const std::size_t batch = batch_size(pool::thread_count(), first.text.size(),
                                       snap0.value().parts.size(), n);
  const std::size_t text_bound =
      batch_text_bound(batch, first.text.size(), snap0.value().parts.size(), n);
  first = TreeSource::Item();

  Interner interner(n, options);
  std::vector<Snapshot> chunk;
  chunk.push_back(std::move(snap0).value());
  Status pushed = interner.push_chunk(std::move(chunk), 0);
  if (!pushed) return std::move(pushed).error();

  // `names` only moves (its strings stay put) while ctx.leaf_index views them.
  return from_chunks(source, batch, text_bound, ctx, std::move(interner),
                     std::move(names));
}

}  // namespace tesselmark::snapshot
