// UTF-8 checks. Tree files are nearly all ASCII, so the check skips
// sixteen (or eight) bytes at a time while no byte has its high bit set.
#include "common/utf8.hpp"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tesselmark::utf8 {

std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) noexcept {
  const auto at = [&](std::size_t k) {
    return static_cast<unsigned char>(s[k]);
  };
  const unsigned char b0 = at(i);
  std::size_t len;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1Fu, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0Fu, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (at(i + k) & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

std::size_t valid_prefix(std::string_view s) noexcept {
  constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
  const std::size_t n = s.size();
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes a step while they are all ASCII.
  while (i + 16 <= n &&
         _mm_movemask_epi8(_mm_loadu_si128(
             reinterpret_cast<const __m128i*>(s.data() + i))) == 0)
    i += 16;
#endif
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if ((w & HIGH) == 0) {
        i += 8;
        continue;
      }
    }
    char32_t cp;
    const std::size_t len = decode(s, i, cp);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

std::size_t incomplete_tail(std::string_view s) noexcept {
  // A lead byte among the last three whose character needs more bytes than
  // are left; decoding decides later whether the rest is well formed.
  const std::size_t n = s.size();
  for (std::size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto b = static_cast<unsigned char>(s[n - back]);
    if ((b & 0xC0) == 0x80) continue;  // a continuation byte: look further
    std::size_t need = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 4;
    }
    return need > back ? back : 0;
  }
  return 0;
}

}  // namespace tesselmark::utf8
