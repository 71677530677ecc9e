/*
 * Checks that quote_for_message wraps a text in the chosen quote character and escapes what would
 * split or hide part of a message line.
 */
#include "snapshot/quote.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tesselmark::snapshot {
namespace {

TEST(Quote, EscapesWhatWouldBreakTheLine) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"x", "\"x\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\t\r\n", "\"\\t\\r\\n\""},
      {std::string("a\0b", 3), "\"a\\0b\""},
      {"\x01\x1f\x7f", "\"\\u{1}\\u{1f}\\u{7f}\""},
      {"\v", "\"\\u{b}\""},
      {"é中🌳'", "\"é中🌳'\""},
      {"a\u00a0b\u200bc\u0085", "\"a\\u{a0}b\\u{200b}c\\u{85}\""},
      {"\xff", "\"\xEF\xBF\xBD\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quote_for_message(c.in), c.out) << c.in;
}

// Only the quote character in use is escaped, so a double quote stays plain between single quotes;
// a backslash is doubled with either.
TEST(Quote, OtherQuoteCharacters) {
  EXPECT_EQ(quote_for_message("it's \"x\"", '\''), "'it\\'s \"x\"'");
  EXPECT_EQ(quote_for_message("a\\b", '\''), "'a\\\\b'");
}

}  // namespace
}  // namespace tesselmark::snapshot
