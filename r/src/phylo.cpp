// phylo objects into a tree set: each tree's edge matrix, tip labels and
// edge lengths are viewed where R keeps them (a copy only of what is not
// stored as the engine takes it: a numeric edge matrix, integer lengths),
// and the engine reads the views on the pool's threads. Everything R is
// asked happens first, on this thread; the workers never touch R.
#include <Rcpp.h>

#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "call.hpp"
#include "handle.hpp"
#include "snapshot/edges.hpp"

namespace tesselmark::r {

namespace {

// The element of list `x` called `name`, or R_NilValue.
SEXP element(SEXP x, const char* name) {
  SEXP names = Rf_getAttrib(x, R_NamesSymbol);
  if (Rf_isNull(names)) return R_NilValue;
  for (R_xlen_t k = 0; k < Rf_xlength(x); ++k) {
    if (std::strcmp(CHAR(STRING_ELT(names, k)), name) == 0)
      return VECTOR_ELT(x, k);
  }
  return R_NilValue;
}

// How messages name the k-th tree of the argument `arg`: "x[[3]]".
std::string item(const char* arg, R_xlen_t k) {
  return std::string(arg) + "[[" + std::to_string(k + 1) + "]]";
}

[[noreturn]] void not_a_tree(const char* arg, R_xlen_t k,
                             const std::string& why) {
  stop(item(arg, k) + " is not a phylo tree: " + why);
}

// Views of every tree, and the few copies they need.
struct Views {
  std::vector<snapshot::EdgeTree> trees;
  std::deque<std::vector<std::string_view>> labels;
  std::deque<std::vector<std::int32_t>> nodes;
  std::deque<std::vector<double>> lengths;
};

std::span<const std::string_view> labels_of(SEXP tips, const char* arg,
                                            R_xlen_t k, Views& views) {
  if (TYPEOF(tips) != STRSXP)
    not_a_tree(arg, k, "its tip.label is not character");
  std::vector<std::string_view>& out = views.labels.emplace_back();
  out.reserve(static_cast<std::size_t>(Rf_xlength(tips)));
  for (R_xlen_t i = 0; i < Rf_xlength(tips); ++i) {
    SEXP s = STRING_ELT(tips, i);
    // NA is no name: the engine says the leaf is unnamed.
    out.push_back(s == NA_STRING ? std::string_view()
                                 : std::string_view(Rf_translateCharUTF8(s)));
  }
  return out;
}

snapshot::EdgeTree view_of(SEXP tree, const char* arg, R_xlen_t k,
                           bool lengths,
                           std::span<const std::string_view> shared,
                           Views& views) {
  if (TYPEOF(tree) != VECSXP || !Rf_inherits(tree, "phylo"))
    not_a_tree(arg, k, "it is not of class \"phylo\"");
  SEXP edge = element(tree, "edge");
  SEXP dim = Rf_getAttrib(edge, R_DimSymbol);
  if (!Rf_isMatrix(edge) || INTEGER(dim)[1] != 2 ||
      (TYPEOF(edge) != INTSXP && TYPEOF(edge) != REALSXP)) {
    not_a_tree(arg, k, "its edge is not a numeric matrix of two columns");
  }
  const auto rows = static_cast<std::size_t>(INTEGER(dim)[0]);
  snapshot::EdgeTree out;
  if (TYPEOF(edge) == INTSXP) {
    out.parents = {INTEGER(edge), rows};
    out.children = {INTEGER(edge) + rows, rows};
  } else {
    std::vector<std::int32_t>& copy = views.nodes.emplace_back(2 * rows);
    const double* from = REAL(edge);
    for (std::size_t i = 0; i < 2 * rows; ++i) {
      // Anything but a whole number in range is no node, as NA is.
      const double v = from[i];
      copy[i] = v >= 1 && v <= INT32_MAX && v == static_cast<std::int32_t>(v)
                    ? static_cast<std::int32_t>(v)
                    : INT32_MIN;
    }
    out.parents = {copy.data(), rows};
    out.children = {copy.data() + rows, rows};
  }
  SEXP tips = element(tree, "tip.label");
  out.labels = Rf_isNull(tips) && !shared.empty() ? shared
                                                  : labels_of(tips, arg, k, views);
  if (lengths) {
    SEXP length = element(tree, "edge.length");
    if (TYPEOF(length) == REALSXP) {
      out.lengths = {REAL(length), static_cast<std::size_t>(Rf_xlength(length))};
    } else if (TYPEOF(length) == INTSXP || TYPEOF(length) == LGLSXP) {
      std::vector<double>& copy = views.lengths.emplace_back();
      for (R_xlen_t i = 0; i < Rf_xlength(length); ++i) {
        const int v = INTEGER(length)[i];
        copy.push_back(v == NA_INTEGER ? R_NaN : v);
      }
      out.lengths = copy;
    } else {
      stop(item(arg, k) +
           " has no branch lengths (edge.length), and this distance needs "
           "them");
    }
  }
  return out;
}

}  // namespace

}  // namespace tesselmark::r

// The trees of the list `trees` (phylo objects; `tip_label` the labels of a
// compressed multiPhylo, else NULL) as (set, pruned). `lengths`: keep the
// branch lengths, which every tree must then have. `arg` names the list in
// messages.
// [[Rcpp::export(name = ".read_phylo")]]
Rcpp::List read_phylo(Rcpp::List trees, SEXP tip_label, SEXP tree_names,
                      bool rooted, bool lengths, std::string leaves,
                      Rcpp::CharacterVector chosen, int threads,
                      std::string arg) {
  using namespace tesselmark;
  r::Views views;
  std::span<const std::string_view> shared;
  if (!Rf_isNull(tip_label))
    shared = r::labels_of(tip_label, arg.c_str(), 0, views);
  for (R_xlen_t k = 0; k < trees.size(); ++k) {
    views.trees.push_back(
        r::view_of(trees[k], arg.c_str(), k, lengths, shared, views));
  }
  std::vector<std::string> names;
  if (TYPEOF(tree_names) == STRSXP) {
    for (R_xlen_t k = 0; k < Rf_xlength(tree_names); ++k)
      names.push_back(r::utf8(STRING_ELT(tree_names, k)));
  }
  snapshot::EdgeOptions options;
  options.read = sets::set_read_options(rooted, lengths);
  options.leaves = r::leaf_choice(leaves, chosen);
  options.names = names;
  std::optional<Result<snapshot::EdgeTrees>> read;
  sets::SharedSet set;
  r::run(threads, [&] {
    read.emplace(snapshot::read_edges(views.trees, options));
    if (*read && read->value().set.tree_count() > 0) {
      set = std::make_shared<const sets::TreeSet>(
          std::move(read->value().set), rooted);
    }
  });
  if (!*read) r::stop(read->error());
  if (!set) r::stop(std::string("no trees to compare"));
  SEXP pruned = R_NilValue;
  if (options.leaves.rule != snapshot::LeafChoice::Rule::SAME) {
    const std::vector<std::uint32_t>& cut = read->value().pruned;
    pruned = Rcpp::IntegerVector(cut.begin(), cut.end());
  }
  return Rcpp::List::create(Rcpp::Named("set") = r::wrap_set(std::move(set)),
                            Rcpp::Named("pruned") = pruned);
}
