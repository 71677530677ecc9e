#include "distances/split_pair.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "common/fault.hpp"

namespace tesselmark::distances {

// Columns of a few megabytes at most per thread; a set that needs more
// (trees that share nothing) starts over, losing only reuse.
constexpr std::size_t CACHE_VALUES = std::size_t{1} << 19;

void ScoreCache::bind(std::uint64_t rows, std::uint32_t tree,
                      std::uint64_t cols, std::size_t col_splits, int metric,
                      std::size_t length) {
  if (rows == rows_ && tree == tree_ && cols == cols_ && metric == metric_ &&
      slot_of_.size() == col_splits) {
    return;
  }
  rows_ = rows, tree_ = tree, cols_ = cols, metric_ = metric;
  length_ = length;
  if (slot_of_.size() != col_splits) {
    slot_of_.assign(col_splits, Slot{});
    stamp_ = 1;
  } else if (++stamp_ == 0) {
    std::fill(slot_of_.begin(), slot_of_.end(), Slot{});
    stamp_ = 1;
  }
  used_ = 0;
  capacity_ = length == 0 ? 0 : std::max<std::size_t>(CACHE_VALUES / length, 1);
  values_.resize(capacity_ * length);
}

double* ScoreCache::add(std::uint32_t split) {
  if (used_ == capacity_) {
    if (++stamp_ == 0) {
      std::fill(slot_of_.begin(), slot_of_.end(), Slot{});
      stamp_ = 1;
    }
    used_ = 0;
  }
  slot_of_[split] = {stamp_, static_cast<std::uint32_t>(used_)};
  return values_.data() + used_++ * length_;
}

namespace {

constexpr std::uint32_t FREE = UINT32_MAX;

Cells cells_of(const SplitForms& a, std::uint32_t sa, const SplitForms& b,
               std::uint32_t sb) noexcept {
  const std::uint64_t* x = a.split_bits(sa);
  const std::uint64_t* y = b.split_bits(sb);
  std::uint32_t both = 0;
  for (std::size_t w = 0; w < a.words; ++w) {
    both += static_cast<std::uint32_t>(std::popcount(x[w] & y[w]));
  }
  return Cells::of(a.leaves(), a.side[sa], b.side[sb], both);
}

// How well split sa of a and split sb of b agree: a similarity to
// maximise, or for msd a cost to minimise.
template <SplitMetric M>
double score(const SplitForms& a, std::uint32_t sa, const SplitForms& b,
             std::uint32_t sb) noexcept {
  const Cells c = cells_of(a, sa, b, sb);
  if constexpr (M == SplitMetric::cid) {
    return mutual_clustering_n(a.info, c, a.spread[sa], b.spread[sb]);
  } else if constexpr (M == SplitMetric::pid) {
    return shared_phylo(a.info, c, a.sides[sa], b.sides[sb], a.phylo[sa]);
  } else if constexpr (M == SplitMetric::msid) {
    return matching_split_info(a.info, c);
  } else if constexpr (M == SplitMetric::nye) {
    return nye_similarity(c);
  } else {
    return matching_split_cost(c);
  }
}

// A split's score against itself.
template <SplitMetric M>
double self_score(const SplitForms& f, std::uint32_t s) noexcept {
  if constexpr (M == SplitMetric::cid) return f.entropy_n[s];
  if constexpr (M == SplitMetric::nye) return 1.0;
  if constexpr (M == SplitMetric::msd) return 0.0;
  return f.phylo[s];
}

template <SplitMetric M>
double own_of(const SplitForms& f, std::uint32_t t) noexcept {
  if constexpr (M == SplitMetric::cid) return f.self_entropy_n[t];
  if constexpr (M == SplitMetric::nye) {
    return static_cast<double>(f.tree(t).size());
  }
  if constexpr (M == SplitMetric::msd) return 0.0;
  return f.self_phylo[t];
}

constexpr bool maximises(SplitMetric m) { return m != SplitMetric::msd; }

// Scores between position pa of tree a and position pb of tree b, read
// from the row tree's cached columns: one of a and b is the row tree u,
// the other's split names the column.
template <SplitMetric M>
class Scores {
 public:
  Scores(const SplitForms& u_forms, std::span<const std::uint32_t> lu,
         const SplitForms& v_forms, std::span<const std::uint32_t> lv,
         bool a_is_u, ScoreCache& cache)
      : uf_(u_forms), lu_(lu), vf_(v_forms), lv_(lv), a_is_u_(a_is_u),
        cache_(cache) {}

  double operator()(std::uint32_t pa, std::uint32_t pb) const {
    return a_is_u_ ? column(lv_[pb])[pa] : column(lv_[pa])[pb];
  }

  // Whether tree a is the row tree, whose positions index a cached column.
  bool a_is_u() const noexcept { return a_is_u_; }
  // The scores of every position of the row tree against position p of
  // the other tree.
  const double* against(std::uint32_t p) const { return column(lv_[p]); }

  // The solver's matrix (row r at cost + r * k): positions `rows` of tree
  // a against positions `cols` of tree b, negated for a maximum. One cache
  // look-up per split of the other tree.
  void fill(std::span<const std::uint32_t> rows,
            std::span<const std::uint32_t> cols, double* cost,
            std::size_t k) const {
    constexpr double SIGN = maximises(M) ? -1.0 : 1.0;
    if (a_is_u_) {
      for (std::size_t c = 0; c < cols.size(); ++c) {
        const double* col = column(lv_[cols[c]]);
        for (std::size_t r = 0; r < rows.size(); ++r) {
          cost[r * k + c] = SIGN * col[rows[r]];
        }
      }
    } else {
      for (std::size_t r = 0; r < rows.size(); ++r) {
        const double* col = column(lv_[rows[r]]);
        double* out = cost + r * k;
        for (std::size_t c = 0; c < cols.size(); ++c) {
          out[c] = SIGN * col[cols[c]];
        }
      }
    }
  }

 private:
  const double* column(std::uint32_t split) const {
    if (const double* c = cache_.find(split)) return c;
    double* c = cache_.add(split);
    for (std::size_t p = 0; p < lu_.size(); ++p) {
      c[p] = score<M>(uf_, lu_[p], vf_, split);
    }
    return c;
  }

  const SplitForms& uf_;
  std::span<const std::uint32_t> lu_;
  const SplitForms& vf_;
  std::span<const std::uint32_t> lv_;
  bool a_is_u_;
  ScoreCache& cache_;
};

// Whether the shared splits still matched as is can keep that match: for
// each, a split of the dual prices of the full problem (its row and
// column prices summing to its self score) must exist beside the solver's
// prices of the rest. Shared splits without one are appended to `freed`.
template <SplitMetric M>
void certify(const SplitForms& a, std::span<const std::uint32_t> la,
             const Scores<M>& w, PairScratch& s) {
  const LapSolver& lap = s.lap;
  const std::size_t k = lap.size();
  const std::size_t nr = s.rows.size(), nc = s.cols.size();
  // Max-form prices: U_r + V_c >= score everywhere.
  double pad_col = -INFINITY, pad_row = -INFINITY;
  for (std::size_t c = nc; c < k; ++c) {
    pad_col = std::max(pad_col, lap.col_price()[c]);
  }
  for (std::size_t r = nr; r < k; ++r) {
    pad_row = std::max(pad_row, lap.row_price()[r]);
  }
  const std::size_t fixed = s.fixed_a.size();
  s.row_need.resize(fixed);
  s.col_need.resize(fixed);
  // As the row of a, a shared split's price must cover score - V_c over
  // b's columns (`lower`); as the column of b, its partner's must cover
  // score - U_r over a's rows (`upper_need`). Maxima, so the loops run in
  // whichever order reads one cached column per outer step.
  std::vector<double>& lower = s.row_need;
  std::vector<double>& upper_need = s.col_need;
  // Score 0 against padding: 0 - (-v') = v'.
  std::fill(lower.begin(), lower.end(), pad_col);
  std::fill(upper_need.begin(), upper_need.end(), pad_row);
  if (w.a_is_u()) {
    for (std::size_t c = 0; c < nc; ++c) {
      const double* col = w.against(s.cols[c]);
      const double v = lap.col_price()[c];
      for (std::size_t q = 0; q < fixed; ++q) {
        lower[q] = std::max(lower[q], col[s.fixed_a[q]] + v);
      }
    }
    for (std::size_t q = 0; q < fixed; ++q) {
      const double* col = w.against(s.state[s.fixed_a[q]]);
      for (std::size_t r = 0; r < nr; ++r) {
        upper_need[q] = std::max(upper_need[q], col[s.rows[r]] + lap.row_price()[r]);
      }
    }
  } else {
    for (std::size_t q = 0; q < fixed; ++q) {
      const double* col = w.against(s.fixed_a[q]);
      for (std::size_t c = 0; c < nc; ++c) {
        lower[q] = std::max(lower[q], col[s.cols[c]] + lap.col_price()[c]);
      }
    }
    for (std::size_t r = 0; r < nr; ++r) {
      const double* col = w.against(s.rows[r]);
      const double u = lap.row_price()[r];
      for (std::size_t q = 0; q < fixed; ++q) {
        upper_need[q] = std::max(upper_need[q], col[s.state[s.fixed_a[q]]] + u);
      }
    }
  }
  std::size_t moved = 0;
  for (std::size_t q = 0; q < fixed; ++q) {
    const std::uint32_t pa = s.fixed_a[q];
    const double h = self_score<M>(a, la[pa]);
    const double upper = h - upper_need[q];
    if (lower[q] > upper) {
      s.freed.push_back(pa);
      continue;
    }
    const double alpha = std::clamp(h / 2, lower[q], upper);
    moved += alpha != h / 2;
    s.row_need[q] = alpha;
    s.col_need[q] = h - alpha;
  }
  if (!s.freed.empty() || moved == 0) return;
  // Prices moved off the halves: check the shared splits against each
  // other (with halves everywhere this holds, as no score between two
  // splits exceeds the smaller self score).
  // Shared split q (as a row) against shared split p (as a column).
  s.short_of.assign(fixed, 0);
  for (std::size_t o = 0; o < fixed; ++o) {
    const double* col = w.against(w.a_is_u() ? s.state[s.fixed_a[o]] : s.fixed_a[o]);
    for (std::size_t i = 0; i < fixed; ++i) {
      if (i == o) continue;
      const std::size_t q = w.a_is_u() ? i : o, p = w.a_is_u() ? o : i;
      const double need = w.a_is_u() ? col[s.fixed_a[q]] : col[s.state[s.fixed_a[p]]];
      if (s.row_need[q] + s.col_need[p] < need) s.short_of[q] = 1;
    }
  }
  for (std::size_t q = 0; q < fixed; ++q) {
    if (s.short_of[q]) s.freed.push_back(s.fixed_a[q]);
  }
}

// Hands the freed shared splits to the solver as rows and columns of
// their own, keeping its solution of the rest: the old rows keep their
// columns and prices, each new column is priced so that no old row prefers
// it, and only the new rows are searched. Positions stay in order in the
// grown matrix, padding after them, so the sum along tree a reads it as
// it would a matrix solved afresh.
template <SplitMetric M>
void grow(const Scores<M>& w, std::size_t na, std::size_t nb, PairScratch& s) {
  LapSolver& lap = s.lap;
  const std::size_t k0 = lap.size();
  const std::size_t nr0 = s.rows.size(), nc0 = s.cols.size();
  s.old_rows.assign(s.rows.begin(), s.rows.end());
  s.old_cols.assign(s.cols.begin(), s.cols.end());
  s.new_cols.clear();
  for (std::uint32_t p : s.freed) {
    s.rows.push_back(p);
    s.cols.push_back(s.state[p]);
    s.new_cols.push_back(s.state[p]);
    s.state[p] = FREE;
  }
  std::sort(s.rows.begin(), s.rows.end());
  std::sort(s.cols.begin(), s.cols.end());
  const std::size_t nr = s.rows.size(), nc = s.cols.size();
  s.index_a.resize(na);
  s.index_b.resize(nb);
  for (std::size_t r = 0; r < nr; ++r) s.index_a[s.rows[r]] = static_cast<std::uint32_t>(r);
  for (std::size_t c = 0; c < nc; ++c) s.index_b[s.cols[c]] = static_cast<std::uint32_t>(c);
  const auto row_of = [&](std::size_t r0) {
    return r0 < nr0 ? s.index_a[s.old_rows[r0]] : static_cast<std::uint32_t>(nr + (r0 - nr0));
  };
  const auto col_of = [&](std::size_t c0) {
    return c0 < nc0 ? s.index_b[s.old_cols[c0]] : static_cast<std::uint32_t>(nc + (c0 - nc0));
  };
  // The old solution, moved to the new indices: reset replaces the costs
  // alone, so the solver still holds it.
  double* cost = lap.reset(nr, nc);
  const std::size_t k = lap.size();
  w.fill(s.rows, s.cols, cost, k);
  s.seed.assign(k, LapSolver::NONE);
  s.seed_price.assign(k, 0.0);
  for (std::size_t r0 = 0; r0 < k0; ++r0) {
    s.seed[row_of(r0)] = col_of(lap.row_to_col()[r0]);
  }
  for (std::size_t c0 = 0; c0 < k0; ++c0) {
    s.seed_price[col_of(c0)] = lap.col_price()[c0];
  }
  for (std::uint32_t pb : s.new_cols) {
    const std::uint32_t j = s.index_b[pb];
    double price = INFINITY;
    for (std::size_t r0 = 0; r0 < k0; ++r0) {
      price = std::min(price, cost[row_of(r0) * k + j] - lap.row_price()[r0]);
    }
    s.seed_price[j] = k0 == 0 ? 0.0 : price;
  }
  lap.solve_from(s.seed, s.seed_price);
}

// The information of the splits two trees of one set share, where split
// numbers name splits: the row tree's splits are marked once, and a column
// tree's shared ones are summed in number order, which is the content
// order the merge takes, so the bits are the merge's.
double shared_in_one_set(const SplitForms& f, std::uint32_t tx, std::uint32_t ty,
                   PairScratch& s) {
  if (s.marks.size() != f.side.size() || s.marks_forms != f.serial ||
      s.marks_tree != tx) {
    if (s.marks.size() != f.side.size() || ++s.marks_stamp == 0) {
      s.marks.assign(f.side.size(), 0);
      s.marks_stamp = 1;
    }
    s.marks_forms = f.serial;
    s.marks_tree = tx;
    for (std::uint32_t split : f.tree(tx)) s.marks[split] = s.marks_stamp;
  }
  double shared = 0.0;
  for (std::uint32_t split : f.tree(ty)) {
    if (s.marks[split] == s.marks_stamp) shared += f.phylo[split];
  }
  return shared;
}

template <SplitMetric M>
SplitDistance distance_of(const SplitForms& x, std::uint32_t tx,
                          const SplitForms& y, std::uint32_t ty,
                          PairScratch& s) {
  const double own = own_of<M>(x, tx) + own_of<M>(y, ty);
  const int order = compare_trees(x, tx, y, ty);
  if (order == 0) return {0.0, own};
  const bool swap = order > 0;
  const SplitForms& a = swap ? y : x;
  const SplitForms& b = swap ? x : y;
  const auto la = a.tree(swap ? ty : tx);
  const auto lb = b.tree(swap ? tx : ty);
  if constexpr (M == SplitMetric::irf) {
    if (&x == &y) {
      return {std::max(own - 2.0 * shared_in_one_set(x, tx, ty, s), 0.0), own};
    }
  }

  // Merge the two lists (both in content order).
  s.rows.clear();
  s.cols.clear();
  s.state.assign(la.size(), FREE);
  std::size_t i = 0, j = 0;
  while (i < la.size() && j < lb.size()) {
    const int c = compare_splits(a, la[i], b, lb[j]);
    if (c < 0) {
      s.rows.push_back(static_cast<std::uint32_t>(i++));
    } else if (c > 0) {
      s.cols.push_back(static_cast<std::uint32_t>(j++));
    } else {
      s.state[i++] = static_cast<std::uint32_t>(j++);
    }
  }
  for (; i < la.size(); ++i) s.rows.push_back(static_cast<std::uint32_t>(i));
  for (; j < lb.size(); ++j) s.cols.push_back(static_cast<std::uint32_t>(j));

  if constexpr (M == SplitMetric::irf) {
    (void)b;
    double shared = 0.0;
    for (std::size_t p = 0; p < la.size(); ++p) {
      if (s.state[p] != FREE) shared += a.phylo[la[p]];
    }
    return {std::max(own - 2.0 * shared, 0.0), own};
  } else {
    constexpr bool certified =
        M == SplitMetric::pid || M == SplitMetric::msid;
    const auto lx = x.tree(tx), ly = y.tree(ty);
    s.cache.bind(x.serial, tx, y.serial, y.side.size(), static_cast<int>(M),
                 lx.size());
    const Scores<M> w(x, lx, y, ly, !swap, s.cache);
    double* start = s.lap.reset(s.rows.size(), s.cols.size());
    w.fill(s.rows, s.cols, start, s.lap.size());
    s.lap.solve();
    if constexpr (certified) {
      for (;;) {
        s.fixed_a.clear();
        for (std::size_t p = 0; p < la.size(); ++p) {
          if (s.state[p] != FREE) s.fixed_a.push_back(static_cast<std::uint32_t>(p));
        }
        if (s.fixed_a.empty()) break;
        s.freed.clear();
        certify<M>(a, la, w, s);
        if (s.freed.empty()) break;
        grow<M>(w, la.size(), lb.size(), s);
      }
    }
    // The matched scores, along tree a.
    const std::size_t nr = s.rows.size(), nc = s.cols.size();
    const std::size_t k = s.lap.size();
    const double* cost = s.lap.cost();
    double matched = 0.0;
    std::size_t r = 0;
    for (std::size_t p = 0; p < la.size(); ++p) {
      if (s.state[p] != FREE) {
        matched += self_score<M>(a, la[p]);
        continue;
      }
      TM_CHECK(r < nr && s.rows[r] == p);
      const std::uint32_t c = s.lap.row_to_col()[r];
      if (c < nc) matched += maximises(M) ? -cost[r * k + c] : cost[r * k + c];
      ++r;
    }
    if constexpr (M == SplitMetric::msd) return {matched, own};
    const double d = std::max(own - 2.0 * matched, 0.0);
    if constexpr (M == SplitMetric::cid) {
      const double n = a.leaves();
      return {d / n, own / n};
    }
    return {d, own};
  }
}

}  // namespace

SplitDistance split_distance(SplitMetric metric, const SplitForms& x,
                             std::uint32_t tx, const SplitForms& y,
                             std::uint32_t ty, PairScratch& scratch) {
  TM_CHECK(x.leaves() == y.leaves());
  switch (metric) {
    case SplitMetric::cid:
      return distance_of<SplitMetric::cid>(x, tx, y, ty, scratch);
    case SplitMetric::pid:
      return distance_of<SplitMetric::pid>(x, tx, y, ty, scratch);
    case SplitMetric::msid:
      return distance_of<SplitMetric::msid>(x, tx, y, ty, scratch);
    case SplitMetric::msd:
      return distance_of<SplitMetric::msd>(x, tx, y, ty, scratch);
    case SplitMetric::nye:
      return distance_of<SplitMetric::nye>(x, tx, y, ty, scratch);
    case SplitMetric::irf:
      return distance_of<SplitMetric::irf>(x, tx, y, ty, scratch);
  }
  return {};
}

}  // namespace tesselmark::distances
