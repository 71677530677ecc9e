/*
 * Checks the decimal parser against a table of texts with exact expected doubles and a list of
 * texts it must refuse. Accepted values are compared for equality, not closeness, so a result off
 * by one unit in the last place fails.
 */
#include "common/decimal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tesselmark::decimal {
namespace {

struct NumberCase {
  const char* text;
  double value;  // NaN: expect a NaN
};

constexpr double inf = std::numeric_limits<double>::infinity();
// Rounding cases sit on or beside a midpoint: 9007199254740993 is 2^53 + 1, halfway between 2^53
// and 2^53 + 2, and goes to the even 2^53. Exponents too large for an integer must still give
// infinity, or zero when the digits are zero.
const NumberCase ACCEPTED[] = {
    {"1", 1.0},
    {"+1.5", 1.5},
    {"-2", -2.0},
    {"1.", 1.0},
    {".5", 0.5},
    {"1e-3", 1e-3},
    {"1E+3", 1000.0},
    {"0.1", 0.1},
    {"4.220841e-03", 4.220841e-03},
    {"00012.500", 12.5},
    {"9007199254740993", 9007199254740992.0},  // tie, to even
    {"0.3000000000000000166533453693773481063544750213623046876",
     0.30000000000000004},  // just above the midpoint
    {"0.3000000000000000166533453693773481063544750213623046874", 0.3},
    {"1.7976931348623157e308", 1.7976931348623157e308},
    {"4.9e-324", std::numeric_limits<double>::denorm_min()},
    {"1e400", inf},
    {"-1e400", -inf},
    {"1.8e308", inf},
    {"123456789e303", inf},
    {"1e-400", 0.0},
    {"0.000000001e-320", 0.0},
    {"1e99999999999999999999", inf},
    {"0e99999999999999999999", 0.0},
    {"inf", inf},
    {"-Infinity", -inf},
    {"+INF", inf},
    {"NaN", std::numeric_limits<double>::quiet_NaN()},
    {"-nan", std::numeric_limits<double>::quiet_NaN()},
};

TEST(Decimal, AcceptedAndRoundedToNearest) {
  for (const NumberCase& c : ACCEPTED) {
    double v = -12345.0;
    ASSERT_TRUE(parse(c.text, v)) << c.text;
    // NaN compares unequal to itself, so it needs a test of its own.
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(v)) << c.text;
    } else {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  // Since 0.0 == -0.0, the table's comparison cannot see the sign of a zero; signbit can, also
  // after an underflow.
  double v = 1.0;
  ASSERT_TRUE(parse("-0", v));
  EXPECT_TRUE(std::signbit(v));
  ASSERT_TRUE(parse("-1e-999", v));
  EXPECT_TRUE(v == 0.0 && std::signbit(v));
}

TEST(Decimal, Rejected) {
  for (const char* text :
       {"",    "+",   "-",     ".",      "+.",    "e5",
        "1e",  "1e+", ".e1",   "0x1p3",  "1_000", "1.2.3",
        "--1", "+-1", "1e5.0", "nan(1)", "infin", "infinityy",
        "in",  "1 ",  "1,",    "\"1\"",  "1f",    "١"}) {
    double v = 7.0;
    EXPECT_FALSE(parse(text, v)) << text;
    // A refused text must leave the output as it was.
    EXPECT_EQ(v, 7.0);
  }
}

}  // namespace
}  // namespace tesselmark::decimal
