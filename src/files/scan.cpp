// The scans use SSE2, which every x86-64 CPU has; elsewhere they fall back
// to plain loops with the same results.
#include "files/scan.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tesselmark::files {

const char* find_special(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
  const __m128i semi = _mm_set1_epi8(';');
  const __m128i open = _mm_set1_epi8('[');
  const __m128i single = _mm_set1_epi8('\'');
  const __m128i dbl = _mm_set1_epi8('"');
  // A step loads 16 bytes, so it runs only while that many remain; the plain loop below takes the
  // last 15 or fewer.
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, semi), _mm_cmpeq_epi8(v, open)),
        _mm_or_si128(_mm_cmpeq_epi8(v, single), _mm_cmpeq_epi8(v, dbl)));
    const int mask = _mm_movemask_epi8(hit);
    // Bit k of the mask stands for p[k], so the lowest set bit is the earliest hit: a mask of
    // binary 101000 gives p + 3.
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    const char c = *p;
    if (c == ';' || c == '[' || c == '\'' || c == '"') return p;
  }
  return end;
}

const char* find_byte(const char* p, const char* end, char c) noexcept {
  // Without this, a reversed range would become a huge length in the cast below.
  if (p >= end) return end;
  const void* hit = std::memchr(p, c, static_cast<std::size_t>(end - p));
  return hit ? static_cast<const char*>(hit) : end;
}

std::uint64_t count_newlines(const char* p, const char* end) noexcept {
  std::uint64_t lines = 0;
#if defined(__SSE2__)
  const __m128i nl = _mm_set1_epi8('\n');
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Each newline sets one bit of the mask, so the number of set bits is the number of newlines
    // in the step.
    lines += static_cast<unsigned>(__builtin_popcount(
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, nl)))));
    p += 16;
  }
#endif
  for (; p < end; ++p) lines += *p == '\n';
  return lines;
}

}  // namespace tesselmark::files
