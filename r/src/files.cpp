// read_trees(): tree files into a tree set, read by the engine's file
// reader on all the threads the call may use.
#include <Rcpp.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "call.hpp"
#include "compressed.hpp"
#include "files/read.hpp"
#include "handle.hpp"

namespace tesselmark::r {

namespace {

files::FileInput input_of(const std::string& path, const std::string& stem) {
  files::FileInput input;
  input.display = path;
  input.stem = stem;
  input.open = [path] { return open_tree_file(path); };
  return input;
}

}  // namespace

}  // namespace tesselmark::r

// The kept trees of `paths` as (set, names, files, totals, pruned); the set
// is NULL when no tree is left after burnin. `burnin` is a count unless
// `fractional`; `stems` name the trees of plain Newick files ("run1:3").
// [[Rcpp::export(name = ".read_files")]]
Rcpp::List read_files(Rcpp::CharacterVector paths,
                      Rcpp::CharacterVector stems, double burnin,
                      bool fractional, double thin, bool rooted,
                      std::string leaves, Rcpp::CharacterVector chosen,
                      int threads) {
  using namespace tesselmark;
  std::vector<files::FileInput> inputs;
  for (R_xlen_t k = 0; k < paths.size(); ++k)
    inputs.push_back(r::input_of(Rcpp::as<std::string>(paths[k]),
                                 r::utf8(stems[k])));
  files::FileOptions options;
  options.read = sets::set_read_options(rooted, true);
  options.burnin = fractional
                       ? files::Burnin::share(burnin)
                       : files::Burnin::trees(static_cast<std::uint64_t>(burnin));
  options.thin = static_cast<std::uint64_t>(thin);
  options.leaves = r::leaf_choice(leaves, chosen);
  std::optional<Result<files::FileTrees>> read;
  sets::SharedSet set;
  r::run(threads, [&] {
    read.emplace(files::read(inputs, options));
    if (*read && read->value().set.tree_count() > 0) {
      set = std::make_shared<const sets::TreeSet>(
          std::move(read->value().set), rooted);
    }
  });
  if (!*read) r::stop(read->error());
  const files::FileTrees& got = read->value();
  Rcpp::CharacterVector names(got.names.size());
  for (std::size_t k = 0; k < got.names.size(); ++k)
    names[k] = Rcpp::String(got.names[k], CE_UTF8);
  Rcpp::IntegerVector file_of(got.files.begin(), got.files.end());
  file_of = file_of + 1;
  Rcpp::NumericVector totals(got.totals.begin(), got.totals.end());
  SEXP pruned = R_NilValue;
  if (options.leaves.rule != snapshot::LeafChoice::Rule::SAME)
    pruned = Rcpp::IntegerVector(got.pruned.begin(), got.pruned.end());
  return Rcpp::List::create(
      Rcpp::Named("set") = set ? r::wrap_set(std::move(set)) : R_NilValue,
      Rcpp::Named("names") = names, Rcpp::Named("files") = file_of,
      Rcpp::Named("totals") = totals, Rcpp::Named("pruned") = pruned);
}
