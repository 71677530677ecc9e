// UTF-8: decoding one character, and checking a text. Malformed means what
// Python's strict decoder refuses: bad lead or continuation bytes, overlong
// forms, surrogates and code points above U+10FFFF.
#pragma once

#include <cstddef>
#include <string_view>

namespace tesselmark::utf8 {

// Length of the character at s[i] (1 for ASCII) with its code point in
// `cp`, or 0 when the bytes there are malformed or cut short by the end.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) noexcept;

// Offset of the first byte that starts no valid character, or s.size()
// when the whole text is valid.
std::size_t valid_prefix(std::string_view s) noexcept;

// Length of a tail of `s` that may be the start of a character cut short
// by the end of the data (up to 3 bytes), 0 when the text ends cleanly.
std::size_t incomplete_tail(std::string_view s) noexcept;

}  // namespace tesselmark::utf8
