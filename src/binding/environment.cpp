/*
 * Turns two environment variables into cached density shares and builds the engine's tuning from
 * them, taking the thread count from the pool and at most one share, picked by distance family.
 */
#include "binding/environment.hpp"

#include <cstdlib>

#include "common/pool.hpp"
#include "distances/boundary.hpp"

namespace tesselmark::binding {

double rf_dense_share() {
  // The static's initialiser runs on the first call only, and concurrent first callers wait for
  // it, so they all get one value.
  static const double SHARE =
      distances::parse_share(std::getenv("TESSELMARK_RF_DENSE_SHARE"),
                             distances::RF_DENSE_SHARE_DEFAULT);
  return SHARE;
}

double weighted_dense_share() {
  static const double SHARE =
      distances::parse_share(std::getenv("TESSELMARK_WEIGHTED_DENSE_SHARE"),
                             distances::WEIGHTED_DENSE_SHARE_DEFAULT);
  return SHARE;
}

sets::Tuning tuning_for(distances::Family family, std::size_t trees) {
  sets::Tuning tuning;
  tuning.threads = pool::thread_count();
  switch (family) {
    case distances::Family::rf:
      // Below the minimum, rf_share keeps the value Tuning starts with and the variable stays
      // unread.
      if (trees >= distances::RF_SHARE_MIN_TREES) {
        tuning.rf_share = rf_dense_share();
      }
      break;
    case distances::Family::weighted:
      tuning.weighted_share = weighted_dense_share();
      break;
    // Uses neither share, so only the thread count is set.
    case distances::Family::forms:
      break;
  }
  return tuning;
}

}  // namespace tesselmark::binding
