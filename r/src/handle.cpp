/*
 * Converts between R objects and the engine's sets, rows and leaf choices. wrap_set puts a shared
 * reference behind a classed external pointer, and both accessors go through one check of type,
 * class and emptiness before they use it.
 */
#include "handle.hpp"

#include <memory>

#include "call.hpp"

namespace tesselmark::r {

SEXP wrap_set(sets::SharedSet set) {
  // The pointer owns a heap copy of the shared reference; true registers the finalizer that
  // deletes it on collection.
  Rcpp::XPtr<sets::SharedSet> handle(new sets::SharedSet(std::move(set)), true);
  handle.attr("class") = "tm_set";
  return handle;
}

namespace {

const sets::SharedSet& checked(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP || !Rf_inherits(handle, "tm_set")) {
    stop(std::string("not a tree set of this package"));
  }
  auto* set = static_cast<sets::SharedSet*>(R_ExternalPtrAddr(handle));
  if (set == nullptr || !*set) {
    stop(std::string(
        "these trees were saved with the session and are gone: a tm_trees "
        "object lives only in the session that read it; read the trees "
        "again"));
  }
  return *set;
}

}  // namespace

sets::SharedSet shared_set_of(SEXP handle) { return checked(handle); }

// Takes no reference of its own, so the handle must stay alive while the result is used.
const sets::TreeSet& set_of(SEXP handle) { return *checked(handle); }

sets::Rows rows_of(SEXP index, const sets::TreeSet& set,
                   std::vector<std::uint32_t>& storage) {
  if (Rf_isNull(index)) return sets::Rows{};
  const Rcpp::IntegerVector positions(index);
  storage.resize(static_cast<std::size_t>(positions.size()));
  // Position 3 becomes row 2; NA, 0, negative and too large positions stop the call.
  for (R_xlen_t k = 0; k < positions.size(); ++k) {
    const int p = positions[k];
    if (p == NA_INTEGER || p < 1 ||
        static_cast<std::size_t>(p) > set.tree_count()) {
      stop(std::string("a view names a tree the set does not have"));
    }
    storage[static_cast<std::size_t>(k)] = static_cast<std::uint32_t>(p - 1);
  }
  return sets::Rows{storage, false};
}

snapshot::LeafChoice leaf_choice(const std::string& rule,
                                 const Rcpp::CharacterVector& names) {
  using Rule = snapshot::LeafChoice::Rule;
  snapshot::LeafChoice choice;
  // Any other word, "same" included, leaves the default rule.
  if (rule == "common") {
    choice.rule = Rule::COMMON;
  } else if (rule == "list") {
    choice.rule = Rule::LIST;
    for (R_xlen_t k = 0; k < names.size(); ++k)
      choice.names.push_back(utf8(names[k]));
  }
  return choice;
}

std::string utf8(SEXP charsxp) {
  if (charsxp == NA_STRING) return {};
  return Rf_translateCharUTF8(charsxp);
}

}  // namespace tesselmark::r
