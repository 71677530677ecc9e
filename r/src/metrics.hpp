// The metric table as R sees it: tree_dist() takes every row by name, with
// its parameters as further arguments, and tree_metrics() lists the rows.
// Nothing here names a metric: a row added to the engine's table reaches R
// with no change in the package.
#pragma once

#include <Rcpp.h>

#include "sets/compute.hpp"

namespace tesselmark::r {

// The request for the metric `name` with `params` (a named list or vector
// of numbers) and `normalize`, checked against its row; an R error with
// the engine's message otherwise.
sets::Request request_of(const std::string& name, SEXP params, bool normalize);

}  // namespace tesselmark::r
