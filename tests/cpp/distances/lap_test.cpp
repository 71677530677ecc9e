#include "distances/lap.hpp"

#include "common/cpu.hpp"
#include "distances/lap_scan.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

namespace tesselmark::distances {
namespace {

// The cheapest assignment by trying every one (rows x cols, padding free).
double brute_force(const std::vector<double>& m, std::size_t rows,
                   std::size_t cols) {
  const std::size_t k = std::max(rows, cols);
  std::vector<std::size_t> perm(k);
  std::iota(perm.begin(), perm.end(), 0);
  double best = INFINITY;
  do {
    double sum = 0;
    for (std::size_t r = 0; r < rows; ++r) {
      if (perm[r] < cols) sum += m[r * cols + perm[r]];
    }
    best = std::min(best, sum);
  } while (std::next_permutation(perm.begin(), perm.end()));
  return best;
}

double solve(LapSolver& lap, const std::vector<double>& m, std::size_t rows,
             std::size_t cols) {
  double* cost = lap.reset(rows, cols);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) cost[r * lap.size() + c] = m[r * cols + c];
  }
  lap.solve();
  return lap.total();
}

// A permutation, tight on itself, and prices that no cost undercuts.
void expect_certified(const LapSolver& lap) {
  const std::size_t k = lap.size();
  std::vector<bool> hit(k, false);
  for (std::size_t r = 0; r < k; ++r) {
    const std::uint32_t c = lap.row_to_col()[r];
    ASSERT_LT(c, k);
    ASSERT_FALSE(hit[c]);
    hit[c] = true;
    ASSERT_EQ(lap.col_to_row()[c], r);
  }
  LapSolver& mut = const_cast<LapSolver&>(lap);
  const double* cost = mut.cost();
  for (std::size_t r = 0; r < k; ++r) {
    for (std::size_t c = 0; c < k; ++c) {
      const double slack = cost[r * k + c] - lap.row_price()[r] - lap.col_price()[c];
      EXPECT_GE(slack, -1e-9) << r << "," << c;
      if (lap.row_to_col()[r] == c) {
        EXPECT_NEAR(slack, 0.0, 1e-9);
      }
    }
  }
}

struct Kind {
  const char* name;
  int levels;  // 0: continuous; else integers 0 .. levels-1 (ties)
  double zeros;
};

TEST(Lap, OptimalAgainstEveryAssignment) {
  const Kind kinds[] = {{"continuous", 0, 0.0},
                        {"ties", 3, 0.0},
                        {"mostly zero", 2, 0.7},
                        {"all equal", 1, 0.0}};
  std::mt19937_64 rng(11);
  LapSolver lap;
  for (const Kind& kind : kinds) {
    for (std::size_t rows = 0; rows <= 7; ++rows) {
      for (std::size_t cols = 0; cols <= 7; ++cols) {
        if (std::max(rows, cols) > 7) continue;
        for (int trial = 0; trial < 6; ++trial) {
          std::vector<double> m(rows * cols);
          for (double& x : m) {
            const double u = std::uniform_real_distribution<double>(0, 1)(rng);
            x = kind.levels ? static_cast<double>(rng() % kind.levels)
                            : u * 10 - 5;
            if (std::uniform_real_distribution<double>(0, 1)(rng) < kind.zeros) x = 0;
          }
          const double got = solve(lap, m, rows, cols);
          EXPECT_NEAR(got, brute_force(m, rows, cols), 1e-9)
              << kind.name << " " << rows << "x" << cols;
          expect_certified(lap);
        }
      }
    }
  }
}

TEST(Lap, SameMatrixSameAssignmentAfterOtherWork) {
  std::mt19937_64 rng(5);
  std::vector<double> m(40 * 40);
  for (double& x : m) x = static_cast<double>(rng() % 4);
  LapSolver first, second;
  solve(first, m, 40, 40);
  std::vector<double> other(30 * 25, 1.0);
  solve(second, other, 30, 25);
  solve(second, m, 40, 40);
  EXPECT_EQ(first.row_to_col(), second.row_to_col());
  expect_certified(second);
}

TEST(Lap, LargeRandomIsCertified) {
  std::mt19937_64 rng(3);
  LapSolver lap;
  for (std::size_t k : {50, 200}) {
    std::vector<double> m(k * k);
    for (double& x : m) x = -std::uniform_real_distribution<double>(0, 1)(rng);
    solve(lap, m, k, k);
    expect_certified(lap);
  }
}

// A solved matrix grown by new rows and columns (the old rows keep their
// columns and prices, each new column priced so no old row prefers it)
// reaches the optimum of the whole, as a fresh solve does.
TEST(Lap, GrowingASolvedMatrixIsOptimal) {
  std::mt19937_64 rng(29);
  LapSolver lap;
  for (int levels : {0, 3}) {
    for (std::size_t n = 1; n <= 7; ++n) {
      for (std::size_t f = 1; f <= n; ++f) {
        std::vector<double> m(n * n);
        for (double& x : m) {
          x = levels ? static_cast<double>(rng() % levels)
                     : std::uniform_real_distribution<double>(-1, 1)(rng);
        }
        const std::size_t n0 = n - f;
        std::vector<double> part(n0 * n0);
        for (std::size_t r = 0; r < n0; ++r) {
          for (std::size_t c = 0; c < n0; ++c) part[r * n0 + c] = m[r * n + c];
        }
        solve(lap, part, n0, n0);
        std::vector<std::uint32_t> seed(n, LapSolver::NONE);
        std::vector<double> prices(n, 0.0);
        for (std::size_t r = 0; r < n0; ++r) seed[r] = lap.row_to_col()[r];
        for (std::size_t c = 0; c < n0; ++c) prices[c] = lap.col_price()[c];
        for (std::size_t c = n0; c < n; ++c) {
          double low = n0 == 0 ? 0.0 : INFINITY;
          for (std::size_t r = 0; r < n0; ++r) {
            low = std::min(low, m[r * n + c] - lap.row_price()[r]);
          }
          prices[c] = low;
        }
        double* cost = lap.reset(n, n);
        std::copy(m.begin(), m.end(), cost);
        lap.solve_from(seed, prices);
        EXPECT_NEAR(lap.total(), brute_force(m, n, n), 1e-9) << n << " " << f;
        expect_certified(lap);
      }
    }
  }
}

// The path search's variants settle the same columns in the same order, so
// every variant gives the same assignment and the same prices, to the bit.
TEST(Lap, VariantsGiveTheSameBits) {
  std::mt19937_64 rng(17);
  for (std::size_t k : {3, 9, 43, 130}) {
    for (int levels : {0, 3}) {
      std::vector<double> m(k * k);
      for (double& x : m) {
        x = levels ? static_cast<double>(rng() % 3)
                   : std::uniform_real_distribution<double>(-1, 1)(rng);
      }
      LapSolver portable(detail::lap_scan_variants()[0]);
      solve(portable, m, k, k);
      for (const detail::LapScanVariant& v : detail::lap_scan_variants()) {
        if (!cpu::has(v.needs)) continue;
        LapSolver lap(v);
        solve(lap, m, k, k);
        EXPECT_EQ(lap.row_to_col(), portable.row_to_col()) << v.name << " " << k;
        EXPECT_EQ(lap.col_price(), portable.col_price()) << v.name << " " << k;
        expect_certified(lap);
      }
    }
  }
}

// The passes alone, on rows full of ties and settled (-inf priced)
// columns, at every length around the vector width: the first index of a
// tie must come out of every variant, wherever the lanes split the row.
TEST(Lap, ScanPassesMatchTheirDefinitions) {
  std::mt19937_64 rng(23);
  const detail::LapScanVariant& portable = detail::lap_scan_variants()[0];
  for (std::size_t k = 2; k <= 21; ++k) {
    for (int trial = 0; trial < 40; ++trial) {
      std::vector<double> row(k), open(k), key(k), price(k);
      for (std::size_t j = 0; j < k; ++j) {
        row[j] = static_cast<double>(rng() % 3);
        open[j] = rng() % 4 == 0 ? -INFINITY : static_cast<double>(rng() % 2);
        key[j] = rng() % 3 == 0 ? INFINITY : static_cast<double>(rng() % 3) - 1;
        price[j] = static_cast<double>(rng() % 2);
      }
      // Two lowest by definition: first index of the minimum, then the
      // first index of the minimum over the other columns.
      std::size_t j1 = 0;
      for (std::size_t j = 1; j < k; ++j) {
        if (row[j] - price[j] < row[j1] - price[j1]) j1 = j;
      }
      std::size_t j2 = j1 == 0 ? 1 : 0;
      for (std::size_t j = 0; j < k; ++j) {
        if (j != j1 && row[j] - price[j] < row[j2] - price[j2]) j2 = j;
      }
      std::vector<double> want_key = key;
      std::vector<std::uint32_t> want_pred(k, 7);
      const std::uint32_t want =
          portable.relax_min(row.data(), open.data(), 0.5, want_key.data(),
                             want_pred.data(), 3, k);
      for (const detail::LapScanVariant& v : detail::lap_scan_variants()) {
        if (!cpu::has(v.needs)) continue;
        std::vector<double> got_key = key;
        std::vector<std::uint32_t> got_pred(k, 7);
        EXPECT_EQ(v.relax_min(row.data(), open.data(), 0.5, got_key.data(),
                              got_pred.data(), 3, k),
                  want)
            << v.name << " " << k;
        EXPECT_EQ(got_key, want_key) << v.name << " " << k;
        EXPECT_EQ(got_pred, want_pred) << v.name << " " << k;
        const detail::TwoLowest got = v.two_lowest(row.data(), price.data(), k);
        EXPECT_EQ(got.j1, j1) << v.name << " " << k;
        EXPECT_EQ(got.j2, j2) << v.name << " " << k;
        EXPECT_EQ(got.first, row[j1] - price[j1]) << v.name << " " << k;
        EXPECT_EQ(got.second, row[j2] - price[j2]) << v.name << " " << k;
      }
    }
  }
  // relax_min by definition on the portable variant: the first index of
  // the smallest key after relaxing.
  std::vector<double> row{1, 0, 2, 0}, open{0, -INFINITY, 1, 0};
  std::vector<double> key{INFINITY, INFINITY, 1, 3};
  std::vector<std::uint32_t> pred(4, 9);
  EXPECT_EQ(portable.relax_min(row.data(), open.data(), 0.0, key.data(),
                               pred.data(), 2, 4),
            3u);
  EXPECT_EQ(key, (std::vector<double>{1, INFINITY, 1, 0}));
  EXPECT_EQ(pred, (std::vector<std::uint32_t>{2, 9, 9, 2}));
}

}  // namespace
}  // namespace tesselmark::distances
