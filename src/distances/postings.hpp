// The sparse side of the layout: the trees of every sparse column, and every
// tree's own sparse entries.
//
//   column-major (reverse lookup)          row-major, per tree block
//   offsets: 0     3        5   ...        OwnPosted of block t >> shift:
//   trees:  [3 7 9 | 2 7 | ...]              offsets: 0  2  2  5 ...
//   lengths:[. . . | . . | ...] (weighted)   columns: [0 4 | | 1 2 6 | ...]
//
// A kernel on row i walks tree i's own entries and, for each column s,
// the trees posted under s after i (a binary search skips those before).
// So a pair is visited once per sparse split the two trees share, and
// never for a sparse split only one of them has. All column-major memory
// is sized once from the frequencies, before any tree is laid out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tesselmark::distances {

// One entry of a tree's sparse list: sparse column index and branch length
// (0.0 for RF).
struct SparseEntry {
  std::uint32_t column;
  double length;
};

// The own entries of the trees of one block, row-major.
struct OwnPosted {
  std::vector<std::size_t> offsets;  // trees in block + 1
  std::vector<std::uint32_t> columns;
  std::vector<double> lengths;  // empty unless weighted
  // Per entry, where its tree sits among the postings of its column
  // (0 = first): the later postings start right after it, found without a
  // search.
  std::vector<std::uint32_t> ranks;
};

class PostingsBuilder;

struct Postings {
  std::vector<std::uint64_t> offsets;  // S + 1
  std::vector<std::uint32_t> trees;    // P, ascending within a column
  std::vector<double> lengths;         // P, or empty unless weighted
  std::vector<OwnPosted> blocks;
  std::uint32_t shift = 0;

  // Sizes everything from the frequencies. `column_of` and `freqs` are
  // indexed by split ID; columns [m, K) are sparse.
  static PostingsBuilder builder(std::span<const std::uint32_t> freqs,
                                 std::span<const std::uint32_t> column_of,
                                 std::size_t m, std::size_t k, std::size_t n,
                                 std::uint32_t shift, bool weighted);
  // The same from the number of trees of each sparse column.
  static PostingsBuilder builder(std::span<const std::uint64_t> counts,
                                 std::size_t n, std::uint32_t shift,
                                 bool weighted);

  std::size_t sparse_columns() const noexcept { return offsets.size() - 1; }

  // Tree t's own entries: positions [begin, end) of `block.columns` (and
  // `block.lengths` when weighted).
  struct Own {
    const OwnPosted* block;
    std::size_t begin;
    std::size_t end;
  };
  Own own(std::size_t t) const noexcept {
    const OwnPosted& b = blocks[t >> shift];
    std::size_t j = t & ((std::size_t{1} << shift) - 1);
    return {&b, b.offsets[j], b.offsets[j + 1]};
  }

  // The postings of column s after tree t: positions [result, end of s) of
  // `trees` (and `lengths`).
  std::size_t later(std::size_t s, std::uint32_t t) const noexcept {
    const std::uint64_t first = offsets[s];
    std::uint64_t size = offsets[s + 1] - first;
    if (size == 0) return first;
    const std::uint32_t* col = trees.data() + first;
    std::uint64_t base = 0;
    while (size > 1) {
      std::uint64_t half = size / 2;
      if (t >= col[base + half]) base += half;
      size -= half;
    }
    return first + base + (t >= col[base] ? 1 : 0);
  }
  std::size_t column_end(std::size_t s) const noexcept {
    return offsets[s + 1];
  }

  // The same as later(s, t) for entry e of tree t's own entries (s its
  // column), from the rank recorded when the tree was posted.
  std::size_t later_own(const Own& own, std::size_t e) const noexcept {
    return offsets[own.block->columns[e]] + own.block->ranks[e] + 1;
  }
};

class PostingsBuilder {
 public:
  // The sparse lists of the next block's trees, in tree order.
  void push_block(std::span<const std::vector<SparseEntry>> lists);
  // Hands the index over; every column must have received exactly as many
  // trees as its frequency announced.
  Postings finish() &&;

 private:
  friend struct Postings;
  Postings index_;
  std::vector<std::uint64_t> cursor_;
  std::size_t next_tree_ = 0;
  bool weighted_ = false;
};

}  // namespace tesselmark::distances
