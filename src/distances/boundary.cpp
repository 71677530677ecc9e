// Reading the dense shares. The variables are read at most once per process:
// later changes to the environment must not move the boundary between two
// calls, or the same trees could give differently rounded KF/wRF results.
// A value that is missing, not UTF-8, not a number, negative or not finite
// silently falls back to the default.
#include "distances/boundary.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <system_error>

namespace tesselmark::distances {

namespace {

// Decodes one UTF-8 code point at s[i]; returns its length, 0 if invalid.
std::size_t utf8_decode(std::string_view s, std::size_t i, char32_t& cp) {
  auto byte = [&](std::size_t k) {
    return static_cast<unsigned char>(s[k]);
  };
  unsigned char b0 = byte(i);
  std::size_t len;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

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
    std::size_t len = utf8_decode(text, i, cp);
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

bool equals_ignoring_case(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks `s` (no sign) against digits[.digits][(e|E)[sign]digits], where
// one of the two digit runs of the mantissa may be empty but not both. On
// success `magnitude` receives the decimal exponent of the leading nonzero
// digit (plus the written exponent, saturated), which decides between
// overflow and underflow when the value does not fit a double.
bool check_decimal(std::string_view s, long& magnitude) {
  std::size_t i = 0, int_digits = 0, frac_digits = 0;
  long lead = 0;
  bool nonzero = false;
  while (i < s.size() && is_digit(s[i])) {
    if (nonzero) {
      ++lead;
    } else if (s[i] != '0') {
      nonzero = true;
    }
    ++i, ++int_digits;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) {
      if (!nonzero) {
        --lead;
        if (s[i] != '0') nonzero = true;
      }
      ++i, ++frac_digits;
    }
  }
  if (int_digits + frac_digits == 0) return false;
  long exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size()) return false;
    while (i < s.size() && is_digit(s[i])) {
      if (exponent < 100000) exponent = exponent * 10 + (s[i] - '0');
      ++i;
    }
    if (negative) exponent = -exponent;
  }
  magnitude = lead + exponent;
  return i == s.size();
}

double read_share(const char* variable, double fallback) {
  return parse_share(std::getenv(variable), fallback);
}

}  // namespace

double parse_share(const char* text, double fallback) {
  if (text == nullptr) return fallback;
  std::string_view s;
  if (!trim_utf8(text, s) || s.empty()) return fallback;

  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // The words for infinity and not-a-number parse, but are never finite.
  if (equals_ignoring_case(s, "inf") || equals_ignoring_case(s, "infinity") ||
      equals_ignoring_case(s, "nan")) {
    return fallback;
  }
  long magnitude = 0;
  if (!check_decimal(s, magnitude)) return fallback;

  double value = 0.0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value,
                                   std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // Too large is infinite (rejected); too small rounds to zero.
    if (magnitude >= 0) return fallback;
    value = 0.0;
  } else if (ec != std::errc() || end != s.data() + s.size()) {
    return fallback;
  }
  if (negative) value = -value;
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

double rf_dense_share() {
  static const double SHARE =
      read_share("TESSELMARK_RF_DENSE_SHARE", RF_DENSE_SHARE_DEFAULT);
  return SHARE;
}

double weighted_dense_share() {
  static const double SHARE = read_share("TESSELMARK_WEIGHTED_DENSE_SHARE",
                                         WEIGHTED_DENSE_SHARE_DEFAULT);
  return SHARE;
}

std::uint32_t rf_threshold(std::size_t n) {
  if (n < RF_SHARE_MIN_TREES) return 2;
  return dense_threshold(rf_dense_share(), n);
}

}  // namespace tesselmark::distances
