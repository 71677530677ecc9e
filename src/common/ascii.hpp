// ASCII letter case, for the words of file formats and number texts: NEXUS
// command words, "inf" and "nan". Only A-Z and a-z fold; every other byte,
// UTF-8 included, compares as it is.
#pragma once

#include <string_view>

namespace tesselmark::ascii {

inline constexpr char lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `s` equals `lower_word` (given in lower case) ignoring case.
inline constexpr bool equals_lower(std::string_view s,
                                   std::string_view lower_word) noexcept {
  if (s.size() != lower_word.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (lower(s[i]) != lower_word[i]) return false;
  }
  return true;
}

}  // namespace tesselmark::ascii
