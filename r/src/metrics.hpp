// The metrics tree_dist() takes, and what each needs: the one place that
// knows them, so that a metric the engine adds reaches R through here.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "sets/compute.hpp"

namespace tesselmark::r {

struct MetricRow {
  const char* name;
  const char* description;
  sets::Metric metric;
  bool integer;       // whole numbers (when not normalised)
  bool lengths;       // needs branch lengths
  bool normalizable;  // normalize = TRUE applies
};

std::span<const MetricRow> metric_rows();

// The row called `name`; an R error naming the metrics otherwise.
const MetricRow& metric_row(std::string_view name);

}  // namespace tesselmark::r
