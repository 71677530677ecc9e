// What R asks of a tree set besides distances: its description, and the
// set cut down to fewer taxa.
#include <Rcpp.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "call.hpp"
#include "handle.hpp"
#include "sets/prune.hpp"

// (trees, taxa, rooted, lengths) of a set.
// [[Rcpp::export(name = ".set_info")]]
Rcpp::List set_info(SEXP set) {
  using namespace tesselmark;
  const sets::TreeSet& s = r::set_of(set);
  Rcpp::CharacterVector taxa(s.leaf_count());
  for (std::size_t k = 0; k < s.leaf_count(); ++k)
    taxa[k] = Rcpp::String(s.leaf_names()[k], CE_UTF8);
  return Rcpp::List::create(
      Rcpp::Named("trees") = static_cast<double>(s.tree_count()),
      Rcpp::Named("taxa") = taxa, Rcpp::Named("rooted") = s.rooted(),
      Rcpp::Named("lengths") = s.has_lengths());
}

// The trees `index` (NULL for all) of `set` cut down to the taxa `kept`
// (distinct taxa of the set, in any order), as a new set.
// [[Rcpp::export(name = ".prune")]]
SEXP prune(SEXP set, SEXP index, Rcpp::CharacterVector kept, int threads) {
  using namespace tesselmark;
  const sets::SharedSet s = r::shared_set_of(set);
  std::vector<std::uint32_t> storage;
  const sets::Rows rows = r::rows_of(index, *s, storage);
  std::vector<std::string> names;
  for (R_xlen_t k = 0; k < kept.size(); ++k)
    names.push_back(r::utf8(kept[k]));
  // Byte order, as the engine sorts taxa (R's sort() follows the locale).
  std::sort(names.begin(), names.end());
  const std::vector<std::string>& have = s->leaf_names();
  if (std::adjacent_find(names.begin(), names.end()) != names.end() ||
      !std::includes(have.begin(), have.end(), names.begin(), names.end())) {
    r::stop(std::string("the taxa to keep must be distinct taxa of the set"));
  }
  std::optional<Result<snapshot::Snapshots>> pruned;
  r::run(threads, [&] { pruned.emplace(sets::prune(*s, rows, names)); });
  if (!*pruned) r::stop(pruned->error());
  return r::wrap_set(std::make_shared<const sets::TreeSet>(
      std::move(*pruned).value(), s->rooted()));
}
