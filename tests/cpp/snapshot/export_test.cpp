/*
 * Checks how a finished tree set is turned into flat byte arrays: a presence matrix, a branch
 * length matrix and packed split memberships. The sets are put together by hand, so no tree text
 * is read. column_order comes first and sorts the splits by membership; the byte count functions
 * then give the buffer sizes, and the builders fill buffers that the caller owns. All three
 * outputs use that one column order, which makes them independent of how split IDs were handed
 * out.
 */
#include "snapshot/export.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "common/fault.hpp"

namespace tesselmark::snapshot {
namespace {

using Clade = std::vector<std::uint32_t>;

// With 5 leaves, the IDs {5, 6} and seven lengths, the first five lengths belong to leaves 0 to 4,
// then 1.5 goes to split 5 and 1.25 to split 6.
struct TreeSpec {
  std::vector<std::uint32_t> ids;  // non-pendant split IDs, stored order
  std::vector<double> lengths;     // pendant lengths, then one per ID
};

// A finished tree set with memberships: pendant clades {0} .. {n-1}, then
// `splits` as split IDs n, n+1, ...
Snapshots make_set(std::uint32_t n, const std::vector<Clade>& splits,
                   const std::vector<TreeSpec>& trees) {
  Snapshots set;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::string name = "t";
    name += std::to_string(i);
    set.leaf_names.push_back(std::move(name));
  }
  CladeTable table;
  for (const Clade& c : splits) table.push(c);
  std::vector<CladeTable> parts;
  // The singletons must come first so that ID k is the pendant clade of leaf k; the split at
  // position k then gets ID n + k.
  parts.push_back(CladeTable::singletons(n));
  parts.push_back(std::move(table));
  set.clades = CladeTable::concat(std::move(parts));
  // One counter per ID. Every tree counts all pendants, and a split only where it is listed. IDs
  // index this array directly, so a spec may use only IDs below n + splits.size().
  set.freqs.assign(n + splits.size(), 0);
  for (const TreeSpec& spec : trees) {
    InternSnap snap;
    snap.leading = n;
    snap.ids = spec.ids;
    snap.lengths = spec.lengths;
    for (std::uint32_t k = 0; k < n; ++k) ++set.freqs[k];
    for (std::uint32_t id : spec.ids) ++set.freqs[id];
    set.snaps.push_back(std::move(snap));
  }
  return set;
}

// Unrooted, 5 leaves: split 5 = {3, 4}, split 6 = {1, 2}.
Snapshots five_leaves() {
  return make_set(5, {{3, 4}, {1, 2}},
                  {{{5, 6}, {0.1, 0.2, 0.3, 0.4, 0.5, 1.5, 1.25}},
                   {{6}, {1.1, 1.2, 1.3, 1.4, 1.5, -0.0}},
                   {{}, {2.1, 2.2, 2.3, 2.4, 2.5}}});
}

TEST(ColumnOrder, MembershipsReadAsWords) {
  const Snapshots set = five_leaves();
  const ColumnOrder order = column_order(set);
  // {0}, {1}, {2}, {1,2}, {3}, {4}, {3,4}: word values 1 2 4 6 8 16 24.
  EXPECT_EQ(order.id_of_column,
            (std::vector<std::uint32_t>{0, 1, 2, 6, 3, 4, 5}));
  // The inverse of the list above: split 6 sits in column 3, so id_of_column[3] is 6 and
  // column_of_id[6] is 3.
  EXPECT_EQ(order.column_of_id,
            (std::vector<std::uint32_t>{0, 1, 2, 4, 5, 6, 3}));
}

TEST(ColumnOrder, WordsBeyondTheFirst) {
  // 130 leaves. A membership without leaves below 64 has word 0 = 0.
  const Snapshots set = make_set(
      130, {{5, 100}, {0, 70}, {0, 65}, {64, 129}, {1, 2}}, {{{}, {}}});
  const ColumnOrder order = column_order(set);
  std::vector<Clade> got;
  for (std::uint32_t id : order.id_of_column) {
    auto c = set.clades.clade(id);
    got.emplace_back(c.begin(), c.end());
  }
  // Gives the column of a membership, or the column count if it is not there.
  auto at = [&](const Clade& c) {
    return std::find(got.begin(), got.end(), c) - got.begin();
  };
  // {64} has the words 0, 1, 0 and {0} has 1, 0, 0, so the higher leaf sorts first. {5} and {5,
  // 100} tie at 32 in word 0 and are told apart by word 1; both come before {6} with 64.
  EXPECT_LT(at({64}), at({0}));
  EXPECT_LT(at({64}), at({64, 129}));
  EXPECT_LT(at({0, 65}), at({0, 70}));
  EXPECT_LT(at({5}), at({5, 100}));
  EXPECT_LT(at({5, 100}), at({6}));
  // Words (0, 0, 1), (0, 0, 2), (0, 1, 0): the first three columns.
  EXPECT_EQ(at({128}), 0);
  EXPECT_EQ(at({129}), 1);
  EXPECT_EQ(at({64}), 2);
}

// The same splits under other IDs (another order of first appearance)
// give the same columns, and the same bytes.
TEST(ColumnOrder, IndependentOfSplitIds) {
  const Snapshots a = five_leaves();
  // The two splits trade IDs, and the first tree lists them as {6, 5}, so 1.5 still belongs to {3,
  // 4} and 1.25 to {1, 2}. Only the numbering differs from the first set.
  const Snapshots b = make_set(5, {{1, 2}, {3, 4}},
                               {{{6, 5}, {0.1, 0.2, 0.3, 0.4, 0.5, 1.5, 1.25}},
                                {{5}, {1.1, 1.2, 1.3, 1.4, 1.5, -0.0}},
                                {{}, {2.1, 2.2, 2.3, 2.4, 2.5}}});
  const ColumnOrder oa = column_order(a), ob = column_order(b);
  std::vector<std::uint8_t> pa(presence_bytes(a)), pb(presence_bytes(b));
  build_presence_matrix(a, oa, pa);
  build_presence_matrix(b, ob, pb);
  EXPECT_EQ(pa, pb);
  std::vector<std::uint8_t> la(branch_length_bytes(a)),
      lb(branch_length_bytes(b));
  build_branch_length_matrix(a, oa, la);
  build_branch_length_matrix(b, ob, lb);
  EXPECT_EQ(la, lb);
  std::vector<std::uint8_t> ca(bipartition_bytes(a)), cb(bipartition_bytes(b));
  build_bipartition_bytes(a, oa.id_of_column, ca);
  build_bipartition_bytes(b, ob.id_of_column, cb);
  EXPECT_EQ(ca, cb);
}

TEST(PresenceMatrix, RowsPerTreeColumnsInOrder) {
  const Snapshots set = five_leaves();
  const ColumnOrder order = column_order(set);
  ASSERT_EQ(presence_bytes(set), 3u * 7u);
  // The buffer starts out nonzero, so a builder that wrote only the ones would leave 0xAB in the
  // absent cells.
  std::vector<std::uint8_t> out(presence_bytes(set), 0xAB);  // stale
  build_presence_matrix(set, order, out);
  // Columns {0} {1} {2} {1,2} {3} {4} {3,4}: pendants always 1.
  EXPECT_EQ(out, (std::vector<std::uint8_t>{1, 1, 1, 1, 1, 1, 1,  //
                                            1, 1, 1, 1, 1, 1, 0,  //
                                            1, 1, 1, 0, 1, 1, 0}));
}

TEST(BranchLengthMatrix, BitsCopiedZeroWhereAbsent) {
  const Snapshots set = five_leaves();
  const ColumnOrder order = column_order(set);
  std::vector<std::uint8_t> out(branch_length_bytes(set), 0xAB);
  ASSERT_EQ(out.size(), 3u * 7u * 8u);
  build_branch_length_matrix(set, order, out);
  // Reads from byte 7 down, so byte 0 ends up lowest. Tree 1, column 3 starts at byte (1 * 7 + 3)
  // * 8 = 80.
  auto cell = [&](std::size_t t, std::size_t c) {
    std::uint64_t bits = 0;
    for (int k = 7; k >= 0; --k) bits = (bits << 8) | out[(t * 7 + c) * 8 + k];
    return std::bit_cast<double>(bits);  // little-endian bytes
  };
  // Column 3 is split 6. Tree 1 has it with length -0.0 and tree 2 lacks it, so only the sign bit
  // tells a stored zero from an absent one.
  const double want[3][7] = {{0.1, 0.2, 0.3, 1.25, 0.4, 0.5, 1.5},
                             {1.1, 1.2, 1.3, -0.0, 1.4, 1.5, 0.0},
                             {2.1, 2.2, 2.3, 0.0, 2.4, 2.5, 0.0}};
  for (std::size_t t = 0; t < 3; ++t) {
    for (std::size_t c = 0; c < 7; ++c) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(cell(t, c)),
                std::bit_cast<std::uint64_t>(want[t][c]))
          << t << "," << c;
    }
  }
}

TEST(BranchLengthMatrix, NanPayloadAndShortLengths) {
  // A NaN is not equal to itself, so the test compares bits; the low digits 123 show that the
  // payload is copied unchanged.
  const double nan = std::bit_cast<double>(std::uint64_t{0x7FF8000000000123});
  // Tree 1 has fewer lengths than IDs: the walk stops, the rest stays 0.0.
  const Snapshots set =
      make_set(2, {{1}}, {{{2}, {nan, 1.0, 2.0}}, {{2}, {3.0}}});
  const ColumnOrder order = column_order(set);
  std::vector<std::uint8_t> out(branch_length_bytes(set), 0xAB);
  build_branch_length_matrix(set, order, out);
  std::vector<double> cells(out.size() / 8);
  std::memcpy(cells.data(), out.data(), out.size());
  // Columns: {0}, {1} (pendant), {1} (split 2 shares the membership; the
  // lower ID comes first).
  EXPECT_EQ(std::bit_cast<std::uint64_t>(cells[0]), 0x7FF8000000000123u);
  EXPECT_EQ(cells[1], 1.0);
  EXPECT_EQ(cells[2], 2.0);
  EXPECT_EQ(cells[3], 3.0);
  EXPECT_EQ(cells[4], 0.0);
  EXPECT_EQ(cells[5], 0.0);
}

TEST(BipartitionBytes, NineLeavesTakeTwoBytesWithZeroPadding) {
  // Nine leaves need two bytes a row, and nine pendants with two splits make 11 rows. The tree has
  // no lengths because memberships do not depend on them.
  const Snapshots set =
      make_set(9, {{1, 2, 8}, {3, 4, 5, 6, 7, 8}}, {{{9, 10}, {}}});
  const ColumnOrder order = column_order(set);
  ASSERT_EQ(bipartition_bytes(set), 11u * 2u);
  std::vector<std::uint8_t> out(bipartition_bytes(set), 0xAB);
  build_bipartition_bytes(set, order.id_of_column, out);
  for (std::size_t j = 0; j < 11; ++j) {
    // Leaf 8 is bit 0 of the second byte, so the mask 0xFE covers the seven bits that stand for no
    // leaf.
    EXPECT_EQ(out[j * 2 + 1] & 0xFE, 0) << "row " << j;
    // Unrooted: only the pendant row of leaf 0 (the first row) has bit 0.
    EXPECT_EQ(out[j * 2] & 1, j == 0 ? 1 : 0) << "row " << j;
  }
  // Row of {1, 2, 8}: word 6 + 256 comes after {1} (2) and {2} (4).
  const std::size_t row = order.column_of_id[9];
  // Leaves 1 and 2 set bits 1 and 2, which is 0x06; leaf 8 sets the lowest bit of the next byte.
  EXPECT_EQ(out[row * 2], 0x06);
  EXPECT_EQ(out[row * 2 + 1], 0x01);
  const std::size_t last = order.column_of_id[8];  // {8} = 256
  EXPECT_EQ(out[last * 2], 0x00);
  EXPECT_EQ(out[last * 2 + 1], 0x01);
}

TEST(Export, TreeSetWithoutMembershipsIsAFault) {
  Snapshots set = five_leaves();
  // The leaf names, counts and trees stay, so the set is not empty; only the memberships that the
  // columns are sorted by are gone.
  set.clades = CladeTable();
  EXPECT_THROW(column_order(set), InternalFault);
  EXPECT_THROW(presence_bytes(set), InternalFault);
  // A split ID outside the columns.
  Snapshots bad = five_leaves();
  // The set has IDs 0 to 6, so 7 is one past the end and has no column. column_order still
  // succeeds, and the fault shows only when the matrix builder walks the third tree.
  bad.snaps[2].ids.push_back(7);
  const ColumnOrder order = column_order(bad);
  std::vector<std::uint8_t> out(presence_bytes(bad));
  EXPECT_THROW(build_presence_matrix(bad, order, out), InternalFault);
}

TEST(Export, NoTreesNoColumns) {
  // With no leaves, splits or trees every size is 0, and the builders must accept empty buffers
  // without a fault.
  Snapshots set = make_set(0, {}, {});
  const ColumnOrder order = column_order(set);
  EXPECT_TRUE(order.id_of_column.empty());
  EXPECT_EQ(presence_bytes(set), 0u);
  EXPECT_EQ(branch_length_bytes(set), 0u);
  EXPECT_EQ(bipartition_bytes(set), 0u);
  std::vector<std::uint8_t> none;
  build_presence_matrix(set, order, none);
  build_branch_length_matrix(set, order, none);
  build_bipartition_bytes(set, order.id_of_column, none);
}

}  // namespace
}  // namespace tesselmark::snapshot
