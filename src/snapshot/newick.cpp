// The Newick reader: one left-to-right pass over the bytes, no recursion.
//
//   text  ( ( A : 1 , B ) : 2 , C ) ;
//   top   the innermost '(' not yet closed: Open{key, first, children}
//   outer the '(' enclosing it, innermost last
//   cur   the subtree just finished: {key, length, first, size}
//
// A subtree's key is the XOR of its leaves' fingerprints, folded into the
// enclosing Open as each child is attached, so leaf sets are never built.
// `walk` owns the grammar and its messages; the entry points differ only
// in their rules (how a label becomes a leaf, which edges are kept, what
// happens at the final ';') and in the dialect, all of which are inlined
// into the walk as template arguments.
#include "snapshot/newick.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <type_traits>

#include "common/checked.hpp"
#include "common/decimal.hpp"
#include "common/fault.hpp"

namespace tesselmark::snapshot {

namespace {

using Kind = TreeFault::Kind;

enum : std::uint8_t { ORDINARY = 0, BLANK = 1, QUOTE = 2, DELIMITER = 3 };

constexpr std::array<std::uint8_t, 256> make_classes(Dialect dialect) {
  std::array<std::uint8_t, 256> c{};
  for (unsigned char b : {'\t', '\n', '\f', '\r', ' '}) c[b] = BLANK;
  c[static_cast<unsigned char>('"')] = QUOTE;
  if (dialect == Dialect::FILES) c[static_cast<unsigned char>('\'')] = QUOTE;
  for (unsigned char b : {'(', ')', ',', ':', ';', '[', ']'}) c[b] = DELIMITER;
  return c;
}
template <Dialect D>
constexpr std::array<std::uint8_t, 256> CLASSES = make_classes(D);

template <Dialect D>
inline std::uint8_t class_of(char c) noexcept {
  return CLASSES<D>[static_cast<unsigned char>(c)];
}
inline bool is_blank(char c) noexcept {
  return class_of<Dialect::PAIRWISE>(c) == BLANK;
}

// ---- faults (cold: the hot path only carries a call) ----

[[gnu::cold, gnu::noinline]] void fail(TreeFault& fault, Kind kind,
                                       std::size_t at, std::string what = {}) {
  fault.kind = kind;
  fault.at = at;
  fault.what = std::move(what);
}

[[gnu::cold, gnu::noinline]] void fail_outside(TreeFault& fault, std::size_t at,
                                               char c) {
  std::string what = "'";
  what += c;
  what += "' outside any subtree";
  fail(fault, Kind::SYNTAX, at, std::move(what));
}

[[gnu::cold, gnu::noinline]] void fail_length(TreeFault& fault, std::size_t at,
                                              std::string_view text) {
  std::string what = "invalid branch length ";
  what += quote_for_message(text);
  what += ": invalid float literal";
  fail(fault, Kind::SYNTAX, at, std::move(what));
}

// ---- tokens ----

// One past the quoted run opening at text[i], or the size when it never
// closes. A '' inside single quotes reads here as a run that closes and
// opens again, which ends in the same place.
inline std::size_t quoted_end(std::string_view text, std::size_t i) noexcept {
  const std::size_t n = text.size();
  const void* close = std::memchr(text.data() + i + 1, text[i], n - i - 1);
  return close ? static_cast<std::size_t>(static_cast<const char*>(close) -
                                          text.data()) +
                     1
               : n;
}

// The first position at or after `pos` that is not an ordinary byte.
template <Dialect D>
inline std::size_t ordinary_end(std::string_view text,
                                std::size_t pos) noexcept {
  const std::size_t n = text.size();
  while (pos < n && class_of<D>(text[pos]) == ORDINARY) ++pos;
  return pos;
}

template <Dialect D>
std::size_t token_end(std::string_view text, std::size_t pos) noexcept {
  const std::size_t n = text.size();
  std::size_t i = pos;
  while (i < n) {
    const std::uint8_t k = class_of<D>(text[i]);
    if (k == DELIMITER) break;
    i = k == QUOTE ? quoted_end(text, i) : i + 1;
  }
  return i;
}

template <Dialect D>
detail::Token token(std::string_view text, std::size_t pos,
                    std::string& scratch) {
  const std::size_t n = text.size();
  std::size_t i = ordinary_end<D>(text, pos);
  if (i == n || class_of<D>(text[i]) == DELIMITER) {
    return detail::Token{text.substr(pos, i - pos), i};
  }
  // Blanks or quotes: find the end, then copy without the outside blanks.
  i = token_end<D>(text, i);
  scratch.clear();
  scratch.reserve(i - pos);
  char open = 0;  // the quote of the run we are in, if any
  for (std::size_t j = pos; j < i; ++j) {
    const char c = text[j];
    if (open != 0) {
      if (c == open) open = 0;
    } else if (class_of<D>(c) == QUOTE) {
      open = c;
    } else if (is_blank(c)) {
      continue;
    }
    scratch.push_back(c);
  }
  return detail::Token{scratch, i};
}

// ---- numbers ----

// Reads blanks and comments from `pos`; returns the first other position,
// or npos for a '[' without a later ']'.
inline std::size_t skip_blanks_and_comments(std::string_view text,
                                            std::size_t pos) noexcept {
  const std::size_t n = text.size();
  while (pos < n) {
    char c = text[pos];
    if (is_blank(c)) {
      ++pos;
    } else if (c == '[') {
      const void* close = std::memchr(text.data() + pos + 1, ']', n - pos - 1);
      if (close == nullptr) return std::string_view::npos;
      pos = static_cast<std::size_t>(static_cast<const char*>(close) -
                                     text.data()) +
            1;
    } else {
      break;
    }
  }
  return pos;
}

// Up to eight decimal digits at p, eight bytes at a time: how many lead
// the word and their value. Needs eight readable bytes at p.
//
//   "262094):"   digits 6, value 262094
//
// A byte is a digit when its high nibble is 3 and adding 6 keeps it so.
// The digits are shifted to the top of the word, so the bytes below them
// read as leading zeros, and three multiplies fold pairs, quads and the
// whole. A carry out of a byte at or above 0xFA can only spoil the bytes
// after it, and it is no digit itself.
[[gnu::always_inline]] inline unsigned digits8(const char* p,
                                               std::uint64_t& value) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  constexpr std::uint64_t HIGH = 0xF0F0F0F0F0F0F0F0ULL;
  const std::uint64_t nibbles =
      (w & HIGH) | (((w + 0x0606060606060606ULL) & HIGH) >> 4);
  const std::uint64_t other = nibbles ^ 0x3333333333333333ULL;
  const unsigned count =
      other == 0 ? 8u : static_cast<unsigned>(std::countr_zero(other)) / 8;
  if (count == 0) {
    value = 0;
    return 0;
  }
  std::uint64_t v = (w & 0x0F0F0F0F0F0F0F0FULL) << (8 * (8 - count));
  v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFULL;
  v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFULL;
  v = (v * 10000 + (v >> 32)) & 0x00000000FFFFFFFFULL;
  value = v;
  return count;
}

// A run of digits from `i`, added to `mantissa`; returns its end. Runs of
// more than 19 digits wrap `mantissa`, which the caller refuses by count.
[[gnu::always_inline]] inline std::size_t digit_run(
    std::string_view text, std::size_t i, std::uint64_t& mantissa) noexcept {
  static constexpr std::uint64_t SCALE[] = {
      1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
  const std::size_t n = text.size();
  if constexpr (std::endian::native == std::endian::little) {
    while (i + 8 <= n) {
      std::uint64_t part = 0;
      const unsigned count = digits8(text.data() + i, part);
      mantissa = mantissa * SCALE[count] + part;
      i += count;
      if (count < 8) return i;
    }
  }
  for (; i < n && decimal::is_digit(text[i]); ++i)
    mantissa = mantissa * 10 + static_cast<unsigned>(text[i] - '0');
  return i;
}

// The common branch length, read in one pass: unsigned digits with an
// optional point, at most 19 digits in all, and an optional exponent of up
// to four digits (MrBayes writes 3.556716e-02), ending at a delimiter.
// Sets `out` exactly as decimal::parse would and returns the end position,
// or returns 0 (a length never starts at 0) for anything else, which then
// takes the general path.
template <Dialect D>
[[gnu::always_inline]] inline std::size_t short_length(std::string_view text,
                                                       std::size_t pos,
                                                       double& out) noexcept {
  using decimal::is_digit;
  const std::size_t n = text.size();
  std::uint64_t mantissa = 0;
  std::size_t i;
  // One digit before the point is the common form: no run to scan.
  if (pos + 1 < n && is_digit(text[pos]) && text[pos + 1] == '.') {
    mantissa = static_cast<unsigned>(text[pos] - '0');
    i = pos + 1;
  } else {
    i = digit_run(text, pos, mantissa);
  }
  std::size_t digits = i - pos;
  std::size_t fraction = 0;
  if (i < n && text[i] == '.') {
    const std::size_t from = ++i;
    i = digit_run(text, i, mantissa);
    fraction = i - from;
    digits += fraction;
  }
  if (digits == 0 || digits > 19) return 0;
  int power = -static_cast<int>(fraction);
  if (i < n && (text[i] | 0x20) == 'e') {
    ++i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-'))
      negative = text[i++] == '-';
    const std::size_t from = i;
    int exponent = 0;
    for (; i < n && i - from < 4 && is_digit(text[i]); ++i)
      exponent = exponent * 10 + (text[i] - '0');
    if (i == from || (i < n && is_digit(text[i]))) return 0;
    power += negative ? -exponent : exponent;
  }
  if (i < n && class_of<D>(text[i]) != DELIMITER) return 0;
  if (mantissa > (std::uint64_t{1} << 53) || power < -22 || power > 22)
    return 0;
  // Both operands are exact doubles, so one operation rounds correctly.
  const auto m = static_cast<double>(mantissa);
  out = power < 0 ? m / decimal::POW10[-power] : m * decimal::POW10[power];
  return i;
}

// The branch length after the ':' at `pos` in any form the syntax allows:
// blanks and comments before it, signs, words, long mantissas.
template <Dialect D>
[[gnu::noinline]] bool any_length(std::string_view text, std::size_t& pos,
                                  double& length, std::string& scratch,
                                  TreeFault& fault) {
  const std::size_t colon = pos;
  pos = skip_blanks_and_comments(text, pos + 1);
  if (pos == std::string_view::npos) [[unlikely]] {
    fail(fault, Kind::SYNTAX, colon, "a '[' comment is never closed");
    return false;
  }
  if (const std::size_t after = short_length<D>(text, pos, length)) {
    pos = after;
    return true;
  }
  const detail::Token t = token<D>(text, pos, scratch);
  if (!t.text.empty()) {
    if (!decimal::parse(t.text, length)) [[unlikely]] {
      fail_length(fault, pos, t.text);
      return false;
    }
  }
  pos = t.end;
  return true;
}

// Reads the branch length after the ':' at `pos` into `length`; moves
// `pos` past it. False with `fault` set for a malformed one. A length
// written right after its ':' takes the inlined short path.
template <Dialect D>
[[gnu::always_inline]] inline bool branch_length(std::string_view text,
                                                 std::size_t& pos,
                                                 double& length,
                                                 std::string& scratch,
                                                 TreeFault& fault) {
  if (const std::size_t after = short_length<D>(text, pos + 1, length))
      [[likely]] {
    pos = after;
    return true;
  }
  return any_length<D>(text, pos, length, scratch, fault);
}

// ---- the walk ----

struct Subtree {
  u128 key = 0;
  double length = 0.0;
  std::uint32_t first = 0;
  std::uint32_t size = 0;
};

struct Open {
  u128 key = 0;
  std::uint32_t first = 0;
  std::uint32_t children = 0;
};

struct WalkEnd {
  bool unary = false;
  std::uint32_t root_children = 0;
  std::uint32_t leaves = 0;
};

// Rules: `bool leaf(std::string_view label, std::size_t at, u128& key)`
// (false with `fault` set to fail), the same as `numbered_leaf(label,
// std::uint64_t value, at, key)` for a label of digits only, `void
// edge(const Subtree&, std::size_t depth, std::uint32_t children)`, and a
// member `TreeFault fault`.
//
// The walk alternates between two states, so that each tests the bytes it
// expects first: before a subtree ('(' or a label are next) and after one
// (':', ',', ')' or ';'). Every other byte takes the same path in both.
template <Dialect D, class Rules>
bool walk(std::string_view text, Rules& rules, WalkEnd& end) {
  const std::size_t n = text.size();
  std::size_t pos = 0;
  Subtree cur;
  // The innermost open subtree lives in locals rather than on the stack:
  // its key is updated at every ',' and read back at its ')', and a key
  // written to memory in halves and reloaded whole stalls the load.
  Open top;
  std::size_t depth = 0;  // '(' not yet closed, `top` included
  std::vector<Open> outer;
  outer.reserve(64);  // deeper trees grow it; most never do
  std::string scratch;
  std::string unquoted;
  std::uint32_t leaves = 0;
  bool unary = false;
  std::uint32_t root_children = 0;
  TreeFault& fault = rules.fault;

  // The byte at `pos` is ')' or ','; the current subtree joins `top`.
  const auto attach = [&](char c) {
    top.key ^= cur.key;
    top.children += 1;
    rules.edge(cur, depth, top.children);
    cur.length = 0.0;
    if (c == ',') return;
    cur.key = top.key;
    cur.first = top.first;
    cur.size = leaves - top.first;
    if (top.children == 1) unary = true;
    if (--depth == 0) {
      root_children = top.children;
    } else {
      top = outer.back();
      outer.pop_back();
    }
  };
  // Blanks, stray ']' and comments, which either state skips alike; false
  // when the byte is none of them or a comment never closes (then `fault`
  // is set and `pos` is npos).
  const auto skip = [&](char c) {
    if (is_blank(c) || c == ']') {
      ++pos;
      return true;
    }
    if (c != '[') return false;
    const std::size_t open = pos;
    pos = skip_blanks_and_comments(text, pos);
    if (pos == std::string_view::npos) [[unlikely]] {
      fail(fault, Kind::SYNTAX, open, "a '[' comment is never closed");
      return false;
    }
    return true;
  };
  const auto end_of_text = [&] {
    fail(fault, Kind::SYNTAX, n, "the tree does not end in ';'");
    return false;
  };

  for (;;) {
    // Before a subtree.
    for (;;) {
      if (pos >= n) [[unlikely]]
        return end_of_text();
      const char c = text[pos];
      if (c == '(') {
        if (depth != 0) outer.push_back(top);
        top = Open{0, leaves, 0};
        ++depth;
        ++pos;
        continue;
      }
      const std::uint8_t k = class_of<D>(c);
      if (k == ORDINARY || k == QUOTE) [[likely]] {
        u128 key = 0;
        std::size_t stop;
        // Tree files mostly number their leaves (NEXUS translate tables):
        // a run of digits is measured and valued in one step, without the
        // branches a byte loop mispredicts as label lengths vary.
        std::uint64_t number = 0;
        unsigned digits = 0;
        if constexpr (D == Dialect::FILES) {
          if (decimal::is_digit(c) && pos + 8 <= n)
            digits = digits8(text.data() + pos, number);
        }
        if (digits != 0 && digits < 8 &&
            class_of<D>(text[pos + digits]) == DELIMITER) {
          stop = pos + digits;
          if (!rules.numbered_leaf(text.substr(pos, digits), number, pos, key))
              [[unlikely]]
            return false;
        } else {
          // Most labels are one run of ordinary bytes ending at a
          // delimiter; only blanks or quotes need the copying scan.
          stop = ordinary_end<D>(text, pos);
          std::string_view label;
          if (stop == n || class_of<D>(text[stop]) == DELIMITER) [[likely]] {
            label = text.substr(pos, stop - pos);
          } else {
            const detail::Token t = token<D>(text, pos, scratch);
            label = t.text;
            stop = t.end;
            if constexpr (D == Dialect::FILES)
              label = detail::file_label_name(label, unquoted);
          }
          if (!rules.leaf(label, pos, key)) [[unlikely]]
            return false;
        }
        if (leaves == std::numeric_limits<std::uint32_t>::max()) [[unlikely]]
          size_overflow();
        cur = Subtree{key, 0.0, leaves, 1};
        ++leaves;
        pos = stop;
        // A leaf's length follows its label nearly always.
        if (pos < n && text[pos] == ':' &&
            !branch_length<D>(text, pos, cur.length, scratch, fault))
          return false;
        break;
      }
      if (skip(c)) continue;
      if (pos == std::string_view::npos) return false;
      if (c == ';') {
        fail(fault, Kind::SYNTAX, pos,
             depth != 0 ? "a '(' is never closed" : "the tree is empty");
      } else if ((c == ')' || c == ',') && depth == 0) {
        fail_outside(fault, pos, c);
      } else {  // an empty leaf before ')', ',' or ':'
        fail(fault, Kind::UNNAMED_LEAF, pos);
      }
      return false;
    }

    // After a subtree.
    for (;;) {
      if (pos >= n) [[unlikely]]
        return end_of_text();
      const char c = text[pos];
      if (c == ',' || c == ')') {
        if (depth == 0) [[unlikely]] {
          fail_outside(fault, pos, c);
          return false;
        }
        attach(c);
        ++pos;
        if (c == ',') break;
        // So does a group's after its ')'.
        if (pos < n && text[pos] == ':' &&
            !branch_length<D>(text, pos, cur.length, scratch, fault))
          return false;
        continue;
      }
      if (c == ':') {
        if (!branch_length<D>(text, pos, cur.length, scratch, fault))
          return false;
        continue;
      }
      if (c == ';') {
        if (depth != 0) [[unlikely]] {
          fail(fault, Kind::SYNTAX, pos, "a '(' is never closed");
          return false;
        }
        end = WalkEnd{unary, root_children, leaves};
        return true;
      }
      if (skip(c)) continue;
      if (pos == std::string_view::npos) return false;
      if (c == '(') [[unlikely]] {
        fail(fault, Kind::SYNTAX, pos, "'(' after a finished subtree");
        return false;
      }
      // A label of a finished subtree carries nothing we use.
      pos = token_end<D>(text, pos);
    }
  }
}

// ---- labels ----

// The pairwise functions' labels: through the tree's translate map when it
// has entries (a miss is an unnamed leaf), else names as written.
struct MapLabels {
  const TranslateMap& map;

  bool name(std::string_view label, std::string_view& out,
            TreeFault& fault) const {
    if (map.empty()) {
      out = label;
      return true;
    }
    const auto hit = map.find(label);
    if (hit == map.end()) [[unlikely]] {
      fault.kind = Kind::UNNAMED_LEAF;
      return false;
    }
    out = hit->second;
    return true;
  }

  bool index(std::string_view label, const ParseContext& ctx, std::uint32_t& at,
             TreeFault& fault) const {
    std::string_view name_;
    if (!name(label, name_, fault)) [[unlikely]]
      return false;
    at = ctx.leaf_index.find(name_);
    if (at == LeafIndex::NOT_FOUND) [[unlikely]] {
      fault.kind = Kind::FOREIGN_LEAF;
      fault.what = name_;
      return false;
    }
    return true;
  }

  bool index_numbered(std::string_view label, std::uint64_t,
                      const ParseContext& ctx, std::uint32_t& at,
                      TreeFault& fault) const {
    return index(label, ctx, at, fault);
  }

  [[gnu::cold]] std::string taxon(std::string_view label) const {
    const auto hit = map.find(label);
    return std::string(hit == map.end() ? label : hit->second);
  }
};

// Tree files' labels: a block's translate table first, then taxa named
// directly.
struct FileLabels {
  const Translation& table;

  bool name(std::string_view label, std::string_view& out,
            TreeFault& fault) const {
    if (!table.taxon(label, out)) [[unlikely]] {
      fault.kind = Kind::UNKNOWN_LABEL;
      fault.what = label;
      return false;
    }
    return true;
  }

  bool index(std::string_view label, const ParseContext& ctx, std::uint32_t& at,
             TreeFault& fault) const {
    return settle(table.index(label), label, ctx, at, fault);
  }

  bool index_numbered(std::string_view label, std::uint64_t value,
                      const ParseContext& ctx, std::uint32_t& at,
                      TreeFault& fault) const {
    return settle(table.index_number(label, value), label, ctx, at, fault);
  }

  // `found` is what the table says of `label`.
  bool settle(std::uint32_t found, std::string_view label,
              const ParseContext& ctx, std::uint32_t& at,
              TreeFault& fault) const {
    at = found;
    if (at < Translation::FOREIGN) [[likely]]
      return true;
    if (at == Translation::NOT_FOUND) {
      at = ctx.leaf_index.find(label);
      if (at != LeafIndex::NOT_FOUND) return true;
      if (table.has_table()) {
        fault.kind = Kind::UNKNOWN_LABEL;
        fault.what = label;
        return false;
      }
    }
    fault.kind = Kind::FOREIGN_LEAF;
    fault.what = taxon(label);
    return false;
  }

  [[gnu::cold]] std::string taxon(std::string_view label) const {
    std::string_view out;
    table.taxon(label, out);
    return std::string(out);
  }
};

// ---- leaf names ----

template <class Labels>
struct NameRules {
  const Labels& labels;
  std::vector<std::string> names;
  TreeFault fault;

  bool leaf(std::string_view label, std::size_t at, u128& key) {
    key = 0;
    std::string_view name;
    if (!labels.name(label, name, fault)) [[unlikely]] {
      fault.at = at;
      return false;
    }
    names.emplace_back(name);
    return true;
  }
  bool numbered_leaf(std::string_view label, std::uint64_t, std::size_t at,
                     u128& key) {
    return leaf(label, at, key);
  }
  void edge(const Subtree&, std::size_t, std::uint32_t) noexcept {}
};

// ---- snapshot ----

// Leaves of scratch a parsing thread keeps between the trees of a pruned read.
constexpr std::size_t KEPT_SCRATCH = std::size_t{1} << 16;

// A pruned read's place holder in the leaf order for a leaf cut away.
constexpr std::uint32_t CUT = std::numeric_limits<std::uint32_t>::max();

struct RootEdge {
  bool retained = false;
  std::size_t at = 0;
};

template <class Labels>
struct SnapshotRules {
  const ParseContext& ctx;
  const Labels& labels;
  std::uint64_t n;
  std::vector<Part> parts;
  std::vector<std::uint32_t> leaf_order;
  std::vector<std::uint8_t> seen;
  RootEdge root_edges[3];
  // Unrooted only: summed lengths of dropped edges with n-1 leaves below,
  // by the position in leaf_order of the one leaf outside them.
  double dropped_before_last = 0.0;  // range starts at 0: outside is n-1
  double dropped_after_first = 0.0;  // range starts at 1: outside is 0
  bool any_before_last = false;
  bool any_after_first = false;
  TreeFault fault;

  SnapshotRules(const ParseContext& c, const Labels& l)
      : ctx(c), labels(l), n(c.fingerprints.size()) {
    parts.reserve(checked_mul(n, 2));
    leaf_order.reserve(n);
    seen.assign(n, 0);
  }

  bool leaf(std::string_view label, std::size_t at, u128& key) {
    std::uint32_t p = 0;
    if (!labels.index(label, ctx, p, fault)) [[unlikely]] {
      if (cut(key)) return true;
      fault.at = at;
      return false;
    }
    return take(p, label, at, key);
  }

  bool numbered_leaf(std::string_view label, std::uint64_t value,
                     std::size_t at, u128& key) {
    std::uint32_t p = 0;
    if (!labels.index_numbered(label, value, ctx, p, fault)) [[unlikely]] {
      if (cut(key)) return true;
      fault.at = at;
      return false;
    }
    return take(p, label, at, key);
  }

  // A pruned read drops a leaf of another taxon; it keeps its place in the
  // text's leaf order, so that every subtree stays one run of it.
  bool cut(u128& key) {
    if (!ctx.prune || fault.kind != Kind::FOREIGN_LEAF) return false;
    key = 0;
    leaf_order.push_back(CUT);
    return true;
  }

  // Leaf index p, read at `at` from `label`, joins the tree.
  bool take(std::uint32_t p, std::string_view label, std::size_t at,
            u128& key) {
    if (seen[p]) [[unlikely]] {
      fail(fault, Kind::REPEATED_LEAF, at, labels.taxon(label));
      return false;
    }
    seen[p] = 1;
    key = ctx.fingerprints[p];
    leaf_order.push_back(p);
    return true;
  }

  void edge(const Subtree& s, std::size_t depth, std::uint32_t children) {
    if (ctx.prune) {  // judged once the kept leaves are known
      if (!ctx.survey) parts.push_back(Part{s.key, s.length, s.first, s.size});
      return;
    }
    bool retained = true;
    u128 key = s.key;
    if (!ctx.rooted && s.size != 1) {
      if (std::uint64_t{s.size} + 1 >= n) {
        retained = false;
        if (std::uint64_t{s.size} + 1 == n) note_dropped(s);
      } else {
        const u128 other = s.key ^ ctx.full_key;
        key = other < key ? other : key;
      }
    }
    if (retained) parts.push_back(Part{key, s.length, s.first, s.size});
    if (depth == 1 && (children == 1 || children == 2)) {
      root_edges[children] = RootEdge{retained, parts.size() - 1};
    }
  }

  void note_dropped(const Subtree& s) {
    if (s.first == 0) {
      dropped_before_last += s.length;
      any_before_last = true;
    } else {
      dropped_after_first += s.length;
      any_after_first = true;
    }
  }

  // Two parts with equal keys are one split only as a unary chain (the same
  // leaf range) or, unrooted, as the two sides of the root (complementary
  // ranges); anything else is two leaf sets whose fingerprints XOR alike.
  bool same_split(const Part& a, const Part& b) const noexcept {
    if (a.first == b.first && a.size == b.size) return true;
    if (ctx.rooted) return false;
    if (std::uint64_t{a.size} + b.size != n) return false;
    return (a.first == 0 && b.first == a.size) ||
           (b.first == 0 && a.first == b.size);
  }

  // Merges runs of adjacent equal keys into their first entry.
  bool merge_runs() {
    std::size_t kept = 0;
    for (std::size_t i = 1; i < parts.size(); ++i) {
      if (parts[i].key == parts[kept].key) {
        if (!same_split(parts[kept], parts[i])) return false;
        parts[kept].length += parts[i].length;
      } else {
        parts[++kept] = parts[i];
      }
    }
    if (!parts.empty()) parts.resize(kept + 1);
    return true;
  }

  void add_to_pendant(std::size_t position, double length) {
    for (Part& p : parts) {
      if (p.size == 1 && p.first == position) {
        p.length += length;
        return;
      }
    }
    TM_CHECK(false);  // every leaf has a pendant part when n >= 2
  }

  bool finish(const WalkEnd& end, Snapshot& out) {
    if (ctx.prune) return finish_pruned(out);
    if (leaf_order.size() != n) {
      fail(fault, Kind::MISSING_LEAVES, 0);
      return false;
    }
    if (end.unary) {
      if (ctx.rooted) {
        std::erase_if(parts, [this](const Part& p) { return p.size == n; });
      } else {
        // Stable, so a run's lengths are summed in text order and the kept
        // entry is always the first drawn: results never depend on the
        // sort's implementation.
        std::stable_sort(
            parts.begin(), parts.end(),
            [](const Part& a, const Part& b) { return a.key < b.key; });
      }
      if (!merge_runs()) {
        fail(fault, Kind::SAME_KEY, 0);
        return false;
      }
    } else if (!ctx.rooted && end.root_children == 2 &&
               root_edges[1].retained && root_edges[2].retained) {
      const std::size_t a = root_edges[1].at;
      const std::size_t b = root_edges[2].at;
      if (parts[a].key == parts[b].key) {
        if (!same_split(parts[a], parts[b])) {
          fail(fault, Kind::SAME_KEY, 0);
          return false;
        }
        parts[a].length += parts[b].length;
        parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(b));
      }
    }
    if (any_before_last) add_to_pendant(n - 1, dropped_before_last);
    if (any_after_first) add_to_pendant(0, dropped_after_first);
    out = Snapshot{std::move(parts), std::move(leaf_order), 0, {}};
    return true;
  }

  // The tree left when the other taxa's leaves are deleted and every node
  // left with one child is suppressed. In split terms: each edge keeps the
  // kept leaves below it (an O(1) difference of prefix counts and keys over
  // the text's leaf order), edges left with none or all of them go, and
  // edges that now split the leaves alike are one edge, their lengths
  // summed in text order. Unrooted, that also merges the two edges at a
  // root left with two children and folds an edge with all leaves but one
  // below it into that leaf's pendant edge, as for a tree drawn that way.
  bool finish_pruned(Snapshot& out) {
    const std::size_t m = leaf_order.size();
    const std::uint32_t kept = kept_count();
    const std::uint32_t cut = static_cast<std::uint32_t>(m) - kept;
    if (kept != n) {
      out = star(cut);
      return true;
    }
    if (ctx.survey) {
      out = Snapshot{};
      out.pruned = cut;
      return true;
    }
    // Scratch kept by each parsing thread: no allocation per tree.
    thread_local std::vector<std::uint32_t> before;  // kept leaves before
    thread_local std::vector<u128> key_before;
    before.resize(m + 1);
    key_before.resize(m + 1);
    before[0] = 0;
    key_before[0] = 0;
    std::vector<std::uint32_t> order;
    order.reserve(n);
    for (std::size_t i = 0; i < m; ++i) {
      const std::uint32_t p = leaf_order[i];
      const bool here = p != CUT;
      before[i + 1] = before[i] + (here ? 1 : 0);
      key_before[i + 1] = key_before[i] ^ (here ? ctx.fingerprints[p] : 0);
      if (here) order.push_back(p);
    }
    // Parts come in postorder, so the edges of a chain of nodes left with
    // one child are adjacent once the empty ones are gone: they merge here.
    std::size_t w = 0;
    bool ends = false;  // an edge at either end of the leaf order
    for (const Part& raw : parts) {
      const std::uint32_t first = before[raw.first];
      const std::uint32_t size = before[raw.first + raw.size] - first;
      if (size == 0 || size == n) continue;
      if (w > 0 && parts[w - 1].first == first && parts[w - 1].size == size) {
        parts[w - 1].length += raw.length;
        continue;
      }
      Part part{key_before[raw.first + raw.size] ^ key_before[raw.first],
                raw.length, first, size};
      if (!ctx.rooted && size != 1) {
        if (std::uint64_t{size} + 1 == n) {
          const std::uint32_t outside =
              first == 0 ? static_cast<std::uint32_t>(n - 1) : 0;
          part = Part{ctx.fingerprints[order[outside]], raw.length, outside, 1};
        } else {
          const u128 other = part.key ^ ctx.full_key;
          part.key = other < part.key ? other : part.key;
        }
      }
      ends = ends || part.first == 0 || part.first + part.size == n;
      parts[w++] = part;
    }
    parts.resize(w);
    // Unrooted, edges that split the leaves alike without being one chain
    // are the two sides of a root left with two children, and an edge with
    // all leaves but one below it against that leaf's pendant edge: all of
    // them reach an end of the leaf order.
    if (!ctx.rooted && ends && !merge_ends()) {
      fail(fault, Kind::SAME_KEY, 0);
      return false;
    }
    out = Snapshot{std::move(parts), std::move(order), cut, {}};
    if (before.capacity() > KEPT_SCRATCH) {  // one huge tree keeps nothing
      before = {};
      key_before = {};
    }
    return true;
  }

  // Merges parts with equal keys among those that reach an end of the leaf
  // order, each group into its first part, lengths summed in part order.
  bool merge_ends() {
    thread_local std::vector<std::uint32_t> at_ends;
    at_ends.clear();
    for (std::uint32_t i = 0; i < parts.size(); ++i) {
      const Part& p = parts[i];
      if (p.first == 0 || std::uint64_t{p.first} + p.size == n)
        at_ends.push_back(i);
    }
    std::stable_sort(at_ends.begin(), at_ends.end(),
                     [this](std::uint32_t a, std::uint32_t b) {
                       return parts[a].key < parts[b].key;
                     });
    bool merged = false;
    for (std::size_t k = 1; k < at_ends.size(); ++k) {
      Part& into = parts[at_ends[k - 1]];
      Part& from = parts[at_ends[k]];
      if (from.key != into.key) continue;
      if (!same_split(into, from)) return false;
      into.length += from.length;
      from.size = 0;  // gone
      at_ends[k] = at_ends[k - 1];
      merged = true;
    }
    if (merged) std::erase_if(parts, [](const Part& p) { return p.size == 0; });
    return true;
  }

  std::uint32_t kept_count() const noexcept {
    std::uint32_t k = 0;
    for (const std::uint8_t s : seen) k += s;
    return k;
  }

  // A tree that lacks some of the leaves: which ones, beside a star on all
  // of them that the interner accepts and no result ever shows.
  [[gnu::cold]] Snapshot star(std::uint32_t cut) const {
    Snapshot out;
    out.pruned = cut;
    for (std::uint32_t p = 0; p < n; ++p) {
      if (!seen[p]) out.missing.push_back(p);
      if (ctx.survey) continue;
      out.parts.push_back(Part{ctx.fingerprints[p], 0.0, p, 1});
      out.leaf_order.push_back(p);
    }
    return out;
  }
};

// ---- entry points ----

template <Dialect D, class Labels>
bool read_names(std::string_view text, const Labels& labels,
                std::vector<std::string>& names, TreeFault& fault) {
  NameRules<Labels> rules{labels, {}, {}};
  WalkEnd end;
  if (!walk<D>(text, rules, end)) {
    fault = std::move(rules.fault);
    return false;
  }
  names = std::move(rules.names);
  return true;
}

// A survey's quick look at a tree: which of the context's leaves it names,
// found by the labels that follow '(' or ',' alone, lengths and inner labels
// skipped unread. True with `out` set for a plain tree; false for anything
// it does not take on (quotes, blanks inside a label, a label the tables
// do not know, no final ';'), which the full walk then reads and judges.
// A tree it takes is read in full by the pruned read that follows.
template <Dialect D, class Labels>
bool survey_snapshot(std::string_view text, const Labels& labels,
                     const ParseContext& ctx, Snapshot& out) {
  const std::size_t n = text.size();
  thread_local std::vector<std::uint8_t> seen;  // no allocation per tree
  seen.assign(ctx.leaf_count(), 0);
  std::uint32_t leaves = 0;
  std::uint32_t kept = 0;
  bool leaf_next = false;  // after '(' or ','
  TreeFault fault;
  for (std::size_t i = 0; i < n;) {
    const char c = text[i];
    switch (c) {
      case '(':
      case ',':
        leaf_next = true;
        ++i;
        continue;
      case ')':
        leaf_next = false;
        ++i;
        continue;
      case ':':
        leaf_next = false;
        ++i;
        while (i < n && class_of<D>(text[i]) == ORDINARY) ++i;
        continue;
      case '[': {
        const std::size_t close = text.find(']', i);
        if (close == std::string_view::npos) return false;
        i = close + 1;
        continue;
      }
      case ';': {
        if (leaves == 0) return false;
        out = Snapshot{};
        out.pruned = leaves - kept;
        for (std::uint32_t p = 0; p < ctx.leaf_count(); ++p) {
          if (!seen[p]) out.missing.push_back(p);
        }
        return true;
      }
      default:
        break;
    }
    const std::uint8_t k = class_of<D>(c);
    if (k == BLANK) {
      ++i;
      continue;
    }
    if (k != ORDINARY) return false;
    const std::size_t stop = ordinary_end<D>(text, i);
    if (stop < n && class_of<D>(text[stop]) != DELIMITER) return false;
    if (leaf_next) {
      std::uint32_t p = 0;
      ++leaves;
      if (labels.index(text.substr(i, stop - i), ctx, p, fault)) {
        if (seen[p]) return false;  // the walk names the repeat
        seen[p] = 1;
        ++kept;
      } else if (fault.kind != Kind::FOREIGN_LEAF) {
        return false;
      }
    }
    leaf_next = false;
    i = stop;
  }
  return false;
}

template <Dialect D, class Labels>
bool read_snapshot(std::string_view text, const Labels& labels,
                   const ParseContext& ctx, Snapshot& out, TreeFault& fault) {
  if (ctx.survey && survey_snapshot<D>(text, labels, ctx, out)) return true;
  SnapshotRules<Labels> rules(ctx, labels);
  WalkEnd end;
  if (!walk<D>(text, rules, end) || !rules.finish(end, out)) {
    fault = std::move(rules.fault);
    return false;
  }
  return true;
}

// Calls f with the dialect as a compile-time constant.
template <class F>
decltype(auto) in_dialect(Dialect dialect, F&& f) {
  if (dialect == Dialect::FILES)
    return f(std::integral_constant<Dialect, Dialect::FILES>{});
  return f(std::integral_constant<Dialect, Dialect::PAIRWISE>{});
}

}  // namespace

namespace detail {

Token token(std::string_view text, std::size_t pos, std::string& scratch) {
  return snapshot::token<Dialect::PAIRWISE>(text, pos, scratch);
}

std::size_t token_end(std::string_view text, std::size_t pos) noexcept {
  return snapshot::token_end<Dialect::PAIRWISE>(text, pos);
}

std::string_view file_label_name(std::string_view label, std::string& scratch) {
  const std::size_t n = label.size();
  const auto closing = [&](std::size_t i) {
    // One past the run opening at label[i]; '' continues a single run.
    const char q = label[i];
    std::size_t j = i + 1;
    for (;;) {
      while (j < n && label[j] != q) ++j;
      if (j >= n) return n;
      if (q == '\'' && j + 1 < n && label[j + 1] == '\'') {
        j += 2;
        continue;
      }
      return j + 1;
    }
  };
  const auto is_quote = [](char c) { return c == '\'' || c == '"'; };
  const auto append_inner = [&](std::size_t i, std::size_t end) {
    // The run's text without its quotes, a '' standing for one quote.
    const bool single = label[i] == '\'';
    const std::size_t stop =
        end > i + 1 && label[end - 1] == label[i] ? end - 1 : end;
    for (std::size_t j = i + 1; j < stop; ++j) {
      scratch.push_back(label[j]);
      if (single && label[j] == '\'') ++j;
    }
  };
  if (n == 0 || label.find_first_of("'\"") == std::string_view::npos)
    return label;
  scratch.clear();
  if (is_quote(label[0]) && closing(0) == n) {
    append_inner(0, n);
    return scratch;
  }
  if (label.find('\'') == std::string_view::npos) return label;
  for (std::size_t i = 0; i < n;) {
    if (!is_quote(label[i])) {
      scratch.push_back(label[i++]);
      continue;
    }
    const std::size_t end = closing(i);
    if (label[i] == '"') {
      scratch.append(label.substr(i, end - i));
    } else {
      scratch.push_back('"');
      append_inner(i, end);
      scratch.push_back('"');
    }
    i = end;
  }
  return scratch;
}

}  // namespace detail

bool leaf_names(std::string_view text, const TranslateMap& map,
                Dialect dialect, std::vector<std::string>& names,
                TreeFault& fault) {
  const MapLabels labels{map};
  return in_dialect(dialect, [&](auto d) {
    return read_names<decltype(d)::value>(text, labels, names, fault);
  });
}

bool snapshot(std::string_view text, const TranslateMap& map,
              const ParseContext& ctx, Snapshot& out, TreeFault& fault) {
  const MapLabels labels{map};
  return in_dialect(ctx.dialect, [&](auto d) {
    return read_snapshot<decltype(d)::value>(text, labels, ctx, out, fault);
  });
}

Result<std::vector<std::string>> leaf_names(std::string_view text,
                                            const TranslateMap& map,
                                            Dialect dialect) {
  std::vector<std::string> names;
  TreeFault fault;
  if (!leaf_names(text, map, dialect, names, fault))
    return by_index().name(fault);
  return names;
}

Result<Snapshot> snapshot(std::string_view text, const TranslateMap& map,
                          std::uint64_t tree_index, const ParseContext& ctx) {
  Snapshot out;
  TreeFault fault;
  if (!snapshot(text, map, ctx, out, fault)) {
    fault.tree = tree_index;
    return by_index().name(fault);
  }
  return out;
}

bool file_leaf_names(std::string_view text, const Translation& labels,
                     Dialect dialect, std::vector<std::string>& names,
                     TreeFault& fault) {
  const FileLabels file{labels};
  return in_dialect(dialect, [&](auto d) {
    return read_names<decltype(d)::value>(text, file, names, fault);
  });
}

bool file_snapshot(std::string_view text, const Translation& labels,
                   const ParseContext& ctx, Snapshot& out, TreeFault& fault) {
  TM_CHECK(!labels.has_table() || labels.resolved());
  const FileLabels file{labels};
  return in_dialect(ctx.dialect, [&](auto d) {
    return read_snapshot<decltype(d)::value>(text, file, ctx, out, fault);
  });
}

}  // namespace tesselmark::snapshot
