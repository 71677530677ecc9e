// The dense pass of the RF kernel, in one variant per instruction set.
//
// Every variant takes the column trees eight at a time from the grouped
// rows: word w of the row tree, broadcast, is ANDed with word w of the
// eight trees (side by side in one 512-bit line), and each lane's popcount
// is added to that tree's count; only words inside the row tree's span can
// have common bits. The eight counts then finish eight cells in one go.
// A count is the same whichever way it is summed, so every variant writes
// the same cells.
//
//   portable          one popcount per lane and word
//   avx2              two 256-bit halves; bytes counted through a table of
//                     nibble counts (VPSHUFB), summed per lane with VPSADBW
//   avx512bw          the same on one 512-bit register
//   avx512-vpopcntdq  VPOPCNTQ on one 512-bit register
#include <immintrin.h>

#include <algorithm>
#include <bit>

#include "distances/rf.hpp"

namespace tesselmark::distances::detail {

namespace {

void dense_portable(const RfRow& row, const RfPart& cols, std::size_t g0,
                    std::size_t g1, std::uint32_t* cells) {
  const std::uint64_t* a = row.words;
  for (std::size_t g = g0; g < g1; ++g, cells += GROUP_TREES) {
    const std::uint64_t* col = cols.group(g);
    std::uint32_t count[GROUP_TREES] = {};
    for (std::size_t w = row.first; w < row.end; ++w) {
      const std::uint64_t aw = a[w];
      const std::uint64_t* b = col + w * GROUP_TREES;
      for (std::size_t k = 0; k < GROUP_TREES; ++k) {
        count[k] += static_cast<std::uint32_t>(std::popcount(aw & b[k]));
      }
    }
    const std::uint32_t* sizes = cols.sizes.data() + g * GROUP_TREES;
    for (std::size_t k = 0; k < GROUP_TREES; ++k) {
      cells[k] = row.size + sizes[k] - 2u * (count[k] + cells[k]);
    }
  }
}

// Bytes counted through a 16-entry table of nibble counts are summed per
// word over up to 31 words (at most 8 per word, so a byte cannot
// overflow), then the bytes of each 64-bit lane are added up with a sum
// of absolute differences.
constexpr std::size_t BYTE_ROUNDS = 31;

#define TM_AVX2 __attribute__((target("avx2"), always_inline)) inline

TM_AVX2 __m256i byte_counts(__m256i x) {
  const __m256i nibble_counts =
      _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4,  //
                       0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i low_nibble = _mm256_set1_epi8(0x0F);
  const __m256i lo = _mm256_and_si256(x, low_nibble);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(x, 4), low_nibble);
  return _mm256_add_epi8(_mm256_shuffle_epi8(nibble_counts, lo),
                         _mm256_shuffle_epi8(nibble_counts, hi));
}

// size_row + size - 2 * (dense + sparse), lane by lane, wrapping.
TM_AVX2 __m256i finish_cells(__m256i size_row, __m256i sizes, __m256i shared,
                             __m256i sparse) {
  const __m256i both = _mm256_add_epi32(shared, sparse);
  return _mm256_sub_epi32(_mm256_add_epi32(size_row, sizes),
                          _mm256_add_epi32(both, both));
}

TM_AVX2 void finish_group(__m256i size_row, const std::uint32_t* sizes,
                          __m256i shared, std::uint32_t* cells) {
  auto* p = reinterpret_cast<__m256i*>(cells);
  const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sizes));
  _mm256_storeu_si256(p,
                      finish_cells(size_row, s, shared, _mm256_loadu_si256(p)));
}

__attribute__((target("avx2"))) void dense_avx2(const RfRow& row,
                                                const RfPart& cols,
                                                std::size_t g0, std::size_t g1,
                                                std::uint32_t* cells) {
  const std::uint64_t* a = row.words;
  const __m256i zero = _mm256_setzero_si256();
  // After the blend below, lane 2k holds tree k and lane 2k+1 tree k+4.
  const __m256i tree_order = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  const __m256i size_row = _mm256_set1_epi32(static_cast<int>(row.size));
  for (std::size_t g = g0; g < g1; ++g, cells += GROUP_TREES) {
    const std::uint64_t* col = cols.group(g);
    __m256i low4 = zero, high4 = zero;  // trees 0-3 and 4-7, u64 lanes
    for (std::size_t w = row.first; w < row.end;) {
      const std::size_t stop = std::min(row.end, w + BYTE_ROUNDS);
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
    finish_group(size_row, cols.sizes.data() + g * GROUP_TREES, shared, cells);
  }
}

#undef TM_AVX2

// The same from the dense counts in one u64 lane per tree.
__attribute__((target("avx512f"), always_inline)) inline void finish_group(
    __m256i size_row, const std::uint32_t* sizes, __m512i counts,
    std::uint32_t* cells) {
  // The zero-masking form: the plain one trips a false uninitialised-use
  // warning in g++ 12's headers.
  finish_group(size_row, sizes, _mm512_maskz_cvtepi64_epi32(0xFF, counts),
               cells);
}

#define TM_AVX512BW \
  __attribute__((target("avx512f,avx512bw"), always_inline)) inline

TM_AVX512BW __m512i byte_counts512(__m512i x) {
  const __m512i nibble_counts =
      _mm512_set4_epi32(0x04030302, 0x03020201, 0x03020201, 0x02010100);
  const __m512i low_nibble = _mm512_set1_epi8(0x0F);
  const __m512i lo = _mm512_and_si512(x, low_nibble);
  const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(x, 4), low_nibble);
  return _mm512_add_epi8(_mm512_shuffle_epi8(nibble_counts, lo),
                         _mm512_shuffle_epi8(nibble_counts, hi));
}

__attribute__((target("avx512f,avx512bw"))) void dense_avx512bw(
    const RfRow& row, const RfPart& cols, std::size_t g0, std::size_t g1,
    std::uint32_t* cells) {
  const std::uint64_t* a = row.words;
  const __m512i zero = _mm512_setzero_si512();
  const __m256i size_row = _mm256_set1_epi32(static_cast<int>(row.size));
  for (std::size_t g = g0; g < g1; ++g, cells += GROUP_TREES) {
    const std::uint64_t* col = cols.group(g);
    __m512i counts = zero;  // one u64 lane per tree
    for (std::size_t w = row.first; w < row.end;) {
      const std::size_t stop = std::min(row.end, w + BYTE_ROUNDS);
      __m512i bytes = zero;
      for (; w < stop; ++w) {
        const __m512i common =
            _mm512_and_si512(_mm512_set1_epi64(static_cast<long long>(a[w])),
                             _mm512_load_si512(col + w * GROUP_TREES));
        bytes = _mm512_add_epi8(bytes, byte_counts512(common));
      }
      counts = _mm512_add_epi64(counts, _mm512_sad_epu8(bytes, zero));
    }
    finish_group(size_row, cols.sizes.data() + g * GROUP_TREES, counts, cells);
  }
}

#undef TM_AVX512BW

__attribute__((target("avx512f,avx512vl,avx512vpopcntdq"))) void
dense_avx512_popcount(const RfRow& row, const RfPart& cols, std::size_t g0,
                      std::size_t g1, std::uint32_t* cells) {
  const std::uint64_t* a = row.words;
  const __m256i size_row = _mm256_set1_epi32(static_cast<int>(row.size));
  for (std::size_t g = g0; g < g1; ++g, cells += GROUP_TREES) {
    const std::uint64_t* col = cols.group(g);
    __m512i counts = _mm512_setzero_si512();
    for (std::size_t w = row.first; w < row.end; ++w) {
      const __m512i common =
          _mm512_and_si512(_mm512_set1_epi64(static_cast<long long>(a[w])),
                           _mm512_load_si512(col + w * GROUP_TREES));
      counts = _mm512_add_epi64(counts, _mm512_popcnt_epi64(common));
    }
    finish_group(size_row, cols.sizes.data() + g * GROUP_TREES, counts, cells);
  }
}

// From the most portable to the fastest.
constexpr RfDenseVariant VARIANTS[] = {
    {"portable", 0, dense_portable},
    {"avx2", cpu::AVX2, dense_avx2},
    {"avx512bw", cpu::AVX512F | cpu::AVX512BW, dense_avx512bw},
    {"avx512-vpopcntdq", cpu::AVX512F | cpu::AVX512VL | cpu::AVX512VPOPCNTDQ,
     dense_avx512_popcount},
};

}  // namespace

std::span<const RfDenseVariant> rf_dense_variants() { return VARIANTS; }

const RfDenseVariant& rf_dense_variant() {
  return cpu::fastest(rf_dense_variants());
}

}  // namespace tesselmark::distances::detail
