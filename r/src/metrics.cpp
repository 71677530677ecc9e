/*
 * Turns a metric name and an R list of parameters into a checked engine request, and lists the
 * metric table as a data frame. Both the distance call and check_request build their request
 * through request_of, so a bad name or parameter fails with the same message in either.
 */
#include "metrics.hpp"

#include <charconv>
#include <string>
#include <utility>
#include <vector>

#include "call.hpp"
#include "handle.hpp"
#include "sets/request.hpp"

namespace tesselmark::r {

namespace {

using distances::MetricInfo;

std::string number(double value) {
  // to_chars writes the shortest text that reads back as the same double, whatever the locale: 0.5
  // gives "0.5" and 1.0 gives "1". That takes at most 24 characters, so 32 are enough.
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  return std::string(buf, end);
}

// "lam in [0, 1], default 0: weight of branch lengths; ..."
std::string params_text(const MetricInfo& m) {
  std::string out;
  for (const distances::ParamInfo& p : m.params) {
    if (!out.empty()) out += "; ";
    out += std::string(p.name) + " in [" + number(p.low) + ", " +
           number(p.high) + "], default " + number(p.fallback) + ": " +
           std::string(p.help);
  }
  return out;
}

}  // namespace

sets::Request request_of(const std::string& name, SEXP params,
                         bool normalize) {
  Result<const MetricInfo*> row = sets::metric_named(name);
  if (!row) stop(row.error());
  std::vector<std::pair<std::string, double>> given;
  if (!Rf_isNull(params)) {
    const Rcpp::List list(params);
    // A list without names gets empty strings here, so its first element fails the key test below,
    // while an empty list passes with nothing given.
    const Rcpp::CharacterVector names =
        Rf_isNull(list.names()) ? Rcpp::CharacterVector(list.size())
                                : Rcpp::CharacterVector(list.names());
    for (R_xlen_t k = 0; k < list.size(); ++k) {
      SEXP value = list[k];
      const std::string key = utf8(names[k]);
      if (key.empty()) stop(std::string("metric parameters must be named"));
      // Only double and integer vectors of length one pass: TRUE is refused for its type, c(1, 2)
      // for its length. Ranges are not looked at here; the values go on to metric_params.
      if ((TYPEOF(value) != REALSXP && TYPEOF(value) != INTSXP) ||
          Rf_xlength(value) != 1) {
        stop("the parameter '" + key + "' must be a number");
      }
      given.emplace_back(key, Rf_asReal(value));
    }
  }
  Result<distances::MetricParams> checked =
      sets::metric_params(*row.value(), given, normalize);
  if (!checked) stop(checked.error());
  sets::Request request;
  request.metric = row.value();
  request.params = checked.value();
  return request;
}

}  // namespace tesselmark::r

// The metric table, one row per metric.
// [[Rcpp::export(name = ".metrics")]]
Rcpp::DataFrame metrics() {
  using namespace tesselmark;
  Rcpp::CharacterVector name, label, description, unit, rooting, params;
  Rcpp::LogicalVector integer, lengths, normalize;
  for (const distances::MetricInfo& m : distances::metrics()) {
    name.push_back(std::string(m.name));
    label.push_back(std::string(m.label));
    description.push_back(std::string(m.description));
    unit.push_back(std::string(m.unit));
    integer.push_back(m.integer());
    lengths.push_back(m.lengths);
    // The pointer from data() is read as a C string, so the text of rooting_name must end in a
    // null character.
    rooting.push_back(distances::rooting_name(m.rooting).data());
    normalize.push_back(m.normalizable());
    params.push_back(r::params_text(m));
  }
  return Rcpp::DataFrame::create(
      Rcpp::Named("metric") = name, Rcpp::Named("label") = label,
      Rcpp::Named("description") = description, Rcpp::Named("unit") = unit,
      Rcpp::Named("integer") = integer, Rcpp::Named("lengths") = lengths,
      Rcpp::Named("rooting") = rooting, Rcpp::Named("normalize") = normalize,
      Rcpp::Named("parameters") = params,
      Rcpp::Named("stringsAsFactors") = false);
}

// What tree_dist() needs to know of a request before it reads any tree:
// (lengths, rooting), or the error the request would end in.
// [[Rcpp::export(name = ".check_request")]]
Rcpp::List check_request(std::string metric, bool normalize, SEXP params) {
  using namespace tesselmark;
  // Whether lengths are needed can depend on the parameters as well as the metric, so they are
  // checked first.
  const sets::Request request = r::request_of(metric, params, normalize);
  return Rcpp::List::create(
      Rcpp::Named("lengths") = request.metric->needs_lengths(request.params),
      Rcpp::Named("rooting") =
          distances::rooting_name(request.metric->rooting).data());
}
