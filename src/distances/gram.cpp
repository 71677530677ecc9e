// The tile's dot products, in one variant per instruction set.
//
//   portable  one cell at a time, entry by entry (the real sums in the
//             fixed lane order of gram.hpp)
//   avx2      2 rows x 4 columns at a time over one chunk: bytes through
//             VPMADDUBSW (pairs of products into 16 bits) and VPADDW, words
//             through VPMADDWD (pairs into 32 bits); reals through separate
//             subtractions, multiplies and adds into one 4-lane register
//             per cell
//
// AVX-512 VNNI (VPDPBUSD: four byte products straight into 32 bits) would
// add a variant; none is here because no machine at hand could test it.
#include "distances/gram.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "common/fault.hpp"

namespace tesselmark::distances::detail {

namespace {

constexpr std::size_t REAL_CHUNK = GRAM_CHUNK_BYTES / sizeof(double);

template <class T>
std::uint64_t dot_of(const T* a, const T* b, std::size_t length) {
  std::uint64_t sum = 0;
  for (std::size_t k = 0; k < length; ++k) {
    sum += std::uint64_t{a[k]} * std::uint64_t{b[k]};
  }
  return sum;
}

const unsigned char* vector_at(const void* base, std::size_t stride,
                               std::size_t k) {
  return static_cast<const unsigned char*>(base) + k * stride;
}

// The sum of term(0 .. length - 1) in the order of gram.hpp.
template <class Term>
double in_order(std::size_t length, Term term) {
  double cell = 0.0;
  for (std::size_t k0 = 0; k0 < length; k0 += REAL_CHUNK) {
    const std::size_t k1 = std::min(length, k0 + REAL_CHUNK);
    double lane[GRAM_LANES] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t k = k0; k < k1; k += GRAM_LANES) {
      for (std::size_t q = 0; q < GRAM_LANES; ++q) lane[q] += term(k + q);
    }
    cell += (lane[0] + lane[1]) + (lane[2] + lane[3]);
  }
  return cell;
}

void ints_portable(const GramBlock& block, std::uint64_t* cells,
                   std::size_t cell_stride) {
  for (std::size_t r = 0; r < block.row_count; ++r) {
    const void* a = vector_at(block.rows, block.stride, r);
    for (std::size_t c = 0; c < block.col_count; ++c) {
      cells[r * cell_stride + c] = dot_ints(
          a, vector_at(block.cols, block.stride, c), block.length, block.width);
    }
  }
}

void gaps_portable(const GramBlock& block, double* cells,
                   std::size_t cell_stride) {
  for (std::size_t r = 0; r < block.row_count; ++r) {
    const auto* a =
        reinterpret_cast<const double*>(vector_at(block.rows, block.stride, r));
    for (std::size_t c = 0; c < block.col_count; ++c) {
      const auto* b = reinterpret_cast<const double*>(
          vector_at(block.cols, block.stride, c));
      cells[r * cell_stride + c] = squared_gap(a, b, block.length);
    }
  }
}

std::uint64_t self_ints_portable(const GramBlock& block, const void* v) {
  return dot_ints(v, v, block.length, block.width);
}

// ---- avx2 ----------------------------------------------------------------

constexpr std::size_t ROWS = 2;
constexpr std::size_t COLS = 4;
constexpr std::size_t CELLS = ROWS * COLS;
// Rows whose chunks (192 KiB) stay in a second-level cache of 512 KiB
// beside the columns' chunks passing through.
constexpr std::size_t ROW_BLOCK = 48;

#define TM_AVX2 __attribute__((target("avx2"), always_inline)) inline

TM_AVX2 __m256i load(const unsigned char* p) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}

// The 8 lanes, each below 2^31, summed without overflow.
TM_AVX2 std::uint64_t lane_sum(__m256i x) {
  const __m256i wide =
      _mm256_add_epi64(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(x)),
                       _mm256_cvtepu32_epi64(_mm256_extracti128_si256(x, 1)));
  const __m128i half = _mm_add_epi64(_mm256_castsi256_si128(wide),
                                     _mm256_extracti128_si256(wide, 1));
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(half)) +
         static_cast<std::uint64_t>(_mm_extract_epi64(half, 1));
}

// Steps of 32 bytes whose unsigned 16-bit (bytes) or signed 32-bit (words)
// lane sums cannot overflow: each step adds at most 2 * largest^2 to a lane.
std::size_t run_steps(const GramBlock& block) {
  const std::uint64_t top = std::max<std::uint64_t>(1, block.largest);
  const std::uint64_t limit = block.width == 1 ? 65535 : 2147483647;
  return static_cast<std::size_t>(
      std::max<std::uint64_t>(1, limit / (2 * top * top)));
}

// Entries [k0, k1) of 2 rows and 4 columns into out[r * 4 + c], in runs of
// `run` steps whose lane sums cannot overflow. Bytes: VPMADDUBSW sums two
// products into each 16-bit lane (at most 2 * 127^2, so it never
// saturates), VPADDW adds a run of those as unsigned numbers, and the run's
// sums are widened into 32-bit lanes by a mask and a shift: VPMADDUBSW
// already keeps the one multiplier this CPU family shares for both busy,
// and a widening by multiply would compete for it. Words: VPMADDWD sums two
// products into each 32-bit lane, and a run's lanes go into the cells.
template <unsigned WIDTH>
TM_AVX2 void ints_2x4(const unsigned char* const* a,
                      const unsigned char* const* b, std::size_t k0,
                      std::size_t k1, std::size_t run, std::uint64_t* out) {
  const __m256i low = _mm256_set1_epi32(0xFFFF);
  __m256i wide[CELLS];
  for (__m256i& w : wide) w = _mm256_setzero_si256();
  for (std::size_t x = 0; x < CELLS; ++x) out[x] = 0;
  for (std::size_t k = k0; k < k1;) {
    const std::size_t end = std::min(k1, k + run * 32);
    __m256i t[CELLS];
    for (__m256i& x : t) x = _mm256_setzero_si256();
    for (; k < end; k += 32) {
      const __m256i a0 = load(a[0] + k);
      const __m256i a1 = load(a[1] + k);
      for (std::size_t c = 0; c < COLS; ++c) {
        const __m256i bc = load(b[c] + k);
        if constexpr (WIDTH == 1) {
          t[c] = _mm256_add_epi16(t[c], _mm256_maddubs_epi16(a0, bc));
          t[COLS + c] =
              _mm256_add_epi16(t[COLS + c], _mm256_maddubs_epi16(a1, bc));
        } else {
          t[c] = _mm256_add_epi32(t[c], _mm256_madd_epi16(a0, bc));
          t[COLS + c] =
              _mm256_add_epi32(t[COLS + c], _mm256_madd_epi16(a1, bc));
        }
      }
    }
    for (std::size_t x = 0; x < CELLS; ++x) {
      if constexpr (WIDTH == 1) {
        wide[x] = _mm256_add_epi32(
            wide[x], _mm256_add_epi32(_mm256_and_si256(t[x], low),
                                      _mm256_srli_epi32(t[x], 16)));
      } else {
        out[x] += lane_sum(t[x]);
      }
    }
  }
  if constexpr (WIDTH == 1) {
    for (std::size_t x = 0; x < CELLS; ++x) out[x] = lane_sum(wide[x]);
  }
}

TM_AVX2 void gaps_2x4(const unsigned char* const* a,
                      const unsigned char* const* b, std::size_t k0,
                      std::size_t k1, double* out) {
  __m256d acc[CELLS];
  for (__m256d& x : acc) x = _mm256_setzero_pd();
  for (std::size_t k = k0; k < k1; k += 32) {
    const __m256d a0 =
        _mm256_load_pd(reinterpret_cast<const double*>(a[0] + k));
    const __m256d a1 =
        _mm256_load_pd(reinterpret_cast<const double*>(a[1] + k));
    for (std::size_t c = 0; c < COLS; ++c) {
      const __m256d bc =
          _mm256_load_pd(reinterpret_cast<const double*>(b[c] + k));
      const __m256d d0 = _mm256_sub_pd(a0, bc);
      const __m256d d1 = _mm256_sub_pd(a1, bc);
      acc[c] = _mm256_add_pd(acc[c], _mm256_mul_pd(d0, d0));
      acc[COLS + c] = _mm256_add_pd(acc[COLS + c], _mm256_mul_pd(d1, d1));
    }
  }
  for (std::size_t x = 0; x < CELLS; ++x) {
    // (lane 0 + lane 1) + (lane 2 + lane 3)
    const __m128d pairs = _mm_hadd_pd(_mm256_castpd256_pd128(acc[x]),
                                      _mm256_extractf128_pd(acc[x], 1));
    out[x] = _mm_cvtsd_f64(_mm_add_sd(pairs, _mm_unpackhi_pd(pairs, pairs)));
  }
}

#undef TM_AVX2

enum class Entries { bytes, words, gaps };

// Walks the block chunk by chunk; within a chunk, rows in blocks whose
// chunks stay in the second-level cache, then columns by four (their
// chunks in the first-level cache), then the block's rows by two. A short
// last group repeats its last row or column, whose cells are dropped.
template <Entries E, class Cell>
__attribute__((target("avx2"))) void by_chunks(const GramBlock& block,
                                               Cell* cells,
                                               std::size_t cell_stride) {
  for (std::size_t r = 0; r < block.row_count; ++r) {
    std::fill_n(cells + r * cell_stride, block.col_count, Cell{0});
  }
  const std::size_t run = E == Entries::gaps ? 0 : run_steps(block);
  const std::size_t bytes = block.length * block.width;
  for (std::size_t k0 = 0; k0 < bytes; k0 += GRAM_CHUNK_BYTES) {
    const std::size_t k1 = std::min(bytes, k0 + GRAM_CHUNK_BYTES);
    for (std::size_t b0 = 0; b0 < block.row_count; b0 += ROW_BLOCK) {
      const std::size_t b1 = std::min(block.row_count, b0 + ROW_BLOCK);
      for (std::size_t c0 = 0; c0 < block.col_count; c0 += COLS) {
        const unsigned char* b[COLS];
        for (std::size_t c = 0; c < COLS; ++c) {
          b[c] = vector_at(block.cols, block.stride,
                           std::min(c0 + c, block.col_count - 1));
        }
        const std::size_t cols = std::min(COLS, block.col_count - c0);
        for (std::size_t r0 = b0; r0 < b1; r0 += ROWS) {
          const unsigned char* a[ROWS];
          for (std::size_t r = 0; r < ROWS; ++r) {
            a[r] =
                vector_at(block.rows, block.stride, std::min(r0 + r, b1 - 1));
          }
          Cell out[CELLS];
          if constexpr (E == Entries::bytes) {
            ints_2x4<1>(a, b, k0, k1, run, out);
          } else if constexpr (E == Entries::words) {
            ints_2x4<2>(a, b, k0, k1, run, out);
          } else {
            gaps_2x4(a, b, k0, k1, out);
          }
          const std::size_t rows = std::min(ROWS, b1 - r0);
          for (std::size_t r = 0; r < rows; ++r) {
            Cell* row = cells + (r0 + r) * cell_stride + c0;
            for (std::size_t c = 0; c < cols; ++c) row[c] += out[r * COLS + c];
          }
        }
      }
    }
  }
}

__attribute__((target("avx2"))) void ints_avx2(const GramBlock& block,
                                               std::uint64_t* cells,
                                               std::size_t cell_stride) {
  if (block.width == 1) {
    by_chunks<Entries::bytes>(block, cells, cell_stride);
  } else if (block.width == 2) {
    by_chunks<Entries::words>(block, cells, cell_stride);
  } else {
    ints_portable(block, cells, cell_stride);
  }
}

__attribute__((target("avx2"))) std::uint64_t self_ints_avx2(
    const GramBlock& block, const void* v) {
  if (block.width == 4) return self_ints_portable(block, v);
  const auto* p = static_cast<const unsigned char*>(v);
  const std::size_t bytes = block.length * block.width;
  const std::size_t run = run_steps(block);
  const __m256i ones = _mm256_set1_epi16(1);
  std::uint64_t sum = 0;
  for (std::size_t k = 0; k < bytes;) {
    const std::size_t end = std::min(bytes, k + run * 32);
    __m256i t = _mm256_setzero_si256();
    for (; k < end; k += 32) {
      const __m256i x = load(p + k);
      t = _mm256_add_epi32(
          t, block.width == 1
                 ? _mm256_madd_epi16(_mm256_maddubs_epi16(x, x), ones)
                 : _mm256_madd_epi16(x, x));
    }
    sum += lane_sum(t);
  }
  return sum;
}

__attribute__((target("avx2"))) void gaps_avx2(const GramBlock& block,
                                               double* cells,
                                               std::size_t cell_stride) {
  by_chunks<Entries::gaps>(block, cells, cell_stride);
}

constexpr GramVariant VARIANTS[] = {
    {"portable", 0, ints_portable, gaps_portable, self_ints_portable},
    {"avx2", cpu::AVX2, ints_avx2, gaps_avx2, self_ints_avx2},
};

}  // namespace

std::span<const GramVariant> gram_variants() { return VARIANTS; }

const GramVariant& gram_variant() {
  static const GramVariant& fastest = cpu::fastest(gram_variants());
  return fastest;
}

double squared_gap(const double* a, const double* b, std::size_t length) {
  return in_order(length, [a, b](std::size_t k) {
    const double d = a[k] - b[k];
    return d * d;
  });
}

std::uint64_t dot_ints(const void* a, const void* b, std::size_t length,
                       unsigned width) {
  switch (width) {
    case 1:
      return dot_of(static_cast<const std::uint8_t*>(a),
                    static_cast<const std::uint8_t*>(b), length);
    case 2:
      return dot_of(static_cast<const std::uint16_t*>(a),
                    static_cast<const std::uint16_t*>(b), length);
    case 4:
      return dot_of(static_cast<const std::uint32_t*>(a),
                    static_cast<const std::uint32_t*>(b), length);
  }
  TM_CHECK(false);
  return 0;
}

}  // namespace tesselmark::distances::detail
