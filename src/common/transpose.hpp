// Moving cells across a matrix's diagonal 16 bytes at a time: square blocks of
// 16 bytes a side (8 x 8 two-byte cells, 4 x 4 four-byte cells, 2 x 2
// eight-byte cells) are transposed in registers, so each row visited gets
// 16 bytes instead of one cell. Streaming stores write lines that are never
// read back without first fetching them, and without evicting the rows
// still to be read; they need 16-byte aligned destinations and an sfence
// before the writes are published. Only bits move: a double keeps every
// bit, NaN payloads included.
#pragma once

#include <emmintrin.h>
#include <smmintrin.h>
#include <xmmintrin.h>

#include <cstddef>
#include <cstdint>

namespace tesselmark::transpose {

template <bool STREAM>
inline void store16(void* to, __m128i v) {
  if constexpr (STREAM) {
    _mm_stream_si128(static_cast<__m128i*>(to), v);
  } else {
    _mm_storeu_si128(static_cast<__m128i*>(to), v);
  }
}

inline __m128i load16(const void* from) {
  return _mm_loadu_si128(static_cast<const __m128i*>(from));
}

// Cells per side of a block.
template <class T>
inline constexpr std::size_t BLOCK_SIDE = 16 / sizeof(T);

// to[c * ts + r] = from[r * fs + c] for r, c < BLOCK_SIDE<T>. The rows
// are reached by stepping a pointer from one to the next (rather than by
// multiples of the strides), which keeps the addresses in two registers.
template <bool STREAM, class T>
requires(sizeof(T) == 4) inline void transpose_block(const T* from,
                                                     std::size_t fs, T* to,
                                                     std::size_t ts) {
  __m128 r0 = _mm_castsi128_ps(load16(from));
  __m128 r1 = _mm_castsi128_ps(load16(from += fs));
  __m128 r2 = _mm_castsi128_ps(load16(from += fs));
  __m128 r3 = _mm_castsi128_ps(load16(from + fs));
  _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
  store16<STREAM>(to, _mm_castps_si128(r0));
  store16<STREAM>(to += ts, _mm_castps_si128(r1));
  store16<STREAM>(to += ts, _mm_castps_si128(r2));
  store16<STREAM>(to + ts, _mm_castps_si128(r3));
}

template <bool STREAM, class T>
requires(sizeof(T) == 8) inline void transpose_block(const T* from,
                                                     std::size_t fs, T* to,
                                                     std::size_t ts) {
  const __m128i a = load16(from);
  const __m128i b = load16(from + fs);
  store16<STREAM>(to, _mm_unpacklo_epi64(a, b));
  store16<STREAM>(to + ts, _mm_unpackhi_epi64(a, b));
}

template <bool STREAM, class T>
requires(sizeof(T) == 2) inline void transpose_block(const T* from,
                                                     std::size_t fs, T* to,
                                                     std::size_t ts) {
  // Pairs of rows interleaved, then pairs of pairs, then halves.
  __m128i a = load16(from), b = load16(from += fs);
  const __m128i t0 = _mm_unpacklo_epi16(a, b);
  const __m128i t1 = _mm_unpackhi_epi16(a, b);
  a = load16(from += fs), b = load16(from += fs);
  const __m128i t2 = _mm_unpacklo_epi16(a, b);
  const __m128i t3 = _mm_unpackhi_epi16(a, b);
  a = load16(from += fs), b = load16(from += fs);
  const __m128i t4 = _mm_unpacklo_epi16(a, b);
  const __m128i t5 = _mm_unpackhi_epi16(a, b);
  a = load16(from += fs), b = load16(from + fs);
  const __m128i t6 = _mm_unpacklo_epi16(a, b);
  const __m128i t7 = _mm_unpackhi_epi16(a, b);
  const __m128i u0 = _mm_unpacklo_epi32(t0, t2);
  const __m128i u4 = _mm_unpacklo_epi32(t4, t6);
  store16<STREAM>(to, _mm_unpacklo_epi64(u0, u4));
  store16<STREAM>(to += ts, _mm_unpackhi_epi64(u0, u4));
  const __m128i u1 = _mm_unpackhi_epi32(t0, t2);
  const __m128i u5 = _mm_unpackhi_epi32(t4, t6);
  store16<STREAM>(to += ts, _mm_unpacklo_epi64(u1, u5));
  store16<STREAM>(to += ts, _mm_unpackhi_epi64(u1, u5));
  const __m128i u2 = _mm_unpacklo_epi32(t1, t3);
  const __m128i u6 = _mm_unpacklo_epi32(t5, t7);
  store16<STREAM>(to += ts, _mm_unpacklo_epi64(u2, u6));
  store16<STREAM>(to += ts, _mm_unpackhi_epi64(u2, u6));
  const __m128i u3 = _mm_unpackhi_epi32(t1, t3);
  const __m128i u7 = _mm_unpackhi_epi32(t5, t7);
  store16<STREAM>(to += ts, _mm_unpacklo_epi64(u3, u7));
  store16<STREAM>(to + ts, _mm_unpackhi_epi64(u3, u7));
}

// u32 cells below 2^16 narrowed to u16 on the way: the same 8 x 8 block,
// each of its rows read as two halves and packed first.
template <bool STREAM>
inline void transpose_block(const std::uint32_t* from, std::size_t fs,
                            std::uint16_t* to, std::size_t ts) {
  std::uint16_t rows[8 * 8];
  for (std::size_t k = 0; k < 8; ++k, from += fs) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rows + 8 * k),
                     _mm_packus_epi32(load16(from), load16(from + 4)));
  }
  transpose_block<STREAM>(rows, 8, to, ts);
}

// to[0 .. count) = from[0 .. count), streaming the 16-byte aligned middle
// of the destination when STREAM.
template <bool STREAM, class T>
inline void copy_cells(const T* from, T* to, std::size_t count) {
  std::size_t k = 0;
  if constexpr (STREAM) {
    while (k < count && reinterpret_cast<std::uintptr_t>(to + k) % 16 != 0) {
      to[k] = from[k];
      ++k;
    }
    for (; k + BLOCK_SIDE<T> <= count; k += BLOCK_SIDE<T>) {
      store16<true>(to + k, load16(from + k));
    }
  }
  for (; k < count; ++k) to[k] = from[k];
}

// The same from u32 cells below 2^16, narrowed to u16.
template <bool STREAM>
inline void copy_cells(const std::uint32_t* from, std::uint16_t* to,
                       std::size_t count) {
  std::size_t k = 0;
  while (k < count && reinterpret_cast<std::uintptr_t>(to + k) % 16 != 0) {
    to[k] = static_cast<std::uint16_t>(from[k]);
    ++k;
  }
  for (; k + 8 <= count; k += 8) {
    store16<STREAM>(to + k,
                    _mm_packus_epi32(load16(from + k), load16(from + k + 4)));
  }
  for (; k < count; ++k) to[k] = static_cast<std::uint16_t>(from[k]);
}

// out[j * rows + i] = in[i * cols + j] for every cell, in blocks that keep
// both the rows read and the rows written within a few cache lines; `in`
// and `out` must not overlap. T is an unsigned integer of the cells' size:
// cells move as bits.
template <class T>
void matrix(const T* in, std::size_t rows, std::size_t cols, T* out);

// Copies every cell (i, j), i < j, of the n x n matrix `m` to (j, i), tile
// rows on the worker pool.
void mirror_upper(std::size_t n, std::uint64_t* m);

}  // namespace tesselmark::transpose
