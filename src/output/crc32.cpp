#include "output/crc32.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "common/cpu.hpp"
#include "common/pool.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace tesselmark::output {

namespace {

constexpr std::uint32_t POLY = 0xEDB88320u;
constexpr std::size_t SLICES = 16;

using Tables = std::array<std::array<std::uint32_t, 256>, SLICES>;

// Table k advances a byte that still has k more bytes after it in the step.
constexpr Tables make_tables() {
  Tables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) {
      c = (c & 1u) ? (c >> 1) ^ POLY : c >> 1;
    }
    t[0][i] = c;
  }
  for (std::size_t k = 1; k < SLICES; ++k) {
    for (std::size_t i = 0; i < 256; ++i) {
      t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
    }
  }
  return t;
}

constexpr Tables TABLES = make_tables();

// Little-endian whatever the machine: the tables read bytes in order.
inline std::uint32_t word(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) |
         static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 |
         static_cast<std::uint32_t>(p[3]) << 24;
}

inline std::uint32_t slice(std::uint32_t w, std::size_t first) noexcept {
  return TABLES[first][w & 0xFFu] ^ TABLES[first - 1][(w >> 8) & 0xFFu] ^
         TABLES[first - 2][(w >> 16) & 0xFFu] ^ TABLES[first - 3][w >> 24];
}

// Sixteen bytes a step; `c` and the result are the register, not inverted.
std::uint32_t by_tables(const std::uint8_t* p, std::size_t n,
                        std::uint32_t c) noexcept {
  for (; n >= SLICES; n -= SLICES, p += SLICES) {
    c = slice(word(p) ^ c, 15) ^ slice(word(p + 4), 11) ^
        slice(word(p + 8), 7) ^ slice(word(p + 12), 3);
  }
  for (; n != 0; --n, ++p) c = TABLES[0][(c ^ *p) & 0xFFu] ^ (c >> 8);
  return c;
}

std::uint32_t crc_portable(std::span<const std::uint8_t> bytes,
                           std::uint32_t crc) noexcept {
  return ~by_tables(bytes.data(), bytes.size(), ~crc);
}

#if defined(__x86_64__) || defined(__i386__)

// Four 128-bit lanes folded 512 bits ahead at a time, then into one lane,
// reduced to 64 and 32 bits and by Barrett's method to the register. Each
// constant is x^k mod P, bit-reflected and shifted left by one, for the
// distance k a fold spans (so the sums stay exact in 64 x 64 products).
constexpr long long FOLD_512_LO = 0x154442bd4;  // x^(512 + 32)
constexpr long long FOLD_512_HI = 0x1c6e41596;  // x^(512 - 32)
constexpr long long FOLD_128_LO = 0x1751997d0;  // x^(128 + 32)
constexpr long long FOLD_128_HI = 0x0ccaa009e;  // x^(128 - 32)
constexpr long long FOLD_64 = 0x163cd6124;      // x^64
constexpr long long POLY_33 = 0x1db710641;      // P, reflected, 33 bits
constexpr long long BARRETT = 0x1f7011641;      // floor(x^64 / P), reflected

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(
    __m128i lane, __m128i constants, __m128i next) {
  const __m128i lo = _mm_clmulepi64_si128(lane, constants, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(lane, constants, 0x11);
  return _mm_xor_si128(_mm_xor_si128(lo, hi), next);
}

__attribute__((target("pclmul,sse4.1"))) std::uint32_t crc_pclmul(
    std::span<const std::uint8_t> bytes, std::uint32_t crc) noexcept {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  std::uint32_t c = ~crc;
  if (n >= 64) {
    const auto load = [](const std::uint8_t* at) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    };
    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(c)));
    __m128i x1 = load(p + 16);
    __m128i x2 = load(p + 32);
    __m128i x3 = load(p + 48);
    p += 64;
    n -= 64;
    const __m128i k512 = _mm_set_epi64x(FOLD_512_HI, FOLD_512_LO);
    for (; n >= 64; n -= 64, p += 64) {
      x0 = fold(x0, k512, load(p));
      x1 = fold(x1, k512, load(p + 16));
      x2 = fold(x2, k512, load(p + 32));
      x3 = fold(x3, k512, load(p + 48));
    }
    const __m128i k128 = _mm_set_epi64x(FOLD_128_HI, FOLD_128_LO);
    x0 = fold(x0, k128, x1);
    x0 = fold(x0, k128, x2);
    x0 = fold(x0, k128, x3);
    for (; n >= 16; n -= 16, p += 16) x0 = fold(x0, k128, load(p));
    // 128 bits to 64, appending the 32 zero bits the register implies.
    x0 = _mm_xor_si128(_mm_clmulepi64_si128(k128, x0, 0x01),
                       _mm_srli_si128(x0, 8));
    const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
    const __m128i k64 = _mm_set_epi64x(0, FOLD_64);
    x0 = _mm_xor_si128(
        _mm_clmulepi64_si128(_mm_and_si128(x0, low32), k64, 0x00),
        _mm_srli_si128(x0, 4));
    const __m128i barrett = _mm_set_epi64x(BARRETT, POLY_33);
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x0, low32), barrett, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
    c = static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x0, t), 1));
  }
  return ~by_tables(p, n, c);
}

#endif

// From the most portable to the fastest.
constexpr Crc32Variant VARIANTS[] = {
    {"portable", 0, crc_portable},
#if defined(__x86_64__) || defined(__i386__)
    {"pclmul", cpu::PCLMUL, crc_pclmul},
#endif
};

// a · b mod P, both as reflected polynomials (bit 31 is x^0).
std::uint32_t multiply(std::uint32_t a, std::uint32_t b) noexcept {
  std::uint32_t product = 0;
  for (std::uint32_t m = 1u << 31; m != 0; m >>= 1) {
    if (a & m) product ^= b;
    b = (b & 1u) ? (b >> 1) ^ POLY : b >> 1;
  }
  return product;
}

// x^(8·n) mod P, by squaring.
std::uint32_t shift_of(std::uint64_t n) noexcept {
  std::uint32_t result = 1u << 31;  // 1
  std::uint32_t power = 1u << 23;   // x^8: one byte
  for (; n != 0; n >>= 1) {
    if (n & 1u) result = multiply(result, power);
    power = multiply(power, power);
  }
  return result;
}

}  // namespace

std::span<const Crc32Variant> crc32_variants() { return VARIANTS; }

std::uint32_t crc32(std::span<const std::uint8_t> bytes,
                    std::uint32_t crc) noexcept {
  static const Crc32Variant& FASTEST = cpu::fastest(crc32_variants());
  return FASTEST.run(bytes, crc);
}

std::uint32_t crc32_combine(std::uint32_t first, std::uint32_t second,
                            std::uint64_t second_size) noexcept {
  return multiply(first, shift_of(second_size)) ^ second;
}

std::uint32_t crc32_parallel(std::span<const std::uint8_t> bytes,
                             std::size_t part) {
  part = part == 0 ? 1 : part;
  const std::size_t parts = (bytes.size() + part - 1) / part;
  if (parts <= 1) return crc32(bytes);
  std::vector<std::uint32_t> crcs(parts);
  const auto size_of = [&](std::size_t k) {
    return std::min(part, bytes.size() - k * part);
  };
  pool::for_each_index(parts, [&](std::size_t k) {
    crcs[k] = crc32(bytes.subspan(k * part, size_of(k)));
  });
  std::uint32_t crc = crcs[0];
  for (std::size_t k = 1; k < parts; ++k) {
    crc = crc32_combine(crc, crcs[k], size_of(k));
  }
  return crc;
}

}  // namespace tesselmark::output
