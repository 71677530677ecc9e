// Quoting for messages. Printable characters, non-ASCII ones included, are
// shown as they are, so a taxon named in any script reads as written;
// only what would break or hide inside a one-line message is escaped.
#include "snapshot/quote.hpp"

#include <cstdint>

#include "common/utf8.hpp"

namespace tesselmark::snapshot {

namespace {

void append_code_escape(std::string& out, std::uint32_t cp) {
  static constexpr char HEX[] = "0123456789abcdef";
  char digits[8];
  int k = 0;
  do {
    digits[k++] = HEX[cp & 0xF];
    cp >>= 4;
  } while (cp != 0);
  out += "\\u{";
  while (k > 0) out.push_back(digits[--k]);
  out.push_back('}');
}

// Non-ASCII characters that show nothing by themselves: controls, format
// characters, separators other than the plain space, private use and
// noncharacters. Everything else is shown as it is.
bool printable(std::uint32_t cp) {
  struct Range {
    std::uint32_t lo, hi;
  };
  static constexpr Range HIDDEN[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},
      {0x61C, 0x61C},     {0x6DD, 0x6DD},     {0x70F, 0x70F},
      {0x890, 0x891},     {0x8E2, 0x8E2},     {0x1680, 0x1680},
      {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},
      {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  if ((cp & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE, U+xxFFFF
  for (const Range& r : HIDDEN) {
    if (cp >= r.lo && cp <= r.hi) return false;
  }
  return true;
}

}  // namespace

std::string quote_for_message(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back(quote);
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      switch (b) {
        case '\\':
          out += "\\\\";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\0':
          out += "\\0";
          break;
        default:
          if (b == static_cast<unsigned char>(quote)) {
            out.push_back('\\');
            out.push_back(quote);
          } else if (b < 0x20 || b == 0x7f) {
            append_code_escape(out, b);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = utf8::decode(text, i, cp);
    if (len == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD for a byte that starts no character
      ++i;
    } else if (!printable(cp)) {
      append_code_escape(out, cp);
      i += len;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  out.push_back(quote);
  return out;
}

}  // namespace tesselmark::snapshot
