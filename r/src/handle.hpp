// Tree sets as R sees them: an external pointer that owns a reference to
// the engine's immutable set. Views (`[`), pruned sets and the R object's
// copies share the set; it goes when the last of them is collected.
//
//   tm_trees (an R list)                        engine
//   ├── set    externalptr ──> SharedSet ──> TreeSet (trees, layouts)
//   ├── index  NULL, or the view's positions (1-based)
//   └── names, files, pruned ...  (R vectors)
//
// A handle saved with the session and loaded again is an empty pointer:
// set_of() then says to read the trees again.
#pragma once

#include <Rcpp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sets/tree_set.hpp"
#include "snapshot/prune.hpp"

namespace tesselmark::r {

SEXP wrap_set(sets::SharedSet set);

const sets::TreeSet& set_of(SEXP handle);
sets::SharedSet shared_set_of(SEXP handle);

// The rows of a view: all trees for NULL, else 1-based positions checked
// against the set, kept in `storage`.
sets::Rows rows_of(SEXP index, const sets::TreeSet& set,
                   std::vector<std::uint32_t>& storage);

// `rule` "same", "common" or "list" (then `names` are the chosen taxa).
snapshot::LeafChoice leaf_choice(const std::string& rule,
                                 const Rcpp::CharacterVector& names);

// A UTF-8 copy of an R string.
std::string utf8(SEXP charsxp);

}  // namespace tesselmark::r
