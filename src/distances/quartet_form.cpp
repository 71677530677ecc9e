// Each tree is rebuilt from its splits alone: the sides without leaf 0 are
// nested or disjoint, so taken from the largest down, a side's parent is
// the smallest side already placed that holds any of its leaves.
#include "distances/quartet_form.hpp"

#include <algorithm>
#include <span>

#include "common/fault.hpp"
#include "common/pool.hpp"

namespace tesselmark::distances {

namespace {

// One thread's working space; every vector keeps its capacity from tree
// to tree.
struct Builder {
  std::vector<std::uint32_t> members;  // sides without leaf 0, concatenated
  std::vector<std::uint32_t> begin;   // side k: members[begin[k] .. begin[k+1])
  std::vector<std::uint32_t> order;   // sides, largest first, no repeats
  std::vector<std::uint32_t> label;   // per leaf: smallest node placed so far
  std::vector<std::uint32_t> parent;  // per node: root 0, then placed sides
  std::vector<std::uint32_t> node_size;
  std::vector<std::uint32_t> kid_begin;  // per node, into kids
  std::vector<std::uint32_t> kids;       // node k as k, leaf a as nodes + a
  std::vector<std::uint32_t> fill;
  std::vector<std::uint32_t> post;  // per node: its internal node index
  std::vector<std::uint32_t> stack;

  std::span<const std::uint32_t> side(std::uint32_t k) const {
    return {members.data() + begin[k], begin[k + 1] - begin[k]};
  }

  // The side of `clade` away from leaf 0, kept unless it is a leaf's.
  void add_side(std::span<const std::uint32_t> clade, std::uint32_t n) {
    const std::size_t start = members.size();
    if (!clade.empty() && clade.front() == 0) {
      std::size_t i = 0;
      for (std::uint32_t a = 0; a < n; ++a) {
        if (i < clade.size() && clade[i] == a) {
          ++i;
        } else {
          members.push_back(a);
        }
      }
    } else {
      members.insert(members.end(), clade.begin(), clade.end());
    }
    const std::size_t size = members.size() - start;
    if (size < 2 || size + 2 > n) {
      members.resize(start);
      return;
    }
    begin.push_back(static_cast<std::uint32_t>(members.size()));
  }

  // Largest first; equal sides next to each other, then kept once (the
  // two clades at a rooted tree's root are one bipartition).
  void order_sides() {
    const auto count = static_cast<std::uint32_t>(begin.size() - 1);
    order.resize(count);
    for (std::uint32_t k = 0; k < count; ++k) order[k] = k;
    std::sort(order.begin(), order.end(),
              [&](std::uint32_t x, std::uint32_t y) {
                const auto sx = side(x), sy = side(y);
                if (sx.size() != sy.size()) return sx.size() > sy.size();
                return std::lexicographical_compare(sx.begin(), sx.end(),
                                                    sy.begin(), sy.end());
              });
    order.erase(std::unique(order.begin(), order.end(),
                            [&](std::uint32_t x, std::uint32_t y) {
                              const auto sx = side(x), sy = side(y);
                              return std::equal(sx.begin(), sx.end(),
                                                sy.begin(), sy.end());
                            }),
                order.end());
  }
};

// Parents by nesting: node 0 is the root (every leaf but 0), node i + 1
// the i-th side in `order`.
void place_sides(Builder& b, std::uint32_t n) {
  const auto nodes = static_cast<std::uint32_t>(b.order.size() + 1);
  b.label.assign(n, 0);
  b.parent.assign(nodes, 0);
  b.node_size.assign(nodes, n - 1);
  for (std::uint32_t i = 0; i + 1 < nodes; ++i) {
    const auto members = b.side(b.order[i]);
    b.parent[i + 1] = b.label[members.front()];
    b.node_size[i + 1] = static_cast<std::uint32_t>(members.size());
    for (const std::uint32_t a : members) b.label[a] = i + 1;
  }
  // Children of each node, larger first (leaves last, by index).
  b.kid_begin.assign(nodes + 1, 0);
  for (std::uint32_t v = 1; v < nodes; ++v) ++b.kid_begin[b.parent[v] + 1];
  for (std::uint32_t a = 1; a < n; ++a) ++b.kid_begin[b.label[a] + 1];
  for (std::uint32_t v = 0; v < nodes; ++v)
    b.kid_begin[v + 1] += b.kid_begin[v];
  b.kids.resize(b.kid_begin[nodes]);
  b.fill.assign(b.kid_begin.begin(), b.kid_begin.end() - 1);
  for (std::uint32_t v = 1; v < nodes; ++v) b.kids[b.fill[b.parent[v]]++] = v;
  for (std::uint32_t a = 1; a < n; ++a)
    b.kids[b.fill[b.label[a]]++] = nodes + a;
  auto size_of = [&](std::uint32_t ref) {
    return ref < nodes ? b.node_size[ref] : 1u;
  };
  for (std::uint32_t v = 0; v < nodes; ++v) {
    std::sort(b.kids.begin() + b.kid_begin[v],
              b.kids.begin() + b.kid_begin[v + 1],
              [&](std::uint32_t x, std::uint32_t y) {
                const std::uint32_t sx = size_of(x), sy = size_of(y);
                return sx != sy ? sx > sy : x < y;
              });
  }
}

// Internal node indices in post-order (children in the order above).
void number_post_order(Builder& b) {
  const auto nodes = static_cast<std::uint32_t>(b.parent.size());
  b.post.assign(nodes, 0);
  b.fill.assign(b.kid_begin.begin(), b.kid_begin.end() - 1);
  b.stack.assign(1, 0);
  std::uint32_t next = 0;
  while (!b.stack.empty()) {
    const std::uint32_t v = b.stack.back();
    // The next internal child not yet entered, if any.
    while (b.fill[v] < b.kid_begin[v + 1] && b.kids[b.fill[v]] >= nodes) {
      ++b.fill[v];
    }
    if (b.fill[v] < b.kid_begin[v + 1]) {
      b.stack.push_back(b.kids[b.fill[v]++]);
    } else {
      b.post[v] = next++;
      b.stack.pop_back();
    }
  }
}

QuartetTree lay_out(const Builder& b, std::uint32_t n) {
  const auto nodes = static_cast<std::uint32_t>(b.parent.size());
  QuartetTree t;
  t.internal = nodes;
  // By internal index: the builder's node.
  std::vector<std::uint32_t> node_at(nodes);
  for (std::uint32_t v = 0; v < nodes; ++v) node_at[b.post[v]] = v;
  auto kid_count = [&](std::uint32_t v) {
    return b.kid_begin[v + 1] - b.kid_begin[v];
  };
  for (std::uint32_t j = 0; j < nodes; ++j) {
    t.binary += kid_count(node_at[j]) == 2;
  }
  t.lanes = (t.binary + BINARY_LANES - 1) / BINARY_LANES * BINARY_LANES;
  t.columns = 2 * (t.lanes - t.binary) + nodes - 1 + (n - 1);
  t.kid_begin.reserve(nodes + 1);
  t.kid_begin.push_back(0);
  t.kids.reserve(t.columns);
  t.kid_cols.reserve(t.columns);
  t.sizes.resize(nodes);
  t.col_sizes.assign(t.columns, 0);
  t.up.assign(t.columns, NO_PARENT);
  t.leaf_cols.assign(n, NO_PARENT);
  t.first_sizes.assign(t.lanes, 0);
  t.second_sizes.assign(t.lanes, 0);
  std::vector<std::uint32_t> col_of(nodes, NO_PARENT);  // by internal index
  std::uint32_t binary = 0;
  std::uint32_t spread = 2 * t.lanes;  // next column of a polytomy's child
  for (std::uint32_t j = 0; j < nodes; ++j) {
    const std::uint32_t v = node_at[j];
    t.sizes[j] = b.node_size[v];
    const bool two = kid_count(v) == 2;
    if (!two) t.polytomies.push_back(j);
    std::uint32_t slot = 0;
    for (std::uint32_t k = b.kid_begin[v]; k < b.kid_begin[v + 1];
         ++k, ++slot) {
      const std::uint32_t ref = b.kids[k];
      const bool leaf = ref >= nodes;
      const std::uint32_t kid = leaf ? nodes + (ref - nodes) : b.post[ref];
      const std::uint32_t col =
          two ? (slot == 0 ? binary : t.lanes + binary) : spread++;
      const std::uint32_t size = leaf ? 1 : b.node_size[ref];
      t.kids.push_back(kid);
      t.kid_cols.push_back(col);
      t.col_sizes[col] = size;
      if (leaf) {
        t.leaf_cols[ref - nodes] = col;
      } else {
        col_of[kid] = col;
      }
      if (two) {
        (slot == 0 ? t.first_sizes : t.second_sizes)[binary] =
            static_cast<std::uint16_t>(size);
      }
    }
    t.kid_begin.push_back(static_cast<std::uint32_t>(t.kids.size()));
    binary += two;
  }
  // Parent columns: a child's parent is a node whose own column is known
  // once every node has been given one.
  t.parent.assign(nodes, nodes - 1);
  t.leaf_parent.assign(n, nodes - 1);
  t.first.resize(nodes);
  t.binary_before.assign(nodes + 1, 0);
  for (std::uint32_t j = 0; j < nodes; ++j) {
    t.first[j] = j;
    for (std::uint32_t k = t.kid_begin[j]; k < t.kid_begin[j + 1]; ++k) {
      t.up[t.kid_cols[k]] = col_of[j];
      const std::uint32_t kid = t.kids[k];
      if (t.is_leaf(kid)) {
        t.leaf_parent[kid - nodes] = j;
      } else {
        t.parent[kid] = j;
        t.first[j] = std::min(t.first[j], t.first[kid]);
      }
    }
    t.binary_before[j + 1] =
        t.binary_before[j] + (t.kid_begin[j + 1] - t.kid_begin[j] == 2);
  }
  return t;
}

QuartetTree build_tree(const snapshot::Snapshots& set,
                       const snapshot::InternSnap& snap, std::uint32_t n,
                       Builder& b) {
  b.members.clear();
  b.begin.assign(1, 0);
  for (const std::uint32_t id : snap.ids) b.add_side(set.clades.clade(id), n);
  b.order_sides();
  place_sides(b, n);
  number_post_order(b);
  return lay_out(b, n);
}

}  // namespace

std::unique_ptr<const TreeForms> prepare_quartet_forms(
    const FormSource& source) {
  const snapshot::Snapshots& set = source.trees;
  const std::size_t leaves = set.leaf_names.size();
  TM_CHECK(leaves <= QUARTET_MAX_LEAVES);
  const auto n = static_cast<std::uint32_t>(leaves);
  std::vector<QuartetTree> trees(set.tree_count());
  if (n >= 2) {
    pool::for_each_index(trees.size(), [&](std::size_t t) {
      thread_local Builder builder;
      trees[t] = build_tree(set, set.snaps[t], n, builder);
    });
  }
  return std::make_unique<QuartetForms>(n, std::move(trees));
}

}  // namespace tesselmark::distances
