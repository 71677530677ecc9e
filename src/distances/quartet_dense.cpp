// Variants of the binary node-pair count (see quartet_dense.hpp).
//
//   portable  one column node at a time in 64-bit integers
//   avx2      up to 181 leaves: 16 column nodes per step in 16-bit lanes,
//             each permutation's two factors multiplied into 32-bit sums
//             of lane pairs (VPMADDWD); the sum, below 4 C(181, 4) < 2^32,
//             is kept modulo 2^32. Above: 8 column nodes per step in
//             32-bit lanes, the two factors (each below 2^32) multiplied
//             into 64-bit lanes (VPMULUDQ, even and odd lanes apart).
//
// 181 is the largest leaf count whose factors fit signed 16-bit lanes:
// the first, two cells in different rows and columns, is at most n^2 / 4;
// the second, a cell times (three cells less 3), at most n (n - 3) =
// 32,218, and below zero (down to -2) only where the first is zero.
#include "distances/quartet_dense.hpp"

#include <immintrin.h>

#include "distances/quartet_form.hpp"

namespace tesselmark::distances::detail {

namespace {

constexpr std::uint32_t NARROW_LEAVES = 181;

// x y * z (x + y + z - 3) over the six permutations of a 3 x 3 matrix.
template <class T>
T permutation_ends(T m00, T m01, T m02, T m10, T m11, T m12, T m20, T m21,
                   T m22) {
  auto term = [](T x, T y, T z) { return x * y * (z * (x + y + z - 3)); };
  return term(m00, m11, m22) + term(m00, m12, m21) + term(m01, m10, m22) +
         term(m01, m12, m20) + term(m02, m10, m21) + term(m02, m11, m20);
}

std::uint64_t ends_portable(const BinaryRun& r) {
  const std::uint64_t s1 = r.first_size, s2 = r.second_size, n = r.leaves;
  std::uint64_t sum = 0;
  for (std::size_t y = 0; y < r.count; ++y) {
    const std::uint64_t a = r.a[y], b = r.b[y], c = r.c[y], d = r.d[y];
    const std::uint64_t t1 = r.first_sizes[y], t2 = r.second_sizes[y];
    sum += permutation_ends<std::uint64_t>(
        a, b, s1 - a - b, c, d, s2 - c - d, t1 - a - c, t2 - b - d,
        n - s1 - s2 - t1 - t2 + a + b + c + d);
  }
  return sum;
}

#define TM_AVX2 __attribute__((target("avx2"), always_inline)) inline

TM_AVX2 __m256i load16(const std::uint16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

TM_AVX2 __m256i load8(const std::uint16_t* p) {
  return _mm256_cvtepu16_epi32(
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

struct Narrow {
  TM_AVX2 static __m256i load(const std::uint16_t* p) { return load16(p); }
  TM_AVX2 static __m256i add(__m256i x, __m256i y) {
    return _mm256_add_epi16(x, y);
  }
  TM_AVX2 static __m256i sub(__m256i x, __m256i y) {
    return _mm256_sub_epi16(x, y);
  }
  TM_AVX2 static __m256i splat(std::uint32_t v) {
    return _mm256_set1_epi16(static_cast<short>(v));
  }
  // Sums of x y * z (x + y + z - 3) over lane pairs, in 32-bit lanes.
  TM_AVX2 static __m256i term(__m256i x, __m256i y, __m256i z, __m256i three) {
    const __m256i first = _mm256_mullo_epi16(x, y);
    const __m256i second = _mm256_mullo_epi16(z, sub(add(add(x, y), z), three));
    return _mm256_madd_epi16(first, second);
  }
  TM_AVX2 static __m256i accumulate(__m256i sum, __m256i terms) {
    return _mm256_add_epi32(sum, terms);
  }
  // Modulo 2^32, which the true sum is below.
  TM_AVX2 static std::uint64_t total(__m256i sum) {
    alignas(32) std::uint32_t lanes[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sum);
    std::uint32_t t = 0;
    for (const std::uint32_t v : lanes) t += v;
    return t;
  }
  static constexpr std::size_t WIDTH = 16;
};

struct Wide {
  TM_AVX2 static __m256i load(const std::uint16_t* p) { return load8(p); }
  TM_AVX2 static __m256i add(__m256i x, __m256i y) {
    return _mm256_add_epi32(x, y);
  }
  TM_AVX2 static __m256i sub(__m256i x, __m256i y) {
    return _mm256_sub_epi32(x, y);
  }
  TM_AVX2 static __m256i splat(std::uint32_t v) {
    return _mm256_set1_epi32(static_cast<int>(v));
  }
  // x y * z (x + y + z - 3), each factor modulo 2^32 (both are below it),
  // the products of even and odd lanes added into 64-bit lanes.
  TM_AVX2 static __m256i term(__m256i x, __m256i y, __m256i z, __m256i three) {
    const __m256i first = _mm256_mullo_epi32(x, y);
    const __m256i second = _mm256_mullo_epi32(z, sub(add(add(x, y), z), three));
    const __m256i even = _mm256_mul_epu32(first, second);
    const __m256i odd = _mm256_mul_epu32(_mm256_srli_epi64(first, 32),
                                         _mm256_srli_epi64(second, 32));
    return _mm256_add_epi64(even, odd);
  }
  TM_AVX2 static __m256i accumulate(__m256i sum, __m256i terms) {
    return _mm256_add_epi64(sum, terms);
  }
  TM_AVX2 static std::uint64_t total(__m256i sum) {
    alignas(32) std::uint64_t lanes[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sum);
    return lanes[0] + lanes[1] + lanes[2] + lanes[3];
  }
  static constexpr std::size_t WIDTH = 8;
};

template <class L>
TM_AVX2 std::uint64_t ends_avx2_lanes(const BinaryRun& r) {
  static_assert(BINARY_LANES % L::WIDTH == 0);
  const __m256i s1 = L::splat(r.first_size), s2 = L::splat(r.second_size);
  const __m256i rest = L::splat(r.leaves - r.first_size - r.second_size);
  const __m256i three = L::splat(3);
  __m256i sum = _mm256_setzero_si256();
  for (std::size_t y = 0; y < r.count; y += L::WIDTH) {
    const __m256i a = L::load(r.a + y), b = L::load(r.b + y);
    const __m256i c = L::load(r.c + y), d = L::load(r.d + y);
    const __m256i t1 = L::load(r.first_sizes + y);
    const __m256i t2 = L::load(r.second_sizes + y);
    const __m256i m02 = L::sub(L::sub(s1, a), b);
    const __m256i m12 = L::sub(L::sub(s2, c), d);
    const __m256i m20 = L::sub(L::sub(t1, a), c);
    const __m256i m21 = L::sub(L::sub(t2, b), d);
    const __m256i m22 = L::add(L::sub(L::sub(rest, t1), t2),
                               L::add(L::add(a, b), L::add(c, d)));
    __m256i terms = L::term(a, d, m22, three);
    terms = L::accumulate(terms, L::term(a, m12, m21, three));
    terms = L::accumulate(terms, L::term(b, c, m22, three));
    terms = L::accumulate(terms, L::term(b, m12, m20, three));
    terms = L::accumulate(terms, L::term(m02, c, m21, three));
    terms = L::accumulate(terms, L::term(m02, d, m20, three));
    sum = L::accumulate(sum, terms);
  }
  return L::total(sum);
}

__attribute__((target("avx2"))) std::uint64_t ends_avx2(const BinaryRun& r) {
  if (r.leaves <= NARROW_LEAVES) return ends_avx2_lanes<Narrow>(r);
  return ends_avx2_lanes<Wide>(r);
}

#undef TM_AVX2

constexpr QuartetBinaryVariant VARIANTS[] = {
    {"portable", 0, ends_portable},
    {"avx2", cpu::AVX2, ends_avx2},
};

}  // namespace

std::span<const QuartetBinaryVariant> quartet_binary_variants() {
  return VARIANTS;
}

const QuartetBinaryVariant& quartet_binary_variant() {
  return cpu::fastest(quartet_binary_variants());
}

}  // namespace tesselmark::distances::detail
