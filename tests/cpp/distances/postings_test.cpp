/*
 * Checks, on a ten-tree example worked out by hand, that entry lists given tree by tree become
 * lists of global tree numbers per column. Blocks are pushed in tree order, then finish() consumes
 * the builder and yields a Postings with two views of the same entries: by column through offsets,
 * trees and lengths, and by tree through its blocks. The tests read both views, look up where a
 * column goes on after a given tree, and expect an InternalFault when the lists contradict the
 * announced frequencies.
 */
#include "distances/postings.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "common/fault.hpp"

namespace tesselmark::distances {
namespace {

using Lists = std::vector<std::vector<SparseEntry>>;

// Split IDs 0..3; split 1 is dense (column 0), split 3 has no column.
// Sparse column 0 = split 0 (trees 3, 7, 9), sparse column 1 = split 2
// (trees 0, 7). 10 trees in blocks of 4.
struct Example {
  std::vector<std::uint32_t> freqs = {3, 10, 2, 1};
  std::vector<std::uint32_t> column_of = {1, 0, 2, NO_COLUMN_VALUE};
  static constexpr std::uint32_t NO_COLUMN_VALUE = UINT32_MAX;

  Postings build(bool weighted) const {
    PostingsBuilder b = Postings::builder(freqs, column_of, 1, 3, 10, 2,
                                          weighted);
    // A global tree number is 4 times the block number plus the index within the block, so
    // block1[3] is tree 4 + 3 = 7. Ten trees leave two for the last block.
    Lists block0(4), block1(4), block2(2);
    block0[0] = {{1, 0.5}};
    block0[3] = {{0, 3.5}};
    block1[3] = {{0, 7.5}, {1, 7.25}};  // tree 7
    block2[1] = {{0, 9.5}};             // tree 9
    b.push_block(block0);
    b.push_block(block1);
    b.push_block(block2);
    return std::move(b).finish();
  }
};

TEST(Postings, ColumnsHoldGlobalTreesAscendingWithLengths) {
  Postings p = Example().build(true);
  // Running sums of the sparse frequencies: 3 trees for split 0, then 2 for split 2.
  EXPECT_EQ(p.offsets, (std::vector<std::uint64_t>{0, 3, 5}));
  EXPECT_EQ(p.trees, (std::vector<std::uint32_t>{3, 7, 9, 0, 7}));
  EXPECT_EQ(p.lengths, (std::vector<double>{3.5, 7.5, 9.5, 0.5, 7.25}));
  ASSERT_EQ(p.blocks.size(), 3u);
  EXPECT_EQ(p.blocks[1].offsets, (std::vector<std::size_t>{0, 0, 0, 0, 2}));
  EXPECT_EQ(p.blocks[1].columns, (std::vector<std::uint32_t>{0, 1}));

  Postings::Own own = p.own(7);
  ASSERT_EQ(own.end - own.begin, 2u);
  EXPECT_EQ(own.block->columns[own.begin + 1], 1u);
  EXPECT_EQ(own.block->lengths[own.begin + 1], 7.25);
  own = p.own(9);
  EXPECT_EQ(own.end - own.begin, 1u);
  own = p.own(8);
  EXPECT_EQ(own.end, own.begin);
}

TEST(Postings, LaterPostingsSkipTheTreeAndThoseBefore) {
  Postings p = Example().build(false);
  EXPECT_TRUE(p.lengths.empty());
  for (const OwnPosted& b : p.blocks) EXPECT_TRUE(b.lengths.empty());
  struct Case {
    std::size_t column;
    std::uint32_t tree;
    std::vector<std::uint32_t> later;
  };
  // The tree asked about need not hold the column: column 0 holds 3, 7, 9, so after tree 8 the
  // rest starts at 9, and after tree 9 it is empty.
  const Case cases[] = {{0, 3, {7, 9}}, {0, 7, {9}}, {0, 9, {}},
                        {0, 0, {3, 7, 9}}, {0, 8, {9}}, {1, 0, {7}},
                        {1, 7, {}}};
  for (const Case& c : cases) {
    std::vector<std::uint32_t> got;
    for (std::size_t q = p.later(c.column, c.tree); q < p.column_end(c.column);
         ++q) {
      got.push_back(p.trees[q]);
    }
    EXPECT_EQ(got, c.later) << "column " << c.column << " after " << c.tree;
  }
  // From a tree's own entries, the recorded rank gives the same start.
  for (std::uint32_t t = 0; t < 10; ++t) {
    const Postings::Own own = p.own(t);
    for (std::size_t e = own.begin; e < own.end; ++e) {
      EXPECT_EQ(p.later_own(own, e), p.later(own.block->columns[e], t))
          << "tree " << t << " entry " << e;
    }
  }
}

TEST(Postings, NoSparseColumns) {
  const std::vector<std::uint32_t> freqs = {2, 2};
  const std::vector<std::uint32_t> column_of = {0, 1};
  PostingsBuilder b = Postings::builder(freqs, column_of, 2, 2, 3, 1, true);
  b.push_block(Lists(2));
  b.push_block(Lists(1));
  Postings p = std::move(b).finish();
  // Offsets keep their leading 0 even without columns.
  EXPECT_EQ(p.offsets, (std::vector<std::uint64_t>{0}));
  EXPECT_TRUE(p.trees.empty());
  ASSERT_EQ(p.blocks.size(), 2u);
  EXPECT_EQ(p.blocks[0].offsets, (std::vector<std::size_t>{0, 0, 0}));
  EXPECT_EQ(p.blocks[1].offsets, (std::vector<std::size_t>{0, 0}));
}

TEST(Postings, ListsThatDisagreeWithTheFrequenciesFault) {
  Example e;
  // A column listed by more trees than its frequency: no write past it.
  {
    PostingsBuilder b =
        Postings::builder(e.freqs, e.column_of, 1, 3, 10, 2, false);
    // Sparse column 1 has room for two trees, so the third of these four lists is one too many.
    Lists lists(4, {{1, 0.0}});
    EXPECT_THROW(b.push_block(lists), InternalFault);
  }
  // A column out of range.
  {
    PostingsBuilder b =
        Postings::builder(e.freqs, e.column_of, 1, 3, 10, 2, false);
    // The sparse columns are 0 and 1, so 2 is the first value past the end.
    Lists lists = {{{2, 0.0}}};
    EXPECT_THROW(b.push_block(lists), InternalFault);
  }
  // Fewer trees than announced.
  {
    PostingsBuilder b =
        Postings::builder(e.freqs, e.column_of, 1, 3, 10, 2, false);
    b.push_block(Lists(4));
    EXPECT_THROW(std::move(b).finish(), InternalFault);
  }
}

}  // namespace
}  // namespace tesselmark::distances
