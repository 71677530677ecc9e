// The dense pass of the RF kernel, in one variant per instruction set.
//
// The portable variant walks the later trees one at a time, over the
// overlap of the two rows' nonzero spans. The vector variants take eight
// later trees at once from the regrouped rows: word w of row i, broadcast,
// is ANDed with word w of the eight trees (one 512-bit load), and each
// lane's popcount is added to that tree's count; only words inside row i's
// span can have common bits. The eight counts then finish eight cells in
// one go. A count is the same whichever way it is summed, so every variant
// writes the same cells.
#include <immintrin.h>

#include <algorithm>
#include <bit>

#include "distances/rf.hpp"

namespace tesselmark::distances::detail {

BitGroups BitGroups::from_rows(const BitRows& bits,
                               std::span<const std::uint32_t> sizes) {
  const std::size_t n = sizes.size();
  const std::size_t w_count = bits.words_per_row;
  TM_CHECK(bits.spans.size() == n);
  const std::size_t groups = n / GROUP_TREES + (n % GROUP_TREES != 0);
  BitGroups out;
  out.words.resize(checked_mul(checked_mul(groups, w_count), GROUP_TREES));
  out.sizes.resize(groups * GROUP_TREES);
  for (std::size_t t = 0; t < n; ++t) {
    const std::uint64_t* row = bits.row(t);
    std::uint64_t* group = out.words.data() + (t / GROUP_TREES) * w_count *
                                                  GROUP_TREES +
                           t % GROUP_TREES;
    for (std::size_t w = 0; w < w_count; ++w) {
      group[w * GROUP_TREES] = row[w];
    }
    out.sizes[t] = sizes[t];
  }
  return out;
}

namespace {

void dense_row_portable(const RfRowView& view, std::size_t i,
                        std::uint32_t* cells) {
  const BitRows& bits = *view.bits;
  const BitRows::Span own = bits.spans[i];
  const std::uint64_t* a = bits.row(i);
  const std::uint32_t size_i = view.sizes[i];
  for (std::size_t j = i + 1; j < view.n; ++j) {
    const BitRows::Span other = bits.spans[j];
    const std::size_t lo = std::max(own.first, other.first);
    const std::size_t hi = std::min(own.end, other.end);
    const std::uint64_t* b = bits.row(j);
    // Two counters: the popcounts of neighbouring words are independent.
    std::uint32_t even = cells[j], odd = 0;
    std::size_t w = lo;
    for (; w + 2 <= hi; w += 2) {
      even += static_cast<std::uint32_t>(std::popcount(a[w] & b[w]));
      odd += static_cast<std::uint32_t>(std::popcount(a[w + 1] & b[w + 1]));
    }
    if (w < hi) even += static_cast<std::uint32_t>(std::popcount(a[w] & b[w]));
    cells[j] = size_i + view.sizes[j] - 2u * (even + odd);
  }
}

// Lanes of group g that hold trees j with i < j < n.
inline unsigned group_lanes(std::size_t g, std::size_t i, std::size_t n) {
  const std::size_t first = g * GROUP_TREES;
  unsigned lanes = 0xFF;
  if (first <= i) lanes &= 0xFFu << (i + 1 - first);
  if (n - first < GROUP_TREES) lanes &= (1u << (n - first)) - 1;
  return lanes & 0xFF;
}

// AVX2 has no vector popcount: each byte is counted through a 16-entry
// table of nibble counts, the byte counts are summed per word over up to
// 31 words (at most 8 per word, so a byte cannot overflow), then the bytes
// of each 64-bit lane are added up with a sum of absolute differences.
#define TM_AVX2 __attribute__((target("avx2"), always_inline)) inline

TM_AVX2 __m256i byte_counts(__m256i x) {
  const __m256i nibble_counts = _mm256_setr_epi8(
      0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,  //
      0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low_nibble = _mm256_set1_epi8(0x0F);
  const __m256i lo = _mm256_and_si256(x, low_nibble);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), low_nibble);
  return _mm256_add_epi8(_mm256_shuffle_epi8(nibble_counts, lo),
                         _mm256_shuffle_epi8(nibble_counts, hi));
}

// size_i + size_j - 2 * (dense + sparse), lane by lane, wrapping.
TM_AVX2 __m256i finish_cells(__m256i size_i, __m256i sizes, __m256i shared,
                             __m256i sparse) {
  const __m256i both = _mm256_add_epi32(shared, sparse);
  return _mm256_sub_epi32(_mm256_add_epi32(size_i, sizes),
                          _mm256_add_epi32(both, both));
}

__attribute__((target("avx2"))) void dense_row_avx2(const RfRowView& view,
                                                     std::size_t i,
                                                     std::uint32_t* cells) {
  constexpr std::size_t BYTE_ROUNDS = 31;
  const BitRows& bits = *view.bits;
  const BitGroups& groups = *view.groups;
  const std::size_t n = view.n;
  const std::size_t w_count = bits.words_per_row;
  const BitRows::Span own = bits.spans[i];
  const std::uint64_t* a = bits.row(i);
  const __m256i zero = _mm256_setzero_si256();
  // After the blend below, lane 2k holds tree k and lane 2k+1 tree k+4.
  const __m256i tree_order = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  const __m256i size_i = _mm256_set1_epi32(static_cast<int>(view.sizes[i]));
  const std::size_t group_count = n / GROUP_TREES + (n % GROUP_TREES != 0);
  for (std::size_t g = (i + 1) / GROUP_TREES; g < group_count; ++g) {
    const std::uint64_t* col = groups.words.data() + g * w_count * GROUP_TREES;
    __m256i low4 = zero, high4 = zero;  // trees 0-3 and 4-7, u64 lanes
    for (std::size_t w = own.first; w < own.end;) {
      const std::size_t stop = std::min(own.end, w + BYTE_ROUNDS);
      __m256i bytes_low = zero, bytes_high = zero;
      for (; w < stop; ++w) {
        const __m256i aw = _mm256_set1_epi64x(static_cast<long long>(a[w]));
        const auto* b = reinterpret_cast<const __m256i*>(col + w * GROUP_TREES);
        bytes_low = _mm256_add_epi8(
            bytes_low, byte_counts(_mm256_and_si256(aw, _mm256_load_si256(b))));
        bytes_high = _mm256_add_epi8(
            bytes_high,
            byte_counts(_mm256_and_si256(aw, _mm256_load_si256(b + 1))));
      }
      low4 = _mm256_add_epi64(low4, _mm256_sad_epu8(bytes_low, zero));
      high4 = _mm256_add_epi64(high4, _mm256_sad_epu8(bytes_high, zero));
    }
    const __m256i shared = _mm256_permutevar8x32_epi32(
        _mm256_blend_epi32(low4, _mm256_slli_epi64(high4, 32), 0xAA),
        tree_order);
    std::uint32_t* at = cells + g * GROUP_TREES;
    const __m256i sizes = _mm256_loadu_si256(
        reinterpret_cast<const __m256i*>(groups.sizes.data() + g * GROUP_TREES));
    const unsigned lanes = group_lanes(g, i, n);
    if (lanes == 0xFF) {
      auto* p = reinterpret_cast<__m256i*>(at);
      _mm256_storeu_si256(
          p, finish_cells(size_i, sizes, shared, _mm256_loadu_si256(p)));
    } else {
      const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
      const __m256i mask = _mm256_cmpeq_epi32(
          _mm256_and_si256(_mm256_set1_epi32(static_cast<int>(lanes)), bit),
          bit);
      auto* p = reinterpret_cast<int*>(at);
      _mm256_maskstore_epi32(
          p, mask,
          finish_cells(size_i, sizes, shared, _mm256_maskload_epi32(p, mask)));
    }
  }
}

#undef TM_AVX2

__attribute__((target("avx512f,avx512vl,avx512vpopcntdq"))) void
dense_row_avx512(const RfRowView& view, std::size_t i, std::uint32_t* cells) {
  const BitRows& bits = *view.bits;
  const BitGroups& groups = *view.groups;
  const std::size_t n = view.n;
  const std::size_t w_count = bits.words_per_row;
  const BitRows::Span own = bits.spans[i];
  const std::uint64_t* a = bits.row(i);
  const __m256i size_i = _mm256_set1_epi32(static_cast<int>(view.sizes[i]));
  const std::size_t group_count = n / GROUP_TREES + (n % GROUP_TREES != 0);
  for (std::size_t g = (i + 1) / GROUP_TREES; g < group_count; ++g) {
    const std::uint64_t* col = groups.words.data() + g * w_count * GROUP_TREES;
    __m512i counts = _mm512_setzero_si512();
    for (std::size_t w = own.first; w < own.end; ++w) {
      const __m512i common =
          _mm512_and_si512(_mm512_set1_epi64(static_cast<long long>(a[w])),
                           _mm512_load_si512(col + w * GROUP_TREES));
      counts = _mm512_add_epi64(counts, _mm512_popcnt_epi64(common));
    }
    // The zero-masking form: the plain one trips a false uninitialised-use
    // warning in g++ 12's headers.
    const __m256i shared = _mm512_maskz_cvtepi64_epi32(0xFF, counts);
    const auto lanes = static_cast<__mmask8>(group_lanes(g, i, n));
    std::uint32_t* at = cells + g * GROUP_TREES;
    const __m256i sparse = _mm256_maskz_loadu_epi32(lanes, at);
    const __m256i sizes = _mm256_loadu_si256(
        reinterpret_cast<const __m256i*>(groups.sizes.data() + g * GROUP_TREES));
    const __m256i both = _mm256_add_epi32(shared, sparse);
    _mm256_mask_storeu_epi32(
        at, lanes,
        _mm256_sub_epi32(_mm256_add_epi32(size_i, sizes),
                         _mm256_add_epi32(both, both)));
  }
}

bool always() { return true; }

bool has_avx2() { return __builtin_cpu_supports("avx2"); }

bool has_avx512_popcount() {
  return __builtin_cpu_supports("avx512f") &&
         __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512vpopcntdq");
}

// From the most portable to the fastest.
constexpr RfDenseVariant VARIANTS[] = {
    {"portable", always, dense_row_portable, false},
    {"avx2", has_avx2, dense_row_avx2, true},
    {"avx512-vpopcntdq", has_avx512_popcount, dense_row_avx512, true},
};

}  // namespace

std::span<const RfDenseVariant> rf_dense_variants() { return VARIANTS; }

const RfDenseVariant& rf_dense_variant() {
  static const RfDenseVariant& CHOSEN = []() -> const RfDenseVariant& {
    const RfDenseVariant* best = &VARIANTS[0];
    for (const RfDenseVariant& v : VARIANTS) {
      if (v.supported()) best = &v;
    }
    return *best;
  }();
  return CHOSEN;
}

}  // namespace tesselmark::distances::detail
