// What a caller may ask of the metric table, checked in one place for
// every binding: the metric by name, its parameters, its normalised form,
// and whether it can read the tree sets given. The messages are the
// system's own sentences, the same in Python and R.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/result.hpp"
#include "distances/metric.hpp"
#include "sets/tree_set.hpp"

namespace tesselmark::sets {

// The row called `name`, or an error that lists the names of the table.
Result<const distances::MetricInfo*> metric_named(std::string_view name);

// The parameters of a request: each (name, value) given must be one of the
// metric's parameters, given once, within its range; the others take their
// defaults. `normalize` needs a metric with a normalised form.
Result<distances::MetricParams> metric_params(
    const distances::MetricInfo& metric,
    std::span<const std::pair<std::string, double>> given, bool normalize);

// Whether `metric` can compare the trees of `a` (and of `b`, when not
// null): branch lengths where it needs them, and the rootedness it reads.
Status check_sets(const distances::MetricInfo& metric, const TreeSet& a,
                  const TreeSet* b);

}  // namespace tesselmark::sets
