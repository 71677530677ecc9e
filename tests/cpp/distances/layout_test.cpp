/*
 * Checks how splits get matrix columns and how trees are laid out in blocks of rows.
 * assign_columns ranks the splits by frequency, and the first plan.dense columns become cells of a
 * row while later ones go to postings lists. The LayOut test runs that path end to end:
 * frequencies give a plan, the plan shapes a postings builder, and lay_out_trees walks each tree
 * through a Recorder before the builder is finished. The last tests cover the split walks that the
 * Recorder relies on, including IDs out of range and sequences of unequal length.
 */
#include "distances/layout.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "common/fault.hpp"
#include "tree_sets.hpp"

namespace tesselmark::distances {
namespace {

constexpr std::uint32_t NONE = NO_COLUMN;

// Splits 0, 1 and 5 are in all 5 trees and take columns 0, 1, 2 in ID order. Split 3 (3 trees)
// follows at 3, then 2 and 6 (2 trees each) at 4 and 5. Split 4 is in a single tree and gets no
// column.
TEST(AssignColumns, DescendingFrequencyThenSplitId) {
  const std::vector<std::uint32_t> freqs = {5, 5, 2, 3, 1, 5, 2};
  ColumnPlan weighted = assign_columns(freqs, 5, Family::weighted);
  EXPECT_EQ(weighted.column_of,
            (std::vector<std::uint32_t>{0, 1, 4, 3, NONE, 2, 5}));
  EXPECT_EQ(weighted.column_count, 6u);

  // RF leaves out the splits of all trees as well.
  ColumnPlan rf = assign_columns(freqs, 5, Family::rf);
  EXPECT_EQ(rf.column_of,
            (std::vector<std::uint32_t>{NONE, NONE, 1, 0, NONE, NONE, 2}));
  EXPECT_EQ(rf.column_count, 3u);

  // `common` equals the RF column count above, whatever the threshold, while `dense` counts those
  // columns whose frequency reaches it.
  DenseCount rf_count = count_dense(freqs, 5, Family::rf, 3);
  EXPECT_EQ(rf_count.dense, 1u);  // only the split in 3 trees
  EXPECT_EQ(rf_count.common, 3u);
  EXPECT_EQ(count_dense(freqs, 5, Family::weighted, 3).dense, 4u);
  EXPECT_EQ(count_dense(freqs, 5, Family::weighted, 2).dense, 6u);
  // A threshold above n: nothing is dense.
  EXPECT_EQ(count_dense(freqs, 5, Family::weighted, 10).dense, 0u);
}

TEST(AssignColumns, FrequencyAboveTreeCountIsAFault) {
  const std::vector<std::uint32_t> freqs = {1, 6, 2};
  EXPECT_THROW(assign_columns(freqs, 5, Family::weighted), InternalFault);
  EXPECT_THROW(assign_columns(freqs, 5, Family::rf), InternalFault);
}

// The shift is the base-2 logarithm of the block size: 3 threads ask for 12 trees, which rounds
// down to 8 = 1 << 3. Zero threads give the same block of 4 as one thread.
TEST(BlockShift, FourTreesPerThreadRoundedDown) {
  const std::pair<std::size_t, std::uint32_t> cases[] = {
      {0, 2}, {1, 2}, {2, 3}, {3, 3}, {6, 4}, {8, 5}, {64, 8}};
  for (auto [threads, shift] : cases) {
    EXPECT_EQ(block_shift(threads), shift) << threads << " threads";
  }
}

// A filler that records what it saw: dense columns get the tree index + 1,
// sparse columns go to the list, the self term counts the splits visited.
struct Recorder {
  const ColumnPlan* plan;
  std::size_t split_count;
  std::uint32_t operator()(std::span<double> row, const InternSnap& snap,
                           std::vector<SparseEntry>& sparse) const {
    // Counted before the column is looked up, so splits without a column still add to the self
    // term.
    std::uint32_t seen = 0;
    for_each_split_length(snap, split_count, [&](std::uint32_t id, double b) {
      ++seen;
      std::uint32_t col = plan->column_of[id];
      if (col == NO_COLUMN) return;
      if (col >= plan->dense) {
        // Sparse columns are numbered from 0 again after the dense ones: with 3 dense columns,
        // column 4 becomes sparse column 1.
        sparse.push_back({col - static_cast<std::uint32_t>(plan->dense), b});
      } else {
        // The dense cell holds the split's length itself, which the test compares with the tree's
        // own value.
        row[col] = b;
      }
    });
    // The walk goes by split ID while columns go by frequency, so the entries can come out of
    // column order and are sorted here.
    std::sort(sparse.begin(), sparse.end(),
              [](auto& x, auto& y) { return x.column < y.column; });
    return seen;
  }
};

TEST(LayOut, BlocksRowsSelfTermsAndRelease) {
  using testing::Tree;
  // 11 trees, 2 pendant IDs; split 2 in all, 3 in trees 0-5, 4 in trees 1
  // and 9, 5 in tree 10 only.
  std::vector<Tree> trees(11);
  for (std::size_t t = 0; t < trees.size(); ++t) {
    const double b = static_cast<double>(t);
    trees[t] = {{0, b + 0.25}, {1, b + 0.5}, {2, b + 0.75}};
    if (t <= 5) trees[t][3] = b + 0.125;
  }
  trees[1][4] = 41, trees[9][4] = 49, trees[10][5] = 50;
  for (std::uint32_t width_case : {0u, 1u}) {
    const snapshot::Snapshots set = testing::make_set(trees, 2, true, 6);
    const std::vector<std::uint32_t>& freqs = set.freqs;
    std::vector<std::pair<std::size_t, std::size_t>> released;
    ColumnPlan plan = assign_columns(freqs, 11, Family::weighted);
    // Width 0: nothing dense. Width 1: threshold 11, the pendants and
    // split 2 are dense (columns 0..2).
    plan.dense = width_case == 0 ? 0 : 3;
    // The builder takes plan.dense by now, so the width has to be set before this call and must
    // match the one given to lay_out_trees.
    PostingsBuilder builder = Postings::builder(
        freqs, plan.column_of, plan.dense, plan.column_count, 11, 2, true);
    LaidOut<double, std::uint32_t> laid = lay_out_trees<double, std::uint32_t>(
        11, [&](std::size_t k) -> const InternSnap& { return set.snaps[k]; },
        [&](std::size_t begin, std::size_t end) {
          released.emplace_back(begin, end);
        },
        2, plan.dense, builder, Recorder{&plan, freqs.size()});
    // finish() consumes the builder, so it has to wait until the layout has put the sparse entries
    // of all blocks into it.
    Postings postings = std::move(builder).finish();

    ASSERT_EQ(laid.rows.blocks.size(), 3u);  // 4 + 4 + 3 trees
    EXPECT_EQ(laid.rows.shift, 2u);
    for (std::size_t t = 0; t < 11; ++t) {
      // Tree 10 holds splits 0, 1, 2 and 5 and must give 4, although split 5 has no column.
      EXPECT_EQ(laid.self_terms[t], trees[t].size());
      if (plan.dense > 0) {
        EXPECT_EQ(laid.rows.row(t)[0], trees[t][0]);
        EXPECT_EQ(laid.rows.row(t)[2], trees[t][2]);
      }
    }
    if (plan.dense == 0) {
      for (auto& block : laid.rows.blocks) EXPECT_TRUE(block.empty());
    } else {
      // The last block is cut to its 3 trees, times 3 dense columns, and not padded to 4 rows.
      EXPECT_EQ(laid.rows.blocks[2].size(), 3u * 3u);
    }
    // Split 4 (frequency 2) is sparse either way; its postings hold the
    // global tree indices and their lengths.
    const std::size_t s = plan.column_of[4] - plan.dense;
    ASSERT_EQ(postings.column_end(s) - postings.offsets[s], 2u);
    EXPECT_EQ(postings.trees[postings.offsets[s]], 1u);
    EXPECT_EQ(postings.trees[postings.offsets[s] + 1], 9u);
    EXPECT_EQ(postings.lengths[postings.offsets[s] + 1], 49.0);
    // Each block's trees are given back once it is laid out.
    const std::vector<std::pair<std::size_t, std::size_t>> blocks = {
        {0, 4}, {4, 8}, {8, 11}};
    // The comparison depends on order, and the callback appends without a lock, so the ranges must
    // be handed back one at a time and ascending.
    EXPECT_EQ(released, blocks);
  }
}

// The leading IDs 0 and 1 are implied by the count, and 2 and 7 are listed. A bound of 5 rejects 7
// and a bound of 8 admits it, while a leading count of 9 exceeds 8 by itself.
TEST(ForEachSplit, IdOutsideTheFrequenciesIsAFault) {
  InternSnap snap;
  snap.leading = 2;
  snap.ids = {2, 7};
  snap.lengths = {0.1, 0.2, 0.3, 0.4};
  auto ignore = [](auto...) {};
  EXPECT_THROW(for_each_split(snap, 5, ignore), InternalFault);
  EXPECT_THROW(for_each_split_length(snap, 5, ignore), InternalFault);
  EXPECT_NO_THROW(for_each_split(snap, 8, ignore));
  snap.leading = 9;
  EXPECT_THROW(for_each_split(snap, 8, ignore), InternalFault);
}

// Lengths pair up first with the leading IDs and then with the listed ones in their stored order.
// The third length goes to ID 5, and IDs 3 and 4 have none left, so they are not visited.
TEST(ForEachSplitLength, StopsWhenEitherSequenceRunsOut) {
  InternSnap snap;
  snap.leading = 2;
  snap.ids = {5, 3, 4};
  snap.lengths = {0.1, 0.2, 0.5};
  std::vector<std::pair<std::uint32_t, double>> seen;
  for_each_split_length(snap, 6, [&](std::uint32_t id, double b) {
    seen.emplace_back(id, b);
  });
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, double>>{
                      {0, 0.1}, {1, 0.2}, {5, 0.5}}));
}

}  // namespace
}  // namespace tesselmark::distances
