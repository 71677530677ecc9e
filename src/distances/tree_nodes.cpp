// Rebuilding a tree from its splits takes one visit per clade member: in
// order of growing clades, each member's current top clade (the largest one
// seen so far that holds it, or the leaf itself) gets the new clade as its
// parent, unless it already has one. Caterpillars make that quadratic in the
// leaves, still small beside the vectors the metrics then build.
#include "distances/tree_nodes.hpp"

#include <algorithm>
#include <atomic>
#include <numeric>

#include "common/fault.hpp"
#include "common/pool.hpp"

namespace tesselmark::distances {

namespace {

constexpr std::uint32_t UNSET = UINT32_MAX;

std::uint64_t next_serial() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

namespace detail {

std::uint32_t rebuild_tree(const snapshot::Snapshots& trees, std::size_t t,
                           bool rooted, bool as_unrooted,
                           std::span<std::uint32_t> parent, double* length) {
  const snapshot::InternSnap& snap = trees.snaps[t];
  const auto n = static_cast<std::uint32_t>(trees.leaf_names.size());
  const auto k = static_cast<std::uint32_t>(snap.ids.size());
  const std::uint32_t root = n + k;
  TM_CHECK(snap.leading == n && parent.size() == std::size_t{root} + 1);

  thread_local std::vector<std::uint32_t> order;  // clades by growing size
  thread_local std::vector<std::uint32_t> top;    // per leaf
  order.resize(k);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::uint32_t a, std::uint32_t b) {
                     return trees.clades.clade(snap.ids[a]).size() <
                            trees.clades.clade(snap.ids[b]).size();
                   });
  top.resize(n);
  std::iota(top.begin(), top.end(), 0u);
  std::fill(parent.begin(), parent.end(), UNSET);
  for (std::uint32_t r = 0; r < k; ++r) {
    const std::uint32_t v = n + r;
    for (std::uint32_t leaf : trees.clades.clade(snap.ids[order[r]])) {
      std::uint32_t& above = parent[top[leaf]];
      if (above == UNSET) above = v;
      top[leaf] = v;
    }
  }
  for (std::uint32_t v = 0; v < root; ++v) {
    if (parent[v] == UNSET) parent[v] = root;
  }
  if (length != nullptr) {
    TM_CHECK(snap.lengths.size() == std::size_t{n} + k);
    std::copy_n(snap.lengths.begin(), n, length);
    for (std::uint32_t r = 0; r < k; ++r)
      length[n + r] = snap.lengths[n + order[r]];
    length[root] = 0.0;
  }
  if (!rooted || !as_unrooted || k == 0) return root + 1;
  // The root's children are the maximal clades, so with two of them the
  // later one is the largest clade, node root - 1, which becomes the root.
  std::uint32_t children = 0, other = UNSET;
  for (std::uint32_t v = 0; v < root - 1; ++v) {
    if (parent[v] == root) ++children, other = v;
  }
  if (children != 1) return root + 1;
  parent[other] = root - 1;
  if (length != nullptr) length[other] += length[root - 1];
  return root;
}

std::uint32_t tree_reach(const TreeNodes& tree, NodeReach what) {
  thread_local std::vector<std::uint32_t> a, b;
  const std::uint32_t root = tree.root();
  a.assign(tree.nodes, 0);
  if (what == NodeReach::depth) {
    std::uint32_t deepest = 0;
    for (std::uint32_t v = root; v-- > tree.leaves;) {
      a[v] = a[tree.parent[v]] + 1;
      deepest = std::max(deepest, a[v]);
    }
    return deepest;
  }
  // a: the longest way down from a node; b: the second longest through
  // another child. The longest path bends at some node.
  b.assign(tree.nodes, 0);
  std::uint32_t longest = 0;
  for (std::uint32_t v = 0; v < root; ++v) {
    const std::uint32_t p = tree.parent[v];
    const std::uint32_t down = a[v] + 1;
    if (down > a[p]) {
      b[p] = a[p];
      a[p] = down;
    } else if (down > b[p]) {
      b[p] = down;
    }
    longest = std::max(longest, a[v] + b[v]);
  }
  return std::max(longest, a[root] + b[root]);
}

}  // namespace detail

std::unique_ptr<const NodeForms> build_node_forms(
    const snapshot::Snapshots& trees, bool rooted, bool as_unrooted,
    NodeReach reach) {
  auto forms = std::make_unique<NodeForms>();
  const std::size_t count = trees.tree_count();
  const auto n = static_cast<std::uint32_t>(trees.leaf_names.size());
  forms->leaves_ = n;
  forms->lengths_ = count == 0 || !trees.snaps[0].lengths.empty();
  forms->serial_ = next_serial();
  forms->first_.resize(count + 1);
  forms->first_[0] = 0;
  for (std::size_t t = 0; t < count; ++t) {
    forms->first_[t + 1] = forms->first_[t] + n + trees.snaps[t].ids.size() + 1;
  }
  forms->nodes_.resize(count);
  forms->reach_.resize(count);
  forms->parent_.resize(forms->first_[count]);
  if (forms->lengths_) forms->length_.resize(forms->first_[count]);
  NodeForms& f = *forms;
  pool::for_each_range(count, 64, [&](std::size_t begin, std::size_t end) {
    for (std::size_t t = begin; t < end; ++t) {
      const std::uint64_t at = f.first_[t];
      const std::span<std::uint32_t> parent(f.parent_.data() + at,
                                            f.first_[t + 1] - at);
      f.nodes_[t] =
          detail::rebuild_tree(trees, t, rooted, as_unrooted, parent,
                               f.lengths_ ? f.length_.data() + at : nullptr);
      f.reach_[t] = detail::tree_reach(f.tree(t), reach);
    }
  });
  for (std::uint32_t r : f.reach_) f.max_reach_ = std::max(f.max_reach_, r);
  return forms;
}

}  // namespace tesselmark::distances
