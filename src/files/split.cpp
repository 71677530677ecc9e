// The splitter: NEXUS commands and plain Newick trees, read statement by
// statement out of the window.
//
// Positions inside a statement are kept as offsets from `keep_`, the first
// byte a refill must keep: a refill moves the kept bytes to the front of a
// buffer, and offsets from their first byte stay true. While a tree's text
// or a command the splitter reads is open, `keep_` holds its start; while
// a skipped statement streams past, only the quote or comment being read
// is kept, so a block of any size costs one buffer.
#include "files/split.hpp"

#include <utility>

#include "common/ascii.hpp"
#include "files/scan.hpp"
#include "snapshot/quote.hpp"

namespace tesselmark::files {

namespace {

inline bool is_blank(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// The NEXUS signature, after an optional byte-order mark and blanks.
constexpr std::string_view BOM = "\xEF\xBB\xBF";
// In lower case because it is compared through equals_lower(), which makes "#NEXUS" match too.
constexpr std::string_view SIGNATURE = "#nexus";

// Tells a command that may be skipped from stray text: "title" passes, while "(a" and an empty
// word do not.
bool is_alpha(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const char l = ascii::lower(c);
    if (l < 'a' || l > 'z') return false;
  }
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii::lower(c);
  return out;
}

std::string quoted(std::string_view s) {
  return snapshot::quote_for_message(s, '\'');
}

[[gnu::cold]] std::string unclosed(char open) {
  if (open == '[') return "a '[' comment is never closed";
  std::string what = "a ";
  what += open;
  what += " quote is never closed";
  return what;
}

}  // namespace

// One token of a NEXUS statement. Its offsets cover the raw text, quotes included, and hold only
// while keep_ marks the same byte.
struct Splitter::Word {
  enum Kind : std::uint8_t {
    BARE,
    QUOTED,
    MARK,  // a ',', '=' or '*' standing alone
    END,   // the statement's ';' (not consumed)
    NONE,  // the end of the data
  };
  Kind kind = NONE;
  std::size_t begin = 0;  // offsets from keep_
  std::size_t end = 0;
  std::string value;  // quotes removed

  // The kind is checked as well, so a quoted '=' counts as a name and not as a mark.
  bool is(char mark) const {
    return kind == MARK && value.size() == 1 && value[0] == mark;
  }
  bool name_like() const { return kind == BARE || kind == QUOTED; }
};

Splitter::Splitter(ByteSource& source, SplitOptions options,
                   std::deque<snapshot::Translation>& blocks)
    : window_(source), options_(std::move(options)), blocks_(blocks) {}

// ---- failures ----

[[gnu::cold]] bool Splitter::failed(SplitFault fault) {
  // Builds "run1.t:57: tree 'gen.500': ..." from whichever parts the fault has. The result is
  // always false, so callers can return it directly, and the status set here makes every later
  // next() return false.
  std::string text = options_.display;
  if (fault.line) {
    text += ':';
    text += std::to_string(*fault.line);
  }
  text += ": ";
  if (fault.tree) {
    text += "tree ";
    text += quoted(*fault.tree);
    text += ": ";
  }
  text += fault.what;
  status_ = Error{std::move(text)};
  fault_ = std::move(fault);
  return false;
}

[[gnu::cold]] bool Splitter::fail(std::size_t at, std::string_view what,
                                  SplitFault::Kind kind) {
  // `at` counts from keep_, so keep_ must not have moved since the offset was taken.
  SplitFault fault{kind, window_.line_at(keep_ + at), std::nullopt,
                   command_line_, std::string(what)};
  // Set only while a tree's text is being reached or scanned; other faults carry no tree name.
  if (reading_ != nullptr) fault.tree = *reading_;
  return failed(std::move(fault));
}

[[gnu::cold]] bool Splitter::fail_at_line(std::uint64_t line,
                                          std::string what) {
  return failed(SplitFault{SplitFault::Kind::OTHER, line, std::nullopt, 0,
                           std::move(what)});
}

[[gnu::cold]] bool Splitter::fail_no_line(std::string_view what,
                                          SplitFault::Kind kind) {
  return failed(
      SplitFault{kind, std::nullopt, std::nullopt, 0, std::string(what)});
}

[[gnu::cold]] bool Splitter::fail_window() {
  // A read error belongs to no line. Any other stop handled here is bad UTF-8, placed at end_,
  // where the usable bytes stop.
  if (window_.stop() == Window::Stop::READ_ERROR)
    return fail_no_line(window_.read_error());
  return fail(static_cast<std::size_t>(end_ - keep_),
              "the text is not valid UTF-8");
}

// ---- reading ----

bool Splitter::fill() {
  // A refill can move the kept bytes, so p_ is carried over as an offset: 40 bytes past keep_
  // before, 40 past the new keep_ after. Any other raw pointer into the window is stale once this
  // returns, which is why callers hold offsets. On false, window_.stop() gives the reason.
  const auto at = static_cast<std::size_t>(p_ - keep_);
  const bool more = window_.more(keep_);
  keep_ = window_.begin();
  p_ = keep_ + at;
  end_ = window_.end();
  return more;
}

// Passes blanks and comments. The end of the data also returns true, with p_ == end_, so callers
// must test for it before reading *p_.
bool Splitter::skip_blanks() {
  for (;;) {
    if (p_ == end_ && !fill()) {
      return window_.stop() == Window::Stop::END || fail_window();
    }
    const char c = *p_;
    // Comments do not nest: in "[a[b]]" the first ']' closes the comment, and the second arrives
    // here and is skipped like a blank.
    if (is_blank(c) || c == ']') {
      ++p_;
      continue;
    }
    if (c != '[') return true;
    const auto open = static_cast<std::size_t>(p_ - keep_);
    const char* close = find_byte(p_ + 1, end_, ']');
    while (close == end_) {
      // Moving to the end before the refill means that only the new bytes are searched next.
      // `open` still finds the '[' for the message, since it is an offset.
      p_ = end_;
      if (!fill()) {
        if (window_.stop() != Window::Stop::END) return fail_window();
        return fail(open, unclosed('['));
      }
      close = find_byte(p_, end_, ']');
    }
    p_ = close + 1;
  }
}

// Reads the next token into `w`. The end of the data is a NONE word and not a failure; what it
// means is for the caller to say.
bool Splitter::word(Word& w) {
  if (!skip_blanks()) return false;
  w.value.clear();
  w.begin = static_cast<std::size_t>(p_ - keep_);
  w.end = w.begin;
  if (p_ == end_) {
    w.kind = Word::NONE;
    return true;
  }
  const char c = *p_;
  if (c == ';') {
    // The ';' is left in place so that whoever ends the statement passes it once.
    w.kind = Word::END;
    return true;
  }
  if (c == ',' || c == '=' || c == '*') {
    w.kind = Word::MARK;
    w.value.push_back(c);
    ++p_;
    w.end = w.begin + 1;
    return true;
  }
  if (c == '\'' || c == '"') {
    w.kind = Word::QUOTED;
    ++p_;
    for (;;) {
      if (p_ == end_ && !fill()) {
        if (window_.stop() != Window::Stop::END) return fail_window();
        return fail(w.begin, unclosed(c));
      }
      const char* close = find_byte(p_, end_, c);
      w.value.append(p_, close);
      p_ = close;
      // No closing quote in the bytes at hand: what was there is already in the value, so the loop
      // refills and goes on.
      if (close == end_) continue;
      ++p_;
      // Doubling escapes only the single quote; a double-quoted word ends at its next '"'.
      if (c != '\'') break;
      // '' inside single quotes stands for one quote.
      if (p_ == end_ && !fill()) {
        if (window_.stop() != Window::Stop::END) return fail_window();
        // The data ended right after the quote, so it cannot be half of a pair and the word is
        // complete.
        break;
      }
      if (*p_ != '\'') break;
      // For 'it''s' the value grows from "it" to "it'" here, and the next round appends "s".
      w.value.push_back('\'');
      ++p_;
    }
    w.end = static_cast<std::size_t>(p_ - keep_);
    return true;
  }
  // The first byte is no blank, bracket, quote, mark or ';', as those were dealt with above, so
  // the loop takes at least one byte and callers make progress.
  w.kind = Word::BARE;
  for (;;) {
    if (p_ == end_ && !fill()) {
      if (window_.stop() != Window::Stop::END) return fail_window();
      break;
    }
    const char b = *p_;
    if (is_blank(b) || b == '[' || b == ']' || b == '\'' || b == '"' ||
        b == ',' || b == '=' || b == '*' || b == ';')
      break;
    w.value.push_back(b);
    ++p_;
  }
  w.end = static_cast<std::size_t>(p_ - keep_);
  return true;
}

// Moves p_ just past the next ';' that lies outside quotes and comments. `anchored` leaves keep_
// alone, so the whole stretch stays in memory; otherwise keep_ follows along and the bytes passed
// can go. FAILED has its error set already, while END leaves the wording to the caller.
Splitter::Scan Splitter::to_semicolon(bool anchored) {
  for (;;) {
    const char* q = find_special(p_, end_);
    if (q == end_) {
      p_ = end_;
      if (!anchored) keep_ = p_;
      if (fill()) continue;
      if (window_.stop() == Window::Stop::END) return Scan::END;
      fail_window();
      return Scan::FAILED;
    }
    const char c = *q;
    if (c == ';') {
      p_ = q + 1;
      return Scan::SEMICOLON;
    }
    // A doubled quote needs no special case: 'it''s' is passed as two quoted stretches that touch,
    // and a ';' in either stays hidden.
    const char close = c == '[' ? ']' : c;
    // Kept from the opening byte on, so that a quote or comment that is never closed can be
    // reported at the line where it starts.
    if (!anchored) keep_ = q;
    const auto open = static_cast<std::size_t>(q - keep_);
    const char* r = find_byte(q + 1, end_, close);
    while (r == end_) {
      p_ = end_;
      if (!fill()) {
        if (window_.stop() != Window::Stop::END) {
          fail_window();
        } else {
          fail(open, unclosed(c));
        }
        return Scan::FAILED;
      }
      r = find_byte(p_, end_, close);
    }
    p_ = r + 1;
  }
}

// ---- the file ----

bool Splitter::start() {
  started_ = true;
  if (!fill()) {
    if (window_.stop() != Window::Stop::END) return fail_window();
    return fail_no_line("the file is empty", SplitFault::Kind::NO_TREES);
  }
  // Enough bytes to see the signature behind a mark and blanks; a file
  // with more blanks up front than a chunk is read as Newick either way.
  while (end_ - p_ < 64 && fill()) {
  }
  // A failed read also ends the loop above; it must not pass for a short file.
  if (window_.stop() == Window::Stop::READ_ERROR) return fail_window();
  const std::string_view head(p_, static_cast<std::size_t>(end_ - p_));
  std::size_t at = head.starts_with(BOM) ? BOM.size() : 0;
  // Passes the byte-order mark, so that the text of a first Newick tree does not begin with it.
  p_ += at;
  while (at < head.size() && is_blank(head[at])) ++at;
  if (ascii::equals_lower(head.substr(at, SIGNATURE.size()), SIGNATURE)) {
    const std::size_t after = at + SIGNATURE.size();
    // The signature must end as a word: "#nexus[v]" counts, "#nexus2" does not.
    if (after == head.size() || is_blank(head[after]) || head[after] == '[' ||
        head[after] == ';') {
      nexus_ = true;
      // `after` counts from before the byte-order mark, so it is added to keep_ and not to p_,
      // which has already moved.
      p_ = keep_ + after;
    }
  }
  return true;
}

bool Splitter::next(TreeText& out) {
  // A failure is final: every later call returns false and the first error stays.
  if (!status_) return false;
  if (!started_ && !start()) return false;
  return nexus_ ? next_nexus(out) : next_newick(out);
}

bool Splitter::keep(std::string_view name, std::size_t text, const char* semi,
                    TreeText& out) {
  // The start arrives as an offset because scanning to the ';' may have refilled the window. The
  // text includes its ';' and points into the window's current buffer, so the caller must hold
  // that buffer to keep it.
  const char* begin = keep_ + text;
  out.text =
      std::string_view(begin, static_cast<std::size_t>(semi + 1 - begin));
  out.line = window_.line_at(begin);
  out.offset = window_.offset_at(begin);
  out.name.assign(name);
  out.labels = labels_;
  return true;
}

bool Splitter::next_newick(TreeText& out) {
  // Plain Newick has no translate command, so one table with no entries serves every tree of the
  // file.
  if (labels_ == nullptr) labels_ = &blocks_.emplace_back();
  for (;;) {
    // Lets go of the statement before; its bytes need not survive the next refill.
    keep_ = p_;
    if (!skip_blanks()) return false;
    if (p_ == end_) {
      // Running out of text is an error only if no tree was seen; otherwise the status stays good
      // and false means the end.
      if (seen_ == 0)
        fail_no_line("the file holds no trees", SplitFault::Kind::NO_TREES);
      return false;
    }
    // The kept text starts at the first byte after blanks and comments, which is also the line the
    // tree is reported at.
    keep_ = p_;
    if (*p_ == ';') return fail(0, "';' with no tree before it");
    ++seen_;
    const std::string name = options_.stem + ":" + std::to_string(seen_);
    // Points at a local, so it is cleared below before anything returns, but after fail() has used
    // it for the message.
    reading_ = &name;
    const Scan scan = to_semicolon(true);
    if (scan == Scan::END) {
      fail(0, "the file ends before the tree's ';'",
           SplitFault::Kind::CUT_SHORT);
    }
    reading_ = nullptr;
    if (scan != Scan::SEMICOLON) return false;
    // With a burn-in of 10 and a thin of 3, trees 11, 14 and 17 are kept. The first test also
    // keeps the unsigned subtraction from wrapping.
    if (seen_ > options_.burnin &&
        (seen_ - options_.burnin - 1) % options_.thin == 0) {
      return keep(name, 0, p_ - 1, out);
    }
  }
}

bool Splitter::next_nexus(TreeText& out) {
  Word command;
  for (;;) {
    keep_ = p_;
    if (!skip_blanks()) return false;
    if (p_ == end_) return finish_nexus();
    // An empty statement, allowed both inside and outside blocks.
    if (*p_ == ';') {
      ++p_;
      continue;
    }
    keep_ = p_;
    if (!word(command)) return false;
    const std::string name = lower(command.value);
    // Outside a block only "begin" has an effect; any other command falls through to
    // skip_statement().
    if (block_ == Block::NONE) {
      if (name == "begin") {
        Word block;
        if (!word(block)) return false;
        block_name_ = block.name_like() ? lower(block.value) : std::string();
        // Taken now, because the block's start is long gone from the window when finish_nexus()
        // may need its line.
        begin_line_ = window_.line_at(keep_ + command.begin);
        if (block_name_ == "trees") {
          block_ = Block::TREES;
          saw_trees_block_ = true;
          // Each trees block gets a table of its own, since its translate command holds for that
          // block alone.
          labels_ = &blocks_.emplace_back();
          block_trees_ = 0;
        } else {
          block_ = Block::OTHER;
        }
      }
    } else if (name == "end" || name == "endblock") {
      block_ = Block::NONE;
    } else if (block_ == Block::TREES) {
      if (name == "tree" || name == "utree") {
        if (tree_statement(command.end, out)) return true;
        // A false result covers both a failure and a tree dropped by burn-in or thinning; only the
        // status tells them apart.
        if (!status_) return false;
        continue;
      }
      if (name == "translate") {
        if (!translate_statement(command.begin)) return false;
        continue;
      }
      if (!is_alpha(command.value))
        return fail(command.begin, "expected a 'tree NAME = ...;' statement");
    }
    if (!skip_statement(name, command.begin)) return false;
  }
}

bool Splitter::skip_statement(const std::string& command, std::size_t at) {
  // The statement's start goes with the streamed bytes: its line is taken
  // now, for the message of a file that ends inside it.
  const std::uint64_t line = window_.line_at(keep_ + at);
  const Scan scan = to_semicolon(false);
  if (scan == Scan::SEMICOLON) return true;
  if (scan == Scan::END)
    fail_at_line(line, quoted(command) + " statement without ';'");
  return false;
}

// Returns false in every case; the status stays good only when all blocks are closed and at least
// one tree was seen.
bool Splitter::finish_nexus() {
  if (block_ != Block::NONE) {
    return fail_at_line(begin_line_, "'begin " + block_name_ +
                                         ";' has no 'end;' (the file ends "
                                         "inside the block)");
  }
  if (!saw_trees_block_)
    return fail_no_line("a NEXUS file without a trees block");
  if (seen_ == 0)
    return fail_no_line("the file holds no trees", SplitFault::Kind::NO_TREES);
  return false;
}

bool Splitter::tree_statement(std::size_t command_end, TreeText& out) {
  Word w;
  if (!word(w)) return false;
  // A '*' may stand between the command and the name; it is read over.
  if (w.is('*') && !word(w)) return false;
  if (w.kind == Word::NONE)
    return fail(command_end, "tree statement without ';'");
  if (!w.name_like()) return fail(command_end, "tree statement without a name");
  // Moved out because `w` is reused for the '=' that must follow.
  const std::string name = std::move(w.value);
  const std::size_t name_begin = w.begin;
  if (!word(w)) return false;
  if (w.kind == Word::NONE)
    return fail(name_begin, "tree statement without ';'");
  if (!w.is('=')) {
    return fail(name_begin, "tree statement without '=' after its name");
  }
  reading_ = &name;
  command_line_ = window_.line_at(keep_);
  // Comments between the '=' and the tree are passed here and so are not part of the kept text.
  if (!skip_blanks()) {
    reading_ = nullptr;
    return false;
  }
  const auto text = static_cast<std::size_t>(p_ - keep_);
  if (p_ == end_ || *p_ == ';') {
    const bool ok =
        p_ == end_ ? fail(text, "the file ends before the tree's ';'",
                          SplitFault::Kind::CUT_SHORT)
                   : fail(text, "no tree after '='", SplitFault::Kind::NO_TREE);
    reading_ = nullptr;
    return ok;
  }
  // Counted once there is some text, kept or not. seen_ runs through the whole file and drives
  // burn-in and thinning; block_trees_ restarts with each block and serves the check on translate
  // order.
  ++seen_;
  ++block_trees_;
  const Scan scan = to_semicolon(true);
  if (scan == Scan::END) {
    fail(text, "the file ends before the tree's ';'",
         SplitFault::Kind::CUT_SHORT);
  }
  reading_ = nullptr;
  if (scan != Scan::SEMICOLON) return false;
  if (seen_ > options_.burnin &&
      (seen_ - options_.burnin - 1) % options_.thin == 0) {
    return keep(name, text, p_ - 1, out);
  }
  // Dropped by burn-in or thinning: the status is still good, so next_nexus() reads on.
  return false;
}

// Reads entries up to the ';', handing each to the table at its ','. keep_ stays at the command
// throughout, so the words' offsets hold across refills and a faulty entry can be quoted from the
// raw text.
bool Splitter::translate_statement(std::size_t command) {
  if (labels_->has_table())
    return fail(command, "a second translate command in one trees block");
  // Trees already handed out point at this table and may be being parsed, so it must not change
  // after the first one.
  if (block_trees_ > 0)
    return fail(command, "translate command after the first tree of its block");
  labels_->open(window_.line_at(keep_ + command));
  Word entry[3];
  std::size_t words = 0;
  bool marks = false;
  const auto flush = [&]() {
    if (words == 0) return true;  // an empty entry, as after a trailing ','
    const std::size_t first = entry[0].begin;
    // "1 'Homo sapiens'" is two words and passes; "1 Homo sapiens" is three and "1 = A" contains a
    // mark, so both are refused.
    if (words != 2 || marks) {
      const std::size_t last = entry[words - 1].end;
      return fail(first,
                  "translate entry " +
                      quoted(std::string_view(keep_ + first, last - first)) +
                      " is not a label followed by a name");
    }
    switch (labels_->add(entry[0].value, entry[1].value)) {
      case snapshot::Translation::Added::LABEL_TWICE:
        return fail(first, "translate label " + quoted(entry[0].value) +
                               " is given twice");
      case snapshot::Translation::Added::NAME_TWICE:
        return fail(first,
                    "taxon " + quoted(entry[1].value) + " is translated twice");
      case snapshot::Translation::Added::OK:
        break;
    }
    words = 0;
    marks = false;
    return true;
  };
  Word w;
  for (;;) {
    if (!word(w)) return false;
    if (w.kind == Word::NONE)
      return fail(command, "'translate' statement without ';'");
    if (w.kind == Word::END) {
      ++p_;
      // The last entry has no ',' after it, so it is added here. After a trailing ',' there is
      // nothing left to add.
      return flush();
    }
    if (w.is(',')) {
      if (!flush()) return false;
      continue;
    }
    marks = marks || w.kind == Word::MARK;
    // Only the first and last words of an entry are shown; the middle one
    // of a long entry is as good as any.
    entry[words < 2 ? words : 2] = std::move(w);
    // Stops at 3, which already means too many: for five words the slots hold the first, the
    // second and the fifth, and the message quotes everything from first to last.
    if (words < 3) ++words;
  }
}

}  // namespace tesselmark::files
