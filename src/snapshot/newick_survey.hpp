// A survey's quick look at a tree: which leaves it names, read from the
// labels alone, so that a read pruned to the taxa all trees share can
// learn them without walking every tree in full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "snapshot/build.hpp"
#include "snapshot/newick_tokens.hpp"

namespace tesselmark::snapshot::newick {

// A survey's quick look at a tree: which of the context's leaves it names,
// found by the labels that follow '(' or ',' alone, lengths and inner labels
// skipped unread. True with `out` set for a plain tree; false for anything
// it does not take on (quotes, blanks inside a label, a label the tables
// do not know, no final ';'), which the full walk then reads and judges.
// A tree it takes is read in full by the pruned read that follows.
template <Dialect D, class Labels>
bool survey_snapshot(std::string_view text, const Labels& labels,
                     const ParseContext& ctx, Snapshot& out,
                     ParseScratch& memory) {
  const std::size_t n = text.size();
  std::vector<std::uint8_t>& seen = memory.seen;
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

}  // namespace tesselmark::snapshot::newick
