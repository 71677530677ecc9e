#include "distances/lap_scan.hpp"

#include <immintrin.h>

#include <bit>
#include <limits>

#include "common/cpu.hpp"

namespace tesselmark::distances::detail {

namespace {

void relax_portable(const double* row, const double* open, double shift,
                    double* key, std::uint32_t* pred, std::uint32_t i,
                    std::size_t k) {
  for (std::size_t j = 0; j < k; ++j) {
    const double d = row[j] - open[j] - shift;
    if (d < key[j]) {
      key[j] = d;
      pred[j] = i;
    }
  }
}

std::uint32_t argmin_portable(const double* key, std::size_t k) {
  std::uint32_t best = 0;
  for (std::size_t j = 1; j < k; ++j) {
    if (key[j] < key[best]) best = static_cast<std::uint32_t>(j);
  }
  return best;
}

#define TM_AVX2 __attribute__((target("avx2")))

// Lowered lanes are rare once the search is under way, so predecessors
// are written lane by lane from the comparison's bits.
TM_AVX2 void relax_avx2(const double* row, const double* open, double shift,
                        double* key, std::uint32_t* pred, std::uint32_t i,
                        std::size_t k) {
  const __m256d s = _mm256_set1_pd(shift);
  std::size_t j = 0;
  for (; j + 4 <= k; j += 4) {
    const __m256d d = _mm256_sub_pd(
        _mm256_sub_pd(_mm256_loadu_pd(row + j), _mm256_loadu_pd(open + j)), s);
    const __m256d old = _mm256_loadu_pd(key + j);
    const __m256d lower = _mm256_cmp_pd(d, old, _CMP_LT_OQ);
    unsigned bits = static_cast<unsigned>(_mm256_movemask_pd(lower));
    if (bits == 0) continue;
    _mm256_storeu_pd(key + j, _mm256_blendv_pd(old, d, lower));
    for (; bits != 0; bits &= bits - 1) {
      pred[j + static_cast<std::size_t>(std::countr_zero(bits))] = i;
    }
  }
  relax_portable(row + j, open + j, shift, key + j, pred + j, i, k - j);
}

TM_AVX2 std::uint32_t argmin_avx2(const double* key, std::size_t k) {
  if (k < 8) return argmin_portable(key, k);
  __m256d low = _mm256_set1_pd(std::numeric_limits<double>::infinity());
  std::size_t j = 0;
  for (; j + 4 <= k; j += 4) low = _mm256_min_pd(low, _mm256_loadu_pd(key + j));
  double lanes[4];
  _mm256_storeu_pd(lanes, low);
  double m = lanes[0];
  for (int q = 1; q < 4; ++q) m = lanes[q] < m ? lanes[q] : m;
  for (; j < k; ++j) m = key[j] < m ? key[j] : m;
  const __m256d target = _mm256_set1_pd(m);
  for (j = 0; j + 4 <= k; j += 4) {
    const int bits = _mm256_movemask_pd(
        _mm256_cmp_pd(_mm256_loadu_pd(key + j), target, _CMP_EQ_OQ));
    if (bits != 0) {
      return static_cast<std::uint32_t>(j) +
             static_cast<std::uint32_t>(std::countr_zero(static_cast<unsigned>(bits)));
    }
  }
  for (; j < k; ++j) {
    if (key[j] == m) break;
  }
  return static_cast<std::uint32_t>(j);
}

#undef TM_AVX2

constexpr LapScanVariant VARIANTS[] = {
    {"portable", 0, relax_portable, argmin_portable},
    {"avx2", cpu::AVX2, relax_avx2, argmin_avx2},
};

}  // namespace

std::span<const LapScanVariant> lap_scan_variants() { return VARIANTS; }

const LapScanVariant& lap_scan_variant() {
  static const LapScanVariant& chosen = cpu::fastest(lap_scan_variants());
  return chosen;
}

}  // namespace tesselmark::distances::detail
