// The rules that turn a walked tree into its splits: which edges are kept
// and under which key, and what the final ';' settles (a unary chain or a
// bifurcating root merged into one edge, the root's lengths folded into
// pendant edges, a pruned tree's edges recomputed over its kept leaves).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>
#include <vector>

#include "common/checked.hpp"
#include "common/fault.hpp"
#include "common/u128.hpp"
#include "snapshot/build.hpp"
#include "snapshot/newick_faults.hpp"
#include "snapshot/newick_walk.hpp"

namespace tesselmark::snapshot::newick {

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
  // Borrowed from the Snapshot being overwritten, so that their memory
  // serves tree after tree. `leaf_order` is sized for n leaves up front and
  // holds `placed` of them until finish() cuts it to those: a leaf is one
  // store, and only a pruned read's leaves of other taxa can make it grow.
  std::vector<Part> parts;
  std::vector<std::uint32_t> leaf_order;
  std::size_t placed = 0;
  std::vector<std::uint8_t>& seen;
  RootEdge root_edges[3];
  // Unrooted only: summed lengths of dropped edges with n-1 leaves below,
  // by the position in leaf_order of the one leaf outside them.
  double dropped_before_last = 0.0;  // range starts at 0: outside is n-1
  double dropped_after_first = 0.0;  // range starts at 1: outside is 0
  bool any_before_last = false;
  bool any_after_first = false;
  TreeFault fault;

  SnapshotRules(const ParseContext& c, const Labels& l, Snapshot& reuse,
                ParseScratch& memory)
      : ctx(c),
        labels(l),
        n(c.fingerprints.size()),
        parts(std::move(reuse.parts)),
        leaf_order(std::move(reuse.leaf_order)),
        seen(memory.seen) {
    parts.clear();
    parts.reserve(checked_mul(n, 2));
    leaf_order.resize(std::max<std::uint64_t>(n, 1));
    seen.assign(n, 0);
  }

  void place(std::uint32_t p) {
    if (placed == leaf_order.size()) [[unlikely]]  // a pruned read's extras
      leaf_order.resize(checked_mul(placed, 2));
    leaf_order[placed++] = p;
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
    place(CUT);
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
    place(p);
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
    leaf_order.resize(placed);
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

}  // namespace tesselmark::snapshot::newick
