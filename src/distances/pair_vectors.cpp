// The rows are built in two passes over the internal nodes: upwards, each
// node's row collects the 0/1 membership of the leaves below it (children's
// rows are disjoint, so adding is OR); downwards, each row turns into
// "own value where 1, the parent's entry elsewhere" in place. Every entry
// is then copied or combined from one row; nothing is rounded in an order
// that depends on anything but the tree.
#include "distances/pair_vectors.hpp"

#include <algorithm>
#include <vector>

#include "common/fault.hpp"
#include "distances/aligned.hpp"

namespace tesselmark::distances {

namespace {

// Row of internal node v: rows + (v - n) * n.
template <class T>
T* ancestor_rows(const TreeNodes& tree, const std::vector<T>& value) {
  thread_local LineVector<T> rows;
  const std::uint32_t n = tree.leaves;
  const std::uint32_t root = tree.root();
  rows.assign(std::size_t{tree.internal()} * n, T{0});
  T* const base = rows.data();
  auto row = [&](std::uint32_t v) { return base + std::size_t{v - n} * n; };
  for (std::uint32_t leaf = 0; leaf < n; ++leaf) {
    row(tree.parent[leaf])[leaf] = T{1};
  }
  for (std::uint32_t v = n; v < root; ++v) {
    T* __restrict up = row(tree.parent[v]);
    const T* __restrict own = row(v);
    for (std::uint32_t x = 0; x < n; ++x)
      up[x] = static_cast<T>(up[x] + own[x]);
  }
  std::fill_n(row(root), n, value[root]);
  for (std::uint32_t v = root; v-- > n;) {
    const T* __restrict up = row(tree.parent[v]);
    T* __restrict own = row(v);
    const T mine = value[v];
    for (std::uint32_t x = 0; x < n; ++x)
      own[x] = own[x] != T{0} ? mine : up[x];
  }
  return base;
}

// Per node: edges from the root, modulo 2^bits of T.
template <class T>
const std::vector<T>& depths(const TreeNodes& tree) {
  thread_local std::vector<T> depth;
  depth.resize(tree.nodes);
  depth[tree.root()] = T{0};
  for (std::uint32_t v = tree.root(); v-- > 0;) {
    depth[v] = static_cast<T>(depth[tree.parent[v]] + T{1});
  }
  return depth;
}

// Per node: summed lengths from the root.
const std::vector<double>& heights(const TreeNodes& tree) {
  TM_CHECK(tree.length != nullptr);
  thread_local std::vector<double> height;
  height.resize(tree.nodes);
  height[tree.root()] = 0.0;
  for (std::uint32_t v = tree.root(); v-- > 0;) {
    height[v] = height[tree.parent[v]] + tree.length[v];
  }
  return height;
}

// out[pair(i, j)] = entry(i, j, row of i's parent), then zeros.
template <class T, class U, class Entry>
std::size_t fill_pairs(const TreeNodes& tree, const T* rows, std::span<U> out,
                       Entry entry) {
  const std::uint32_t n = tree.leaves;
  TM_CHECK(out.size() >= pair_count(n));
  U* at = out.data();
  for (std::uint32_t i = 0; i + 1 < n; ++i) {
    const T* row = rows + std::size_t{tree.parent[i] - n} * n;
    for (std::uint32_t j = i + 1; j < n; ++j) *at++ = entry(i, j, row[j]);
  }
  return pair_count(n);
}

template <class U>
void pad(std::span<U> out, std::size_t used) {
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(used), out.end(), U{0});
}

}  // namespace

template <class T>
void path_counts(const TreeNodes& tree, std::span<T> out) {
  const std::vector<T>& depth = depths<T>(tree);
  const T* rows = ancestor_rows<T>(tree, depth);
  const T* d = depth.data();
  pad(out,
      fill_pairs(tree, rows, out, [d](std::uint32_t i, std::uint32_t j, T lca) {
        return static_cast<T>(d[i] + d[j] - 2 * lca);
      }));
}

void path_lengths(const TreeNodes& tree, std::span<double> out) {
  const std::vector<double>& height = heights(tree);
  const double* rows = ancestor_rows<double>(tree, height);
  const double* h = height.data();
  pad(out, fill_pairs(tree, rows, out,
                      [h](std::uint32_t i, std::uint32_t j, double lca) {
                        return (h[i] + h[j]) - (lca + lca);
                      }));
}

template <class T>
void ancestor_depths(const TreeNodes& tree, std::span<T> out) {
  const T* rows = ancestor_rows<T>(tree, depths<T>(tree));
  pad(out, fill_pairs(tree, rows, out,
                      [](std::uint32_t, std::uint32_t, T lca) { return lca; }));
}

void kendall_colijn(const TreeNodes& tree, double lam, std::span<double> out) {
  thread_local std::vector<double> value;
  const std::vector<std::uint32_t>& depth = depths<std::uint32_t>(tree);
  const std::vector<double>& height = heights(tree);
  value.resize(tree.nodes);
  for (std::uint32_t v = 0; v < tree.nodes; ++v) {
    value[v] = (1.0 - lam) * depth[v] + lam * height[v];
  }
  const double* rows = ancestor_rows<double>(tree, value);
  std::size_t used =
      fill_pairs(tree, rows, out,
                 [](std::uint32_t, std::uint32_t, double lca) { return lca; });
  TM_CHECK(out.size() >= used + tree.leaves);
  for (std::uint32_t leaf = 0; leaf < tree.leaves; ++leaf) {
    out[used++] = (1.0 - lam) + lam * tree.length[leaf];
  }
  pad(out, used);
}

template void path_counts(const TreeNodes&, std::span<std::uint8_t>);
template void path_counts(const TreeNodes&, std::span<std::uint16_t>);
template void path_counts(const TreeNodes&, std::span<std::uint32_t>);
template void ancestor_depths(const TreeNodes&, std::span<std::uint8_t>);
template void ancestor_depths(const TreeNodes&, std::span<std::uint16_t>);
template void ancestor_depths(const TreeNodes&, std::span<std::uint32_t>);

}  // namespace tesselmark::distances
