// The Newick reader's walk: one left-to-right pass over the bytes, no
// recursion.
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
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "common/checked.hpp"
#include "common/u128.hpp"
#include "snapshot/newick_faults.hpp"
#include "snapshot/newick_lengths.hpp"
#include "snapshot/newick_tokens.hpp"

namespace tesselmark::snapshot::newick {

struct Subtree {
  u128 key = 0;
  double length = 0.0;
  std::uint32_t first = 0;
  std::uint32_t size = 0;
};

// An open group; ParseScratch keeps the stack of them.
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
//
// `memory` lends the stack of open groups and the token copies; the walk
// leaves its contents unspecified.
template <Dialect D, class Rules>
bool walk(std::string_view text, Rules& rules, WalkEnd& end,
          ParseScratch& memory) {
  const std::size_t n = text.size();
  std::size_t pos = 0;
  Subtree cur;
  // The innermost open subtree lives in locals rather than on the stack:
  // its key is updated at every ',' and read back at its ')', and a key
  // written to memory in halves and reloaded whole stalls the load.
  Open top;
  std::size_t depth = 0;  // '(' not yet closed, `top` included
  // outer[d - 1] is the group around the one at depth d: indexed, not
  // pushed, so that opening a group is a store and no call.
  std::vector<Open>& outer = memory.outer;
  std::string& scratch = memory.token;
  std::string& unquoted = memory.unquoted;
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
      top = outer[depth - 1];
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
        if (depth != 0) {
          if (depth > outer.size()) [[unlikely]]
            outer.resize(std::max<std::size_t>(64, outer.size() * 2));
          outer[depth - 1] = top;
        }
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
          // Not substr: its range check keeps it from being inlined here.
          const std::string_view label(text.data() + pos, digits);
          if (!rules.numbered_leaf(label, number, pos, key))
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

// The same with memory of its own, for a single tree.
template <Dialect D, class Rules>
bool walk(std::string_view text, Rules& rules, WalkEnd& end) {
  ParseScratch memory;
  return walk<D>(text, rules, end, memory);
}

}  // namespace tesselmark::snapshot::newick
