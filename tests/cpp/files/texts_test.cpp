// The pairwise functions' first pass: where each tree's text lies, read a
// few bytes at a time, and the quotes rewritten for the pairwise reader.
#include "files/texts.hpp"

#include <gtest/gtest.h>

#include "helpers.hpp"

namespace tesselmark::files {
namespace {

TEST(Texts, OffsetsSurviveRefillsAndBlocksKeepTheirOrder) {
  const std::string file =
      "#NEXUS\nbegin trees;\n translate 2 B, 1 A, 3 C;\n"
      "  tree x = ((1,2),3);\n  tree 'y z' = ((1,3),'2');\nend;\n"
      "begin trees; end;\n";
  for (const std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
    testing::StringSource source(file, step);
    FileTexts got;
    TextFault fault;
    ASSERT_TRUE(file_texts(source, "f.t", "f", got, fault)) << fault.what;
    ASSERT_EQ(got.names, (std::vector<std::string>{"x", "y z"}));
    for (std::size_t k = 0; k < got.names.size(); ++k) {
      const std::string text = file.substr(got.starts[k], got.ends[k] - got.starts[k]);
      EXPECT_EQ(text, k == 0 ? "((1,2),3);" : "((1,3),'2');") << step;
    }
    EXPECT_EQ(got.lines, (std::vector<std::uint64_t>{4, 5}));
    EXPECT_EQ(got.block_of, (std::vector<std::uint32_t>{0, 0}));
    ASSERT_EQ(got.blocks.size(), 2u);
    // The table's order, then the quoted label met in a tree.
    using Entries = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(got.blocks[0].map,
              (Entries{{"2", "B"}, {"1", "A"}, {"3", "C"}, {"\"2\"", "B"}}));
    EXPECT_EQ(got.blocks[0].line, 3u);
    EXPECT_EQ(got.blocks[1].taxa, std::nullopt);
  }
}

TEST(Texts, SingleQuotesBecomeDoubleQuotes) {
  const struct {
    std::string text, want;
  } CASES[] = {
      {"('a b',B);", "(\"a b\",B);"},
      {"('O''Brien',B);", "(\"O'Brien\",B);"},
      {"([it's],'x',\"y's\");", "([it's],\"x\",\"y's\");"},
      {"('a''", "(\"a\"'"},  // the last doubled quote closes a run left open
      {"(A,'B;", "(A,'B;"},  // a quote never closed is an ordinary byte
  };
  for (const auto& c : CASES) {
    std::string out;
    std::string_view run;
    ASSERT_TRUE(pairwise_text(c.text, out, run)) << c.text;
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  std::string_view run;
  EXPECT_FALSE(pairwise_text("(A,'a\"b',C);", out, run));
  EXPECT_EQ(run, "'a\"b'");
}

}  // namespace
}  // namespace tesselmark::files
