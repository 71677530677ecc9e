// The dense pass of the KF and wRF kernels in its instruction-set variants.
//
// Every variant walks the dense columns in stripes of STRIPE and adds, for
// each pair, g(row i element x, row j element x) to lane x mod 8, column
// after column; only the register shapes differ:
//   portable  lanes as four 2-double vectors, two pairs per loop
//   avx2      lanes as two 4-double registers, 3 x 2 pairs per loop
//   avx512    lanes as one 8-double register, 4 x 4 pairs per loop, so
//             each loaded row segment serves four pairs
// A stripe's last columns (fewer than 8) are added with masked loads and a
// masked add: the lanes they do not reach keep their bits. Products and
// sums stay separate instructions (no fused multiply-add), so every lane
// rounds exactly as the portable code does.
//
// The finish of a pair sums its lanes 0 to 7 one after the other. The
// vector variants finish four pairs of a row at once: their lanes,
// transposed, become eight vectors of four, added in the same order, and
// the rest (the sparse sum, the self terms, the clamp, the square root)
// are the same operations lane by lane.
#include "distances/weighted_dense.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <type_traits>

namespace tesselmark::distances::detail {

namespace {

// Whether block rows [r0, r0 + rows) meet block columns [c0, c0 + cols)
// in at least one pair (i, j) with j > i.
inline bool has_pairs(const DenseGroup& d, std::size_t r0, std::size_t c0,
                      std::size_t cols) {
  return d.first_column + c0 + cols - 1 > d.first_row + r0;
}

inline bool block_clean(const DenseGroup& d, std::size_t r0, std::size_t rows,
                        std::size_t c0, std::size_t cols) {
  bool clean = true;
  for (std::size_t r = r0; r < r0 + rows; ++r) clean &= d.row_clean[r];
  for (std::size_t c = c0; c < c0 + cols; ++c) clean &= d.column_clean[c];
  return clean;
}

// The lowest column of row r that makes a wanted pair.
inline std::size_t first_wanted(const DenseGroup& d, std::size_t r) {
  const std::size_t row = d.first_row + r;
  return row >= d.first_column ? row - d.first_column + 1 : 0;
}

template <class M>
void finish_scalar(const DenseGroup& d, const PairLanes& lanes,
                   const GroupCells& out) {
  for (std::size_t r = 0; r < d.rows_used; ++r) {
    for (std::size_t c = first_wanted(d, r); c < d.columns_used; ++c) {
      double& cell = out.rows[r][c];
      const double p = lane_sum(lanes[r][c]) + cell;
      const double raw = (out.row_self[r] + out.col_self[c]) - (p + p);
      cell = M::h(clamp_raw(raw));
    }
  }
}

// ---- portable ----------------------------------------------------------

template <class M>
void dense_portable(const DenseGroup& d, PairLanes& lanes,
                    const GroupCells& out) {
  std::memset(lanes, 0, sizeof lanes);
  for (std::size_t x0 = 0; x0 < d.m; x0 += STRIPE) {
    const std::size_t x1 = std::min(d.m, x0 + STRIPE);
    for (std::size_t r = 0; r < d.rows_used; ++r) {
      const std::size_t i = d.first_row + r;
      const double* a = d.rows[r];
      // Columns j <= i are skipped; they are the group's first ones.
      std::size_t c = i >= d.first_column ? i - d.first_column + 1 : 0;
      for (; c + 2 <= d.columns_used; c += 2) {
        if (block_clean(d, r, 1, c, 2)) {
          accumulate_two<typename M::Clean>(lanes[r][c], lanes[r][c + 1], a,
                                            d.columns[c], d.columns[c + 1], x0,
                                            x1);
        } else {
          accumulate_two<M>(lanes[r][c], lanes[r][c + 1], a, d.columns[c],
                            d.columns[c + 1], x0, x1);
        }
      }
      if (c < d.columns_used) {
        if (block_clean(d, r, 1, c, 1)) {
          accumulate<typename M::Clean>(lanes[r][c], a, d.columns[c], x0, x1);
        } else {
          accumulate<M>(lanes[r][c], a, d.columns[c], x0, x1);
        }
      }
    }
  }
  finish_scalar<M>(d, lanes, out);
}

// ---- AVX2 --------------------------------------------------------------

#define TM_AVX2 __attribute__((target("avx2"), always_inline)) inline

struct Kf256 {
  TM_AVX2 static __m256d g(__m256d a, __m256d b) { return _mm256_mul_pd(a, b); }
};

// MINPD returns its first operand only where it is the smaller: a < b ? a
// : b, the shortcut of clean operands, element by element.
struct WrfClean256 {
  TM_AVX2 static __m256d g(__m256d a, __m256d b) { return _mm256_min_pd(a, b); }
};

struct Wrf256 {
  TM_AVX2 static __m256d abs(__m256d x) {
    return _mm256_and_pd(x, _mm256_castsi256_pd(_mm256_set1_epi64x(INT64_MAX)));
  }
  TM_AVX2 static __m256d g(__m256d a, __m256d b) {
    const __m256d zero = _mm256_setzero_pd();
    __m256d low = _mm256_min_pd(a, b);
    low = _mm256_blendv_pd(low, a, _mm256_cmp_pd(b, b, _CMP_UNORD_Q));
    const __m256d alt = _mm256_mul_pd(
        _mm256_sub_pd(_mm256_add_pd(abs(a), abs(b)), abs(_mm256_sub_pd(a, b))),
        _mm256_set1_pd(0.5));
    const __m256d negative = _mm256_or_pd(_mm256_cmp_pd(a, zero, _CMP_LT_OQ),
                                          _mm256_cmp_pd(b, zero, _CMP_LT_OQ));
    return _mm256_blendv_pd(low, alt, negative);
  }
};

// acc + term in the lanes where `use` is set; the others keep their bits.
TM_AVX2 __m256d add_where(__m256d acc, __m256d term, __m256d use) {
  return _mm256_blendv_pd(acc, _mm256_add_pd(acc, term), use);
}

// Rows a0 .. a3 of a 4 x 4 block as its columns.
TM_AVX2 void transpose4(__m256d& a0, __m256d& a1, __m256d& a2, __m256d& a3) {
  const __m256d t0 = _mm256_unpacklo_pd(a0, a1);
  const __m256d t1 = _mm256_unpackhi_pd(a0, a1);
  const __m256d t2 = _mm256_unpacklo_pd(a2, a3);
  const __m256d t3 = _mm256_unpackhi_pd(a2, a3);
  a0 = _mm256_permute2f128_pd(t0, t2, 0x20);
  a1 = _mm256_permute2f128_pd(t1, t3, 0x20);
  a2 = _mm256_permute2f128_pd(t0, t2, 0x31);
  a3 = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// The finish of finish_scalar, four columns of a row at a time.
template <class M>
TM_AVX2 void finish_avx2(const DenseGroup& d, const PairLanes& lanes,
                         const GroupCells& out) {
  const __m256d zero = _mm256_setzero_pd();
  const __m256d col_self = _mm256_loadu_pd(out.col_self);
  const __m256i column = _mm256_setr_epi64x(0, 1, 2, 3);
  const __m256i used =
      _mm256_set1_epi64x(static_cast<long long>(d.columns_used));
  for (std::size_t r = 0; r < d.rows_used; ++r) {
    const std::size_t lo = first_wanted(d, r);
    if (lo >= d.columns_used) continue;
    const __m256i wanted = _mm256_andnot_si256(
        _mm256_cmpgt_epi64(_mm256_set1_epi64x(static_cast<long long>(lo)),
                           column),
        _mm256_cmpgt_epi64(used, column));
    const double* l = lanes[r][0];
    __m256d v0 = _mm256_load_pd(l), v1 = _mm256_load_pd(l + LANES);
    __m256d v2 = _mm256_load_pd(l + 2 * LANES);
    __m256d v3 = _mm256_load_pd(l + 3 * LANES);
    __m256d v4 = _mm256_load_pd(l + 4), v5 = _mm256_load_pd(l + LANES + 4);
    __m256d v6 = _mm256_load_pd(l + 2 * LANES + 4);
    __m256d v7 = _mm256_load_pd(l + 3 * LANES + 4);
    transpose4(v0, v1, v2, v3);
    transpose4(v4, v5, v6, v7);
    __m256d sum = _mm256_add_pd(v0, v1);
    sum = _mm256_add_pd(sum, v2);
    sum = _mm256_add_pd(sum, v3);
    sum = _mm256_add_pd(sum, v4);
    sum = _mm256_add_pd(sum, v5);
    sum = _mm256_add_pd(sum, v6);
    sum = _mm256_add_pd(sum, v7);
    double* cells = out.rows[r];
    // A masked store is slow on AMD processors (a fifth of a group's cost
    // outside the dense loop, measured on Zen 3): a row whose four pairs
    // are all wanted, as most are, goes without masks.
    const bool whole = lo == 0 && d.columns_used == GROUP_COLUMNS;
    const __m256d p = _mm256_add_pd(
        sum, whole ? _mm256_loadu_pd(cells) : _mm256_maskload_pd(cells, wanted));
    __m256d raw =
        _mm256_sub_pd(_mm256_add_pd(_mm256_set1_pd(out.row_self[r]), col_self),
                      _mm256_add_pd(p, p));
    // Above zero or NaN stays, the rest (negative rounding, -0.0) is 0.0.
    const __m256d keep = _mm256_or_pd(_mm256_cmp_pd(raw, zero, _CMP_GT_OQ),
                                      _mm256_cmp_pd(raw, raw, _CMP_UNORD_Q));
    raw = _mm256_blendv_pd(zero, raw, keep);
    if constexpr (std::is_same_v<M, Kf>) raw = _mm256_sqrt_pd(raw);
    if (whole) {
      _mm256_storeu_pd(cells, raw);
    } else {
      _mm256_maskstore_pd(cells, wanted, raw);
    }
  }
}

// A row segment loaded once into a register for all the pairs it serves:
// left to itself the compiler folds the load into each multiply, which
// reads it once per column (the dense pass alone measured 2 to 5% slower
// that way on Zen 3).
TM_AVX2 __m256d in_register(__m256d v) {
  asm("" : "+x"(v));
  return v;
}

// Lanes 0-3 and 4-7 of the pairs of rows [r0, r0 + R) and columns
// [c0, c0 + 2) over dense columns [x0, x1). The low halves of all pairs
// are done before the high ones, so that 2R accumulators, two column
// registers and a row register fit the 16 registers: with R = 3 each
// loaded column segment serves three pairs and the loads keep pace with
// the multiplies and adds.
// The first stripe starts from zero lanes, the later ones from the lanes
// the earlier stripes left.
template <class G, std::size_t R>
TM_AVX2 void block_avx2(const DenseGroup& d, std::size_t r0, std::size_t c0,
                        std::size_t x0, std::size_t x1, PairLanes& lanes) {
  constexpr std::size_t C = 2;
  __m256d lo[R][C], hi[R][C];
  for (std::size_t r = 0; r < R; ++r) {
    for (std::size_t c = 0; c < C; ++c) {
      lo[r][c] = x0 == 0 ? _mm256_setzero_pd()
                         : _mm256_load_pd(lanes[r0 + r][c0 + c]);
      hi[r][c] = x0 == 0 ? _mm256_setzero_pd()
                         : _mm256_load_pd(lanes[r0 + r][c0 + c] + 4);
    }
  }
  const double* a[R];
  for (std::size_t r = 0; r < R; ++r) a[r] = d.rows[r0 + r];
  const double* b[C] = {d.columns[c0], d.columns[c0 + 1]};
  std::size_t x = x0;
  for (; x + LANES <= x1; x += LANES) {
    __m256d bv[C];
    for (std::size_t c = 0; c < C; ++c) bv[c] = _mm256_loadu_pd(b[c] + x);
    for (std::size_t r = 0; r < R; ++r) {
      const __m256d av = in_register(_mm256_loadu_pd(a[r] + x));
      for (std::size_t c = 0; c < C; ++c) {
        lo[r][c] = _mm256_add_pd(lo[r][c], G::g(av, bv[c]));
      }
    }
    for (std::size_t c = 0; c < C; ++c) bv[c] = _mm256_loadu_pd(b[c] + x + 4);
    for (std::size_t r = 0; r < R; ++r) {
      const __m256d av = in_register(_mm256_loadu_pd(a[r] + x + 4));
      for (std::size_t c = 0; c < C; ++c) {
        hi[r][c] = _mm256_add_pd(hi[r][c], G::g(av, bv[c]));
      }
    }
  }
  if (x < x1) {
    // Lane k is used when column x + k exists; the others add nothing.
    const __m256i lane = _mm256_setr_epi64x(0, 1, 2, 3);
    const __m256i rest = _mm256_set1_epi64x(static_cast<long long>(x1 - x));
    const __m256i use_lo = _mm256_cmpgt_epi64(rest, lane);
    const __m256i use_hi =
        _mm256_cmpgt_epi64(rest, _mm256_add_epi64(lane, _mm256_set1_epi64x(4)));
    const __m256d mlo = _mm256_castsi256_pd(use_lo);
    const __m256d mhi = _mm256_castsi256_pd(use_hi);
    const __m256d blo[C] = {_mm256_maskload_pd(b[0] + x, use_lo),
                            _mm256_maskload_pd(b[1] + x, use_lo)};
    const __m256d bhi[C] = {_mm256_maskload_pd(b[0] + x + 4, use_hi),
                            _mm256_maskload_pd(b[1] + x + 4, use_hi)};
    for (std::size_t r = 0; r < R; ++r) {
      const __m256d alo = _mm256_maskload_pd(a[r] + x, use_lo);
      const __m256d ahi = _mm256_maskload_pd(a[r] + x + 4, use_hi);
      for (std::size_t c = 0; c < C; ++c) {
        lo[r][c] = add_where(lo[r][c], G::g(alo, blo[c]), mlo);
        hi[r][c] = add_where(hi[r][c], G::g(ahi, bhi[c]), mhi);
      }
    }
  }
  for (std::size_t r = 0; r < R; ++r) {
    for (std::size_t c = 0; c < C; ++c) {
      _mm256_store_pd(lanes[r0 + r][c0 + c], lo[r][c]);
      _mm256_store_pd(lanes[r0 + r][c0 + c] + 4, hi[r][c]);
    }
  }
}

// The rows of a group in blocks of 3, 3 and 2 (TASK_ROWS = 8).
inline constexpr std::size_t AVX2_ROW_BLOCKS[][2] = {{0, 3}, {3, 3}, {6, 2}};
static_assert(TASK_ROWS == 8);

template <class G, class Clean, std::size_t R>
TM_AVX2 void row_block_avx2(const DenseGroup& d, std::size_t r0,
                            std::size_t c0, std::size_t x0, std::size_t x1,
                            PairLanes& lanes) {
  if (block_clean(d, r0, R, c0, 2)) {
    block_avx2<Clean, R>(d, r0, c0, x0, x1, lanes);
  } else {
    block_avx2<G, R>(d, r0, c0, x0, x1, lanes);
  }
}

template <class M, class G, class Clean>
__attribute__((target("avx2"))) void dense_avx2(const DenseGroup& d,
                                                PairLanes& lanes,
                                                const GroupCells& out) {
  // Blocks without wanted pairs are skipped, but the finish reads their
  // lanes beside the others: they are zero.
  for (const auto& [r0, rows] : AVX2_ROW_BLOCKS) {
    for (std::size_t c0 = 0; c0 < GROUP_COLUMNS; c0 += 2) {
      if (r0 < d.rows_used && c0 < d.columns_used && has_pairs(d, r0, c0, 2)) {
        continue;
      }
      for (std::size_t r = r0; r < r0 + rows; ++r) {
        std::memset(lanes[r][c0], 0, 2 * sizeof lanes[r][c0]);
      }
    }
  }
  // At least one stripe, even of no columns: it gives the lanes their zeros.
  std::size_t x0 = 0;
  do {
    const std::size_t x1 = std::min(d.m, x0 + STRIPE);
    for (const auto& [r0, rows] : AVX2_ROW_BLOCKS) {
      if (r0 >= d.rows_used) break;
      for (std::size_t c0 = 0; c0 < d.columns_used; c0 += 2) {
        if (!has_pairs(d, r0, c0, 2)) continue;
        if (rows == 3) {
          row_block_avx2<G, Clean, 3>(d, r0, c0, x0, x1, lanes);
        } else {
          row_block_avx2<G, Clean, 2>(d, r0, c0, x0, x1, lanes);
        }
      }
    }
    x0 += STRIPE;
  } while (x0 < d.m);
  finish_avx2<M>(d, lanes, out);
}

#undef TM_AVX2

// ---- AVX-512 -----------------------------------------------------------

#define TM_AVX512 __attribute__((target("avx512f"), always_inline)) inline

struct Kf512 {
  TM_AVX512 static __m512d g(__m512d a, __m512d b) {
    return _mm512_mul_pd(a, b);
  }
};

// The zero-masking form of the minimum with every lane selected: the plain
// form trips a false uninitialised-use warning in g++ 12's headers.
TM_AVX512 __m512d min512(__m512d a, __m512d b) {
  return _mm512_maskz_min_pd(0xFF, a, b);
}

struct WrfClean512 {
  TM_AVX512 static __m512d g(__m512d a, __m512d b) { return min512(a, b); }
};

struct Wrf512 {
  TM_AVX512 static __m512d g(__m512d a, __m512d b) {
    const __m512d zero = _mm512_setzero_pd();
    __m512d low = min512(a, b);
    low = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(b, b, _CMP_UNORD_Q), low, a);
    const __m512d alt = _mm512_mul_pd(
        _mm512_sub_pd(_mm512_add_pd(_mm512_abs_pd(a), _mm512_abs_pd(b)),
                      _mm512_abs_pd(_mm512_sub_pd(a, b))),
        _mm512_set1_pd(0.5));
    const __mmask8 negative = _mm512_cmp_pd_mask(a, zero, _CMP_LT_OQ) |
                              _mm512_cmp_pd_mask(b, zero, _CMP_LT_OQ);
    return _mm512_mask_blend_pd(negative, low, alt);
  }
};

// The pairs of rows [r0, r0 + 4) and all 4 columns over [x0, x1): 16
// lane registers, and each loaded segment of a row serves four pairs.
template <class G>
TM_AVX512 void block_avx512(const DenseGroup& d, std::size_t r0, std::size_t x0,
                            std::size_t x1, PairLanes& lanes) {
  constexpr std::size_t R = 4, C = GROUP_COLUMNS;
  __m512d acc[R][C];
  for (std::size_t r = 0; r < R; ++r) {
    for (std::size_t c = 0; c < C; ++c) {
      acc[r][c] = _mm512_load_pd(lanes[r0 + r][c]);
    }
  }
  const double* a[R] = {d.rows[r0], d.rows[r0 + 1], d.rows[r0 + 2],
                        d.rows[r0 + 3]};
  const double* b[C] = {d.columns[0], d.columns[1], d.columns[2], d.columns[3]};
  std::size_t x = x0;
  for (; x + LANES <= x1; x += LANES) {
    __m512d bv[C];
    for (std::size_t c = 0; c < C; ++c) bv[c] = _mm512_loadu_pd(b[c] + x);
    for (std::size_t r = 0; r < R; ++r) {
      const __m512d av = _mm512_loadu_pd(a[r] + x);
      for (std::size_t c = 0; c < C; ++c) {
        acc[r][c] = _mm512_add_pd(acc[r][c], G::g(av, bv[c]));
      }
    }
  }
  if (x < x1) {
    const auto use = static_cast<__mmask8>((1u << (x1 - x)) - 1);
    __m512d bv[C];
    for (std::size_t c = 0; c < C; ++c) {
      bv[c] = _mm512_maskz_loadu_pd(use, b[c] + x);
    }
    for (std::size_t r = 0; r < R; ++r) {
      const __m512d av = _mm512_maskz_loadu_pd(use, a[r] + x);
      for (std::size_t c = 0; c < C; ++c) {
        acc[r][c] =
            _mm512_mask_add_pd(acc[r][c], use, acc[r][c], G::g(av, bv[c]));
      }
    }
  }
  for (std::size_t r = 0; r < R; ++r) {
    for (std::size_t c = 0; c < C; ++c) {
      _mm512_store_pd(lanes[r0 + r][c], acc[r][c]);
    }
  }
}

template <class M, class G, class Clean>
__attribute__((target("avx512f"))) void dense_avx512(const DenseGroup& d,
                                                     PairLanes& lanes,
                                                     const GroupCells& out) {
  std::memset(lanes, 0, sizeof lanes);
  for (std::size_t x0 = 0; x0 < d.m; x0 += STRIPE) {
    const std::size_t x1 = std::min(d.m, x0 + STRIPE);
    for (std::size_t r0 = 0; r0 < d.rows_used; r0 += 4) {
      if (!has_pairs(d, r0, 0, GROUP_COLUMNS)) continue;
      if (block_clean(d, r0, 4, 0, GROUP_COLUMNS)) {
        block_avx512<Clean>(d, r0, x0, x1, lanes);
      } else {
        block_avx512<G>(d, r0, x0, x1, lanes);
      }
    }
  }
  finish_avx2<M>(d, lanes, out);
}

#undef TM_AVX512

constexpr WeightedDenseVariant VARIANTS[] = {
    {"portable", 0, dense_portable<Kf>, dense_portable<Wrf>},
    {"avx2", cpu::AVX2, dense_avx2<Kf, Kf256, Kf256>,
     dense_avx2<Wrf, Wrf256, WrfClean256>},
    {"avx512", cpu::AVX512F, dense_avx512<Kf, Kf512, Kf512>,
     dense_avx512<Wrf, Wrf512, WrfClean512>},
};

}  // namespace

std::span<const WeightedDenseVariant> weighted_dense_variants() {
  return VARIANTS;
}

const WeightedDenseVariant& weighted_dense_variant() {
  return cpu::fastest(weighted_dense_variants());
}

}  // namespace tesselmark::distances::detail
