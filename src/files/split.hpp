// One tree file cut into its trees, on the calling thread.
//
//   #NEXUS
//   begin taxa; ... end;                    skipped; quotes and comments
//                                           may hide ';' inside
//   begin trees;
//     translate 1 Ant, 2 'Bee fly';         -> the block's Translation
//     tree gen.0 = [&U] ((1,2),...);        -> a TreeText: its Newick text,
//   end;                                       name, line and Translation
//
// or plain Newick: trees ending in ';', blanks and [comments] between them,
// named "<stem>:<k>" for the k-th tree of the file.
//
// No tree is parsed here: the splitter finds where each text ends (its ';'
// outside quotes and comments) with a byte scan and hands it on. Burn-in
// and thinning happen here too, so dropped trees never leave the splitter.
// Every statement-level fault is reported with the file and line, and with
// the tree when one is being read.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "files/source.hpp"
#include "files/window.hpp"
#include "snapshot/labels.hpp"

namespace tesselmark::files {

struct SplitOptions {
  std::string display;       // the file as messages name it
  std::string stem;          // plain Newick trees are named "<stem>:<k>"
  std::uint64_t burnin = 0;  // trees dropped at the start of the file
  std::uint64_t thin = 1;    // then every thin-th tree is kept (>= 1)
};

// What stopped a split, before it is put into words: status() says it in
// the tree reader's words, and a reader with words of its own takes this.
struct SplitFault {
  enum class Kind : std::uint8_t {
    OTHER,      // `what` says it all
    NO_TREES,   // the file is empty or holds no tree statement
    CUT_SHORT,  // the file ends before a tree's ';'
    NO_TREE,    // a tree statement with nothing after its '='
  };
  Kind kind = Kind::OTHER;
  std::optional<std::uint64_t> line;
  std::optional<std::string> tree;  // the tree being read, if any
  std::uint64_t command_line = 0;   // of a NEXUS tree statement's 'tree'
  std::string what;
};

struct TreeText {
  std::string_view text;   // through its ';', in the buffer of buffer()
  std::uint64_t line = 0;  // of the text's first byte
  std::uint64_t offset = 0;  // of the text's first byte in the file
  std::string name;
  // The tree's block; the reader resolves it to leaf indices.
  snapshot::Translation* labels = nullptr;
};

class Splitter {
 public:
  // New trees blocks are appended to `blocks`, whose elements never move.
  Splitter(ByteSource& source, SplitOptions options,
           std::deque<snapshot::Translation>& blocks);

  // The next tree the options keep; false at the end of the file or on a
  // failure (status() tells which).
  bool next(TreeText& out);
  const Status& status() const noexcept { return status_; }
  // The failure of status(), unworded.
  const SplitFault& fault() const noexcept { return fault_; }

  // Whether the file is NEXUS (known once next() was called).
  bool nexus() const noexcept { return nexus_; }

  // Tree statements met so far, kept or not.
  std::uint64_t trees() const noexcept { return seen_; }

  // The buffer holding the last tree's text.
  std::shared_ptr<const Buffer> buffer() const { return window_.buffer(); }
  const Buffer* buffer_address() const noexcept {
    return window_.buffer_address();
  }

 private:
  enum class Block : std::uint8_t { NONE, TREES, OTHER };
  enum class Scan : std::uint8_t { SEMICOLON, END, FAILED };
  struct Word;

  bool start();
  bool next_newick(TreeText& out);
  bool next_nexus(TreeText& out);
  bool tree_statement(std::size_t command_end, TreeText& out);
  bool translate_statement(std::size_t command);
  bool skip_statement(const std::string& command, std::size_t at);
  bool finish_nexus();
  bool keep(std::string_view name, std::size_t text, const char* semi,
            TreeText& out);

  bool fill();
  bool skip_blanks();
  bool word(Word& out);
  Scan to_semicolon(bool anchored);

  bool fail(std::size_t at, std::string_view what,
            SplitFault::Kind kind = SplitFault::Kind::OTHER);
  bool fail_at_line(std::uint64_t line, std::string what);
  bool fail_no_line(std::string_view what,
                    SplitFault::Kind kind = SplitFault::Kind::OTHER);
  bool fail_window();
  bool failed(SplitFault fault);

  Window window_;
  SplitOptions options_;
  std::deque<snapshot::Translation>& blocks_;
  Status status_;
  SplitFault fault_;
  const char* p_ = nullptr;     // next byte to read
  const char* keep_ = nullptr;  // first byte a refill must keep
  const char* end_ = nullptr;
  bool started_ = false;
  bool nexus_ = false;
  Block block_ = Block::NONE;
  std::string block_name_;
  std::uint64_t begin_line_ = 0;
  bool saw_trees_block_ = false;
  snapshot::Translation* labels_ = nullptr;
  std::uint64_t block_trees_ = 0;
  std::uint64_t seen_ = 0;
  // While a tree's text is read: its name, for the messages, and the line
  // of its NEXUS statement.
  const std::string* reading_ = nullptr;
  std::uint64_t command_line_ = 0;
  // Where the last quote or comment that was never closed began.
  std::size_t open_ = 0;
};

}  // namespace tesselmark::files
