// The KF and wRF kernels. A task takes 8 rows; it first accumulates the
// sparse shared sums in its own output cells (through the postings), then
// combines its rows with 4 columns at a time over the dense rows, in
// stripes of 512 doubles so that the 12 row segments of one step stay in
// the first-level cache. Each of the 32 pairs keeps 8 lanes; lanes are held
// as four 2-double vectors, so lane k is element k % 2 of vector k / 2 and
// still receives its columns in increasing order, whatever the vector width.
// Two pairs of a row are summed in one loop, which changes how many sums
// are in flight, never the order of any one lane's additions.
#include "distances/weighted.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "distances/boundary.hpp"
#include "distances/matrix.hpp"

namespace tesselmark::distances {

namespace {

constexpr std::size_t ROWS_PER_TASK = 8;
constexpr std::size_t GROUP = 4;
constexpr std::size_t STRIPE = 512;
constexpr std::size_t LANES = 8;

using v2d = double __attribute__((vector_size(16)));
using v2l = long long __attribute__((vector_size(16)));

inline v2d load2(const double* p) {
  v2d v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store2(double* p, v2d v) { std::memcpy(p, &v, sizeof v); }

inline v2d abs2(v2d x) {
  const v2l magnitude = {INT64_MAX, INT64_MAX};
  return reinterpret_cast<v2d>(reinterpret_cast<v2l>(x) & magnitude);
}

// The combine and finish operations. Each g has a scalar and a 2-lane form
// that compute the same bits element by element; `Clean` variants are
// exact shortcuts for operands known to be free of NaN and negatives.
struct Kf {
  static double g(double a, double b) { return a * b; }
  static v2d g(v2d a, v2d b) { return a * b; }
  static double h(double x) { return std::sqrt(x); }
  using Clean = Kf;
};

struct Wrf {
  // minNum: a NaN operand yields the other one. Negative operands take
  // (|a| + |b| - |a - b|) / 2, which is min(a, b) only for a, b >= 0: a
  // split one tree lacks (0.0) then still adds |b| to the pair, and a
  // negative length counts |b| in its self term.
  static double g(double a, double b) {
    if (a < 0.0 || b < 0.0) {
      return ((std::fabs(a) + std::fabs(b)) - std::fabs(a - b)) * 0.5;
    }
    return b != b ? a : (a < b ? a : b);
  }
  static v2d g(v2d a, v2d b) {
    const v2d zero = {0.0, 0.0};
    const v2d half = {0.5, 0.5};
    v2d low = a < b ? a : b;
    low = b != b ? a : low;
    const v2d alt = ((abs2(a) + abs2(b)) - abs2(a - b)) * half;
    return (a < zero) | (b < zero) ? alt : low;
  }
  static double h(double x) { return x; }

  struct Clean {
    static double g(double a, double b) { return a < b ? a : b; }
    static v2d g(v2d a, v2d b) { return a < b ? a : b; }
  };
};

// lanes[x % 8] += G(a[x], b[x]) for x in [x0, x1), x0 a multiple of 8.
template <class G>
inline void accumulate(double* lanes, const double* a, const double* b,
                       std::size_t x0, std::size_t x1) {
  v2d l0 = load2(lanes), l1 = load2(lanes + 2);
  v2d l2 = load2(lanes + 4), l3 = load2(lanes + 6);
  std::size_t x = x0;
  for (; x + LANES <= x1; x += LANES) {
    l0 += G::g(load2(a + x), load2(b + x));
    l1 += G::g(load2(a + x + 2), load2(b + x + 2));
    l2 += G::g(load2(a + x + 4), load2(b + x + 4));
    l3 += G::g(load2(a + x + 6), load2(b + x + 6));
  }
  store2(lanes, l0), store2(lanes + 2, l1);
  store2(lanes + 4, l2), store2(lanes + 6, l3);
  for (; x < x1; ++x) lanes[x % LANES] += G::g(a[x], b[x]);
}

// The same for two pairs sharing row `a`: eight independent accumulator
// chains instead of four, so the adds overlap instead of waiting on each
// other, and each element of `a` is loaded once for both pairs.
template <class G>
inline void accumulate_two(double* lanes0, double* lanes1, const double* a,
                           const double* b0, const double* b1,
                           std::size_t x0, std::size_t x1) {
  v2d p0 = load2(lanes0), p1 = load2(lanes0 + 2);
  v2d p2 = load2(lanes0 + 4), p3 = load2(lanes0 + 6);
  v2d q0 = load2(lanes1), q1 = load2(lanes1 + 2);
  v2d q2 = load2(lanes1 + 4), q3 = load2(lanes1 + 6);
  std::size_t x = x0;
  for (; x + LANES <= x1; x += LANES) {
    const v2d a0 = load2(a + x), a1 = load2(a + x + 2);
    const v2d a2 = load2(a + x + 4), a3 = load2(a + x + 6);
    p0 += G::g(a0, load2(b0 + x));
    q0 += G::g(a0, load2(b1 + x));
    p1 += G::g(a1, load2(b0 + x + 2));
    q1 += G::g(a1, load2(b1 + x + 2));
    p2 += G::g(a2, load2(b0 + x + 4));
    q2 += G::g(a2, load2(b1 + x + 4));
    p3 += G::g(a3, load2(b0 + x + 6));
    q3 += G::g(a3, load2(b1 + x + 6));
  }
  store2(lanes0, p0), store2(lanes0 + 2, p1);
  store2(lanes0 + 4, p2), store2(lanes0 + 6, p3);
  store2(lanes1, q0), store2(lanes1 + 2, q1);
  store2(lanes1 + 4, q2), store2(lanes1 + 6, q3);
  for (; x < x1; ++x) {
    lanes0[x % LANES] += G::g(a[x], b0[x]);
    lanes1[x % LANES] += G::g(a[x], b1[x]);
  }
}

inline double lane_sum(const double* lanes) {
  double sum = lanes[0];
  for (std::size_t k = 1; k < LANES; ++k) sum += lanes[k];
  return sum;
}

// Negative rounding error becomes 0.0; NaN stays NaN rather than passing
// for identity.
inline double clamp_raw(double raw) {
  return raw > 0.0 || raw != raw ? raw : 0.0;
}

bool sparse_less(const SparseEntry& x, const SparseEntry& y) {
  return x.column < y.column;
}

template <class M>
struct WeightedLayout {
  Rows<double> rows;
  std::vector<double> self_terms;
  Postings postings;
  // Rows free of NaN and negative lengths; a pair of clean rows may take
  // the metric's shortcut in the dense pass.
  std::vector<std::uint8_t> clean;
};

template <class M>
WeightedLayout<M> weighted_lay_out(Input& input, std::uint32_t threshold,
                                   std::uint32_t shift) {
  const std::size_t n = input.tree_count();
  const std::span<const std::uint32_t> freqs = input.freqs();
  const std::size_t split_count = freqs.size();
  ColumnPlan plan = assign_columns(freqs, n, Family::weighted);
  plan.dense = count_dense(freqs, n, Family::weighted, threshold).dense;
  const std::size_t m = plan.dense;

  PostingsBuilder builder =
      Postings::builder(freqs, plan.column_of, m, plan.column_count, n, shift,
                        /*weighted=*/true);
  auto fill = [&](std::span<double> row, const InternSnap& snap,
                  std::vector<SparseEntry>& sparse) -> double {
    const std::uint32_t* column_of = plan.column_of.data();
    double private_sum = 0.0;
    for_each_split_length(snap, split_count, [&](std::uint32_t id, double b) {
      const std::uint32_t col = column_of[id];
      if (col == NO_COLUMN) {
        private_sum += M::g(b, b);
      } else if (col >= m) {
        sparse.push_back({static_cast<std::uint32_t>(col - m), b});
      } else {
        row[col] = b;
      }
    });
    std::sort(sparse.begin(), sparse.end(), sparse_less);
    alignas(16) double lanes[LANES] = {};
    if (m > 0) accumulate<M>(lanes, row.data(), row.data(), 0, m);
    double sparse_sum = 0.0;
    for (const SparseEntry& e : sparse) sparse_sum += M::g(e.length, e.length);
    return private_sum + (lane_sum(lanes) + sparse_sum);
  };
  LaidOut<double, double> laid =
      lay_out<double, double>(input, shift, m, builder, fill);

  WeightedLayout<M> out;
  out.postings = std::move(builder).finish();
  out.rows = std::move(laid.rows);
  out.self_terms = std::move(laid.self_terms);
  out.clean.assign(n, 0);
  if (m > 0) {
    pool::for_each_index(n, [&](std::size_t t) {
      const double* row = out.rows.row(t);
      bool clean = true;
      for (std::size_t x = 0; x < m; ++x) clean &= row[x] >= 0.0;
      out.clean[t] = clean;
    });
  }
  return out;
}

template <class M>
void weighted_task(const WeightedLayout<M>& laid, std::size_t n,
                   std::size_t f, std::span<double> cells) {
  const std::size_t t = cells.size() / n;
  const Postings& postings = laid.postings;
  const std::size_t m = laid.rows.width;

  // Sparse pass: each cell (i, y) collects g over the sparse columns the
  // two trees share, in ascending column order.
  for (std::size_t r = 0; r < t; ++r) {
    const std::size_t i = f + r;
    double* row = cells.data() + r * n;
    const auto tree = static_cast<std::uint32_t>(i);
    const Postings::Own own = postings.own(i);
    for (std::size_t e = own.begin; e < own.end; ++e) {
      const std::uint32_t s = own.block->columns[e];
      const double b = own.block->lengths[e];
      const std::size_t end = postings.column_end(s);
      for (std::size_t q = postings.later(s, tree); q < end; ++q) {
        row[postings.trees[q]] += M::g(b, postings.lengths[q]);
      }
    }
  }

  alignas(16) double acc[ROWS_PER_TASK][GROUP][LANES];
  for (std::size_t j0 = f + 1; j0 < n; j0 += GROUP) {
    const std::size_t group = std::min(GROUP, n - j0);
    std::memset(acc, 0, sizeof acc);
    for (std::size_t x0 = 0; x0 < m; x0 += STRIPE) {
      const std::size_t x1 = std::min(m, x0 + STRIPE);
      for (std::size_t r = 0; r < t; ++r) {
        const std::size_t i = f + r;
        const double* a = laid.rows.row(i);
        // Columns j <= i are skipped; they are the group's first ones.
        std::size_t c = i >= j0 ? i - j0 + 1 : 0;
        for (; c + 2 <= group; c += 2) {
          const std::size_t j = j0 + c;
          const double* b0 = laid.rows.row(j);
          const double* b1 = laid.rows.row(j + 1);
          if (laid.clean[i] && laid.clean[j] && laid.clean[j + 1]) {
            accumulate_two<typename M::Clean>(acc[r][c], acc[r][c + 1], a,
                                              b0, b1, x0, x1);
          } else {
            accumulate_two<M>(acc[r][c], acc[r][c + 1], a, b0, b1, x0, x1);
          }
        }
        if (c < group) {
          const std::size_t j = j0 + c;
          const double* b = laid.rows.row(j);
          if (laid.clean[i] && laid.clean[j]) {
            accumulate<typename M::Clean>(acc[r][c], a, b, x0, x1);
          } else {
            accumulate<M>(acc[r][c], a, b, x0, x1);
          }
        }
      }
    }
    for (std::size_t r = 0; r < t; ++r) {
      const std::size_t i = f + r;
      for (std::size_t c = 0; c < group; ++c) {
        const std::size_t j = j0 + c;
        if (j <= i) continue;
        double& cell = cells[r * n + j];
        const double p = lane_sum(acc[r][c]) + cell;
        const double raw =
            (laid.self_terms[i] + laid.self_terms[j]) - (p + p);
        cell = M::h(clamp_raw(raw));
      }
    }
  }
}

template <class M>
void weighted_distances(Input input, const EngineSettings& settings,
                        std::span<double> out,
                        std::atomic<std::uint64_t>* progress) {
  const std::size_t n = input.tree_count();
  TM_CHECK(out.size() == matrix_cells(n, sizeof(double)));
  if (n == 0) return;
  TM_CHECK(n < UINT32_MAX);
  const WeightedLayout<M> laid =
      weighted_lay_out<M>(input, settings.threshold, settings.shift);
  fill_symmetric(n, ROWS_PER_TASK, out, progress,
                 [&](std::size_t f, std::span<double> cells) {
                   weighted_task<M>(laid, n, f, cells);
                 });
}

EngineSettings weighted_settings(std::size_t n) {
  EngineSettings settings;
  // Read even for an empty tree set, so that the first call fixes it.
  settings.threshold = dense_threshold(weighted_dense_share(), n);
  settings.shift = block_shift(pool::thread_count());
  return settings;
}

}  // namespace

void weighted_distances_split(WeightedMetric metric, Input input,
                              const EngineSettings& settings,
                              std::span<double> out,
                              std::atomic<std::uint64_t>* progress) {
  if (metric == WeightedMetric::kf) {
    weighted_distances<Kf>(std::move(input), settings, out, progress);
  } else {
    weighted_distances<Wrf>(std::move(input), settings, out, progress);
  }
}

void distance_kf(Input input, std::span<double> out,
                 std::atomic<std::uint64_t>* progress) {
  const EngineSettings settings = weighted_settings(input.tree_count());
  weighted_distances<Kf>(std::move(input), settings, out, progress);
}

void distance_wrf(Input input, std::span<double> out,
                  std::atomic<std::uint64_t>* progress) {
  const EngineSettings settings = weighted_settings(input.tree_count());
  weighted_distances<Wrf>(std::move(input), settings, out, progress);
}

}  // namespace tesselmark::distances
