// One pair of trees under a split-matching metric: the splits the trees
// share are matched to each other, the solver matches the rest, and for
// the two metrics where that shortcut can be wrong a dual certificate
// proves it right or sends the shared splits it cannot vouch for back to
// the solver.
//
//   tree a (first in content order)      tree b
//   ┌───────────────┐                    ┌───────────────┐
//   │ shared        │ ── matched to ──── │ shared        │  self terms
//   │ a only: rows  │ ══ LapSolver ═════ │ b only: cols  │  scores
//   └───────────────┘                    └───────────────┘
//
// The two trees are put in content order before anything else, so d(x, y)
// and d(y, x) are the same computation, and the matched scores are added
// along tree a's splits: a cell depends on the two trees alone.
#pragma once

#include <cstdint>
#include <vector>

#include "distances/lap.hpp"
#include "distances/split_forms.hpp"

namespace tesselmark::distances {

enum class SplitMetric { cid, pid, msid, msd, nye, irf };

// A pair's distance before normalisation (cid in bits, msd in leaves, nye
// in splits) and the sum of the two trees' own information that
// normalises it.
struct SplitDistance {
  double distance = 0.0;
  double own = 0.0;
};

// The scores of one tree's splits (the row tree's) against splits of a
// column set, a column per split, filled on first use: in a posterior the
// same few hundred splits differ from the row tree again and again.
class ScoreCache {
 public:
  // Keeps the columns when already bound to the same row tree, column
  // forms and metric; otherwise starts empty.
  void bind(std::uint64_t rows, std::uint32_t tree, std::uint64_t cols,
            std::size_t col_splits, int metric, std::size_t length);
  // The column of split `split`, or null.
  const double* find(std::uint32_t split) const noexcept {
    const Slot& s = slot_of_[split];
    return s.stamp == stamp_ ? values_.data() + s.index * length_ : nullptr;
  }
  // A column for `split` to fill (forgetting every other one when full).
  double* add(std::uint32_t split);

 private:
  struct Slot {
    std::uint32_t stamp = 0, index = 0;
  };
  std::uint64_t rows_ = 0, cols_ = 0;
  std::uint32_t tree_ = 0;
  int metric_ = -1;
  std::size_t length_ = 0, used_ = 0, capacity_ = 0;
  std::uint32_t stamp_ = 1;
  std::vector<Slot> slot_of_;
  std::vector<double> values_;
};

// What one thread keeps between pairs, so that none allocates.
class PairScratch {
 public:
  ScoreCache cache;
  LapSolver lap;
  std::vector<std::uint32_t> rows, cols;    // positions in tree a, tree b
  std::vector<std::uint32_t> fixed_a, fixed_b;  // shared, matched as is
  std::vector<std::uint32_t> state;         // per position of tree a
  std::vector<std::uint32_t> col_of;        // per position of tree b
  std::vector<double> row_need, col_need;   // certificate bounds
  std::vector<std::uint32_t> freed;
  std::vector<std::uint8_t> short_of;      // per shared split: freed
  // Growing the solver by freed splits.
  std::vector<std::uint32_t> old_rows, old_cols, new_cols, index_a, index_b;
  std::vector<std::uint32_t> seed;
  std::vector<double> seed_price;
  // irf within one set: the row tree's splits marked by split number.
  std::vector<std::uint32_t> marks;
  std::uint64_t marks_forms = 0;
  std::uint32_t marks_tree = 0, marks_stamp = 0;
};

// Tree tx of `x` (the row tree, whose scores the scratch caches) against
// tree ty of `y`; the same bits with the two trees the other way round.
SplitDistance split_distance(SplitMetric metric, const SplitForms& x,
                             std::uint32_t tx, const SplitForms& y,
                             std::uint32_t ty, PairScratch& scratch);

}  // namespace tesselmark::distances
