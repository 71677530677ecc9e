// Leaf labels of tree files: quoted labels to taxon names, and translate
// tables resolved to leaf indices.
#include "snapshot/labels.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "snapshot/fingerprint.hpp"
#include "snapshot/newick.hpp"

namespace tesselmark::snapshot {
namespace {

TEST(FileLabels, QuotedRunsNameTheTextInside) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "plain"},
      {"'Homo sapiens'", "Homo sapiens"},
      {"'O''Brien'", "O'Brien"},
      {"''''", "'"},
      {"''", ""},
      {"\"x y\"", "x y"},
      {"'a\"b'", "a\"b"},
      // Mixed labels keep their runs, single ones written in double quotes.
      {"'a b'c", "\"a b\"c"},
      {"x\"y z\"", "x\"y z\""},
      {"\"a\"\"b\"", "\"a\"\"b\""},
  };
  for (const auto& [label, name] : cases) {
    std::string scratch;
    EXPECT_EQ(detail::file_label_name(label, scratch), name) << label;
  }
}

TEST(Translation, NumbersAndOtherLabelsResolveAlike) {
  const std::vector<std::string> names = {"Ant", "Bee", "Cat", "Dog", "Eel"};
  const LeafIndex leaves = build_leaf_index(names);
  Translation t;
  EXPECT_EQ(t.add("1", "Ant"), Translation::Added::OK);
  EXPECT_EQ(t.add("01", "Bee"), Translation::Added::OK);  // not the number 1
  EXPECT_EQ(t.add("9999999", "Cat"), Translation::Added::OK);  // sparse
  EXPECT_EQ(t.add("dog", "Dog"), Translation::Added::OK);
  EXPECT_EQ(t.add("5", "Yak"), Translation::Added::OK);  // not in the set
  EXPECT_EQ(t.add("1", "Eel"), Translation::Added::LABEL_TWICE);
  EXPECT_EQ(t.add("6", "Dog"), Translation::Added::NAME_TWICE);
  EXPECT_EQ(t.index("1"), Translation::NOT_FOUND);  // not resolved yet
  t.resolve(leaves);

  const struct {
    const char* label;
    std::uint32_t index;
  } cases[] = {
      {"1", 0},
      {"01", 1},
      {"9999999", 2},
      {"dog", 3},
      {"5", Translation::FOREIGN},
      {"2", Translation::NOT_FOUND},
      {"Eel", Translation::NOT_FOUND},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(t.index(c.label), c.index) << c.label;
    std::uint64_t v = 0;
    bool digits = true;
    for (const char* p = c.label; *p; ++p) {
      digits = digits && *p >= '0' && *p <= '9';
      v = v * 10 + static_cast<std::uint64_t>(*p - '0');
    }
    if (digits) {
      EXPECT_EQ(t.index_number(c.label, v), c.index) << c.label;
    }
  }

  // A label that is a taxon named directly, or the translation of one.
  std::string_view name;
  EXPECT_TRUE(t.taxon("dog", name));
  EXPECT_EQ(name, "Dog");
  EXPECT_TRUE(t.taxon("Cat", name));
  EXPECT_EQ(name, "Cat");
  EXPECT_FALSE(t.taxon("Eel", name));
  const Translation none;
  EXPECT_TRUE(none.taxon("Eel", name));
  EXPECT_EQ(none.index("1"), Translation::NOT_FOUND);
}

}  // namespace
}  // namespace tesselmark::snapshot
