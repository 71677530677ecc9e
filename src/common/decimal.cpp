// Decimal parsing: short mantissas take an exact path of one IEEE multiply
// or divide; longer ones go to std::from_chars, whose out-of-range answer
// is turned into infinity or zero by the magnitude of the leading digit.
#include "common/decimal.hpp"

#include <charconv>
#include <cstdint>
#include <limits>
#include <system_error>

#include "common/ascii.hpp"

namespace tesselmark::decimal {

namespace {

// Out of range means the magnitude lies far above the largest double or
// far below the smallest subnormal; the decimal exponent of the leading
// nonzero digit tells which. `body` is a validated unsigned mantissa with an
// optional exponent.
[[gnu::cold, gnu::noinline]] double out_of_range_value(std::string_view body) {
  std::int64_t int_digits = 0;   // digits before the point
  std::int64_t frac_digits = 0;  // digits after the point
  std::int64_t lead = 0;         // exponent of the leading nonzero digit
  bool found = false;
  bool fraction = false;
  std::size_t i = 0;
  for (; i < body.size() && body[i] != 'e' && body[i] != 'E'; ++i) {
    const char c = body[i];
    if (c == '.') {
      fraction = true;
    } else if (fraction) {
      ++frac_digits;
      if (!found && c != '0') {
        found = true;
        lead = -frac_digits;
      }
    } else {
      if (!found && c != '0') {
        found = true;
        lead = int_digits;  // index for now; made an exponent below
      }
      ++int_digits;
    }
  }
  if (!found) return 0.0;
  std::int64_t exponent = lead >= 0 ? int_digits - 1 - lead : lead;
  if (i < body.size()) {
    ++i;  // the 'e'
    bool negative = false;
    if (body[i] == '+' || body[i] == '-') negative = body[i++] == '-';
    std::int64_t e = 0;
    for (; i < body.size(); ++i) {
      if (e < (std::int64_t{1} << 40)) e = e * 10 + (body[i] - '0');
    }
    exponent += negative ? -e : e;
  }
  return exponent >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

}  // namespace

bool parse(std::string_view text, double& out) noexcept {
  const char* p = text.data();
  const char* const e = p + text.size();
  bool negative = false;
  if (p < e && (*p == '+' || *p == '-')) negative = *p++ == '-';
  const char* const body = p;

  // The syntax check also gathers up to 19 significant digits, so that the
  // common short numbers take the exact path below.
  std::uint64_t mantissa = 0;
  int significant = 0;
  std::int64_t scale = 0;  // decimal exponent contributed by the point
  std::size_t digits = 0;
  for (; p < e && is_digit(*p); ++p, ++digits) {
    if (significant < 19) {
      mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
      significant += mantissa != 0;
    } else {
      ++scale;
      significant = 20;  // too many for the exact path
    }
  }
  if (p < e && *p == '.') {
    for (++p; p < e && is_digit(*p); ++p, ++digits) {
      if (significant < 19) {
        mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
        significant += mantissa != 0;
        --scale;
      } else {
        significant = 20;
      }
    }
  }
  if (digits == 0) {
    if (p != body) return false;  // a lone point
    const std::string_view word(body, static_cast<std::size_t>(e - body));
    double v;
    if (ascii::equals_lower(word, "inf") ||
        ascii::equals_lower(word, "infinity")) {
      v = std::numeric_limits<double>::infinity();
    } else if (ascii::equals_lower(word, "nan")) {
      v = std::numeric_limits<double>::quiet_NaN();
    } else {
      return false;
    }
    out = negative ? -v : v;
    return true;
  }
  std::int64_t exponent = 0;
  if (p < e && (*p == 'e' || *p == 'E')) {
    ++p;
    bool exp_negative = false;
    if (p < e && (*p == '+' || *p == '-')) exp_negative = *p++ == '-';
    const char* exp_begin = p;
    for (; p < e && is_digit(*p); ++p) {
      if (exponent < 100000) exponent = exponent * 10 + (*p - '0');
    }
    if (p == exp_begin) return false;
    if (exp_negative) exponent = -exponent;
  }
  if (p != e) return false;

  const std::int64_t power = exponent + scale;
  double v;
  if (significant <= 19 && mantissa <= (std::uint64_t{1} << 53) &&
      power >= -22 && power <= 22) {
    const auto m = static_cast<double>(mantissa);
    v = power < 0 ? m / POW10[-power] : m * POW10[power];
  } else {
    const auto r = std::from_chars(body, e, v, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
      v = out_of_range_value(
          std::string_view(body, static_cast<std::size_t>(e - body)));
    } else if (r.ec != std::errc() || r.ptr != e) {
      return false;
    }
  }
  out = negative ? -v : v;
  return true;
}

}  // namespace tesselmark::decimal
