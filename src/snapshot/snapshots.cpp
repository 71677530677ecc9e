// The batched ingestion driver over the pairwise functions' tree source.
//
// The driver itself (drive.hpp) is shared with the tree-file reader; here
// it reads (text, translate map) items, words errors by tree index, and
// parses a piece of items tree by tree. See drive.hpp for the batches.
#include "snapshot/snapshots.hpp"

#include <algorithm>

#include "common/checked.hpp"
#include "snapshot/drive.hpp"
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

// The driver's view of a TreeSource. Faults are worded by the caller's
// namer, and a tree whose taxa differ from the first tree's is told with
// them, worked out while its text is at hand.
class ItemFeed {
 public:
  struct Piece {
    std::vector<TreeSource::Item> items;
    std::vector<Snapshot> out;
  };

  ItemFeed(TreeSource& source, const TreeNamer& namer)
      : source_(source), namer_(namer) {}

  bool pull(Piece& piece, std::size_t& text_bytes) {
    TreeSource::Item item;
    if (!source_.pull(item)) return false;
    text_bytes = item.text.size();
    if (piece.items.empty()) piece.items.reserve(reserve_);
    piece.items.push_back(std::move(item));
    return true;
  }

  Status status() const { return {}; }

  Result<std::vector<std::string>> first_names(const Piece& head) {
    const TreeSource::Item& item = head.items[0];
    std::vector<std::string> names;
    TreeFault fault;
    if (!leaf_names(item.text, map_of(item), Dialect::PAIRWISE, names, fault))
      return namer_.name(fault);
    first_sorted_ = names;
    std::sort(first_sorted_.begin(), first_sorted_.end());
    return names;
  }

  Error duplicate_name(const Piece&, std::string_view name) const {
    TreeFault fault;
    fault.kind = TreeFault::Kind::DUPLICATE_NAME;
    fault.what = name;
    return namer_.name(fault);
  }

  // The hint is asked once, when the batches begin, and only sizes the
  // pieces' buffers.
  void prepare(ParseContext&) {
    reserve_ = std::min(source_.length_hint(), detail::PIECE_TREES);
  }

  void parse(Piece& piece, std::uint64_t first_tree, const ParseContext& ctx,
             FirstError& first, ParseScratch& scratch) const {
    piece.out.resize(piece.items.size());
    for (std::size_t j = 0; j < piece.items.size(); ++j) {
      if (first.stopped()) break;
      const TreeSource::Item& item = piece.items[j];
      TreeFault fault;
      if (!snapshot(item.text, map_of(item), ctx, piece.out[j], fault,
                    scratch)) {
        fault.tree = first_tree + j;
        first.offer(word(fault, item, ctx));
        break;
      }
    }
    piece.items = {};  // the texts go as soon as they are read
  }

  void settle(Piece&) const {}

  const TreeNamer& namer() const { return namer_; }

 private:
  [[gnu::cold]] Error word(TreeFault& fault, const TreeSource::Item& item,
                           const ParseContext& ctx) const {
    if (fault.kind == TreeFault::Kind::FOREIGN_LEAF ||
        fault.kind == TreeFault::Kind::MISSING_LEAVES) {
      std::vector<std::string> names;
      TreeFault ignored;
      if (leaf_names(item.text, map_of(item), ctx.dialect, names, ignored)) {
        list_differing_taxa(first_sorted_, std::move(names), fault);
      } else if (fault.kind == TreeFault::Kind::FOREIGN_LEAF) {
        fault.extra.push_back(fault.what);
      }
    }
    return namer_.name(fault);
  }

  TreeSource& source_;
  const TreeNamer& namer_;
  std::size_t reserve_ = 1;
  std::vector<std::string> first_sorted_;  // the first tree's taxa
};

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

Result<Snapshots> ingest(TreeSource& source, const ReadOptions& options,
                         PruneRecord* record, const TreeNamer& namer) {
  ItemFeed feed(source, namer);
  return detail::drive(feed, options, record);
}

}  // namespace tesselmark::snapshot
