#include "metrics.hpp"

#include <Rcpp.h>

#include <array>

#include "call.hpp"

namespace tesselmark::r {

namespace {

constexpr std::array<MetricRow, 3> ROWS = {{
    {"rf", "Robinson-Foulds distance: splits in one tree but not the other",
     sets::Metric::rf, true, false, true},
    {"kf", "Kuhner-Felsenstein branch score: Euclidean distance of the "
           "trees' branch lengths over all splits",
     sets::Metric::kf, false, true, false},
    {"wrf", "weighted Robinson-Foulds distance: summed absolute differences "
            "of the trees' branch lengths over all splits",
     sets::Metric::wrf, false, true, false},
}};

}  // namespace

std::span<const MetricRow> metric_rows() { return ROWS; }

const MetricRow& metric_row(std::string_view name) {
  for (const MetricRow& row : ROWS) {
    if (name == row.name) return row;
  }
  std::string valid;
  for (std::size_t k = 0; k < ROWS.size(); ++k) {
    valid += k == 0 ? "" : k + 1 == ROWS.size() ? " or " : ", ";
    valid += "'" + std::string(ROWS[k].name) + "'";
  }
  stop("metric must be " + valid + ", not '" + std::string(name) + "'");
}

}  // namespace tesselmark::r

// The metrics, one row each.
// [[Rcpp::export(name = ".metrics")]]
Rcpp::DataFrame metrics() {
  using tesselmark::r::metric_rows;
  Rcpp::CharacterVector name, description;
  Rcpp::LogicalVector integer, lengths, normalize;
  for (const auto& row : metric_rows()) {
    name.push_back(row.name);
    description.push_back(row.description);
    integer.push_back(row.integer);
    lengths.push_back(row.lengths);
    normalize.push_back(row.normalizable);
  }
  return Rcpp::DataFrame::create(
      Rcpp::Named("metric") = name, Rcpp::Named("description") = description,
      Rcpp::Named("integer") = integer, Rcpp::Named("lengths") = lengths,
      Rcpp::Named("normalize") = normalize,
      Rcpp::Named("stringsAsFactors") = false);
}

// The row of the metric `name`, or an R error naming the metrics.
// [[Rcpp::export(name = ".metric_row")]]
Rcpp::List metric_row(std::string name) {
  const auto& row = tesselmark::r::metric_row(name);
  return Rcpp::List::create(Rcpp::Named("integer") = row.integer,
                            Rcpp::Named("lengths") = row.lengths,
                            Rcpp::Named("normalize") = row.normalizable);
}
