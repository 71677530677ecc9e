// The engine's view of a tree set and the dense/sparse row layout.
//
//   split IDs ──assign_columns──▶ columns by descending frequency
//       column:  0 ............ m-1 | m ................ K-1 | NO_COLUMN
//                dense: a bit / a    | sparse: posted, one     | in one tree
//                double in each row  | (col-m, length) entry   | only (or, for
//                                    | per tree that has it    | RF, in all)
//
// Trees are laid out in blocks of 2^shift trees: the rows of a block sit
// in one buffer, row t at element (t & (2^shift - 1)) * width of block
// t >> shift. A caller may take each block's trees back as soon as the
// block is laid out (lay_out_trees' `release`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "common/checked.hpp"
#include "common/fault.hpp"
#include "common/pool.hpp"
#include "distances/aligned.hpp"
#include "distances/postings.hpp"
#include "distances/settings.hpp"
#include "snapshot/snapshots.hpp"

namespace tesselmark::distances {

using snapshot::InternSnap;
using snapshot::Snapshots;

inline constexpr std::uint32_t NO_COLUMN = UINT32_MAX;

// How the engine holds a set's trees for a metric: RF bit rows, weighted
// rows of branch lengths (both under a column plan), or per-tree forms
// (forms.hpp), which need no plan.
enum class Family { rf, weighted, forms };

// Which splits may get a column. RF leaves out the splits of all n trees:
// they are in every intersection and cancel out of every distance.

inline bool eligible(Family family, std::uint32_t f, std::uint32_t n) {
  return f >= 2 && (family == Family::weighted || f < n);
}

struct ColumnPlan {
  std::vector<std::uint32_t> column_of;  // per split ID, or NO_COLUMN
  std::size_t dense = 0;                 // m: columns [0, m) are dense
  std::size_t column_count = 0;          // K: columns [m, K) are sparse
  // RF: the splits every tree has. They have no column and are left out
  // of every tree's size.
  std::size_t common = 0;
};

// Columns 0 .. K-1 to the eligible splits by descending frequency, ties by
// ascending split ID (a counting sort). `dense` is left 0. A frequency
// above n is an internal fault.
ColumnPlan assign_columns(std::span<const std::uint32_t> freqs, std::size_t n,
                          Family family);

struct DenseCount {
  std::size_t dense = 0;   // eligible splits with f >= threshold
  std::size_t common = 0;  // splits with f == n
};
DenseCount count_dense(std::span<const std::uint32_t> freqs, std::size_t n,
                       Family family, std::uint32_t threshold);

// The plan of n trees whose splits have the frequencies `freqs`: columns,
// dense count and (RF) common count. Layouts of any trees among the n, or
// of two sets read apart whose split IDs are mapped into the ID space of
// `freqs`, can be compared when laid out under the same plan.
ColumnPlan make_plan(std::span<const std::uint32_t> freqs, std::size_t n,
                     Family family, std::uint32_t threshold);

// Dense rows in block form (see the picture above).
template <class T>
struct Rows {
  std::vector<LineVector<T>> blocks;
  std::uint32_t shift = 0;
  std::size_t width = 0;

  const T* row(std::size_t t) const noexcept {
    std::size_t mask = (std::size_t{1} << shift) - 1;
    return blocks[t >> shift].data() + (t & mask) * width;
  }
};

template <class T, class S>
struct LaidOut {
  Rows<T> rows;
  std::vector<S> self_terms;  // one per tree, input order
};

// Lays trees 0 .. n-1 out as their dense rows, sparse lists and self
// terms; `tree_at(k)` gives tree k and `release(begin, end)` is called once
// the trees [begin, end) are laid out, block by block.
//
// `fill(row, snap, sparse)` is called once per tree, concurrently for the
// trees of one block: `row` is the tree's zeroed slice of max(1, width)
// elements, `sparse` an empty list to receive the tree's sorted sparse
// entries; it returns the self term and touches nothing else. The sparse
// lists go to `builder` block by block.
template <class T, class S, class TreeAt, class Release, class Fill>
LaidOut<T, S> lay_out_trees(std::size_t n, TreeAt&& tree_at, Release&& release,
                            std::uint32_t shift, std::size_t width,
                            PostingsBuilder& builder, Fill&& fill) {
  TM_CHECK(shift < 32);
  const std::size_t block = std::size_t{1} << shift;
  const std::size_t slice = width == 0 ? 1 : width;
  const std::size_t block_count = n / block + (n % block != 0);

  LaidOut<T, S> out;
  out.rows.shift = shift;
  out.rows.width = width;
  out.rows.blocks.reserve(block_count);
  out.self_terms.resize(n);

  // One list per slot of a block, reused from block to block so that no
  // tree pays for an allocation once the lists have grown.
  std::vector<std::vector<SparseEntry>> lists(n < block ? n : block);
  for (std::size_t begin = 0; begin < n; begin += block) {
    pool::checkpoint();
    const std::size_t count = n - begin < block ? n - begin : block;
    LineVector<T> buffer(checked_mul(count, slice));
    pool::for_each_index(count, [&](std::size_t k) {
      lists[k].clear();
      out.self_terms[begin + k] =
          fill(std::span<T>(buffer.data() + k * slice, slice),
               tree_at(begin + k), lists[k]);
    });
    builder.push_block(std::span(lists.data(), count));
    if (width > 0) {
      out.rows.blocks.push_back(std::move(buffer));
    } else {
      out.rows.blocks.emplace_back();
    }
    release(begin, begin + count);
  }
  return out;
}

// Visits a tree's split IDs in layout order: the implicit pendant IDs
// 0 .. leading-1, then `ids` in stored order. Each ID is checked against
// the split count, so a stray ID faults instead of indexing past the plan.
template <class Visit>
void for_each_split(const InternSnap& snap, std::size_t split_count,
                    Visit&& visit) {
  TM_CHECK(snap.leading <= split_count);
  for (std::uint32_t id = 0; id < snap.leading; ++id) visit(id);
  for (std::uint32_t id : snap.ids) {
    TM_CHECK(id < split_count);
    visit(id);
  }
}

// The same, each ID paired with its branch length (`lengths` holds the
// pendant lengths first, then one per `ids` entry); stops when either
// sequence runs out.
template <class Visit>
void for_each_split_length(const InternSnap& snap, std::size_t split_count,
                           Visit&& visit) {
  TM_CHECK(snap.leading <= split_count);
  const std::size_t lengths = snap.lengths.size();
  const std::size_t pendant = snap.leading < lengths ? snap.leading : lengths;
  for (std::size_t i = 0; i < pendant; ++i) {
    visit(static_cast<std::uint32_t>(i), snap.lengths[i]);
  }
  if (pendant < snap.leading) return;
  const std::size_t rest = lengths - pendant;
  const std::size_t count = snap.ids.size() < rest ? snap.ids.size() : rest;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t id = snap.ids[i];
    TM_CHECK(id < split_count);
    visit(id, snap.lengths[pendant + i]);
  }
}

}  // namespace tesselmark::distances
