// The rows are built in two passes over the internal nodes: upwards, each
// node's row collects the 0/1 membership of the leaves below it (children's
// rows are disjoint, so adding is OR); downwards, each row turns into
// "own value where 1, the parent's entry elsewhere" in place. Every entry
// is then copied or combined from one row; nothing is rounded in an order
// that depends on anything but the tree.
#include "distances/pair_vectors.hpp"

#include <algorithm>
#include <vector>

#include "common/cpu.hpp"
#include "common/fault.hpp"
#include "distances/aligned.hpp"

namespace tesselmark::distances {

namespace {

// The builders' bodies, inlined into one function per instruction set,
// where the compiler vectorises their row loops for that set. Every entry
// is one elementwise expression, so all of them give the same bits.
#define TM_BODY __attribute__((always_inline)) inline

// Row of internal node v: rows + (v - n) * n.
template <class T>
TM_BODY T* ancestor_rows(const TreeNodes& tree, const std::vector<T>& value) {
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
    for (std::uint32_t x = 0; x < n; ++x) {
      up[x] = static_cast<T>(up[x] + own[x]);
    }
  }
  std::fill_n(row(root), n, value[root]);
  for (std::uint32_t v = root; v-- > n;) {
    const T* __restrict up = row(tree.parent[v]);
    T* __restrict own = row(v);
    const T mine = value[v];
    for (std::uint32_t x = 0; x < n; ++x) {
      const T below = own[x];
      const T above = up[x];
      own[x] = below != T{0} ? mine : above;
    }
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

// Per node: its own index.
template <class I>
const std::vector<I>& indices(const TreeNodes& tree) {
  thread_local std::vector<I> index;
  index.resize(tree.nodes);
  for (std::uint32_t v = 0; v < tree.nodes; ++v) index[v] = static_cast<I>(v);
  return index;
}

// out[pair(i, j)] = entry(node[i], node[j], row[j]) for every j > i, with
// row the row of i's parent; returns the entries written.
template <class T, class U, class Entry>
TM_BODY std::size_t fill_pairs(const TreeNodes& tree, const T* rows,
                               const T* node, std::span<U> out, Entry entry) {
  const std::uint32_t n = tree.leaves;
  TM_CHECK(out.size() >= pair_count(n));
  U* at = out.data();
  for (std::uint32_t i = 0; i + 1 < n; ++i) {
    const std::size_t count = n - i - 1;
    const T* __restrict row =
        rows + std::size_t{tree.parent[i] - n} * n + i + 1;
    const T* __restrict other = node + i + 1;
    U* __restrict to = at;
    const T mine = node[i];
    for (std::size_t k = 0; k < count; ++k) {
      to[k] = entry(mine, other[k], row[k]);
    }
    at += count;
  }
  return pair_count(n);
}

template <class U>
void pad(std::span<U> out, std::size_t used) {
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(used), out.end(), U{0});
}

template <class T>
TM_BODY void path_counts_body(const TreeNodes& tree, std::span<T> out) {
  const std::vector<T>& depth = depths<T>(tree);
  const T* rows = ancestor_rows<T>(tree, depth);
  pad(out, fill_pairs(tree, rows, depth.data(), out, [](T di, T dj, T lca) {
        return static_cast<T>(di + dj - 2 * lca);
      }));
}

// Real entries read the rows as indices of the common ancestors, 16 bits
// wide below 65,536 nodes: a quarter of the bytes of rows of doubles to
// build, each entry then one look-up in a table of the nodes' values.
template <class I, class Entry>
TM_BODY std::size_t fill_by_ancestor_as(const TreeNodes& tree,
                                        std::span<double> out, Entry entry) {
  const std::vector<I>& index = indices<I>(tree);
  return fill_pairs(tree, ancestor_rows<I>(tree, index), index.data(), out,
                    entry);
}

template <class Entry>
TM_BODY std::size_t fill_by_ancestor(const TreeNodes& tree,
                                     std::span<double> out, Entry entry) {
  return tree.nodes <= 65536
             ? fill_by_ancestor_as<std::uint16_t>(tree, out, entry)
             : fill_by_ancestor_as<std::uint32_t>(tree, out, entry);
}

TM_BODY void path_lengths_body(const TreeNodes& tree, std::span<double> out) {
  const double* h = heights(tree).data();
  pad(out, fill_by_ancestor(tree, out, [h](auto i, auto j, auto lca) {
        return (h[i] + h[j]) - (h[lca] + h[lca]);
      }));
}

template <class T>
TM_BODY void ancestor_depths_body(const TreeNodes& tree, std::span<T> out) {
  const std::vector<T>& depth = depths<T>(tree);
  const T* rows = ancestor_rows<T>(tree, depth);
  pad(out, fill_pairs(tree, rows, depth.data(), out,
                      [](T, T, T lca) { return lca; }));
}

TM_BODY void kendall_colijn_body(const TreeNodes& tree, double lam,
                                 std::span<double> out) {
  thread_local std::vector<double> value;
  const std::vector<std::uint32_t>& depth = depths<std::uint32_t>(tree);
  const std::vector<double>& height = heights(tree);
  value.resize(tree.nodes);
  for (std::uint32_t v = 0; v < tree.nodes; ++v) {
    value[v] = (1.0 - lam) * depth[v] + lam * height[v];
  }
  const double* m = value.data();
  std::size_t used =
      fill_by_ancestor(tree, out, [m](auto, auto, auto lca) { return m[lca]; });
  TM_CHECK(out.size() >= used + tree.leaves);
  for (std::uint32_t leaf = 0; leaf < tree.leaves; ++leaf) {
    out[used++] = (1.0 - lam) + lam * tree.length[leaf];
  }
  pad(out, used);
}

#undef TM_BODY

template <class T>
void path_counts_portable(const TreeNodes& tree, std::span<T> out) {
  path_counts_body(tree, out);
}
template <class T>
void ancestor_depths_portable(const TreeNodes& tree, std::span<T> out) {
  ancestor_depths_body(tree, out);
}
void path_lengths_portable(const TreeNodes& tree, std::span<double> out) {
  path_lengths_body(tree, out);
}
void kendall_colijn_portable(const TreeNodes& tree, double lam,
                             std::span<double> out) {
  kendall_colijn_body(tree, lam, out);
}

#define TM_AVX2 __attribute__((target("avx2")))

template <class T>
TM_AVX2 void path_counts_avx2(const TreeNodes& tree, std::span<T> out) {
  path_counts_body(tree, out);
}
template <class T>
TM_AVX2 void ancestor_depths_avx2(const TreeNodes& tree, std::span<T> out) {
  ancestor_depths_body(tree, out);
}
TM_AVX2 void path_lengths_avx2(const TreeNodes& tree, std::span<double> out) {
  path_lengths_body(tree, out);
}
TM_AVX2 void kendall_colijn_avx2(const TreeNodes& tree, double lam,
                                 std::span<double> out) {
  kendall_colijn_body(tree, lam, out);
}

#undef TM_AVX2

constexpr PairVectorVariant VARIANTS[] = {
    {"portable",
     0,
     {path_counts_portable<std::uint8_t>, path_counts_portable<std::uint16_t>,
      path_counts_portable<std::uint32_t>},
     {ancestor_depths_portable<std::uint8_t>,
      ancestor_depths_portable<std::uint16_t>,
      ancestor_depths_portable<std::uint32_t>},
     path_lengths_portable,
     kendall_colijn_portable},
    {"avx2",
     cpu::AVX2,
     {path_counts_avx2<std::uint8_t>, path_counts_avx2<std::uint16_t>,
      path_counts_avx2<std::uint32_t>},
     {ancestor_depths_avx2<std::uint8_t>, ancestor_depths_avx2<std::uint16_t>,
      ancestor_depths_avx2<std::uint32_t>},
     path_lengths_avx2,
     kendall_colijn_avx2},
};

}  // namespace

std::span<const PairVectorVariant> pair_vector_variants() { return VARIANTS; }

const PairVectorVariant& pair_vector_variant() {
  static const PairVectorVariant& fastest =
      cpu::fastest(pair_vector_variants());
  return fastest;
}

bool integer_entries(PairVector kind) {
  return kind == PairVector::path_counts || kind == PairVector::ancestor_depths;
}

std::size_t entry_count(PairVector kind, std::uint32_t leaves) {
  return pair_count(leaves) + (kind == PairVector::kendall_colijn ? leaves : 0);
}

void build_pair_vector(const PairVectorVariant& variant, PairVector kind,
                       const TreeNodes& tree, double lam, void* out,
                       std::size_t length, unsigned width) {
  if (!integer_entries(kind)) {
    const std::span entries(static_cast<double*>(out), length);
    if (kind == PairVector::path_lengths) {
      variant.path_lengths(tree, entries);
    } else {
      variant.kendall_colijn(tree, lam, entries);
    }
    return;
  }
  const CountBuilders& build = kind == PairVector::path_counts
                                   ? variant.path_counts
                                   : variant.ancestor_depths;
  switch (width) {
    case 1:
      build.bytes(tree, std::span(static_cast<std::uint8_t*>(out), length));
      return;
    case 2:
      build.words(tree, std::span(static_cast<std::uint16_t*>(out), length));
      return;
    case 4:
      build.wide(tree, std::span(static_cast<std::uint32_t*>(out), length));
      return;
  }
  TM_CHECK(false);
}

}  // namespace tesselmark::distances
