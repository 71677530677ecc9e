/*
 * Checks how density shares are picked for a metric family and a size, and that the shares read
 * from the environment stay fixed for the whole process. The second test changes the variables
 * while running and then restores them.
 */
#include "binding/environment.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

namespace tesselmark::binding {
namespace {

TEST(Tuning, ReadsOnlyTheShareThatApplies) {
  using distances::Family;
  using distances::RF_DENSE_SHARE_DEFAULT;
  using distances::WEIGHTED_DENSE_SHARE_DEFAULT;
  const sets::Tuning small = tuning_for(Family::rf, 255);
  EXPECT_EQ(small.rf_share, RF_DENSE_SHARE_DEFAULT);
  EXPECT_EQ(small.weighted_share, WEIGHTED_DENSE_SHARE_DEFAULT);
  // At size 255 RF keeps the default share; at 1000 it takes the process-wide value, as the
  // weighted family does even at 3.
  const sets::Tuning large = tuning_for(Family::rf, 1000);
  EXPECT_EQ(large.rf_share, rf_dense_share());
  const sets::Tuning weighted = tuning_for(Family::weighted, 3);
  EXPECT_EQ(weighted.weighted_share, weighted_dense_share());
  EXPECT_EQ(weighted.rf_share, RF_DENSE_SHARE_DEFAULT);
  EXPECT_GE(large.threads, 1u);
}

TEST(DenseShare, IsReadOncePerProcess) {
  const double rf = rf_dense_share();
  // Both getters must run before setenv, so that the values they return predate the 0.77 written
  // below.
  const double weighted = weighted_dense_share();
  EXPECT_TRUE(std::isfinite(rf) && rf >= 0.0);
  EXPECT_TRUE(std::isfinite(weighted) && weighted >= 0.0);
  const char* names[] = {"TESSELMARK_RF_DENSE_SHARE",
                         "TESSELMARK_WEIGHTED_DENSE_SHARE"};
  // The values are copied because setenv may invalidate the pointer getenv returned.
  std::string saved[2];
  bool was_set[2];
  for (int k = 0; k < 2; ++k) {
    const char* v = std::getenv(names[k]);
    was_set[k] = v != nullptr;
    if (v) saved[k] = v;
    ASSERT_EQ(setenv(names[k], "0.77", 1), 0);
  }
  EXPECT_EQ(rf_dense_share(), rf);
  EXPECT_EQ(weighted_dense_share(), weighted);
  for (int k = 0; k < 2; ++k) {
    if (was_set[k]) {
      setenv(names[k], saved[k].c_str(), 1);
    } else {
      unsetenv(names[k]);
    }
  }
}

}  // namespace
}  // namespace tesselmark::binding
