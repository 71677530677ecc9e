/*
 * Checks the engine that fills squares and rectangles of pairwise tree distances. Random trees
 * become a snapshot set, make_plan and Layout::build turn that set into a layout, and
 * compute_square or compute_rectangle write the cells into a byte buffer. The full square is
 * compared with brute-force distances; other forms, cell types, views and settings are then held
 * to the full square's bits. Further tests cover two sets laid out under one joint plan, progress
 * counts, stopping through a watcher, and faults on misuse.
 */
#include "distances/block.hpp"

#include <gtest/gtest.h>
#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iostream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "common/cpu.hpp"
#include "common/fault.hpp"
#include "common/pool.hpp"
#include "distances/rf.hpp"
#include "distances/weighted_dense.hpp"
#include "tree_sets.hpp"

namespace tesselmark::distances {
namespace {

using testing::Tree;

// Trees and their number of pendant IDs.
struct Sample {
  std::vector<Tree> trees;
  // IDs below this number are pendant; lay() passes it on so that the set can tell them from split
  // IDs.
  std::uint32_t leading;
};

Sample random_set(std::size_t n, std::uint32_t leading, std::uint32_t splits,
                  double negative, std::uint64_t seed) {
  testing::RandomSpec spec;
  spec.trees = n;
  spec.leading = leading;
  spec.splits = splits;
  spec.negative = negative;
  spec.seed = seed;
  return {testing::random_trees(spec), leading};
}

// Six topologies (and their lengths) repeated over 60 trees, with a tree
// holding a split of its own, and one without any split.
Sample repeated_set(std::uint64_t seed) {
  const Sample distinct = random_set(6, 3, 40, 0.0, seed);
  Sample out{{}, 3};
  std::mt19937_64 rng(seed);
  for (std::size_t k = 0; k < 60; ++k) {
    // With 60 draws from six trees, at least one topology occurs ten times or more, which gives
    // folding something to fold.
    out.trees.push_back(distinct.trees[rng() % 6]);
  }
  // The drawn trees use IDs below 3 + 40 = 43, so 43 is new and makes tree 17 differ from the tree
  // it was copied from.
  out.trees[17][3 + 40] = 0.5;  // a split of tree 17 alone
  // Clearing also drops the pendant edges, so the three of them are put back and only the splits
  // are gone.
  out.trees[31].clear();
  for (std::uint32_t id = 0; id < 3; ++id) out.trees[31][id] = 0.25;
  return out;
}

// A tree set laid out once, with the trees it came from.
struct Laid {
  std::vector<Tree> trees;
  snapshot::Snapshots set;
  Layout layout;
};

// The metrics of the layout families, by their rows of the table.
enum class Metric { rf, kf, wrf };

const MetricInfo& info(Metric m) {
  return metric(m == Metric::rf ? "rf" : m == Metric::kf ? "kf" : "wrf");
}

// KF and wRF share the weighted layout family; which of the two is computed is decided later, by
// the metric in BlockOptions.
Family family_of(Metric metric) {
  return metric == Metric::rf ? Family::rf : Family::weighted;
}

// `threshold` 0 picks one that leaves some splits dense and some sparse.
Laid lay(const Sample& sample, Metric metric, std::uint32_t threshold = 0,
         std::uint64_t seed = 7) {
  const std::vector<Tree>& trees = sample.trees;
  const std::uint32_t leading = sample.leading;
  const Family family = family_of(metric);
  const std::size_t n = trees.size();
  snapshot::Snapshots set =
      testing::make_set(trees, leading, family == Family::weighted,
                        testing::split_count(trees), seed);
  EngineSettings settings;
  // The default grows with the set: 37 trees give 37 / 4 + 2 = 11, and 60 trees give 17.
  settings.threshold =
      threshold != 0 ? threshold : static_cast<std::uint32_t>(n / 4 + 2);
  // The plan comes from the set's split frequencies and must exist before the layout, which is
  // built under it with the same threshold.
  const ColumnPlan plan = make_plan(set.freqs, n, family, settings.threshold);
  Layout layout =
      Layout::build(LayoutSource{set.snaps, {}, {}}, plan, family, settings);
  // The trees are copied because callers pass temporaries that the result outlives. The set is
  // moved only after the layout has been built from its snaps.
  return {trees, std::move(set), std::move(layout)};
}

// Cells of any type, compared as bits.
struct Cells {
  CellType type;
  std::vector<unsigned char> bytes;

  // The fill marks cells nobody wrote: an untouched u32 cell reads 0xA5A5A5A5. Tests compare
  // against this pattern to catch stray writes.
  Cells(CellType t, std::size_t count, unsigned char fill = 0xA5)
      : type(t), bytes(count * cell_size(t), fill) {}
  std::size_t size() const { return bytes.size() / cell_size(type); }
  void* data() { return bytes.data(); }
  // The bits of cell k.
  std::uint64_t bits(std::size_t k) const {
    // Starting from zero clears the bytes a narrow cell does not cover. On a little-endian host a
    // u16 cell thus reads as its value widened to 64 bits, the form cast_bits returns.
    std::uint64_t v = 0;
    std::memcpy(&v, bytes.data() + k * cell_size(type), cell_size(type));
    return v;
  }
  double value(std::size_t k) const {
    switch (type) {
      case CellType::u32: {
        std::uint32_t x;
        std::memcpy(&x, bytes.data() + 4 * k, 4);
        return x;
      }
      case CellType::u16: {
        std::uint16_t x;
        std::memcpy(&x, bytes.data() + 2 * k, 2);
        return x;
      }
      case CellType::u64: {
        std::uint64_t x;
        std::memcpy(&x, bytes.data() + 8 * k, 8);
        // Integers above 2^53 would be rounded here; u32 and u16 cells convert exactly.
        return static_cast<double>(x);
      }
      case CellType::f32: {
        float x;
        std::memcpy(&x, bytes.data() + 4 * k, 4);
        return x;
      }
      // f64 leaves the switch for the shared tail, so the function returns a value on every path.
      case CellType::f64:
        break;
    }
    double x;
    std::memcpy(&x, bytes.data() + 8 * k, 8);
    return x;
  }
};

Cells square(const Layout& layout, View view, SquareForm form,
             const BlockOptions& options, CellType type,
             const EngineSettings& settings = {}) {
  const std::size_t n = view.size();
  // Subtracting (n > 0) instead of 1 keeps an empty view from wrapping below zero. For n = 45 the
  // condensed form has 45 * 44 / 2 = 990 cells.
  Cells out(type,
            form == SquareForm::condensed ? n * (n - (n > 0)) / 2 : n * n);
  compute_square(layout, view, form, {out.data(), type, n}, options, settings);
  return out;
}

BlockOptions with(Metric metric, bool normalize = false) {
  BlockOptions options;
  // The options keep a pointer to the metric's row, not a copy, so the row has to outlive them.
  options.metric = &info(metric);
  options.params.normalize = normalize;
  return options;
}

// The full square's cell (i, j) in `type`, from its native cells.
std::uint64_t cast_bits(const Cells& native, std::size_t k, CellType type) {
  // Going through double loses nothing for RF counts, which are u32. The value must fit the target
  // type, as an out-of-range conversion from double to an integer is undefined.
  const double x = native.value(k);
  switch (type) {
    case CellType::u32:
      return static_cast<std::uint32_t>(x);
    case CellType::u16:
      return static_cast<std::uint16_t>(x);
    case CellType::u64:
      return static_cast<std::uint64_t>(x);
    case CellType::f32:
      return std::bit_cast<std::uint32_t>(static_cast<float>(x));
    case CellType::f64:
      break;
  }
  return std::bit_cast<std::uint64_t>(x);
}

// RF / (s_i + s_j), in double: the normalised full square.
Cells normalized(const Cells& rf, const Layout& layout) {
  const std::size_t n = layout.size();
  Cells out(CellType::f64, n * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      // Converting the first count makes the sum a double, so the division below is not an integer
      // one.
      const double s =
          static_cast<double>(layout.split_count(i)) + layout.split_count(j);
      // An RF of 6 between trees with 5 and 7 splits gives 6 / 12 = 0.5. Two trees without splits
      // would give 0 / 0, which is defined as 0.
      const double x = s == 0.0 ? 0.0 : rf.value(i * n + j) / s;
      std::memcpy(out.bytes.data() + 8 * (i * n + j), &x, 8);
    }
  }
  return out;
}

const Metric METRICS[] = {Metric::rf, Metric::kf, Metric::wrf};

std::string name(Metric m) {
  return m == Metric::rf ? "rf" : m == Metric::kf ? "kf" : "wrf";
}

void expect_reference(Metric metric, const std::vector<Tree>& trees,
                      const Cells& full) {
  const std::size_t n = trees.size();
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const double got = full.value(i * n + j);
      // A tree's distance to itself must be exactly 0 for the weighted metrics too, with no
      // tolerance.
      if (i == j) {
        ASSERT_EQ(got, 0.0);
      } else if (metric == Metric::rf) {
        ASSERT_EQ(got, testing::reference_rf(trees[i], trees[j]))
            << i << "," << j;
      } else {
        const bool kf = metric == Metric::kf;
        // For KF the reference is the sum before the square root, which is why the computed
        // distance is squared before the comparison.
        const long double want = testing::reference_sum(trees[i], trees[j], kf);
        // The tolerance grows with the magnitude of both trees, since rounding errors in the sums
        // do. The added 1 keeps it above zero when both scales are 0.
        const long double tolerance =
            1e-12L *
            (testing::scale(trees[i], kf) + testing::scale(trees[j], kf) + 1);
        ASSERT_NEAR(kf ? got * got : got, static_cast<double>(want),
                    static_cast<double>(tolerance))
            << name(metric) << " " << i << "," << j;
      }
    }
  }
}

// The full square of every metric is the brute-force distance, with and
// without repeated topologies (which RF folds).
TEST(BlockSquare, FullSquareIsTheDistance) {
  for (Metric metric : METRICS) {
    for (const Sample& sample :
         {random_set(37, 4, 90, 0.2, 1), repeated_set(2)}) {
      // No threshold is given, so lay() picks one from the tree count and both the dense and the
      // sparse path take part.
      const Laid laid = lay(sample, metric);
      expect_reference(
          metric, laid.trees,
          square(laid.layout, View::range(0, laid.trees.size()),
                 SquareForm::full, with(metric),
                 metric == Metric::rf ? CellType::u32 : CellType::f64));
    }
  }
}

struct FormCase {
  Metric metric;
  bool normalize;
  CellType type;
};

// Condensed and upper forms, u16 and f32 casts and normalised RF hold the
// bits of the full square's cells after the cast; the upper form leaves
// the cells below the diagonal alone.
TEST(BlockSquare, FormsAndCastsHoldTheFullSquaresBits) {
  const FormCase cases[] = {
      {Metric::rf, false, CellType::u32},  {Metric::rf, false, CellType::u16},
      {Metric::rf, true, CellType::f64},   {Metric::rf, true, CellType::f32},
      {Metric::kf, false, CellType::f64},  {Metric::kf, false, CellType::f32},
      {Metric::wrf, false, CellType::f64}, {Metric::wrf, false, CellType::f32},
  };
  // One tree has no pairs, so its condensed form is empty; two trees give a single condensed cell.
  for (std::size_t n : {1u, 2u, 45u}) {
    for (const FormCase& c : cases) {
      Sample sample = random_set(n, 3, 70, 0.2, n);
      if (n > 2) {
        // Two trees without non-trivial splits: normalised, 0 / 0 is 0.
        sample.trees[n - 2] = {{0, 0.5}, {1, 0.5}, {2, 0.5}};
        // Both trees are alike and without splits, so their normalised cell is the 0 / 0 case.
        sample.trees[n - 1] = sample.trees[n - 2];
      }
      const Laid laid = lay(sample, c.metric);
      const View all = View::range(0, n);
      const CellType native =
          c.metric == Metric::rf ? CellType::u32 : CellType::f64;
      Cells full =
          square(laid.layout, all, SquareForm::full, with(c.metric), native);
      // The engine's own normalised output is not used as the reference: it is rebuilt here from
      // plain RF counts and then cast like any other.
      if (c.normalize) full = normalized(full, laid.layout);
      const BlockOptions options = with(c.metric, c.normalize);
      const Cells got_full =
          square(laid.layout, all, SquareForm::full, options, c.type);
      const Cells upper =
          square(laid.layout, all, SquareForm::upper, options, c.type);
      const Cells condensed =
          square(laid.layout, all, SquareForm::condensed, options, c.type);
      // One cell holding just the fill pattern, to compare unwritten cells with.
      const Cells untouched(c.type, 1);
      // Runs through the condensed cells in row order, (0,1), (0,2) and so on, advancing only
      // above the diagonal.
      std::size_t k = 0;
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
          const std::uint64_t want = cast_bits(full, i * n + j, c.type);
          const std::string where = name(c.metric) + " n " + std::to_string(n) +
                                    " cell " + std::to_string(i) + "," +
                                    std::to_string(j);
          ASSERT_EQ(got_full.bits(i * n + j), want) << where;
          // The upper form writes the diagonal as well, hence j >= i, whereas the condensed form
          // leaves it out.
          ASSERT_EQ(upper.bits(i * n + j), j >= i ? want : untouched.bits(0))
              << where;
          if (j > i) {
            ASSERT_EQ(condensed.bits(k++), want) << where;
          }
        }
      }
    }
  }
}

// Positions listed out of order and repeated: a square of them is the
// full square's cells at those positions, a repeated tree 0 apart.
TEST(BlockSquare, ArbitraryViewsHoldTheFullSquaresBits) {
  // The largest position is 40, which the smaller set of 41 trees still has. The empty list must
  // give an empty square without faulting.
  const std::vector<std::uint32_t> views[] = {
      {5, 3, 3, 40, 0, 12, 5, 39}, {9}, {}, {2, 2}};
  for (Metric metric : METRICS) {
    for (const Sample& sample :
         {random_set(41, 3, 80, 0.2, 3), repeated_set(4)}) {
      const Laid laid = lay(sample, metric);
      const std::size_t n = laid.trees.size();
      const CellType type =
          metric == Metric::rf ? CellType::u32 : CellType::f64;
      const Cells full = square(laid.layout, View::range(0, n),
                                SquareForm::full, with(metric), type);
      for (const std::vector<std::uint32_t>& view : views) {
        EngineSettings settings;
        // Folding is forced so that repeated positions and repeated topologies both go through it.
        settings.dedupe = Dedupe::always;
        const Cells got = square(laid.layout, View::of(view), SquareForm::full,
                                 with(metric), type, settings);
        const std::size_t k = view.size();
        for (std::size_t u = 0; u < k; ++u) {
          for (std::size_t v = 0; v < k; ++v) {
            // Entries 1 and 2 of the first list both name tree 3, so their cell is compared with
            // the full square's (3, 3), which is 0.
            ASSERT_EQ(got.bits(u * k + v), full.bits(view[u] * n + view[v]))
                << name(metric) << " " << u << "," << v;
          }
        }
      }
    }
  }
}

struct RectCase {
  const char* what;
  View rows;
  View cols;
  std::size_t stride;  // of the output, >= cols
  std::size_t offset;  // cells before the block's first cell
};

// Positions reach 39, so a layout used with these lists needs at least 40 trees. The progress test
// also uses this one, for its seven rows.
const std::vector<std::uint32_t> ROW_LIST = {7, 0, 33, 7, 12, 39, 2};
const std::vector<std::uint32_t> COL_LIST = {39, 1, 1, 20, 7, 7, 8, 0};

// Rectangles of ranges at odd offsets and of unsorted, repeated lists,
// written into a sub-rectangle of a larger buffer: every cell holds the
// full square's bits at its two positions (0 where the two are one tree),
// and no cell outside the block is written.
TEST(BlockRectangle, ViewsAndTilesHoldTheFullSquaresBits) {
  const RectCase cases[] = {
      {"odd ranges", View::range(3, 17), View::range(13, 21), 29, 5},
      {"overlapping ranges", View::range(5, 30), View::range(0, 40), 40, 0},
      {"row list", View::of(ROW_LIST), View::range(1, 38), 40, 2},
      {"column list", View::range(9, 11), View::of(COL_LIST), 9, 1},
      {"both lists", View::of(ROW_LIST), View::of(COL_LIST), 8, 0},
  };
  for (Metric metric : METRICS) {
    for (const Sample& sample :
         {random_set(40, 2, 80, 0.2, 5), repeated_set(6)}) {
      const Laid laid = lay(sample, metric);
      const std::size_t n = laid.trees.size();
      for (CellType type :
           metric == Metric::rf
               ? std::vector<CellType>{CellType::u32, CellType::u16}
               : std::vector<CellType>{CellType::f64, CellType::f32}) {
        // The reference stays in the native type even when narrower cells are tested; cast_bits
        // does the narrowing per cell.
        const Cells full = square(
            laid.layout, View::range(0, n), SquareForm::full, with(metric),
            metric == Metric::rf ? CellType::u32 : CellType::f64);
        for (Dedupe dedupe : {Dedupe::never, Dedupe::always}) {
          for (const RectCase& c : cases) {
            const std::size_t rows = c.rows.size();
            // Three spare cells follow the last row to catch writes past the end. The first case
            // takes 5 + 17 * 29 + 3 = 501 cells.
            Cells out(type, c.offset + rows * c.stride + 3);
            const Cells untouched(type, 1);
            EngineSettings settings;
            settings.dedupe = dedupe;
            compute_rectangle(
                laid.layout, c.rows, laid.layout, c.cols,
                {out.bytes.data() + c.offset * cell_size(type), type, c.stride},
                with(metric), settings);
            for (std::size_t k = 0; k < out.size(); ++k) {
              // This wraps for cells before the offset, but the test of k >= c.offset comes first
              // and keeps such values from being used.
              const std::size_t at = k - c.offset;
              const bool inside = k >= c.offset && at / c.stride < rows &&
                                  at % c.stride < c.cols.size();
              // In the first case cell 40 has at = 35, which is row 1 and column 6, so it must
              // hold the distance between trees 3 + 1 = 4 and 13 + 6 = 19.
              const std::uint64_t want =
                  inside ? cast_bits(full,
                                     c.rows.at(at / c.stride) * n +
                                         c.cols.at(at % c.stride),
                                     type)
                         : untouched.bits(0);
              ASSERT_EQ(out.bits(k), want)
                  << name(metric) << " " << c.what << " cell " << k;
            }
          }
        }
      }
    }
  }
}

// Neither the thread count, nor the task shapes, nor the kernel variant,
// nor folding repeated topologies changes a bit of any block.
TEST(BlockSettings, ThreadsTaskShapesKernelsAndFoldingGiveTheSameBits) {
  for (Metric metric : METRICS) {
    // The fixed threshold of 20 gives one layout per metric; all variants below run on it, so any
    // difference in bits comes from the settings.
    const Laid laid = lay(random_set(150, 5, 1100, 0.2, 9), metric, 20);
    const std::size_t n = laid.trees.size();
    const CellType type = metric == Metric::rf ? CellType::u32 : CellType::f64;
    const View rows = View::range(11, 120);
    const View cols = View::range(7, 131);
    // Computes a full square and an off-origin rectangle under the same settings, since the two
    // entry points may cut their work differently.
    auto both = [&](const EngineSettings& settings) {
      Cells sq = square(laid.layout, View::range(0, n), SquareForm::full,
                        with(metric), type, settings);
      Cells rect(type, rows.size() * cols.size());
      compute_rectangle(laid.layout, rows, laid.layout, cols,
                        {rect.data(), type, cols.size()}, with(metric),
                        settings);
      return std::pair(std::move(sq), std::move(rect));
    };
    // The default settings serve as the baseline for every variant.
    const auto want = both({});
    std::vector<std::pair<std::string, EngineSettings>> variants;
    // Tasks of 8 to 64 rows, of few or many columns, in one step or
    // several, steps not a multiple of 8 columns.
    const std::size_t shapes[][3] = {{8, 8, 0},     {24, 40, 0},
                                     {64, 1000, 0}, {8, 100, 13},
                                     {16, 64, 16},  {24, 1000, 29}};
    for (const auto& [rows_per_task, columns, step] : shapes) {
      EngineSettings s;
      // Both row counts are set, so the same shapes serve RF and the weighted metrics.
      s.rf_rows = s.weighted_rows = rows_per_task;
      s.task_columns = columns;
      s.step_columns = step;
      variants.emplace_back("tasks " + std::to_string(rows_per_task) + " x " +
                                std::to_string(columns) + " step " +
                                std::to_string(step),
                            s);
    }
    if (metric == Metric::rf) {
      for (const auto& v : detail::rf_dense_variants()) {
        // Kernels this CPU cannot run are passed over, so the number of variants depends on the
        // host.
        if (!v.supported()) continue;
        EngineSettings s;
        s.rf_kernel = v.name;
        variants.emplace_back(v.name, s);
      }
    } else {
      for (const auto& v : detail::weighted_dense_variants()) {
        if (!v.supported()) continue;
        EngineSettings s;
        s.weighted_kernel = v.name;
        variants.emplace_back(v.name, s);
      }
    }
    for (Dedupe d : {Dedupe::never, Dedupe::always}) {
      EngineSettings s;
      s.dedupe = d;
      variants.emplace_back(d == Dedupe::never ? "unfolded" : "folded", s);
    }
    for (const auto& [what, settings] : variants) {
      const auto got = both(settings);
      EXPECT_EQ(got.first.bytes, want.first.bytes)
          << name(metric) << " " << what << " square";
      EXPECT_EQ(got.second.bytes, want.second.bytes)
          << name(metric) << " " << what << " rectangle";
    }
    // The limit holds while this object lives. It is created after the parallel variants have run
    // and ends with the iteration, so the next metric gets all its threads back.
    tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
    const auto sequential = both({});
    EXPECT_EQ(sequential.first.bytes, want.first.bytes) << name(metric);
    EXPECT_EQ(sequential.second.bytes, want.second.bytes) << name(metric);
  }
}

// Each set keeps split IDs of its own; mapped into the joint ID space and
// laid out under the plan of the joint frequencies, the rectangle of the
// two sets holds the bits of their union's square.
TEST(BlockJointPlan, TwoSetsReadApartMatchTheirUnion) {
  for (Metric metric : METRICS) {
    const bool weighted = metric != Metric::rf;
    const std::uint32_t leading = 4;
    const std::vector<Tree> trees = random_set(50, leading, 120, 0.2, 11).trees;
    const std::size_t na = 21, nb = trees.size() - na;
    // Counted over both sides together, this is the size of the joint ID space.
    const std::uint32_t joint_ids = testing::split_count(trees);
    std::mt19937_64 rng(5);

    // Each side numbers its own non-pendant IDs in a shuffled order.
    struct Side {
      snapshot::Snapshots set;
      // Indexed by the side's own split ID, it gives the joint ID; Layout::build takes it as the
      // ID map.
      std::vector<std::uint32_t> to_joint;
    };
    auto read_apart = [&](std::size_t first, std::size_t count) {
      std::vector<std::uint32_t> present;
      for (std::size_t t = first; t < first + count; ++t) {
        for (const auto& [id, _] : trees[t]) {
          if (id >= leading) present.push_back(id);
        }
      }
      // Sorting brings equal IDs together, which unique needs to drop the repeats. The shuffle
      // then makes local and joint order differ, so a forgotten mapping shows up.
      std::sort(present.begin(), present.end());
      present.erase(std::unique(present.begin(), present.end()), present.end());
      std::shuffle(present.begin(), present.end(), rng);
      Side side;
      side.to_joint.resize(leading);
      // Pendant IDs are shared by both sides and map to themselves, so 0 to 3 come first and split
      // IDs start at 4.
      std::iota(side.to_joint.begin(), side.to_joint.end(), 0u);
      // The inverse of to_joint. Entries for splits this side lacks stay 0, but no tree of the
      // side looks them up.
      std::vector<std::uint32_t> local(joint_ids);
      for (std::uint32_t id : present) {
        // The size before the push is the next free local ID: if the first shuffled ID is 57, then
        // local[57] = 4 and to_joint[4] = 57.
        local[id] = static_cast<std::uint32_t>(side.to_joint.size());
        side.to_joint.push_back(id);
      }
      std::vector<Tree> renamed;
      for (std::size_t t = first; t < first + count; ++t) {
        Tree r;
        for (const auto& [id, b] : trees[t])
          r[id < leading ? id : local[id]] = b;
        renamed.push_back(r);
      }
      side.set = testing::make_set(
          renamed, leading, weighted,
          static_cast<std::uint32_t>(side.to_joint.size()), first + 1);
      return side;
    };
    // Both calls draw from the same generator, so swapping them would change each side's
    // numbering.
    const Side a = read_apart(0, na), b = read_apart(na, nb);

    // The union in joint IDs, each tree's IDs in its side's stored order.
    std::vector<snapshot::InternSnap> joint;
    std::vector<std::uint32_t> freqs(joint_ids, 0);
    for (const Side* side : {&a, &b}) {
      // Each snap is taken by value, so rewriting its IDs leaves the side's own set in local IDs
      // for the layouts built below.
      for (snapshot::InternSnap snap : side->set.snaps) {
        for (std::uint32_t& id : snap.ids) id = side->to_joint[id];
        // Each tree adds one to every pendant ID, so those end at 50, the number of trees in the
        // union.
        for (std::uint32_t id = 0; id < leading; ++id) ++freqs[id];
        for (std::uint32_t id : snap.ids) ++freqs[id];
        joint.push_back(std::move(snap));
      }
    }
    const Family family = family_of(metric);
    EngineSettings settings;
    settings.threshold = 12;
    // The frequencies and the tree count are those of the union. A plan made from one side alone
    // would sort splits differently and the layouts could not be paired.
    const ColumnPlan plan = make_plan(freqs, na + nb, family, 12);
    const Layout la = Layout::build(LayoutSource{a.set.snaps, {}, a.to_joint},
                                    plan, family, settings);
    const Layout lb = Layout::build(LayoutSource{b.set.snaps, {}, b.to_joint},
                                    plan, family, settings);
    // The joint snaps already carry joint IDs, so no map is passed.
    const Layout lu =
        Layout::build(LayoutSource{joint, {}, {}}, plan, family, settings);
    ASSERT_TRUE(la.comparable(lb) && la.comparable(lu));

    const CellType type = weighted ? CellType::f64 : CellType::u32;
    const Cells whole = square(lu, View::range(0, na + nb), SquareForm::full,
                               with(metric), type);
    // The union's square is checked against the brute-force distances first, so that matching it
    // below also means being right.
    expect_reference(metric, trees, whole);
    Cells rect(type, na * nb);
    compute_rectangle(la, View::range(0, na), lb, View::range(0, nb),
                      {rect.data(), type, nb}, with(metric), {});
    for (std::size_t i = 0; i < na; ++i) {
      for (std::size_t j = 0; j < nb; ++j) {
        // Side b follows side a in the union, so its tree j is column na + j: for i = 2 and j = 3
        // the cell is 2 * 50 + 21 + 3 = 124.
        ASSERT_EQ(rect.bits(i * nb + j), whole.bits(i * (na + nb) + na + j))
            << name(metric) << " " << i << "," << j;
      }
    }
    // A plan the layouts were not built under is refused.
    const ColumnPlan other = make_plan(freqs, na + nb, family, 13);
    const Layout lo =
        Layout::build(LayoutSource{joint, {}, {}}, other, family, settings);
    EXPECT_THROW(compute_rectangle(la, View::range(0, 1), lo, View::range(0, 1),
                                   {rect.data(), type, 1}, with(metric), {}),
                 InternalFault);
  }
}

TEST(BlockProgress, CountsEveryPairOnce) {
  const Laid laid = lay(random_set(70, 2, 60, 0.0, 13), Metric::rf);
  std::atomic<std::uint64_t> progress{0};
  BlockOptions options = with(Metric::rf);
  options.progress = &progress;
  EngineSettings settings;
  // Narrow tasks split the block into many pieces, so the total has to be added up from several of
  // them.
  settings.task_columns = 16;
  // The buffer is larger than either block needs. The condensed form is packed without gaps
  // between rows, so the call below passes a stride of 0.
  Cells out(CellType::u32, 70 * 70);
  compute_square(laid.layout, View::range(0, 70), SquareForm::condensed,
                 {out.data(), CellType::u32, 0}, options, settings);
  EXPECT_EQ(progress.load(), square_pairs(70));
  compute_rectangle(laid.layout, View::of(ROW_LIST), laid.layout,
                    View::range(4, 50), {out.data(), CellType::u32, 50},
                    options, settings);
  // The counter is added to and not reset by a call, so it now holds both blocks.
  EXPECT_EQ(progress.load(), square_pairs(70) + rectangle_pairs(7, 50));
}

class StopAfter : public pool::Watcher {
 public:
  explicit StopAfter(int k) : k_(k) {}
  // With k = 8 the first seven polls return false and the eighth true; later polls stay true.
  bool poll() override { return ++polls_ >= k_; }

 private:
  int k_;
  int polls_ = 0;
};

// A watcher that asks to stop ends a block part way with Stopped, having
// counted only finished tasks; the same block then runs in full.
TEST(BlockInterrupt, StopsPartWayAndTheNextBlockRuns) {
  for (Metric metric : METRICS) {
    const Laid laid = lay(random_set(400, 3, 200, 0.0, 17), metric);
    const CellType type = metric == Metric::rf ? CellType::u32 : CellType::f64;
    std::atomic<std::uint64_t> progress{0};
    BlockOptions options = with(metric);
    options.progress = &progress;
    EngineSettings small_tasks;
    // Small tasks leave many pieces for 400 trees, so the stop falls between the first finished
    // task and the last.
    small_tasks.rf_rows = small_tasks.weighted_rows = 8;
    small_tasks.task_columns = 16;
    Cells out(type, 400 * 400);
    {
      // Polled before every piece of work on the calling thread: a few
      // tasks finish before the stop.
      StopAfter watcher(8);
      // An interval of zero lets every check reach the watcher. The scope sits in a block of its
      // own because it stays stopped, and the second run has to start outside it.
      pool::Scope scope(watcher, std::chrono::milliseconds(0));
      EXPECT_THROW(
          compute_square(laid.layout, View::range(0, 400), SquareForm::full,
                         {out.data(), type, 400}, options, small_tasks),
          pool::Stopped);
    }
    EXPECT_GT(progress.load(), 0u) << name(metric);
    EXPECT_LT(progress.load(), square_pairs(400)) << name(metric);
    // The same buffer is reused, with cells from the interrupted run still in it; the full run
    // must overwrite them all to match a fresh square.
    compute_square(laid.layout, View::range(0, 400), SquareForm::full,
                   {out.data(), type, 400}, with(metric), small_tasks);
    EXPECT_EQ(out.bytes, square(laid.layout, View::range(0, 400),
                                SquareForm::full, with(metric), type)
                             .bytes);
  }
}

// Calls that break the engine's contract fault before writing anything.
TEST(BlockChecks, MisuseFaults) {
  const Laid rf = lay(random_set(10, 2, 20, 0.0, 1), Metric::rf);
  const Laid kf = lay(random_set(10, 2, 20, 0.0, 1), Metric::kf);
  // All calls share this buffer, described once as f64 and once as u32, so one comparison at the
  // end shows whether any of them wrote.
  Cells out(CellType::f64, 100);
  const CellBuffer f64{out.data(), CellType::f64, 10};
  const CellBuffer u32{out.data(), CellType::u32, 10};
  const View all = View::range(0, 10);
  EXPECT_THROW(compute_square(rf.layout, all, SquareForm::full, f64,
                              with(Metric::rf), {}),
               InternalFault);  // RF counts in a float buffer
  EXPECT_THROW(compute_square(kf.layout, all, SquareForm::full, f64,
                              with(Metric::rf), {}),
               InternalFault);  // a weighted layout for RF
  EXPECT_THROW(compute_square(kf.layout, all, SquareForm::full, f64,
                              with(Metric::kf, true), {}),
               InternalFault);  // normalised KF
  // Six positions from 5 on reach position 10, one past the last of ten trees.
  EXPECT_THROW(compute_square(rf.layout, View::range(5, 6), SquareForm::full,
                              u32, with(Metric::rf), {}),
               InternalFault);  // past the layout
  // Position 3 is valid and 10 is not, so the list has to be checked beyond its first entry.
  const std::vector<std::uint32_t> stray = {3, 10};
  EXPECT_THROW(compute_rectangle(rf.layout, all, rf.layout, View::of(stray),
                                 u32, with(Metric::rf), {}),
               InternalFault);
  EXPECT_THROW(compute_rectangle(rf.layout, all, kf.layout, all, u32,
                                 with(Metric::rf), {}),
               InternalFault);  // layouts of two families
  EngineSettings unknown;
  // An unknown kernel name must fault and not fall back to another kernel.
  unknown.rf_kernel = "no-such-kernel";
  EXPECT_THROW(compute_square(rf.layout, all, SquareForm::full, u32,
                              with(Metric::rf), unknown),
               InternalFault);
  const Cells fresh(CellType::f64, 100);
  EXPECT_EQ(out.bytes, fresh.bytes);
}

}  // namespace
}  // namespace tesselmark::distances
