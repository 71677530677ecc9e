/*
 * Checks how a layout groups equal trees, picks out positions and copes with a tree that appears
 * more than once. Each test builds a small set by hand, has it planned and laid out, then either
 * reads the layout's fields or runs the block engine on it. Repeated positions arise in two ways,
 * by selecting from a finished layout and by building from an order of tree indices, and both must
 * describe the same trees.
 */
#include "distances/tree_layout.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "distances/block.hpp"
#include "tree_sets.hpp"

namespace tesselmark::distances {
namespace {

using testing::Tree;

// An empty order lays out the whole set in its own order; otherwise position k holds tree
// order[k]. The one threshold goes to both the column plan and the settings, so the two agree on
// it.
Layout lay(const snapshot::Snapshots& set, Family family,
           std::span<const std::uint32_t> order = {},
           std::uint32_t threshold = 3) {
  EngineSettings settings;
  settings.threshold = threshold;
  const ColumnPlan plan =
      make_plan(set.freqs, set.tree_count(), family, threshold);
  return Layout::build(LayoutSource{set.snaps, order, {}}, plan, family,
                       settings);
}

// Trees with the same splits share a class, whichever columns (dense or
// sparse) the splits have; a tree with a split of its own is alone even
// next to a tree with all its other splits.
TEST(LayoutClasses, EqualSplitSetsShareAClass) {
  // Over the seven trees below, split 6 is in four, split 2 in two and split 9 in one. The
  // thresholds 2, 4 and 100 therefore treat these splits differently, and 100 is more than any
  // split's count.
  const Tree a = {{0, 0}, {1, 0}, {5, 0}, {6, 0}};
  const Tree b = {{0, 0}, {1, 0}, {2, 0}, {5, 0}};
  Tree a_own = a;
  a_own[9] = 0;  // split 9: this tree only
  const std::vector<Tree> trees = {a, b, a, a_own, b, a, {{0, 0}, {1, 0}}};
  const snapshot::Snapshots set = testing::make_set(trees, 2, false, 10);
  for (std::uint32_t threshold : {2u, 4u, 100u}) {
    const Layout layout = lay(set, Family::rf, {}, threshold);
    // Classes are numbered by first appearance: a is 0, b is 1, a_own is 2 and the two-split tree
    // is 3. Four classes for seven trees means the trees are not distinct.
    const std::vector<std::uint32_t>& c = layout.rf().classes;
    EXPECT_EQ(c, (std::vector<std::uint32_t>{0, 1, 0, 2, 1, 0, 3}))
        << threshold;
    EXPECT_EQ(layout.rf().class_count, 4u);
    EXPECT_FALSE(layout.rf().distinct);
  }
  const snapshot::Snapshots two = testing::make_set({a, b}, 2, false, 10);
  EXPECT_TRUE(lay(two, Family::rf).rf().distinct);
}

// A selection holds its positions' data and knows which positions hold
// one tree; a layout built from an order does the same with tree indices.
TEST(LayoutSelect, PositionsKeepTheirTreesAndData) {
  testing::RandomSpec spec;
  spec.trees = 12;
  spec.leading = 3;
  const std::vector<Tree> trees = testing::random_trees(spec);
  const snapshot::Snapshots set =
      testing::make_set(trees, 3, true, testing::split_count(trees));
  // Unsorted on purpose of the checks below: tree 4 sits at positions 0, 2 and 5, and position 3
  // holds tree 11, the last of the twelve.
  const std::vector<std::uint32_t> picks = {4, 1, 4, 11, 0, 4};
  for (Family family : {Family::rf, Family::weighted}) {
    const Layout root = lay(set, family);
    EXPECT_FALSE(root.has_repeats());
    const Layout selected = root.select(picks);
    const Layout ordered = lay(set, family, picks);
    for (const Layout* layout : {&selected, &ordered}) {
      ASSERT_EQ(layout->size(), picks.size());
      EXPECT_TRUE(layout->has_repeats());
      // Only the selection keeps the root it was taken from; a layout built from an order has a
      // different one.
      EXPECT_EQ(layout->root() == root.root(), layout == &selected);
      for (std::size_t k = 0; k < picks.size(); ++k) {
        EXPECT_EQ(layout->origin(k), picks[k]);
        // The stored ids leave out the three leading pendant splits, so split_count does not
        // include them.
        EXPECT_EQ(layout->split_count(k), set.snaps[picks[k]].ids.size());
      }
      std::vector<std::size_t> fours;
      layout->for_each_position_of(4,
                                   [&](std::size_t p) { fours.push_back(p); });
      EXPECT_EQ(fours, (std::vector<std::size_t>{0, 2, 5}));
    }
    if (family == Family::weighted) {
      // Rows are shared with the root, not copied.
      EXPECT_EQ(selected.weighted().storage, root.weighted().storage);
      EXPECT_EQ(selected.weighted().rows[3], root.weighted().rows[11]);
      EXPECT_EQ(ordered.weighted().self_kf[3], root.weighted().self_kf[11]);
    } else {
      EXPECT_EQ(selected.rf().sizes[3], root.rf().sizes[11]);
      for (const Layout* layout : {&selected, &ordered}) {
        // Classes are compared between positions of one layout, not with fixed numbers: positions
        // 0 and 2 both hold tree 4, position 1 holds tree 1.
        EXPECT_EQ(layout->rf().classes[0], layout->rf().classes[2]);
        EXPECT_NE(layout->rf().classes[0], layout->rf().classes[1]);
        EXPECT_FALSE(layout->rf().distinct);
      }
    }
  }
}

// A layout built from an order computes the distances of the ordered trees,
// repeated trees 0 apart even when they have splits of their own, folded
// or not.
TEST(LayoutSelect, OrderedLayoutsGiveTheTreesDistances) {
  testing::RandomSpec spec;
  spec.trees = 30;
  spec.leading = 2;
  spec.negative = 0.2;
  const std::vector<Tree> trees = testing::random_trees(spec);
  const std::vector<std::uint32_t> order = {7, 29, 7, 3, 0, 3};
  for (Family family : {Family::rf, Family::weighted}) {
    const snapshot::Snapshots set = testing::make_set(
        trees, 2, family == Family::weighted, testing::split_count(trees));
    const Layout root = lay(set, family);
    const Layout ordered = lay(set, family, order);
    for (const char* name : family == Family::rf
                                ? std::vector<const char*>{"rf"}
                                : std::vector<const char*>{"kf", "wrf"}) {
      const bool rf = family == Family::rf;
      BlockOptions options;
      options.metric = &metric(name);
      const CellType type = rf ? CellType::u32 : CellType::f64;
      // The start values cannot pass for distances: lengths sums are never negative, and with 60
      // splits beyond the leading ones an RF distance is at most 60.
      std::vector<double> full(30 * 30), got(6 * 6, -1.0);
      std::vector<std::uint32_t> full_rf(30 * 30), got_rf(6 * 6, 99);
      void* full_cells = rf ? static_cast<void*>(full_rf.data())
                            : static_cast<void*>(full.data());
      void* got_cells = rf ? static_cast<void*>(got_rf.data())
                           : static_cast<void*>(got.data());
      compute_square(root, View::range(0, 30), SquareForm::full,
                     {full_cells, type, 30}, options, {});
      for (Dedupe dedupe : {Dedupe::never, Dedupe::always}) {
        EngineSettings settings;
        settings.dedupe = dedupe;
        compute_square(ordered, View::range(0, 6), SquareForm::full,
                       {got_cells, type, 6}, options, settings);
        for (std::size_t u = 0; u < 6; ++u) {
          for (std::size_t v = 0; v < 6; ++v) {
            // Maps a cell of the ordered square to the full one: u = 1, v = 3 are trees 29 and 3,
            // so k = 29 * 30 + 3 = 873.
            const std::size_t k = order[u] * 30 + order[v];
            if (rf) {
              EXPECT_EQ(got_rf[u * 6 + v], full_rf[k]) << u << "," << v;
            } else {
              // Compares bits rather than values, so reordering or folding trees may not change
              // even the rounding.
              EXPECT_EQ(std::memcmp(&got[u * 6 + v], &full[k], 8), 0)
                  << u << "," << v;
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace tesselmark::distances
