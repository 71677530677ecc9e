// Decimal numbers as tree files and settings write them: an optional sign,
// then the word inf, infinity or nan in any case, or digits with an
// optional point (at least one digit on either side) and an optional
// exponent. Nothing else: no hexadecimal, no digit separators, no blanks.
// The value is the nearest double; too large becomes infinity and too
// small zero, with the sign kept.
#pragma once

#include <string_view>

namespace tesselmark::decimal {

// Powers of ten that are exact doubles, so that a mantissa below 2^53
// times or divided by one of them rounds correctly in one operation.
inline constexpr double POW10[] = {
    1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
    1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

inline constexpr bool is_digit(char c) noexcept {
  return static_cast<unsigned char>(c - '0') < 10;
}

// Parses the whole of `text`; false, leaving `out` alone, for any text
// outside the syntax above.
bool parse(std::string_view text, double& out) noexcept;

}  // namespace tesselmark::decimal
