/*
 * Makes the assignment solver's passes over one row of the cost matrix, each as a scalar loop and
 * as an AVX2 loop taking four columns at a time. The AVX2 functions hand rows of fewer than 8
 * columns to the scalar ones and finish the last k % 4 columns singly. Ties go to the lowest
 * column in both, so the solver follows the same path whichever variant runs. The search state
 * stays in the caller's key and pred arrays.
 */
#include "distances/lap_scan.hpp"

#include <immintrin.h>

#include <bit>
#include <limits>

#include "common/cpu.hpp"

namespace tesselmark::distances::detail {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// pred changes only together with a lowered key, so a settled column keeps the predecessor that
// the path flip later follows.
std::uint32_t relax_min_portable(const double* row, const double* open,
                                 double shift, double* key,
                                 std::uint32_t* pred, std::uint32_t i,
                                 std::size_t k) {
  std::uint32_t best = 0;
  for (std::size_t j = 0; j < k; ++j) {
    const double d = row[j] - open[j] - shift;
    if (d < key[j]) {
      key[j] = d;
      pred[j] = i;
    }
    // Compares the key after its update, and also where nothing was lowered: the nearest column
    // may owe its key to an earlier row.
    if (key[j] < key[best]) best = static_cast<std::uint32_t>(j);
  }
  return best;
}

// Columns taken in order, strict comparisons: ties keep the first index.
void push_lowest(TwoLowest& t, double h, std::uint32_t j) noexcept {
  // From lows 3 and 5, h = 3 replaces only the second, h = 2 moves the 3 to second place, and h =
  // 5 changes nothing.
  if (h < t.second) {
    if (h >= t.first) {
      t.second = h, t.j2 = j;
    } else {
      t.second = t.first, t.j2 = t.j1;
      t.first = h, t.j1 = j;
    }
  }
}

TwoLowest two_lowest_portable(const double* row, const double* price,
                              std::size_t k) {
  TwoLowest t{row[0] - price[0], INF, 0, 0};
  for (std::uint32_t j = 1; j < k; ++j) push_lowest(t, row[j] - price[j], j);
  return t;
}

// Enables AVX2 for single functions, which may therefore run only once the CPU is known to have
// it.
#define TM_AVX2 __attribute__((target("avx2")))

// Lanes hold the first index of their smallest value as a double (exact
// for any column count a matrix can have); the lanes are merged by value,
// then by index.
TM_AVX2 std::uint32_t relax_min_avx2(const double* row, const double* open,
                                     double shift, double* key,
                                     std::uint32_t* pred, std::uint32_t i,
                                     std::size_t k) {
  if (k < 8) return relax_min_portable(row, open, shift, key, pred, i, k);
  const __m256d s = _mm256_set1_pd(shift);
  const __m256d four = _mm256_set1_pd(4.0);
  __m256d index = _mm256_setr_pd(0.0, 1.0, 2.0, 3.0);
  // If no key is below infinity, the lanes keep these indices and the merge yields column 0, as
  // the scalar loop does.
  __m256d low = _mm256_set1_pd(INF), at = index;
  std::size_t j = 0;
  for (; j + 4 <= k; j += 4) {
    const __m256d d = _mm256_sub_pd(
        _mm256_sub_pd(_mm256_loadu_pd(row + j), _mm256_loadu_pd(open + j)), s);
    __m256d now = _mm256_loadu_pd(key + j);
    const __m256d lower = _mm256_cmp_pd(d, now, _CMP_LT_OQ);
    // Lowered lanes are rare once the search is under way, so
    // predecessors are written lane by lane from the comparison's bits.
    unsigned bits = static_cast<unsigned>(_mm256_movemask_pd(lower));
    if (bits != 0) {
      now = _mm256_blendv_pd(now, d, lower);
      _mm256_storeu_pd(key + j, now);
      // Each turn clears the lowest set bit: bits 1010 at j = 8 write pred[9], then pred[11].
      for (; bits != 0; bits &= bits - 1) {
        pred[j + static_cast<std::size_t>(std::countr_zero(bits))] = i;
      }
    }
    const __m256d better = _mm256_cmp_pd(now, low, _CMP_LT_OQ);
    low = _mm256_blendv_pd(low, now, better);
    at = _mm256_blendv_pd(at, index, better);
    index = _mm256_add_pd(index, four);
  }
  double lows[4], ats[4];
  _mm256_storeu_pd(lows, low);
  _mm256_storeu_pd(ats, at);
  double m = lows[0], b = ats[0];
  for (int q = 1; q < 4; ++q) {
    // Lanes interleave columns, so on equal values lane 1 may hold column 1 while lane 0 holds
    // column 4; the index decides.
    if (lows[q] < m || (lows[q] == m && ats[q] < b)) m = lows[q], b = ats[q];
  }
  std::uint32_t best = static_cast<std::uint32_t>(b);
  for (; j < k; ++j) {
    const double d = row[j] - open[j] - shift;
    if (d < key[j]) {
      key[j] = d;
      pred[j] = i;
    }
    if (key[j] < m) m = key[j], best = static_cast<std::uint32_t>(j);
  }
  return best;
}

// Each lane keeps its own two lowest (value, then index); the global two
// are among the lanes' eight, merged in the same order.
TM_AVX2 TwoLowest two_lowest_avx2(const double* row, const double* price,
                                  std::size_t k) {
  // From 8 columns on, each lane sees at least two, so no second place is left at its starting
  // infinity for want of a column.
  if (k < 8) return two_lowest_portable(row, price, k);
  const __m256d four = _mm256_set1_pd(4.0);
  __m256d index = _mm256_setr_pd(0.0, 1.0, 2.0, 3.0);
  __m256d m1 = _mm256_set1_pd(INF), m2 = m1, i1 = index, i2 = index;
  std::size_t j = 0;
  for (; j + 4 <= k; j += 4) {
    const __m256d h =
        _mm256_sub_pd(_mm256_loadu_pd(row + j), _mm256_loadu_pd(price + j));
    const __m256d lt1 = _mm256_cmp_pd(h, m1, _CMP_LT_OQ);
    const __m256d lt2 = _mm256_cmp_pd(h, m2, _CMP_LT_OQ);
    // The second place must be updated while m1 still holds the old lowest. For a lane at 3 and 5,
    // h = 2 passes both tests: the inner blend gives 2, the outer one puts back 3, and m1 then
    // becomes 2.
    m2 = _mm256_blendv_pd(_mm256_blendv_pd(m2, h, lt2), m1, lt1);
    i2 = _mm256_blendv_pd(_mm256_blendv_pd(i2, index, lt2), i1, lt1);
    m1 = _mm256_blendv_pd(m1, h, lt1);
    i1 = _mm256_blendv_pd(i1, index, lt1);
    index = _mm256_add_pd(index, four);
  }
  double v[8], at[8];
  _mm256_storeu_pd(v, m1);
  _mm256_storeu_pd(v + 4, m2);
  _mm256_storeu_pd(at, i1);
  _mm256_storeu_pd(at + 4, i2);
  const auto before = [&](int p, int q) {
    return v[p] < v[q] || (v[p] == v[q] && at[p] < at[q]);
  };
  int b1 = 0;
  for (int q = 1; q < 8; ++q) b1 = before(q, b1) ? q : b1;
  // Must start on a slot other than b1, since nothing could come before the overall lowest.
  int b2 = b1 == 0 ? 1 : 0;
  for (int q = 0; q < 8; ++q) {
    if (q != b1 && before(q, b2)) b2 = q;
  }
  TwoLowest t{v[b1], v[b2], static_cast<std::uint32_t>(at[b1]),
              static_cast<std::uint32_t>(at[b2])};
  for (; j < k; ++j) {
    push_lowest(t, row[j] - price[j], static_cast<std::uint32_t>(j));
  }
  return t;
}

#undef TM_AVX2

constexpr LapScanVariant VARIANTS[] = {
    {"portable", 0, relax_min_portable, two_lowest_portable},
    {"avx2", cpu::AVX2, relax_min_avx2, two_lowest_avx2},
};

}  // namespace

std::span<const LapScanVariant> lap_scan_variants() { return VARIANTS; }

const LapScanVariant& lap_scan_variant() {
  static const LapScanVariant& chosen = cpu::fastest(lap_scan_variants());
  return chosen;
}

}  // namespace tesselmark::distances::detail
