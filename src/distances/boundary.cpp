// The dense shares' text and thresholds. A share's text that is missing,
// not UTF-8, not a number, negative or not finite silently falls back to
// the default: the bindings read the variables (binding/environment.hpp)
// and hand the values down.
#include "distances/boundary.hpp"

#include <cmath>
#include <string_view>

#include "common/decimal.hpp"
#include "common/utf8.hpp"

namespace tesselmark::distances {

namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text without surrounding white space; false if it is not UTF-8.
bool trim_utf8(std::string_view text, std::string_view& out) {
  std::size_t begin = 0, end = 0;  // [begin, end) spans the non-space part
  bool seen = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    std::size_t len = utf8::decode(text, i, cp);
    if (len == 0) return false;
    if (!is_unicode_space(cp)) {
      if (!seen) begin = i, seen = true;
      end = i + len;
    }
    i += len;
  }
  out = seen ? text.substr(begin, end - begin) : std::string_view{};
  return true;
}

}  // namespace

double parse_share(const char* text, double fallback) {
  if (text == nullptr) return fallback;
  std::string_view s;
  if (!trim_utf8(text, s) || s.empty()) return fallback;

  // Infinity, its words and not-a-number parse, but are never finite.
  double value = 0.0;
  if (!decimal::parse(s, value)) return fallback;
  if (!std::isfinite(value) || value < 0.0) return fallback;
  return value;  // -0.0 stays -0.0: it compares equal to zero
}

std::uint32_t dense_threshold(double share, std::size_t n) {
  double x = std::ceil(share * static_cast<double>(n));
  std::uint32_t c;
  if (!(x > 0.0)) {
    c = 0;
  } else if (x >= 4294967295.0) {
    c = UINT32_MAX;
  } else {
    c = static_cast<std::uint32_t>(x);
  }
  return c < 2 ? 2 : c;
}

}  // namespace tesselmark::distances
