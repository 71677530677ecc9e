/*
 * Pins down which Newick texts are accepted, what leaf names and branch lengths come out of them,
 * and the exact wording of the errors. The dialect cases go through leaf_names, which needs only a
 * text and a translate map. The length tests first build a LeafSet, which fixes the leaves and the
 * rooted flag, and then parse full snapshots against it. Messages are compared as whole strings,
 * so a reworded error has to be changed here too. The last test works one level lower, on single
 * tokens.
 */
#include "snapshot/newick.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/decimal.hpp"
#include "helpers.hpp"

namespace tesselmark::snapshot {
namespace {

// leaf_names takes no tree index and its parse errors say 0; other indexes are tested through
// snapshot further down.
const std::string PREFIX = "Failed to parse newick at index 0: ";
const std::string UNNAMED =
    "Tree 0 has an unnamed leaf. All leaves must be named.";

// An empty error marks a text that must be accepted, and names is then compared in order,
// duplicates included. With an error set, names is ignored.
struct DialectCase {
  std::string text;
  std::vector<std::string> names;  // expected on success
  std::string error;               // expected message, or empty
};

// GoogleTest prints the parameter of a failing case with this operator; without it the report
// would show the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const DialectCase& c) {
  return os << c.text;
}

class Dialect : public ::testing::TestWithParam<DialectCase> {};

TEST_P(Dialect, LeafNamesAndMessages) {
  const DialectCase& c = GetParam();
  Result<std::vector<std::string>> r = leaf_names(c.text, TranslateMap{});
  if (c.error.empty()) {
    // Stops the test here on failure, so value() is not reached without a value. The streamed
    // error() is evaluated only when the assertion fails.
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r.value(), c.names);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, c.error);
  }
}

// Outside double quotes, blanks vanish even within a name, but a vertical tab stays. Double quotes
// shield blanks and delimiters and remain part of the name, while single quotes are ordinary
// characters. Reading ends at the first unquoted ';', which is why "(A,B);(C" passes. The order of
// the checks shows too: "(A,B" also has an open '(', yet the missing ';' is what gets reported.
INSTANTIATE_TEST_SUITE_P(
    Newick, Dialect,
    ::testing::Values(
        // Accepted forms.
        DialectCase{"A;", {"A"}, ""}, DialectCase{"(A);", {"A"}, ""},
        DialectCase{"(A,B)C:0.5;", {"A", "B"}, ""},
        DialectCase{"(Homo sapiens,B);", {"Homosapiens", "B"}, ""},
        DialectCase{"(\"Homo sapiens\",B);", {"\"Homo sapiens\"", "B"}, ""},
        DialectCase{"(\"a(b),c:d;\" x,B);", {"\"a(b),c:d;\"x", "B"}, ""},
        DialectCase{"(A \t\r\n\f,B );", {"A", "B"}, ""},
        DialectCase{"(A\vB,'C');", {"A\vB", "'C'"}, ""},
        DialectCase{"(A,B);trailing text", {"A", "B"}, ""},
        DialectCase{"(A,B);(C", {"A", "B"}, ""},
        DialectCase{"(A[note],B);", {"A", "B"}, ""},
        DialectCase{"(A:[note]1.5,B);", {"A", "B"}, ""},
        DialectCase{"(A:1.5[note],B);", {"A", "B"}, ""},
        DialectCase{"[&U] ( A , B ) ;", {"A", "B"}, ""},
        DialectCase{"(A[c]junk,B)root[x]more;", {"A", "B"}, ""},
        DialectCase{"(A],B]);", {"A", "B"}, ""},
        DialectCase{"(A:1 000,B);", {"A", "B"}, ""},
        DialectCase{"(A:,B):;", {"A", "B"}, ""},
        DialectCase{"(A:1:2,B);", {"A", "B"}, ""},
        DialectCase{"(A,B)\"root label\":1;", {"A", "B"}, ""},
        DialectCase{"(A,A);", {"A", "A"}, ""},  // duplicates are Part 0's job
        // Syntax errors.
        DialectCase{"", {}, PREFIX + "the tree does not end in ';'"},
        DialectCase{"(A,B", {}, PREFIX + "the tree does not end in ';'"},
        DialectCase{"(A,B)", {}, PREFIX + "the tree does not end in ';'"},
        DialectCase{"(\"A,B);", {}, PREFIX + "the tree does not end in ';'"},
        DialectCase{"(A,B)(C);", {}, PREFIX + "'(' after a finished subtree"},
        DialectCase{"A(B);", {}, PREFIX + "'(' after a finished subtree"},
        DialectCase{"A,B;", {}, PREFIX + "',' outside any subtree"},
        DialectCase{"(A,B));", {}, PREFIX + "')' outside any subtree"},
        DialectCase{"(A,B),;", {}, PREFIX + "',' outside any subtree"},
        DialectCase{"),;", {}, PREFIX + "')' outside any subtree"},
        DialectCase{
            "(A[note,B);", {}, PREFIX + "a '[' comment is never closed"},
        DialectCase{"(A:[1,B);", {}, PREFIX + "a '[' comment is never closed"},
        DialectCase{"((A,B);", {}, PREFIX + "a '(' is never closed"},
        DialectCase{"(;", {}, PREFIX + "a '(' is never closed"},
        DialectCase{";", {}, PREFIX + "the tree is empty"},
        DialectCase{" [c] ] ;", {}, PREFIX + "the tree is empty"},
        DialectCase{
            "(A:x,B);",
            {},
            PREFIX + "invalid branch length \"x\": invalid float literal"},
        DialectCase{
            "(A,B):1e;",
            {},
            PREFIX + "invalid branch length \"1e\": invalid float literal"},
        DialectCase{
            "(A:1 0x,B);",
            {},
            PREFIX + "invalid branch length \"10x\": invalid float literal"},
        DialectCase{
            "(A:\"1\",B);",
            {},
            PREFIX +
                "invalid branch length \"\\\"1\\\"\": invalid float literal"},
        // The unnamed-leaf error is not wrapped.
        DialectCase{"(,A);", {}, UNNAMED}, DialectCase{"();", {}, UNNAMED},
        DialectCase{"(:1,A);", {}, UNNAMED}, DialectCase{"(A,);", {}, UNNAMED},
        DialectCase{":1;", {}, UNNAMED}));

// Keys match the label as read, so the quoted one needs its quotes in the map. Once a map has
// entries, a label it lacks counts as unnamed, as "3" does here; with an empty map the labels
// stand as they are.
TEST(Newick, TranslateMaps) {
  const TranslateMap map{{"1", "Ant"}, {"2", "Bee"}, {"\"3 x\"", "Cat"}};
  auto names = leaf_names("(1,2,\"3 x\");", map);
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(names.value(), (std::vector<std::string>{"Ant", "Bee", "Cat"}));

  auto miss = leaf_names("(1,3);", map);
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.error().text, UNNAMED);

  auto plain = leaf_names("(1,3);", TranslateMap{});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.value(), (std::vector<std::string>{"1", "3"}));
}

TEST(Newick, ErrorsNameTheTreeIndex) {
  testing::LeafSet leaves({"A", "B"}, false);
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"(A,B",
       "Failed to parse newick at index 7: the tree does not end in ';'"},
      {"(A:y,B);",
       "Failed to parse newick at index 7: invalid branch length \"y\": "
       "invalid "
       "float literal"},
      {"(A,,B);", "Tree 7 has an unnamed leaf. All leaves must be named."},
  };
  for (const Case& c : cases) {
    // Both kinds of message must carry the 7 passed here: the wrapped parse errors and the bare
    // one about an unnamed leaf.
    Result<Snapshot> r = snapshot(c.text, TranslateMap{}, 7, leaves.ctx());
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().text, c.error);
  }
}

// A parser that called itself once per '(' would run out of stack at a million levels, so this
// fails if recursion over the nesting is brought in.
TEST(Newick, NestingDepthIsBoundOnlyByMemory) {
  constexpr std::size_t DEPTH = 1'000'000;
  std::string text(DEPTH, '(');
  text += "A";
  for (std::size_t i = 0; i < DEPTH; ++i) text += "):1";
  text += ";";
  auto names = leaf_names(text, TranslateMap{});
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(names.value(), std::vector<std::string>{"A"});

  // Unrooted, the chain of unary groups around A is one pendant edge.
  testing::LeafSet leaves({"A"}, false);
  Snapshot snap = leaves.parse(text);
  ASSERT_EQ(snap.parts.size(), 1u);
  // A has no length of its own and each of the million groups has 1. The outermost group is the
  // root, whose length is left out, so 999,999 ones are added. Whole numbers of this size are
  // exact in a double, hence the plain comparison.
  EXPECT_EQ(snap.parts[0].length, static_cast<double>(DEPTH - 1));
}

TEST(Newick, BranchLengthsThroughTheReader) {
  testing::LeafSet leaves({"A", "B", "C"}, true);
  // Blanks inside a length are dropped; a second ':' overwrites the first.
  Snapshot snap = leaves.parse("(A:1 000,B:1:2,C:);");
  // Rooted, the group of all three leaves adds no part, so there is one part for each leaf. An
  // empty length, as after "C:", reads as 0.
  ASSERT_EQ(snap.parts.size(), 3u);
  EXPECT_EQ(snap.parts[0].length, 1000.0);
  EXPECT_EQ(snap.parts[1].length, 2.0);
  EXPECT_EQ(snap.parts[2].length, 0.0);
}

// The reader takes the common short lengths on a path of its own; every
// length must come out bit for bit as the general parser gives it.
TEST(Newick, BranchLengthsThroughTheReaderMatchTheParser) {
  // Several of these sit where rounding starts to matter: 9007199254740992 is 2^53 and exact in a
  // double, the next integer is not; likewise 1e22 is exact and 1e23 is not.
  std::vector<std::string> texts = {
      "0", "7", "1.", "0.1", "0.3", "2.675", "0.003201", "0.000000",
      "3.14159265358979", "1.23456789012345678", "9007199254740992",
      "9007199254740993", "1234567890123456789", "123456789.0123456789",
      "0.0000000000000000001", "00000000000000000001", "0.5 ", "1.5e3", "-0.5",
      "+2",
      // Exponents, as MrBayes writes lengths.
      "3.556716e-02", "2.000000E+00", "0.000000e+00", "1e22", "1e23", "5e-22",
      "12345678901234567e-22", "9007199254740993e-3", "1.5e0001", "1.5e00001",
      "7e-", "7e+1"};
  // The general path: signs, exponents, words, long and out-of-range
  // mantissas.
  for (const char* x :
       {"+1.5", "-2", ".5", "1e-3", "1E+3", "4.220841e-03", "00012.500",
        "0.3000000000000000166533453693773481063544750213623046876",
        "1.7976931348623157e308", "4.9e-324", "1e400", "-1e400", "1e-400",
        "inf", "-Infinity", "NaN"})
    texts.emplace_back(x);
  testing::LeafSet leaves({"A", "B", "C"}, true);
  for (const std::string& x : texts) {
    // A's length ends at a ',' and at a ')'.
    for (const std::string& tree :
         {"(A:" + x + ",B:1,C:1);", "(B:1,C:1,A:" + x + ");"}) {
      double expected = 0.0;
      std::string cleaned = x;
      // The reader drops blanks before it parses a length, so the direct call must get the text
      // without them: "0.5 " becomes "0.5".
      std::erase(cleaned, ' ');
      if (!decimal::parse(cleaned, expected)) {
        // Refused alike by the reader.
        Result<Snapshot> r = snapshot(tree, TranslateMap{}, 0, leaves.ctx());
        EXPECT_FALSE(r.ok()) << tree;
        continue;
      }
      Snapshot snap = leaves.parse(tree);
      const Part* a = nullptr;
      for (const Part& p : snap.parts) {
        // A part of size 1 is a pendant edge, and first points into leaf_order, where leaf 0 is A.
        // Searching this way works for both trees, although A is written first in one and last in
        // the other.
        if (p.size == 1 && snap.leaf_order[p.first] == 0) a = &p;
      }
      ASSERT_NE(a, nullptr) << tree;
      // Compares bytes because == would take -0.0 for 0.0 and would find a NaN unequal to itself.
      EXPECT_EQ(std::memcmp(&a->length, &expected, sizeof(double)), 0)
          << tree << ": " << a->length << " vs " << expected;
    }
  }
}

// A token with nothing to drop is a view of the input, so it is valid only as long as that text
// is.
TEST(Newick, TokensBorrowUnlessCleaned) {
  std::string scratch;
  const std::string_view text = "abc:  x y\"q r\"z,";
  detail::Token t = detail::token(text, 0, scratch);
  EXPECT_EQ(t.text, "abc");
  EXPECT_EQ(t.text.data(), text.data());  // a view of the input
  EXPECT_EQ(t.end, 3u);
  // Starts after the ':' at index 3. The blanks outside the quotes go and the one between q and r
  // stays, so the result is no longer one stretch of the input. The end still counts in the input:
  // 15, the index of the ','.
  t = detail::token(text, 4, scratch);
  EXPECT_EQ(t.text, "xy\"q r\"z");
  EXPECT_EQ(t.end, text.size() - 1);
  // Finding the end without building the text must stop at the same place, or the two would
  // disagree on where the next token starts.
  EXPECT_EQ(detail::token_end(text, 4), text.size() - 1);
  // An unclosed quote runs to the end of the text.
  EXPECT_EQ(detail::token_end("a\"b,c", 0), 5u);
}

}  // namespace
}  // namespace tesselmark::snapshot
