#include "reduce/transpose.hpp"

#include <emmintrin.h>

#include <algorithm>

namespace tesselmark::reduce {

namespace {

// 32 x 32 cells: at 8 bytes a cell, 8 KB in and 8 KB out, inside the
// first-level cache, and 64 rows of pages, inside its address cache.
constexpr std::size_t BLOCK = 32;

template <class T>
void block_scalar(const T* in, std::size_t rows, std::size_t cols, T* out,
                  std::size_t i0, std::size_t i1, std::size_t j0,
                  std::size_t j1) {
  for (std::size_t j = j0; j < j1; ++j) {
    for (std::size_t i = i0; i < i1; ++i) out[j * rows + i] = in[i * cols + j];
  }
}

// Four rows of four 4-byte cells become four columns in registers; the
// scalar loop alone reads each cell with its own load from a different row.
inline void four_by_four(const std::uint32_t* in, std::size_t cols,
                         std::uint32_t* out, std::size_t rows) {
  const __m128i r0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i r1 =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + cols));
  const __m128i r2 =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * cols));
  const __m128i r3 =
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * cols));
  const __m128i t0 = _mm_unpacklo_epi32(r0, r1);  // a0 b0 a1 b1
  const __m128i t1 = _mm_unpacklo_epi32(r2, r3);  // c0 d0 c1 d1
  const __m128i t2 = _mm_unpackhi_epi32(r0, r1);  // a2 b2 a3 b3
  const __m128i t3 = _mm_unpackhi_epi32(r2, r3);  // c2 d2 c3 d3
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi64(t0, t1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + rows),
                   _mm_unpackhi_epi64(t0, t1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * rows),
                   _mm_unpacklo_epi64(t2, t3));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * rows),
                   _mm_unpackhi_epi64(t2, t3));
}

// The same for eight rows of eight 2-byte cells, in three rounds of
// interleaving: pairs of cells, then pairs of pairs, then halves.
inline void eight_by_eight(const std::uint16_t* in, std::size_t cols,
                           std::uint16_t* out, std::size_t rows) {
  __m128i r[8];
  for (std::size_t q = 0; q < 8; ++q) {
    r[q] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + q * cols));
  }
  __m128i a[8];
  for (std::size_t q = 0; q < 8; q += 2) {
    a[q] = _mm_unpacklo_epi16(r[q], r[q + 1]);      // columns 0-3
    a[q + 1] = _mm_unpackhi_epi16(r[q], r[q + 1]);  // columns 4-7
  }
  __m128i b[8];
  for (std::size_t h = 0; h < 2; ++h) {  // rows 0-3, then rows 4-7
    const __m128i* pair = a + 4 * h;
    b[4 * h + 0] = _mm_unpacklo_epi32(pair[0], pair[2]);  // columns 0, 1
    b[4 * h + 1] = _mm_unpackhi_epi32(pair[0], pair[2]);  // columns 2, 3
    b[4 * h + 2] = _mm_unpacklo_epi32(pair[1], pair[3]);  // columns 4, 5
    b[4 * h + 3] = _mm_unpackhi_epi32(pair[1], pair[3]);  // columns 6, 7
  }
  for (std::size_t c = 0; c < 4; ++c) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (2 * c) * rows),
                     _mm_unpacklo_epi64(b[c], b[4 + c]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + (2 * c + 1) * rows),
                     _mm_unpackhi_epi64(b[c], b[4 + c]));
  }
}

template <class T>
void block(const T* in, std::size_t rows, std::size_t cols, T* out,
           std::size_t i0, std::size_t i1, std::size_t j0, std::size_t j1) {
  if (i1 - i0 == BLOCK && j1 - j0 == BLOCK) {
    if constexpr (sizeof(T) == 4) {
      for (std::size_t i = i0; i < i1; i += 4) {
        for (std::size_t j = j0; j < j1; j += 4) {
          four_by_four(in + i * cols + j, cols, out + j * rows + i, rows);
        }
      }
      return;
    } else if constexpr (sizeof(T) == 2) {
      for (std::size_t i = i0; i < i1; i += 8) {
        for (std::size_t j = j0; j < j1; j += 8) {
          eight_by_eight(in + i * cols + j, cols, out + j * rows + i, rows);
        }
      }
      return;
    }
  }
  block_scalar(in, rows, cols, out, i0, i1, j0, j1);
}

}  // namespace

template <class T>
void transpose(const T* in, std::size_t rows, std::size_t cols, T* out) {
  for (std::size_t i0 = 0; i0 < rows; i0 += BLOCK) {
    const std::size_t i1 = std::min(rows, i0 + BLOCK);
    for (std::size_t j0 = 0; j0 < cols; j0 += BLOCK) {
      block(in, rows, cols, out, i0, i1, j0, std::min(cols, j0 + BLOCK));
    }
  }
}

template void transpose(const std::uint16_t*, std::size_t, std::size_t,
                        std::uint16_t*);
template void transpose(const std::uint32_t*, std::size_t, std::size_t,
                        std::uint32_t*);
template void transpose(const std::uint64_t*, std::size_t, std::size_t,
                        std::uint64_t*);

}  // namespace tesselmark::reduce
