/*
 * Turns a metric name and loose parameters into checked values, or into an error whose text is a
 * full sentence. metric_named finds the table row, metric_params fills a MetricParams from that
 * row, and check_sets tests the tree sets against it; each stops at the first problem. The
 * messages that list metrics or parameters take the names from the table itself, so they follow it
 * when it changes.
 */
#include "sets/request.hpp"

#include <charconv>
#include <vector>

#include "snapshot/quote.hpp"

namespace tesselmark::sets {

namespace {

using distances::MetricInfo;
using distances::MetricParams;
using distances::ParamInfo;
using distances::Rooting;

std::string quoted(std::string_view text) {
  return snapshot::quote_for_message(text, '\'');
}

// "a, b and c", or `none` when there are no names.
std::string listing(std::span<const std::string_view> names,
                    std::string_view none) {
  if (names.empty()) return std::string(none);
  std::string out;
  for (std::size_t k = 0; k < names.size(); ++k) {
    // The last name is tested for first, so two names give "a and b" with no comma, and a single
    // name gets no separator.
    if (k > 0) out += k + 1 == names.size() ? " and " : ", ";
    out += names[k];
  }
  return out;
}

std::string number(double value) {
  char buf[32];
  // Without a format or precision, to_chars writes the shortest text that reads back as the same
  // double, at most 24 characters, so 32 bytes suffice and r.ec needs no test.
  const auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::string(buf, r.ptr);
}

template <class Keep>
std::vector<std::string_view> names_where(Keep&& keep) {
  std::vector<std::string_view> names;
  for (const MetricInfo& row : distances::metrics()) {
    if (keep(row)) names.push_back(row.name);
  }
  return names;
}

[[gnu::noinline]] Error unknown_metric(std::string_view name) {
  return Error{"unknown metric " + quoted(name) + "; the metrics are " +
               listing(names_where([](const MetricInfo&) { return true; }),
                       "none")};
}

[[gnu::noinline]] Error not_normalizable(const MetricInfo& metric) {
  return Error{std::string(metric.label) +
               " has no normalized form; normalize applies to " +
               listing(names_where([](const MetricInfo& row) {
                         return row.normalizable();
                       }),
                       "no metric")};
}

[[gnu::noinline]] Error unknown_param(const MetricInfo& metric,
                                      std::string_view name) {
  std::vector<std::string_view> names;
  for (const ParamInfo& p : metric.params) names.push_back(p.name);
  return Error{std::string(metric.name) + " has no parameter " +
               quoted(name) + "; " +
               (names.empty() ? std::string(metric.name) +
                                    " takes no parameters"
                              : "its parameters are " + listing(names, ""))};
}

[[gnu::noinline]] Error out_of_range(const ParamInfo& p, double value) {
  return Error{std::string(p.name) + " must be between " + number(p.low) +
               " and " + number(p.high) + ", not " + number(value)};
}

[[gnu::noinline]] Error given_twice(std::string_view name) {
  return Error{"the parameter " + quoted(name) + " is given twice"};
}

[[gnu::noinline]] Error no_lengths(const MetricInfo& metric) {
  return Error{std::string(metric.label) +
               " needs branch lengths; this tree set was read without them"};
}

// Called only after reads() has said no, which it never does for Rooting::either, so a metric that
// is not rooted here is unrooted.
[[gnu::noinline]] Error wrong_rooting(const MetricInfo& metric) {
  return metric.rooting == Rooting::rooted
             ? Error{std::string(metric.label) +
                     " compares rooted trees; read the trees with "
                     "rooted=True"}
             : Error{std::string(metric.label) +
                     " compares unrooted trees; read the trees with "
                     "rooted=False"};
}

bool reads(const MetricInfo& metric, const TreeSet& set) {
  switch (metric.rooting) {
    case Rooting::either:
      return true;
    case Rooting::rooted:
      return set.rooted();
    case Rooting::unrooted:
      break;
  }
  return !set.rooted();
}

}  // namespace

Result<const MetricInfo*> metric_named(std::string_view name) {
  const MetricInfo* row = distances::find_metric(name);
  if (row == nullptr) return unknown_metric(name);
  return row;
}

Result<MetricParams> metric_params(
    const MetricInfo& metric,
    std::span<const std::pair<std::string, double>> given, bool normalize) {
  if (normalize && !metric.normalizable()) return not_normalizable(metric);
  MetricParams params;
  params.normalize = normalize;
  // Defaults go in before the given values, so a parameter left out keeps its fallback. Each
  // ParamInfo carries a pointer to the MetricParams member it sets, so no branch per parameter is
  // needed.
  for (const ParamInfo& p : metric.params) params.*p.field = p.fallback;
  for (std::size_t k = 0; k < given.size(); ++k) {
    const auto& [name, value] = given[k];
    // Only earlier entries are compared, so the second of two equal names is the one reported:
    // with "alpha" at 0 and 1, k = 1 meets j = 0. An unknown name given twice already fails as
    // unknown at its first appearance.
    for (std::size_t j = 0; j < k; ++j) {
      if (given[j].first == name) return given_twice(name);
    }
    const ParamInfo* found = nullptr;
    for (const ParamInfo& p : metric.params) {
      if (p.name == name) found = &p;
    }
    if (found == nullptr) return unknown_param(metric, name);
    // NaN fails both comparisons.
    if (!(value >= found->low && value <= found->high)) {
      return out_of_range(*found, value);
    }
    params.*found->field = value;
  }
  return params;
}

// Lengths are tested before rooting, so a set that fails both gets the message about lengths. With
// a null `b`, only `a` has to pass.
Status check_sets(const MetricInfo& metric, const TreeSet& a,
                  const TreeSet* b) {
  if (metric.lengths &&
      (!a.has_lengths() || (b != nullptr && !b->has_lengths()))) {
    return no_lengths(metric);
  }
  if (!reads(metric, a) || (b != nullptr && !reads(metric, *b))) {
    return wrong_rooting(metric);
  }
  return {};
}

}  // namespace tesselmark::sets
