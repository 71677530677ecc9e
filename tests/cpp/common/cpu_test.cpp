/*
 * Checks how one entry is picked from a table of code variants, each with a mask of the CPU
 * features it needs. The tables run from the portable entry to the most demanding, so the last
 * entry the CPU supports wins unless a name forces another.
 */
#include "common/cpu.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tesselmark::cpu {
namespace {

struct Variant {
  const char* name;
  std::uint32_t needs;
};

// No CPU has every feature bit this leaves set.
constexpr std::uint32_t IMPOSSIBLE = ~0u;

TEST(Cpu, FastestIsTheLastSupportedEntry) {
  const std::vector<Variant> table = {{"portable", 0},
                                      {"impossible", IMPOSSIBLE}};
  EXPECT_STREQ(fastest(std::span<const Variant>(table)).name, "portable");
  const std::vector<Variant> with_avx2 = {{"portable", 0}, {"avx2", AVX2}};
  EXPECT_STREQ(fastest(std::span<const Variant>(with_avx2)).name,
               has(AVX2) ? "avx2" : "portable");
  // An empty mask asks for nothing, so any CPU meets it.
  EXPECT_TRUE(has(0));
  EXPECT_FALSE(has(IMPOSSIBLE));
}

TEST(Cpu, ANameForcesItsEntryAndUnknownOrUnsupportedNamesFault) {
  const std::vector<Variant> table = {
      {"portable", 0}, {"other", 0}, {"impossible", IMPOSSIBLE}};
  const std::span<const Variant> t(table);
  EXPECT_STREQ(choose(t, "").name, "other");
  EXPECT_STREQ(choose(t, "portable").name, "portable");
  // find reports an unknown name as null, while choose turns the same name into a fault.
  EXPECT_EQ(find(t, "nothing"), nullptr);
  EXPECT_THROW(choose(t, "nothing"), InternalFault);
  EXPECT_THROW(choose(t, "impossible"), InternalFault);
  // The first entry must run anywhere.
  const std::vector<Variant> bad = {{"needs", AVX2}};
  // This faults even on a CPU with AVX2, because the first entry must have no needs.
  EXPECT_THROW(fastest(std::span<const Variant>(bad)), InternalFault);
}

}  // namespace
}  // namespace tesselmark::cpu
