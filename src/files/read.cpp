// The file reader's feed for the ingestion driver (snapshot/drive.hpp).
//
// Pulling runs the splitter of the file at hand and groups its trees into
// pieces; a piece holds the buffers its texts live in, so a refill never
// moves bytes a worker is reading. Parsing names its faults at once, while
// the text is at hand: the line of a fault is the tree's line plus the
// lines of its text before the fault.
#include "files/read.hpp"

#include <algorithm>
#include <charconv>
#include <deque>
#include <optional>
#include <utility>

#include "common/fault.hpp"
#include "files/scan.hpp"
#include "files/split.hpp"
#include "snapshot/drive.hpp"
#include "snapshot/labels.hpp"
#include "snapshot/messages.hpp"
#include "snapshot/newick.hpp"
#include "snapshot/quote.hpp"

namespace tesselmark::files {

namespace {

using snapshot::ParseContext;
using snapshot::Snapshot;
using snapshot::Translation;
using snapshot::TreeFault;
using Kind = TreeFault::Kind;
namespace sentences = snapshot::sentences;

std::string quoted(std::string_view s) {
  return snapshot::quote_for_message(s, '\'');
}

// Serves trees from the inputs in order and remembers where each came from. pull() fills pieces,
// first_names() and then prepare() fix the state that parse() reads, and settle() files the names
// that name() later looks up. parse() is const and writes only to its piece, `first` and
// `scratch`, so the feed itself stays unchanged while workers parse.
class FileFeed final : public snapshot::TreeNamer {
 public:
  struct Slot {
    // A view into one of the piece's buffers; it is cleared before those buffers are dropped.
    std::string_view text;
    // Points into blocks_, a deque that only grows at its end, so tables added later do not move
    // this one.
    const Translation* labels = nullptr;
    std::uint64_t line = 0;
    std::uint32_t file = 0;
    std::string name;
  };
  struct Piece {
    std::vector<std::shared_ptr<const Buffer>> buffers;
    std::vector<Slot> trees;
    std::vector<Snapshot> out;
  };

  FileFeed(std::span<const FileInput> inputs, const FileOptions& options)
      : inputs_(inputs), options_(options) {}

  // Adds one tree to the piece, moving on to the next file as each one ends. False means either
  // that the inputs are used up or that something failed; status() tells which.
  bool pull(Piece& piece, std::size_t& text_bytes) {
    for (;;) {
      if (!splitter_ && !open_next()) return false;
      TreeText tree;
      if (splitter_->next(tree)) {
        // prepare() resolves the tables met before it ran; a table met later is resolved here,
        // before its tree is handed on for parsing.
        if (leaves_ != nullptr && !tree.labels->resolved())
          tree.labels->resolve(*leaves_);
        // Texts come out in file order, so comparing with the last buffer is enough: trees lying
        // in buffers A, A, B leave two references, not three.
        if (piece.buffers.empty() ||
            piece.buffers.back().get() != splitter_->buffer_address())
          piece.buffers.push_back(splitter_->buffer());
        // The size of this one tree's text, not a sum over the piece.
        text_bytes = tree.text.size();
        piece.trees.push_back(Slot{tree.text, tree.labels, tree.line, file_,
                                   std::move(tree.name)});
        return true;
      }
      // A false next() is a plain end of file only while the splitter's status is good.
      if (!splitter_->status()) {
        status_ = splitter_->status();
        return false;
      }
      // Pushed once per file read to its end, in input order, so the index here is the input's
      // index. The count must be taken before the splitter goes.
      totals_.push_back(splitter_->trees());
      // The splitter was built on *source_, so it goes first.
      splitter_.reset();
      source_.reset();
    }
  }

  Status status() const { return status_; }

  // Reads the leaf names of the read's first tree and keeps what later messages compare against:
  // the tree's description and its names. It must run before parse(), whose taxon messages use
  // both.
  Result<std::vector<std::string>> first_names(const Piece& head) {
    // The head piece must hold at least one tree; at() throws otherwise.
    const Slot& slot = head.trees.at(0);
    first_subject_ = "tree " + quoted(slot.name) + " (" +
                     inputs_[slot.file].display + ":" +
                     std::to_string(slot.line) + ")";
    std::vector<std::string> names;
    TreeFault fault;
    if (!snapshot::file_leaf_names(slot.text, *slot.labels,
                                   snapshot::Dialect::FILES, names, fault)) {
      return word(fault, slot);
    }
    // The caller gets the names in the order they were read; the sorted copy is for comparing
    // taxa.
    leaf_names_ = names;
    std::sort(leaf_names_.begin(), leaf_names_.end());
    return names;
  }

  Error duplicate_name(const Piece& head, std::string_view name) const {
    const Slot& slot = head.trees.at(0);
    return sentences::repeated_leaf(subject(slot.file, slot.line, slot.name),
                                    name);
  }

  // Points the context and the feed at one leaf index. Later pull() calls follow the stored
  // pointer, so `ctx` must outlive them and stay where it is.
  void prepare(ParseContext& ctx) {
    ctx.dialect = snapshot::Dialect::FILES;
    leaves_ = &ctx.leaf_index;
    for (Translation& block : blocks_) block.resolve(*leaves_);
  }

  // Turns each slot's text into the snapshot at the same index of `out`, stopping at the piece's
  // first fault or once `first` reports a stop. The snapshots after that point stay as resize()
  // made them.
  void parse(Piece& piece, std::uint64_t first_tree, const ParseContext& ctx,
             FirstError& first, snapshot::ParseScratch& scratch) const {
    piece.out.resize(piece.trees.size());
    for (std::size_t j = 0; j < piece.trees.size(); ++j) {
      if (first.stopped()) break;
      const Slot& slot = piece.trees[j];
      TreeFault fault;
      if (!snapshot::file_snapshot(slot.text, *slot.labels, ctx, piece.out[j],
                                   fault, scratch)) {
        // The index within the whole read: slot 3 of a piece that starts at tree 200 is tree 203.
        fault.tree = first_tree + j;
        first.offer(word(fault, slot));
        break;
      }
    }
    // The texts go as soon as they are read; names stay for settle().
    for (Slot& slot : piece.trees) slot.text = {};
    // Dropped after the loop above, since a view left in a slot would dangle. A fault's message is
    // already worded by then, because word() needs the text.
    piece.buffers.clear();
  }

  // Pieces must be settled in read order: a tree's position in these three parallel lists is the
  // index by which name() finds it.
  void settle(Piece& piece) {
    for (Slot& slot : piece.trees) {
      names_.push_back(std::move(slot.name));
      files_.push_back(slot.file);
      lines_.push_back(slot.line);
    }
    piece.trees.clear();
  }

  const snapshot::TreeNamer& namer() const { return *this; }

  // The interner's faults, by the tree's index in the read.
  Error name(const TreeFault& fault) const override {
    // Only settled trees can be named; the check stops an index beyond them.
    TM_CHECK(fault.tree < names_.size());
    const auto k = static_cast<std::size_t>(fault.tree);
    return say(fault, subject(files_[k], lines_[k], names_[k]), "");
  }

  // What the feed kept of the trees: all but the set, which the caller has.
  FileTrees take() {
    // Moves the lists out, so anything that needs name() must come before this call. The two empty
    // braces stand for the set and the pruned counts, which read() fills in.
    return FileTrees{{},
                     std::move(names_),
                     std::move(files_),
                     std::move(lines_),
                     std::move(totals_),
                     {}};
  }

 private:
  // False with a good status_ means no inputs are left; false with an error in status_ means this
  // file could not be opened or counted.
  bool open_next() {
    if (next_file_ == inputs_.size()) return false;
    file_ = static_cast<std::uint32_t>(next_file_++);
    const FileInput& input = inputs_[file_];
    SplitOptions split{input.display, input.stem, options_.burnin.count,
                       options_.thin};
    // A share of the trees needs their number first, so the file is opened and split twice: once
    // to count, once to keep.
    if (options_.burnin.fractional) {
      const std::optional<std::uint64_t> trees = count_trees(input);
      if (!trees) return false;
      // The cast cuts off the decimals: 0.25 of 10 trees is 2.5, so 2 are dropped.
      split.burnin = static_cast<std::uint64_t>(options_.burnin.fraction *
                                                static_cast<double>(*trees));
    }
    if (!open(input)) return false;
    // All files share blocks_, so tables of earlier files stay valid for pieces still being
    // parsed.
    splitter_.emplace(*source_, std::move(split), blocks_);
    return true;
  }

  bool open(const FileInput& input) {
    Result<std::unique_ptr<ByteSource>> opened = input.open();
    if (!opened) {
      // The source's error text does not name the file, so the name is put in front here.
      status_ = Error{input.display + ": " + opened.error().text};
      return false;
    }
    source_ = std::move(opened).value();
    TM_CHECK(source_ != nullptr);
    return true;
  }

  // A first pass that keeps no tree: the file's tree count, and every
  // statement-level fault already.
  std::optional<std::uint64_t> count_trees(const FileInput& input) {
    if (!open(input)) return std::nullopt;
    // A deque of its own keeps the counting pass's tables out of blocks_.
    std::deque<Translation> blocks;
    // No tree number exceeds a burn-in of UINT64_MAX, so next() keeps nothing and runs through the
    // whole file in one call.
    Splitter counter(*source_,
                     SplitOptions{input.display, input.stem, UINT64_MAX, 1},
                     blocks);
    TreeText tree;
    while (counter.next(tree)) {
    }
    source_.reset();
    if (!counter.status()) {
      status_ = counter.status();
      return std::nullopt;
    }
    return counter.trees();
  }

  std::string subject(std::uint32_t file, std::uint64_t line,
                      std::string_view name) const {
    return inputs_[file].display + ":" + std::to_string(line) + ": tree " +
           quoted(name);
  }

  Error say(const TreeFault& fault, const std::string& who,
            std::string_view detail) const {
    // Files have translate tables, so a label missing from one is named.
    if (fault.kind == Kind::UNKNOWN_LABEL) {
      return Error{who + ": leaf label " + quoted(fault.what) +
                   " is not in the translate block"};
    }
    return sentences::tree_fault(fault, who, first_subject_, detail);
  }

  // A fault met while parsing `slot`, with its text at hand.
  [[gnu::cold]] Error word(const TreeFault& fault, const Slot& slot) const {
    // These faults concern the tree as a whole, so they are reported at the line its text starts
    // on.
    const bool whole = fault.kind == Kind::FOREIGN_LEAF ||
                       fault.kind == Kind::MISSING_LEAVES ||
                       fault.kind == Kind::SAME_KEY;
    // Clamped so that the newline count stays inside the text.
    const std::size_t at = whole ? 0 : std::min(fault.at, slot.text.size());
    const std::uint64_t line =
        slot.line + count_newlines(slot.text.data(), slot.text.data() + at);
    const std::string who = subject(slot.file, line, slot.name);
    // Listing the differing taxa reads the tree's names a second time, so it is done for these two
    // kinds only.
    if (fault.kind != Kind::FOREIGN_LEAF && fault.kind != Kind::MISSING_LEAVES)
      return say(fault, who, "");
    return say(fault, who, taxa_difference(fault, slot));
  }

  // ": 1 missing ('A'), 1 extra ('E')" for a tree whose taxa differ from
  // the first tree's; only the extra one met when the tree reads no further.
  std::string taxa_difference(const TreeFault& fault, const Slot& slot) const {
    std::vector<std::string> names;
    // The text may have a syntax fault beyond the one being reported; the second reading's own
    // fault is dropped so that the first one stands.
    TreeFault ignored;
    TreeFault listed;
    if (snapshot::file_leaf_names(slot.text, *slot.labels,
                                  snapshot::Dialect::FILES, names, ignored)) {
      snapshot::list_differing_taxa(leaf_names_, std::move(names), listed);
    } else if (fault.kind == Kind::FOREIGN_LEAF) {
      listed.extra.push_back(fault.what);
    }
    return sentences::taxa_difference(listed.missing, listed.extra);
  }

  std::span<const FileInput> inputs_;
  FileOptions options_;
  std::size_t next_file_ = 0;
  // The input now being split, one behind next_file_ once a file has been opened.
  std::uint32_t file_ = 0;
  // Declared before splitter_, so it is also destroyed after it.
  std::unique_ptr<ByteSource> source_;
  std::optional<Splitter> splitter_;
  std::deque<Translation> blocks_;
  // Null until prepare() runs; pull() leaves tables unresolved until then.
  const snapshot::LeafIndex* leaves_ = nullptr;
  Status status_;
  std::vector<std::string> leaf_names_;  // sorted
  std::string first_subject_;
  std::vector<std::string> names_;
  std::vector<std::uint32_t> files_;
  std::vector<std::uint64_t> lines_;
  std::vector<std::uint64_t> totals_;
};

// The shortest digits that read back as the same double, so 1.5 prints as "1.5"; 32 bytes hold any
// such result.
[[gnu::cold]] std::string shortest(double v) {
  char buf[32];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

}  // namespace

FileInput posix_input(const std::string& path) {
  FileInput input;
  input.display = path;
  input.stem = stem_of(path);
  // The path is captured by value, so the input can be opened after the caller's string is gone.
  // Each call opens the file anew and reads from its start, as a counting pass followed by a
  // keeping pass needs.
  input.open = [path]() -> Result<std::unique_ptr<ByteSource>> {
    Result<PosixFile> file = PosixFile::open(path);
    if (!file) return std::move(file).error();
    return std::unique_ptr<ByteSource>(
        std::make_unique<PosixFile>(std::move(file).value()));
  };
  return input;
}

// Cuts at the last dot of the last component: "a/run.old.t" gives "run.old". A path ending in '/'
// gives an empty stem.
std::string stem_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view base =
      slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return std::string(base);
  // Leading dots name a hidden file; they start no extension.
  const std::size_t first = base.find_first_not_of('.');
  // In "..a" the first other character comes after the last dot, so the whole name is kept; ".x.t"
  // has one between its dots and gives ".x".
  if (first == std::string_view::npos || first >= dot) return std::string(base);
  return std::string(base.substr(0, dot));
}

Result<FileTrees> read(std::span<const FileInput> inputs,
                       const FileOptions& options) {
  // The splitter takes tree numbers modulo thin, so zero must not reach it.
  if (options.thin == 0) return Error{"thin must be at least 1, got 0"};
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (options.burnin.fractional &&
      !(options.burnin.fraction >= 0.0 && options.burnin.fraction < 1.0)) {
    return Error{"a fractional burnin must be at least 0 and below 1, got " +
                 shortest(options.burnin.fraction)};
  }
  std::optional<FileTrees> out;
  snapshot::PruneRecord record;
  const auto run = [&](const snapshot::ReadOptions& read,
                       snapshot::PruneRecord* pruning)
      -> Result<snapshot::Snapshots> {
    // Each run starts with a fresh feed, and so reads the files from the beginning with no names
    // or tables left from an earlier run.
    FileFeed feed(inputs, options);
    Result<snapshot::Snapshots> set =
        snapshot::detail::drive(feed, read, pruning);
    if (!set) return std::move(set).error();
    // Asked while the feed still holds the tree names, which take() below moves away.
    if (pruning != nullptr && !read.survey) {
      if (auto lacking = snapshot::lacking_error(*pruning, feed.namer()))
        return std::move(*lacking);
    }
    out = feed.take();
    return set;
  };
  Result<snapshot::Snapshots> set =
      snapshot::read_choosing(options.leaves, options.read, record, run);
  // `out` is filled only by a run that succeeded, so it is not touched before this check.
  if (!set) return std::move(set).error();
  out->set = std::move(set).value();
  out->pruned = std::move(record.pruned);
  return std::move(*out);
}

}  // namespace tesselmark::files
