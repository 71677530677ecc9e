// A topological path is at most the tree's diameter long, which the forms
// keep per tree: a set of diameters up to 127 (most trees below a few
// hundred leaves) multiplies its vectors as bytes.
#include "distances/path.hpp"

#include <span>

#include "distances/pair_vectors.hpp"

namespace tesselmark::distances {

namespace {

std::size_t pairs(std::uint32_t leaves) { return pair_count(leaves); }

void counts(const TreeNodes& tree, void* out, std::size_t length,
            unsigned width) {
  with_width(out, length, width,
             [&](auto entries) { path_counts(tree, entries); });
}

void lengths(const TreeNodes& tree, double, double* out, std::size_t length) {
  path_lengths(tree, std::span(out, length));
}

}  // namespace

namespace detail {
const VectorRecipe PATH_COUNTS{pairs, counts, nullptr};
const VectorRecipe PATH_LENGTHS{pairs, nullptr, lengths};
}  // namespace detail

std::unique_ptr<const TreeForms> prepare_unrooted_nodes(
    const FormSource& source) {
  return build_node_forms(source.trees, source.rooted, true,
                          NodeReach::diameter);
}

void path_tile(const FormSides& sides, const TileRange& range, void* cells,
               std::size_t stride, const MetricParams& params) {
  euclidean_tile(detail::PATH_COUNTS, VectorEntries::counts,
                 detail::gram_variant(), sides, range,
                 static_cast<double*>(cells), stride, params);
}

void wpath_tile(const FormSides& sides, const TileRange& range, void* cells,
                std::size_t stride, const MetricParams& params) {
  euclidean_tile(detail::PATH_LENGTHS, VectorEntries::reals,
                 detail::gram_variant(), sides, range,
                 static_cast<double*>(cells), stride, params);
}

FormShape path_shape(std::uint32_t leaves) {
  return euclidean_shape(leaves, pair_count(leaves), 1);
}

FormShape wpath_shape(std::uint32_t leaves) {
  return euclidean_shape(leaves, pair_count(leaves), 8);
}

}  // namespace tesselmark::distances
