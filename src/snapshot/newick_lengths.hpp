// Branch lengths: the common form (plain digits, a point, a short
// exponent) read in one pass with exact rounding, anything else through
// the general decimal parser. Lengths are most of the bytes of a posterior
// sample, so this is the reader's hottest code.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "common/decimal.hpp"
#include "snapshot/newick_faults.hpp"
#include "snapshot/newick_tokens.hpp"

namespace tesselmark::snapshot::newick {

// Up to eight decimal digits at p, eight bytes at a time: how many lead
// the word and their value. Needs eight readable bytes at p.
//
//   "262094):"   digits 6, value 262094
//
// A byte is a digit when its high nibble is 3 and adding 6 keeps it so.
// The digits are shifted to the top of the word, so the bytes below them
// read as leading zeros, and three multiplies fold pairs, quads and the
// whole. A carry out of a byte at or above 0xFA can only spoil the bytes
// after it, and it is no digit itself.
[[gnu::always_inline]] inline unsigned digits8(const char* p,
                                               std::uint64_t& value) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  constexpr std::uint64_t HIGH = 0xF0F0F0F0F0F0F0F0ULL;
  const std::uint64_t nibbles =
      (w & HIGH) | (((w + 0x0606060606060606ULL) & HIGH) >> 4);
  const std::uint64_t other = nibbles ^ 0x3333333333333333ULL;
  const unsigned count =
      other == 0 ? 8u : static_cast<unsigned>(std::countr_zero(other)) / 8;
  if (count == 0) {
    value = 0;
    return 0;
  }
  std::uint64_t v = (w & 0x0F0F0F0F0F0F0F0FULL) << (8 * (8 - count));
  v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFULL;
  v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFULL;
  v = (v * 10000 + (v >> 32)) & 0x00000000FFFFFFFFULL;
  value = v;
  return count;
}

// A run of digits from `i`, added to `mantissa`; returns its end. Runs of
// more than 19 digits wrap `mantissa`, which the caller refuses by count.
[[gnu::always_inline]] inline std::size_t digit_run(
    std::string_view text, std::size_t i, std::uint64_t& mantissa) noexcept {
  static constexpr std::uint64_t SCALE[] = {
      1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
  const std::size_t n = text.size();
  if constexpr (std::endian::native == std::endian::little) {
    while (i + 8 <= n) {
      std::uint64_t part = 0;
      const unsigned count = digits8(text.data() + i, part);
      mantissa = mantissa * SCALE[count] + part;
      i += count;
      if (count < 8) return i;
    }
  }
  for (; i < n && decimal::is_digit(text[i]); ++i)
    mantissa = mantissa * 10 + static_cast<unsigned>(text[i] - '0');
  return i;
}

// The common branch length, read in one pass: unsigned digits with an
// optional point, at most 19 digits in all, and an optional exponent of up
// to four digits (MrBayes writes 3.556716e-02), ending at a delimiter.
// Sets `out` exactly as decimal::parse would and returns the end position,
// or returns 0 (a length never starts at 0) for anything else, which then
// takes the general path.
template <Dialect D>
[[gnu::always_inline]] inline std::size_t short_length(std::string_view text,
                                                       std::size_t pos,
                                                       double& out) noexcept {
  using decimal::is_digit;
  const std::size_t n = text.size();
  // Samplers write nearly every length as one digit, a point and up to
  // seven more ("0.003201"): one word read values the fraction, and the
  // number is the one the steps below would make, so this is only a
  // shorter way to the same bits.
  static constexpr std::uint64_t SCALE[] = {1,      10,      100,     1000,
                                            10000,  100000,  1000000,
                                            10000000};
  if (pos + 10 <= n && is_digit(text[pos]) && text[pos + 1] == '.') {
    std::uint64_t fraction = 0;
    const unsigned k = digits8(text.data() + pos + 2, fraction);
    if (k != 0 && k < 8 &&
        class_of<D>(text[pos + 2 + k]) == DELIMITER) [[likely]] {
      const std::uint64_t whole = static_cast<unsigned>(text[pos] - '0');
      out = static_cast<double>(whole * SCALE[k] + fraction) /
            decimal::POW10[k];
      return pos + 2 + k;
    }
  }
  std::uint64_t mantissa = 0;
  std::size_t i;
  // One digit before the point is the common form: no run to scan.
  if (pos + 1 < n && is_digit(text[pos]) && text[pos + 1] == '.') {
    mantissa = static_cast<unsigned>(text[pos] - '0');
    i = pos + 1;
  } else {
    i = digit_run(text, pos, mantissa);
  }
  std::size_t digits = i - pos;
  std::size_t fraction = 0;
  if (i < n && text[i] == '.') {
    const std::size_t from = ++i;
    i = digit_run(text, i, mantissa);
    fraction = i - from;
    digits += fraction;
  }
  if (digits == 0 || digits > 19) return 0;
  int power = -static_cast<int>(fraction);
  if (i < n && (text[i] | 0x20) == 'e') {
    ++i;
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-'))
      negative = text[i++] == '-';
    const std::size_t from = i;
    int exponent = 0;
    for (; i < n && i - from < 4 && is_digit(text[i]); ++i)
      exponent = exponent * 10 + (text[i] - '0');
    if (i == from || (i < n && is_digit(text[i]))) return 0;
    power += negative ? -exponent : exponent;
  }
  if (i < n && class_of<D>(text[i]) != DELIMITER) return 0;
  if (mantissa > (std::uint64_t{1} << 53) || power < -22 || power > 22)
    return 0;
  // Both operands are exact doubles, so one operation rounds correctly.
  const auto m = static_cast<double>(mantissa);
  out = power < 0 ? m / decimal::POW10[-power] : m * decimal::POW10[power];
  return i;
}

// The branch length after the ':' at `pos` in any form the syntax allows:
// blanks and comments before it, signs, words, long mantissas.
template <Dialect D>
[[gnu::noinline]] bool any_length(std::string_view text, std::size_t& pos,
                                  double& length, std::string& scratch,
                                  TreeFault& fault) {
  const std::size_t colon = pos;
  pos = skip_blanks_and_comments(text, pos + 1);
  if (pos == std::string_view::npos) [[unlikely]] {
    fail(fault, Kind::SYNTAX, colon, "a '[' comment is never closed");
    return false;
  }
  if (const std::size_t after = short_length<D>(text, pos, length)) {
    pos = after;
    return true;
  }
  const detail::Token t = token<D>(text, pos, scratch);
  if (!t.text.empty()) {
    if (!decimal::parse(t.text, length)) [[unlikely]] {
      fail_length(fault, pos, t.text);
      return false;
    }
  }
  pos = t.end;
  return true;
}

// Reads the branch length after the ':' at `pos` into `length`; moves
// `pos` past it. False with `fault` set for a malformed one. A length
// written right after its ':' takes the inlined short path.
template <Dialect D>
[[gnu::always_inline]] inline bool branch_length(std::string_view text,
                                                 std::size_t& pos,
                                                 double& length,
                                                 std::string& scratch,
                                                 TreeFault& fault) {
  if (const std::size_t after = short_length<D>(text, pos + 1, length))
      [[likely]] {
    pos = after;
    return true;
  }
  return any_length<D>(text, pos, length, scratch, fault);
}

}  // namespace tesselmark::snapshot::newick
