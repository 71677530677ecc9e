// The Newick reader: one left-to-right pass over the bytes, no recursion.
//
//   text  ( ( A : 1 , B ) : 2 , C ) ;
//   top   the innermost '(' not yet closed: Open{key, first, children}
//   outer the '(' enclosing it, innermost last
//   cur   the subtree just finished: {key, length, first, size}
//
// A subtree's key is the XOR of its leaves' fingerprints, folded into the
// enclosing Open as each child is attached, so leaf sets are never built.
// `walk` owns the grammar and its messages; the two entry points differ only
// in their rules (what a leaf is worth, which edges are kept, what happens
// at the final ';'), which are inlined into the walk as template arguments.
#include "snapshot/newick.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "common/checked.hpp"
#include "common/fault.hpp"

namespace tesselmark::snapshot {

namespace {

enum : std::uint8_t { ORDINARY = 0, BLANK = 1, QUOTE = 2, DELIMITER = 3 };

constexpr std::array<std::uint8_t, 256> make_classes() {
  std::array<std::uint8_t, 256> c{};
  for (unsigned char b : {'\t', '\n', '\f', '\r', ' '}) c[b] = BLANK;
  c[static_cast<unsigned char>('"')] = QUOTE;
  for (unsigned char b : {'(', ')', ',', ':', ';', '[', ']'}) c[b] = DELIMITER;
  return c;
}
constexpr std::array<std::uint8_t, 256> CLASSES = make_classes();

inline std::uint8_t class_of(char c) noexcept {
  return CLASSES[static_cast<unsigned char>(c)];
}
inline bool is_blank(char c) noexcept { return class_of(c) == BLANK; }
inline bool is_digit(char c) noexcept {
  return static_cast<unsigned char>(c - '0') < 10;
}

// ---- messages (cold: the hot path only carries a call) ----

[[gnu::cold, gnu::noinline]] Error syntax_error(std::uint64_t tree,
                                                std::string_view what) {
  std::string msg = "Failed to parse newick at index ";
  msg += std::to_string(tree);
  msg += ": ";
  msg += what;
  return Error{std::move(msg)};
}

[[gnu::cold, gnu::noinline]] Error end_of_text_error(std::uint64_t tree) {
  return syntax_error(tree, "the tree does not end in ';'");
}

[[gnu::cold, gnu::noinline]] Error outside_error(std::uint64_t tree, char c) {
  std::string what = "'";
  what += c;
  what += "' outside any subtree";
  return syntax_error(tree, what);
}

[[gnu::cold, gnu::noinline]] Error length_error(std::uint64_t tree,
                                                std::string_view text) {
  std::string what = "invalid branch length ";
  what += quote_for_message(text);
  what += ": invalid float literal";
  return syntax_error(tree, what);
}

[[gnu::cold, gnu::noinline]] Error unnamed_leaf_error(std::uint64_t tree) {
  return Error{"Tree " + std::to_string(tree) +
               " has an unnamed leaf. All leaves must be named."};
}

[[gnu::cold, gnu::noinline]] Error foreign_leaf_error(std::uint64_t tree) {
  return Error{"Tree " + std::to_string(tree) +
               " has a different leaf set than tree 0. All trees must share "
               "the same taxa."};
}

[[gnu::cold, gnu::noinline]] Error repeated_leaf_error(std::uint64_t tree,
                                                       std::string_view name) {
  return Error{"Tree " + std::to_string(tree) + " repeats the leaf name " +
               quote_for_message(name) + ". All leaf names must be unique."};
}

// ---- quoting for messages ----

void append_code_escape(std::string& out, std::uint32_t cp) {
  static constexpr char HEX[] = "0123456789abcdef";
  char digits[8];
  int k = 0;
  do {
    digits[k++] = HEX[cp & 0xF];
    cp >>= 4;
  } while (cp != 0);
  out += "\\u{";
  while (k > 0) out.push_back(digits[--k]);
  out.push_back('}');
}

// Length of the UTF-8 sequence at the start of `s` with its code point, or
// 0 when it is malformed (overlong forms and surrogates included).
std::size_t decode_utf8(std::string_view s, std::uint32_t& cp) {
  const auto at = [&](std::size_t k) {
    return static_cast<unsigned char>(s[k]);
  };
  const unsigned char b0 = at(0);
  std::size_t len;
  std::uint32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1Fu, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0Fu, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((at(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (at(k) & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Non-ASCII characters that show nothing by themselves: controls, format
// characters, separators other than the plain space, private use and
// noncharacters. Everything else is shown as it is.
bool printable(std::uint32_t cp) {
  struct Range {
    std::uint32_t lo, hi;
  };
  static constexpr Range HIDDEN[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},
      {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},
      {0x890, 0x891},     {0x8E2, 0x8E2},     {0x1680, 0x1680},
      {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
      {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE, U+xxFFFF
  for (const Range& r : HIDDEN) {
    if (cp >= r.lo && cp <= r.hi) return false;
  }
  return true;
}

// ---- numbers ----

// Out of range means the magnitude lies far above the largest double or
// far below the smallest subnormal; the decimal exponent of the leading
// nonzero digit tells which. `body` is a validated unsigned mantissa with an
// optional exponent.
[[gnu::cold, gnu::noinline]] double out_of_range_value(std::string_view body) {
  std::int64_t int_digits = 0;   // digits before the point
  std::int64_t frac_digits = 0;  // digits after the point
  std::int64_t lead = 0;         // exponent of the leading nonzero digit
  bool found = false;
  bool fraction = false;
  std::size_t i = 0;
  for (; i < body.size() && body[i] != 'e' && body[i] != 'E'; ++i) {
    const char c = body[i];
    if (c == '.') {
      fraction = true;
    } else if (fraction) {
      ++frac_digits;
      if (!found && c != '0') {
        found = true;
        lead = -frac_digits;
      }
    } else {
      if (!found && c != '0') {
        found = true;
        lead = int_digits;  // index for now; made an exponent below
      }
      ++int_digits;
    }
  }
  if (!found) return 0.0;
  std::int64_t exponent = lead >= 0 ? int_digits - 1 - lead : lead;
  if (i < body.size()) {
    ++i;  // the 'e'
    bool negative = false;
    if (body[i] == '+' || body[i] == '-') negative = body[i++] == '-';
    std::int64_t e = 0;
    for (; i < body.size(); ++i) {
      if (e < (std::int64_t{1} << 40)) e = e * 10 + (body[i] - '0');
    }
    exponent += negative ? -e : e;
  }
  return exponent >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

bool equals_word(std::string_view s, std::string_view lower_word) noexcept {
  if (s.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_word[i]) return false;
  }
  return true;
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

// The first position at or after `pos` that is not an ordinary byte.
inline std::size_t ordinary_end(std::string_view text,
                                std::size_t pos) noexcept {
  const std::size_t n = text.size();
  while (pos < n && class_of(text[pos]) == ORDINARY) ++pos;
  return pos;
}

constexpr double POW10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                            1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The common branch length, read in one pass: unsigned digits with an
// optional point, at most 19 digits in all, ending at a delimiter. Sets
// `out` exactly as parse_length would and returns the end position, or
// returns 0 (a length never starts at 0) for anything else, which then
// takes the general path.
inline std::size_t short_length(std::string_view text, std::size_t pos,
                                double& out) noexcept {
  const std::size_t n = text.size();
  std::size_t i = pos;
  std::uint64_t mantissa = 0;  // wraps past 19 digits, which are refused
  for (; i < n && is_digit(text[i]); ++i)
    mantissa = mantissa * 10 + static_cast<unsigned>(text[i] - '0');
  std::size_t digits = i - pos;
  std::size_t fraction = 0;
  if (i < n && text[i] == '.') {
    const std::size_t from = ++i;
    for (; i < n && is_digit(text[i]); ++i)
      mantissa = mantissa * 10 + static_cast<unsigned>(text[i] - '0');
    fraction = i - from;
    digits += fraction;
  }
  if (digits == 0 || digits > 19) return 0;
  if (i < n && class_of(text[i]) != DELIMITER) return 0;
  if (mantissa > (std::uint64_t{1} << 53)) return 0;
  // Both operands are exact doubles, so one division rounds correctly.
  const auto m = static_cast<double>(mantissa);
  out = m / POW10[fraction];
  return i;
}

// Rules: `bool leaf(std::string_view name, u128& key)`
// (false with `error` set to fail), `void edge(const Subtree&, std::size_t
// depth, std::uint32_t children)`, and a member `Error error`.
template <class Rules>
bool walk(std::string_view text, const TranslateMap& map, std::uint64_t tree,
          Rules& rules, WalkEnd& end) {
  const std::size_t n = text.size();
  std::size_t pos = 0;
  bool finished = false;
  Subtree cur;
  // The innermost open subtree lives in locals rather than on the stack:
  // its key is updated at every ',' and read back at its ')', and a key
  // written to memory in halves and reloaded whole stalls the load.
  Open top;
  std::size_t depth = 0;  // '(' not yet closed, `top` included
  std::vector<Open> outer;
  outer.reserve(64);  // deeper trees grow it; most never do
  std::string scratch;
  std::uint32_t leaves = 0;
  bool unary = false;
  std::uint32_t root_children = 0;
  const bool translating = !map.empty();

  for (;;) {
    if (pos >= n) [[unlikely]] {
      rules.error = end_of_text_error(tree);
      return false;
    }
    const char c = text[pos];
    switch (c) {
      case '\t':
      case '\n':
      case '\f':
      case '\r':
      case ' ':
      case ']':
        ++pos;
        break;

      case '(':
        if (finished) [[unlikely]] {
          rules.error = syntax_error(tree, "'(' after a finished subtree");
          return false;
        }
        if (depth != 0) outer.push_back(top);
        top = Open{0, leaves, 0};
        ++depth;
        ++pos;
        break;

      case ')':
      case ',': {
        if (depth == 0) [[unlikely]] {
          rules.error = outside_error(tree, c);
          return false;
        }
        if (!finished) [[unlikely]] {
          rules.error = unnamed_leaf_error(tree);
          return false;
        }
        top.key ^= cur.key;
        top.children += 1;
        rules.edge(cur, depth, top.children);
        cur.length = 0.0;
        if (c == ')') {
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
          finished = true;
        } else {
          finished = false;
        }
        ++pos;
        break;
      }

      case ':': {
        if (!finished) [[unlikely]] {
          rules.error = unnamed_leaf_error(tree);
          return false;
        }
        pos = skip_blanks_and_comments(text, pos + 1);
        if (pos == std::string_view::npos) [[unlikely]] {
          rules.error = syntax_error(tree, "a '[' comment is never closed");
          return false;
        }
        if (const std::size_t after = short_length(text, pos, cur.length)) {
          pos = after;
          break;
        }
        const detail::Token t = detail::token(text, pos, scratch);
        if (!t.text.empty()) {
          if (!detail::parse_length(t.text, cur.length)) [[unlikely]] {
            rules.error = length_error(tree, t.text);
            return false;
          }
        }
        pos = t.end;
        break;
      }

      case ';':
        if (depth != 0) [[unlikely]] {
          rules.error = syntax_error(tree, "a '(' is never closed");
          return false;
        }
        if (!finished) [[unlikely]] {
          rules.error = syntax_error(tree, "the tree is empty");
          return false;
        }
        end = WalkEnd{unary, root_children, leaves};
        return true;

      case '[':
        pos = skip_blanks_and_comments(text, pos);
        if (pos == std::string_view::npos) [[unlikely]] {
          rules.error = syntax_error(tree, "a '[' comment is never closed");
          return false;
        }
        break;

      default: {
        if (finished) {
          // A label of a finished subtree carries nothing we use.
          pos = detail::token_end(text, pos);
          break;
        }
        // Most names are one run of ordinary bytes ending at a delimiter;
        // only blanks or quotes need the copying scan.
        std::size_t stop = ordinary_end(text, pos);
        std::string_view name;
        if (stop == n || class_of(text[stop]) == DELIMITER) [[likely]] {
          name = text.substr(pos, stop - pos);
        } else {
          const detail::Token t = detail::token(text, pos, scratch);
          name = t.text;
          stop = t.end;
        }
        if (translating) {
          auto hit = map.find(name);
          if (hit == map.end()) [[unlikely]] {
            rules.error = unnamed_leaf_error(tree);
            return false;
          }
          name = hit->second;
        }
        u128 key = 0;
        if (!rules.leaf(name, key)) [[unlikely]]
          return false;
        if (leaves == std::numeric_limits<std::uint32_t>::max()) [[unlikely]]
          size_overflow();
        cur = Subtree{key, 0.0, leaves, 1};
        ++leaves;
        finished = true;
        pos = stop;
        break;
      }
    }
  }
}

// ---- leaf_names ----

struct NameRules {
  std::vector<std::string> names;
  Error error;

  bool leaf(std::string_view name, u128& key) {
    key = 0;
    names.emplace_back(name);
    return true;
  }
  void edge(const Subtree&, std::size_t, std::uint32_t) noexcept {}
};

// ---- snapshot ----

struct RootEdge {
  bool retained = false;
  std::size_t at = 0;
};

struct SnapshotRules {
  const ParseContext& ctx;
  std::uint64_t tree;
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
  Error error;

  SnapshotRules(const ParseContext& c, std::uint64_t t)
      : ctx(c), tree(t), n(c.fingerprints.size()) {
    parts.reserve(checked_mul(n, 2));
    leaf_order.reserve(n);
    seen.assign(n, 0);
  }

  bool leaf(std::string_view name, u128& key) {
    const std::uint32_t p = ctx.leaf_index.find(name);
    if (p == LeafIndex::NOT_FOUND) [[unlikely]] {
      error = foreign_leaf_error(tree);
      return false;
    }
    if (seen[p]) [[unlikely]] {
      error = repeated_leaf_error(tree, name);
      return false;
    }
    seen[p] = 1;
    key = ctx.fingerprints[p];
    leaf_order.push_back(p);
    return true;
  }

  void edge(const Subtree& s, std::size_t depth, std::uint32_t children) {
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

  Result<Snapshot> finish(const WalkEnd& end) {
    if (leaf_order.size() != n) return foreign_leaf_error(tree);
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
      if (!merge_runs()) return detail::same_key_error(tree);
    } else if (!ctx.rooted && end.root_children == 2 &&
               root_edges[1].retained && root_edges[2].retained) {
      const std::size_t a = root_edges[1].at;
      const std::size_t b = root_edges[2].at;
      if (parts[a].key == parts[b].key) {
        if (!same_split(parts[a], parts[b]))
          return detail::same_key_error(tree);
        parts[a].length += parts[b].length;
        parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(b));
      }
    }
    if (any_before_last) add_to_pendant(n - 1, dropped_before_last);
    if (any_after_first) add_to_pendant(0, dropped_after_first);
    return Snapshot{std::move(parts), std::move(leaf_order)};
  }
};

}  // namespace

namespace detail {

Token token(std::string_view text, std::size_t pos, std::string& scratch) {
  const std::size_t n = text.size();
  std::size_t i = ordinary_end(text, pos);
  if (i == n || class_of(text[i]) == DELIMITER) {
    return Token{text.substr(pos, i - pos), i};
  }
  // Blanks or quotes: find the end, then copy without the outside blanks.
  for (;;) {
    if (i >= n) break;
    const std::uint8_t k = class_of(text[i]);
    if (k == DELIMITER) break;
    if (k == QUOTE) {
      const void* close = std::memchr(text.data() + i + 1, '"', n - i - 1);
      i = close ? static_cast<std::size_t>(static_cast<const char*>(close) -
                                           text.data()) +
                      1
                : n;
    } else {
      ++i;
    }
  }
  scratch.clear();
  scratch.reserve(i - pos);
  bool quoted = false;
  for (std::size_t j = pos; j < i; ++j) {
    const char c = text[j];
    if (c == '"') quoted = !quoted;
    if (quoted || c == '"' || !is_blank(c)) scratch.push_back(c);
  }
  return Token{scratch, i};
}

std::size_t token_end(std::string_view text, std::size_t pos) noexcept {
  const std::size_t n = text.size();
  std::size_t i = pos;
  while (i < n) {
    const std::uint8_t k = class_of(text[i]);
    if (k == DELIMITER) break;
    if (k == QUOTE) {
      const void* close = std::memchr(text.data() + i + 1, '"', n - i - 1);
      if (close == nullptr) return n;
      i = static_cast<std::size_t>(static_cast<const char*>(close) -
                                   text.data()) +
          1;
    } else {
      ++i;
    }
  }
  return i;
}

bool parse_length(std::string_view text, double& out) noexcept {
  const char* p = text.data();
  const char* const e = p + text.size();
  bool negative = false;
  if (p < e && (*p == '+' || *p == '-')) negative = *p++ == '-';
  const char* const body = p;

  // The syntax check also gathers up to 19 significant digits, so that the
  // common short lengths take the exact path below.
  std::uint64_t mantissa = 0;
  int significant = 0;
  std::int64_t scale = 0;  // decimal exponent contributed by the point
  std::size_t digits = 0;
  for (; p < e && is_digit(*p); ++p, ++digits) {
    if (significant < 19) {
      mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
      significant += mantissa != 0;
    } else {
      ++scale;
      significant = 20;  // too many for the exact path
    }
  }
  if (p < e && *p == '.') {
    for (++p; p < e && is_digit(*p); ++p, ++digits) {
      if (significant < 19) {
        mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
        significant += mantissa != 0;
        --scale;
      } else {
        significant = 20;
      }
    }
  }
  if (digits == 0) {
    if (p != body) return false;  // a lone point
    const std::string_view word(body, static_cast<std::size_t>(e - body));
    double v;
    if (equals_word(word, "inf") || equals_word(word, "infinity")) {
      v = std::numeric_limits<double>::infinity();
    } else if (equals_word(word, "nan")) {
      v = std::numeric_limits<double>::quiet_NaN();
    } else {
      return false;
    }
    out = negative ? -v : v;
    return true;
  }
  std::int64_t exponent = 0;
  if (p < e && (*p == 'e' || *p == 'E')) {
    ++p;
    bool exp_negative = false;
    if (p < e && (*p == '+' || *p == '-')) exp_negative = *p++ == '-';
    const char* exp_begin = p;
    for (; p < e && is_digit(*p); ++p) {
      if (exponent < 100000) exponent = exponent * 10 + (*p - '0');
    }
    if (p == exp_begin) return false;
    if (exp_negative) exponent = -exponent;
  }
  if (p != e) return false;

  // Exact path: a mantissa below 2^53 and a power of ten up to 10^22 are
  // both exact doubles, so one IEEE multiply or divide rounds correctly.
  const std::int64_t power = exponent + scale;
  double v;
  if (significant <= 19 && mantissa <= (std::uint64_t{1} << 53) &&
      power >= -22 && power <= 22) {
    const auto m = static_cast<double>(mantissa);
    v = power < 0 ? m / POW10[-power] : m * POW10[power];
  } else {
    const auto r = std::from_chars(body, e, v, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
      v = out_of_range_value(
          std::string_view(body, static_cast<std::size_t>(e - body)));
    } else if (r.ec != std::errc() || r.ptr != e) {
      return false;
    }
  }
  out = negative ? -v : v;
  return true;
}

}  // namespace detail

std::string quote_for_message(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\0':
          out += "\\0";
          break;
        default:
          if (b < 0x20 || b == 0x7f)
            append_code_escape(out, b);
          else
            out.push_back(static_cast<char>(b));
      }
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t len = decode_utf8(text.substr(i), cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no character
      ++i;
    } else if (!printable(cp)) {
      append_code_escape(out, cp);
      i += len;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  out.push_back('"');
  return out;
}

Result<std::vector<std::string>> leaf_names(std::string_view text,
                                            const TranslateMap& map) {
  NameRules rules;
  WalkEnd end;
  if (!walk(text, map, 0, rules, end)) return std::move(rules.error);
  return std::move(rules.names);
}

Result<Snapshot> snapshot(std::string_view text, const TranslateMap& map,
                          std::uint64_t tree_index, const ParseContext& ctx) {
  SnapshotRules rules(ctx, tree_index);
  WalkEnd end;
  if (!walk(text, map, tree_index, rules, end)) return std::move(rules.error);
  return rules.finish(end);
}

}  // namespace tesselmark::snapshot
