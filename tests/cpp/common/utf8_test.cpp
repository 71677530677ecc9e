#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tesselmark::utf8 {
namespace {

TEST(Utf8, DecodesWellFormedAndRefusesTheRest) {
  struct Case {
    std::string bytes;
    std::size_t len;  // 0: malformed
    char32_t cp;
  } cases[] = {
      {"A", 1, U'A'},
      {"\xC3\xA9", 2, U'\u00E9'},
      {"\xE4\xB8\xAD", 3, U'\u4E2D'},
      {"\xF0\x9F\x8C\xB3", 4, U'\U0001F333'},
      {"\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF'},
      {"\x80", 0, 0},              // a lone continuation byte
      {"\xC0\x80", 0, 0},          // overlong NUL
      {"\xE0\x80\xAF", 0, 0},      // overlong '/'
      {"\xED\xA0\x80", 0, 0},      // a surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, 0},  // no such lead byte
      {"\xC3", 0, 0},              // cut short
      {"\xE4\xB8(", 0, 0},         // not a continuation
  };
  for (const Case& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(decode(c.bytes, 0, cp), c.len) << c.bytes;
    if (c.len != 0) {
      EXPECT_EQ(cp, c.cp) << c.bytes;
    }
  }
}

TEST(Utf8, ValidPrefixStopsAtTheFirstBadByte) {
  EXPECT_EQ(valid_prefix(""), 0u);
  EXPECT_EQ(valid_prefix("plain ascii, longer than a word"), 31u);
  // The bad byte after a run of ASCII words and a valid character.
  const std::string text = "abcdefghijklmnop\xC3\xA9qr\xFFst";
  EXPECT_EQ(valid_prefix(text), 20u);
  EXPECT_EQ(valid_prefix("abcdefg\xE4\xB8"), 7u);  // cut short at the end
}

TEST(Utf8, IncompleteTailIsAStartCutShort) {
  EXPECT_EQ(incomplete_tail("abc"), 0u);
  EXPECT_EQ(incomplete_tail("ab\xC3"), 1u);
  EXPECT_EQ(incomplete_tail("a\xE4\xB8"), 2u);
  EXPECT_EQ(incomplete_tail("\xF0\x9F\x8C"), 3u);
  EXPECT_EQ(incomplete_tail("a\xE4\xB8\xAD"), 0u);  // complete
  EXPECT_EQ(incomplete_tail("ab\xFF"), 0u);  // bad, not cut: decoding says so
}

}  // namespace
}  // namespace tesselmark::utf8
