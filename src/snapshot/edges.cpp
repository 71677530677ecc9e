// The edge-list reader's feed for the ingestion driver (drive.hpp): the
// trees are in memory already, so a piece is a run of tree numbers, and
// parsing a tree is checking its edges and walking them into the rules.
#include "snapshot/edges.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "common/fault.hpp"
#include "snapshot/drive.hpp"
#include "snapshot/newick_splits.hpp"
#include "snapshot/quote.hpp"

namespace tesselmark::snapshot {

namespace {

using newick::fail;
using newick::Kind;
using newick::Subtree;
using newick::WalkEnd;

// Tip labels are taxon names as they are: no translate table, no quotes.
struct TipLabels {
  bool index(std::string_view label, const ParseContext& ctx, std::uint32_t& at,
             TreeFault& fault) const {
    at = ctx.leaf_index.find(label);
    if (at == LeafIndex::NOT_FOUND) [[unlikely]] {
      fault.kind = Kind::FOREIGN_LEAF;
      fault.what = label;
      return false;
    }
    return true;
  }
  [[gnu::cold]] std::string taxon(std::string_view label) const {
    return std::string(label);
  }
};

using Rules = newick::SnapshotRules<TipLabels>;

constexpr std::uint32_t NONE = std::numeric_limits<std::uint32_t>::max();
// Scratch::parent_edge of a node the walk has reached.
constexpr std::uint32_t WALKED = NONE - 1;

// A node whose children are being visited, as the Newick walk keeps an open
// group.
struct Frame {
  std::uint32_t next = 0;  // into Scratch::child_edges
  std::uint32_t end = 0;
  std::uint32_t edge = NONE;  // the edge into the node; NONE at the root
  u128 key = 0;
  std::uint32_t first = 0;
  std::uint32_t children = 0;
};

// Per parsing thread, kept between trees: no allocation per tree.
struct Scratch {
  std::vector<std::uint32_t> parent_edge;  // by node number
  std::vector<std::uint32_t> child_start;  // by node number, then the end
  std::vector<std::uint32_t> child_edges;  // grouped by parent, edge order
  std::vector<Frame> stack;
};

[[gnu::cold]] std::string tip_name(const EdgeTree& tree, std::uint32_t node) {
  return "tip " + std::to_string(node) + " (" +
         quote_for_message(tree.labels[node - 1], '\'') + ")";
}

[[gnu::cold]] bool bad_length(TreeFault& fault, std::size_t edge,
                              double length) {
  fail(fault, Kind::SYNTAX, edge,
       "edge " + std::to_string(edge + 1) + " has " +
           (std::isnan(length) ? std::string("no branch length (NA or NaN)")
                               : std::string("an infinite branch length")) +
           "; branch lengths must be finite numbers");
  return false;
}

// Checks that the edges make one tree with the tips as its leaves, and
// indexes each node's child edges. The root, or NONE with `fault` set.
std::uint32_t index_edges(const EdgeTree& tree, Scratch& s, TreeFault& fault) {
  const std::size_t n = tree.labels.size();
  const std::size_t e = tree.parents.size();
  if (n == 0) {
    fail(fault, Kind::SYNTAX, 0, "it has no tips");
    return NONE;
  }
  if (tree.children.size() != e ||
      (!tree.lengths.empty() && tree.lengths.size() != e)) {
    fail(fault, Kind::SYNTAX, 0,
         "its edges have " + std::to_string(e) + " parents, " +
             std::to_string(tree.children.size()) + " children and " +
             std::to_string(tree.lengths.size()) + " lengths");
    return NONE;
  }
  // A tree with e edges has e + 1 nodes, numbered densely from 1 (tips
  // beyond them are caught as unreached below).
  if (n + e >= NONE) size_overflow();
  const auto nodes = static_cast<std::uint32_t>(std::max(n, e + 1));
  if (e == 0 && n > 1) {
    fail(fault, Kind::SYNTAX, 0,
         "it has " + std::to_string(n) + " tips and no edges");
    return NONE;
  }
  s.parent_edge.assign(std::size_t{nodes} + 1, NONE);
  s.child_start.assign(std::size_t{nodes} + 2, 0);
  for (std::size_t k = 0; k < e; ++k) {
    const std::int64_t p = tree.parents[k];
    const std::int64_t c = tree.children[k];
    if (p < 1 || p > nodes || c < 1 || c > nodes) {
      fail(fault, Kind::SYNTAX, k,
           "edge " + std::to_string(k + 1) + " joins node " +
               std::to_string(p) + " to node " + std::to_string(c) +
               ", but the nodes of " + std::to_string(n) + " tips and " +
               std::to_string(e) + " edges are numbered 1 to " +
               std::to_string(nodes));
      return NONE;
    }
    if (p <= static_cast<std::int64_t>(n)) {
      fail(fault, Kind::SYNTAX, k,
           tip_name(tree, static_cast<std::uint32_t>(p)) +
               " has a child (edge " + std::to_string(k + 1) +
               "); tips must be leaves");
      return NONE;
    }
    std::uint32_t& into = s.parent_edge[static_cast<std::size_t>(c)];
    if (into != NONE) {
      fail(fault, Kind::SYNTAX, k,
           "node " + std::to_string(c) + " has two parents (edges " +
               std::to_string(into + 1) + " and " + std::to_string(k + 1) +
               ")");
      return NONE;
    }
    into = static_cast<std::uint32_t>(k);
    if (!tree.lengths.empty() && !std::isfinite(tree.lengths[k])) {
      bad_length(fault, k, tree.lengths[k]);
      return NONE;
    }
    ++s.child_start[static_cast<std::size_t>(p) + 1];
  }
  if (e == 0) return 1;  // a single tip
  // With nodes numbered 1 to e + 1, a forest of two trees (e + 2 nodes)
  // cannot pass the checks above: at most one node has children and no
  // parent, and a tree without one has only cycles.
  std::uint32_t root = NONE;
  for (std::uint32_t v = 1; v <= nodes; ++v) {
    if (s.parent_edge[v] != NONE) continue;
    if (v <= n) {
      fail(fault, Kind::SYNTAX, 0,
           tip_name(tree, v) + " is not reached from the root");
      return NONE;
    }
    if (s.child_start[std::size_t{v} + 1] != 0) root = v;
  }
  if (root == NONE) {
    fail(fault, Kind::SYNTAX, 0,
         "it has no root: every node has a parent, so its edges form a "
         "cycle");
    return NONE;
  }
  for (std::size_t v = 1; v < s.child_start.size(); ++v)
    s.child_start[v] += s.child_start[v - 1];
  s.child_edges.resize(e);
  // child_start[v] serves as node v's cursor, which ends where node v + 1
  // starts; one shift puts every start back.
  for (std::size_t k = 0; k < e; ++k) {
    const auto p = static_cast<std::size_t>(tree.parents[k]);
    s.child_edges[s.child_start[p]++] = static_cast<std::uint32_t>(k);
  }
  for (std::size_t v = s.child_start.size() - 1; v > 0; --v)
    s.child_start[v] = s.child_start[v - 1];
  s.child_start[0] = 0;
  return root;
}

// Edges the walk from the root has not met hang from a cycle of their
// own: names a node of it.
[[gnu::cold]] bool unreached(const EdgeTree& tree, const Scratch& s,
                             TreeFault& fault) {
  for (const std::int32_t c : tree.children) {
    if (s.parent_edge[static_cast<std::size_t>(c)] == WALKED) continue;
    fail(fault, Kind::SYNTAX, 0,
         "node " + std::to_string(c) +
             " is not reached from the root: its edges form a cycle");
    return false;
  }
  TM_CHECK(false);
  return false;
}

// Visits the tree from `root` as the Newick walk visits its text, and
// reports to `rules` what the walk would report.
bool walk_edges(const EdgeTree& tree, std::uint32_t root, Scratch& s,
                Rules& rules, WalkEnd& end) {
  const std::size_t n = tree.labels.size();
  const auto length = [&](std::uint32_t edge) {
    return edge == NONE || tree.lengths.empty() ? 0.0 : tree.lengths[edge];
  };
  std::uint32_t leaves = 0;
  const auto leaf = [&](std::uint32_t node, std::uint32_t edge, u128& key) {
    const std::string_view label =
        node <= n ? tree.labels[node - 1] : std::string_view();
    if (label.empty()) {
      fail(rules.fault, Kind::UNNAMED_LEAF, edge == NONE ? 0 : edge);
      return false;
    }
    if (!rules.leaf(label, edge == NONE ? 0 : edge, key)) return false;
    ++leaves;
    return true;
  };
  if (tree.parents.empty()) {
    u128 key = 0;
    if (!leaf(root, NONE, key)) return false;
    end = WalkEnd{false, 0, leaves};
    return true;
  }
  bool unary = false;
  std::uint32_t root_children = 0;
  s.stack.clear();
  s.stack.push_back(
      Frame{s.child_start[root], s.child_start[root + 1], NONE, 0, 0, 0});
  // The subtree just finished joins the innermost open node.
  const auto attach = [&](const Subtree& sub) {
    Frame& top = s.stack.back();
    top.key ^= sub.key;
    top.children += 1;
    rules.edge(sub, s.stack.size(), top.children);
  };
  std::size_t walked = 0;
  while (!s.stack.empty()) {
    Frame& top = s.stack.back();
    if (top.next < top.end) {
      const std::uint32_t edge = s.child_edges[top.next++];
      const auto child = static_cast<std::uint32_t>(tree.children[edge]);
      s.parent_edge[child] = WALKED;
      ++walked;
      if (s.child_start[child] == s.child_start[child + 1]) {
        const std::uint32_t first = leaves;
        u128 key = 0;
        if (!leaf(child, edge, key)) return false;
        attach(Subtree{key, length(edge), first, 1});
      } else {
        s.stack.push_back(Frame{s.child_start[child],
                                s.child_start[child + 1], edge, 0, leaves, 0});
      }
      continue;
    }
    const Frame done = top;
    s.stack.pop_back();
    if (done.children == 1) unary = true;
    if (s.stack.empty()) {
      root_children = done.children;
      break;
    }
    attach(Subtree{done.key, length(done.edge), done.first,
                   leaves - done.first});
  }
  if (walked != tree.parents.size()) return unreached(tree, s, rules.fault);
  end = WalkEnd{unary, root_children, leaves};
  return true;
}

bool edge_snapshot(const EdgeTree& tree, const ParseContext& ctx,
                   Snapshot& out, ParseScratch& memory, TreeFault& fault) {
  thread_local Scratch scratch;
  const TipLabels labels;
  Rules rules(ctx, labels, out, memory);
  WalkEnd end;
  const std::uint32_t root = index_edges(tree, scratch, rules.fault);
  if (root == NONE || !walk_edges(tree, root, scratch, rules, end) ||
      !rules.finish(end, out)) {
    fault = std::move(rules.fault);
    return false;
  }
  return true;
}

class EdgeFeed final : public TreeNamer {
 public:
  struct Piece {
    std::size_t first = 0;
    std::size_t count = 0;
    std::vector<Snapshot> out;
  };

  EdgeFeed(std::span<const EdgeTree> trees, std::span<const std::string> names)
      : trees_(trees), names_(names) {}

  bool pull(Piece& piece, std::size_t& text_bytes) {
    if (next_ == trees_.size()) return false;
    if (piece.count == 0) piece.first = next_;
    ++piece.count;
    // What its Newick text would hold, roughly: batches are sized by it.
    text_bytes = (trees_[next_].parents.size() + 1) * 16;
    ++next_;
    return true;
  }

  Status status() const { return {}; }

  Result<std::vector<std::string>> first_names(const Piece& head) {
    const EdgeTree& tree = trees_[head.first];
    first_ = std::vector<std::string>(tree.labels.begin(), tree.labels.end());
    std::sort(first_.begin(), first_.end());
    if (!first_.empty() && first_.front().empty()) {
      return sentences::unnamed_leaf(subject(head.first));
    }
    return std::vector<std::string>(tree.labels.begin(), tree.labels.end());
  }

  Error duplicate_name(const Piece& head, std::string_view name) const {
    return sentences::repeated_leaf(subject(head.first), name);
  }

  void prepare(ParseContext&) {}

  void parse(Piece& piece, std::uint64_t, const ParseContext& ctx,
             FirstError& first, ParseScratch& memory) const {
    piece.out.resize(piece.count);
    for (std::size_t j = 0; j < piece.count; ++j) {
      if (first.stopped()) break;
      TreeFault fault;
      if (!edge_snapshot(trees_[piece.first + j], ctx, piece.out[j], memory,
                         fault)) {
        fault.tree = piece.first + j;
        first.offer(word(fault));
        break;
      }
    }
  }

  void settle(Piece&) const {}

  const TreeNamer& namer() const { return *this; }

  Error name(const TreeFault& fault) const override { return word(fault); }

 private:
  [[gnu::cold]] std::string subject(std::uint64_t tree) const {
    std::string out = "tree " + std::to_string(tree + 1);
    if (tree < names_.size())
      out += " (" + quote_for_message(names_[tree], '\'') + ")";
    return out;
  }

  [[gnu::cold]] Error word(const TreeFault& fault) const {
    const std::string who = subject(fault.tree);
    const bool differ = fault.kind == Kind::FOREIGN_LEAF ||
                        fault.kind == Kind::MISSING_LEAVES;
    return sentences::tree_fault(fault, who, subject(0),
                                 differ ? difference(fault.tree) : "");
  }

  [[gnu::cold]] std::string difference(std::uint64_t k) const {
    const EdgeTree& tree = trees_[static_cast<std::size_t>(k)];
    TreeFault listed;
    std::vector<std::string> own(tree.labels.begin(), tree.labels.end());
    list_differing_taxa(first_, std::move(own), listed);
    return sentences::taxa_difference(listed.missing, listed.extra);
  }

  std::span<const EdgeTree> trees_;
  std::span<const std::string> names_;
  std::size_t next_ = 0;
  std::vector<std::string> first_;  // the first tree's taxa, sorted
};

}  // namespace

Result<EdgeTrees> read_edges(std::span<const EdgeTree> trees,
                             const EdgeOptions& options) {
  PruneRecord record;
  const auto run = [&](const ReadOptions& read,
                       PruneRecord* pruning) -> Result<Snapshots> {
    EdgeFeed feed(trees, options.names);
    Result<Snapshots> set = detail::drive(feed, read, pruning);
    if (!set) return std::move(set).error();
    if (pruning != nullptr && !read.survey) {
      if (auto lacking = lacking_error(*pruning, feed.namer()))
        return std::move(*lacking);
    }
    return set;
  };
  Result<Snapshots> set =
      read_choosing(options.leaves, options.read, record, run);
  if (!set) return std::move(set).error();
  return EdgeTrees{std::move(set).value(), std::move(record.pruned)};
}

}  // namespace tesselmark::snapshot
