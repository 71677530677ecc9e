// The settings the environment gives, read at the edge of the bindings and
// handed down to the engine in sets::Tuning: nothing below the bindings
// reads the environment.
//
// Each variable is read at most once per process, on first use: later
// changes must not move the boundary between two calls, or the same trees
// could give differently rounded KF/wRF results. A value that is missing,
// not UTF-8, not a number, negative or not finite falls back to the
// default (distances::parse_share).
#pragma once

#include <cstddef>

#include "distances/layout.hpp"
#include "sets/tree_set.hpp"

namespace tesselmark::binding {

double rf_dense_share();        // TESSELMARK_RF_DENSE_SHARE
double weighted_dense_share();  // TESSELMARK_WEIGHTED_DENSE_SHARE

// The tuning of a request of `family` over `trees` trees in all, on the
// pool's threads. Only the share that applies is read, and RF's not below
// distances::RF_SHARE_MIN_TREES trees, where it is never used.
sets::Tuning tuning_for(distances::Family family, std::size_t trees);

}  // namespace tesselmark::binding
