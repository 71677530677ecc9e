/*
 * Checks two helpers against tables of inputs and expected results. parse_share gets a text and
 * the fallback 0.03, one test instance per text, while dense_threshold gets a share and a count,
 * with its rows looped over inside a single test. The tests share no state, so a new case is one
 * more row in its table.
 */
#include "distances/boundary.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

namespace tesselmark::distances {
namespace {

struct ShareCase {
  const char* text;  // nullptr: unset
  double expected;
};

class ParseShare : public ::testing::TestWithParam<ShareCase> {};

TEST_P(ParseShare, FallsBackUnlessFiniteAndNonNegative) {
  const ShareCase& c = GetParam();
  const double got = parse_share(c.text, 0.03);
  EXPECT_EQ(got, c.expected) << (c.text ? c.text : "(unset)");
  // EXPECT_EQ takes -0.0 and 0.0 as equal, so the sign is compared on its own: "-0" must come back
  // as -0.0.
  EXPECT_EQ(std::signbit(got), std::signbit(c.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ParseShare,
    ::testing::Values(
        ShareCase{nullptr, 0.03}, ShareCase{"", 0.03},
        ShareCase{" 0.1 ", 0.1}, ShareCase{"\t0.1\n", 0.1},
        // U+00A0 and U+3000 are white space too.
        ShareCase{"\xC2\xA0" "0.25\xE3\x80\x80", 0.25},
        ShareCase{"abc", 0.03}, ShareCase{"-0.5", 0.03},
        ShareCase{"inf", 0.03}, ShareCase{"-Infinity", 0.03},
        ShareCase{"nan", 0.03}, ShareCase{"NaN", 0.03},
        ShareCase{"-0", -0.0}, ShareCase{"+0.5", 0.5}, ShareCase{"2", 2.0},
        ShareCase{".5", 0.5}, ShareCase{"5.", 5.0}, ShareCase{"1e-2", 0.01},
        ShareCase{"2.5E+1", 25.0}, ShareCase{"1e400", 0.03},
        ShareCase{"1e-400", 0.0}, ShareCase{"0x10", 0.03},
        ShareCase{"1e", 0.03}, ShareCase{".", 0.03}, ShareCase{"0.1 0.2", 0.03},
        ShareCase{"0.1abc", 0.03}, ShareCase{"- 1", 0.03},
        ShareCase{"\xFF" "0.1", 0.03}));  // not UTF-8

struct ThresholdCase {
  double share;
  std::size_t n;
  std::uint32_t expected;
};

TEST(DenseThreshold, CeilsClampsToTwoAndSaturates) {
  // 0.25 of 10 is 2.5 and gives 3; 0 of 1000 is raised to 2. The last row lands on UINT32_MAX - 1,
  // just below saturation.
  const ThresholdCase cases[] = {
      {0.03, 256, 8},      {0.25, 10, 3},   {2.0, 100, 200},
      {1.0, 7, 7},         {0.0, 1000, 2},  {-0.0, 1000, 2},
      {0.25, 0, 2},        {0.03, 300, 9},  {1e300, 5, UINT32_MAX},
      {0.5, 4294967294u * 2ull, UINT32_MAX - 1}};
  for (const ThresholdCase& c : cases) {
    EXPECT_EQ(dense_threshold(c.share, c.n), c.expected)
        << c.share << " x " << c.n;
  }
}

}  // namespace
}  // namespace tesselmark::distances
