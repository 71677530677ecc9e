// The Newick reader's bytes: the classes a byte falls in, and the tokens
// (labels and branch-length texts) they make. Both dialects share these
// scans; only the class table differs, chosen at compile time, so the walk
// pays no branch for the dialect it reads.
//
//   ( "a b"c : 1 ,      "a b"c  one token: blanks and delimiters inside a
//                               quoted run are ordinary; outside one, a
//                               blank is dropped when the token is cleaned
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "snapshot/build.hpp"
#include "snapshot/newick.hpp"

namespace tesselmark::snapshot::newick {

enum : std::uint8_t { ORDINARY = 0, BLANK = 1, QUOTE = 2, DELIMITER = 3 };

constexpr std::array<std::uint8_t, 256> make_classes(Dialect dialect) {
  std::array<std::uint8_t, 256> c{};
  for (unsigned char b : {'\t', '\n', '\f', '\r', ' '}) c[b] = BLANK;
  c[static_cast<unsigned char>('"')] = QUOTE;
  if (dialect == Dialect::FILES) c[static_cast<unsigned char>('\'')] = QUOTE;
  for (unsigned char b : {'(', ')', ',', ':', ';', '[', ']'}) c[b] = DELIMITER;
  return c;
}
template <Dialect D>
constexpr std::array<std::uint8_t, 256> CLASSES = make_classes(D);

template <Dialect D>
inline std::uint8_t class_of(char c) noexcept {
  return CLASSES<D>[static_cast<unsigned char>(c)];
}
inline bool is_blank(char c) noexcept {
  return class_of<Dialect::PAIRWISE>(c) == BLANK;
}

// One past the quoted run opening at text[i], or the size when it never
// closes. A '' inside single quotes reads here as a run that closes and
// opens again, which ends in the same place.
inline std::size_t quoted_end(std::string_view text, std::size_t i) noexcept {
  const std::size_t n = text.size();
  const void* close = std::memchr(text.data() + i + 1, text[i], n - i - 1);
  return close ? static_cast<std::size_t>(static_cast<const char*>(close) -
                                          text.data()) +
                     1
               : n;
}

// The first position at or after `pos` that is not an ordinary byte.
template <Dialect D>
inline std::size_t ordinary_end(std::string_view text,
                                std::size_t pos) noexcept {
  const std::size_t n = text.size();
  while (pos < n && class_of<D>(text[pos]) == ORDINARY) ++pos;
  return pos;
}

template <Dialect D>
std::size_t token_end(std::string_view text, std::size_t pos) noexcept {
  const std::size_t n = text.size();
  std::size_t i = pos;
  while (i < n) {
    const std::uint8_t k = class_of<D>(text[i]);
    if (k == DELIMITER) break;
    i = k == QUOTE ? quoted_end(text, i) : i + 1;
  }
  return i;
}

template <Dialect D>
detail::Token token(std::string_view text, std::size_t pos,
                    std::string& scratch) {
  const std::size_t n = text.size();
  std::size_t i = ordinary_end<D>(text, pos);
  if (i == n || class_of<D>(text[i]) == DELIMITER) {
    return detail::Token{text.substr(pos, i - pos), i};
  }
  // Blanks or quotes: find the end, then copy without the outside blanks.
  i = token_end<D>(text, i);
  scratch.clear();
  scratch.reserve(i - pos);
  char open = 0;  // the quote of the run we are in, if any
  for (std::size_t j = pos; j < i; ++j) {
    const char c = text[j];
    if (open != 0) {
      if (c == open) open = 0;
    } else if (class_of<D>(c) == QUOTE) {
      open = c;
    } else if (is_blank(c)) {
      continue;
    }
    scratch.push_back(c);
  }
  return detail::Token{scratch, i};
}

// Reads blanks and comments from `pos`; returns the first other position,
// or npos for a '[' without a later ']'.
inline std::size_t skip_blanks_and_comments(std::string_view text,
                                            std::size_t pos) noexcept {
  const std::size_t n = text.size();
  while (pos < n) {
    char c = text[pos];
    if (is_blank(c)) {
      ++pos;
    } else if (c == '[') {
      const void* close = std::memchr(text.data() + pos + 1, ']', n - pos - 1);
      if (close == nullptr) return std::string_view::npos;
      pos = static_cast<std::size_t>(static_cast<const char*>(close) -
                                     text.data()) +
            1;
    } else {
      break;
    }
  }
  return pos;
}

// Up to eight decimal digits at p, eight bytes at a time: how many lead
// the word and their value. Needs eight readable bytes at p.
//
//   "262094):"   digits 6, value 262094

}  // namespace tesselmark::snapshot::newick
