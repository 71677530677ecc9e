// Lambda decides the kind of vector per call: depths in edges as bytes or
// words for lam = 0, doubles otherwise. The forms are the same for both.
#include "distances/kc.hpp"

#include <span>

#include "common/fault.hpp"
#include "distances/pair_vectors.hpp"

namespace tesselmark::distances {

namespace {

std::size_t pairs(std::uint32_t leaves) { return pair_count(leaves); }

std::size_t pairs_and_leaves(std::uint32_t leaves) {
  return pair_count(leaves) + leaves;
}

void depths(const TreeNodes& tree, void* out, std::size_t length,
            unsigned width) {
  with_width(out, length, width,
             [&](auto entries) { ancestor_depths(tree, entries); });
}

void mixed(const TreeNodes& tree, double lam, double* out, std::size_t length) {
  kendall_colijn(tree, lam, std::span(out, length));
}

}  // namespace

namespace detail {
const VectorRecipe KC_DEPTHS{pairs, depths, nullptr};
const VectorRecipe KC_MIXED{pairs_and_leaves, nullptr, mixed};
}  // namespace detail

std::unique_ptr<const TreeForms> prepare_rooted_nodes(
    const FormSource& source) {
  TM_CHECK(source.rooted);
  return build_node_forms(source.trees, true, false, NodeReach::depth);
}

void kc_tile(const FormSides& sides, const TileRange& range, void* cells,
             std::size_t stride, const MetricParams& params) {
  const bool depths_only = params.lam == 0.0;
  euclidean_tile(depths_only ? detail::KC_DEPTHS : detail::KC_MIXED,
                 depths_only ? VectorEntries::counts : VectorEntries::reals,
                 detail::gram_variant(), sides, range,
                 static_cast<double*>(cells), stride, params);
}

FormShape kc_shape(std::uint32_t leaves, double lam) {
  return lam == 0.0 ? euclidean_shape(leaves, pair_count(leaves), 1)
                    : euclidean_shape(leaves, pair_count(leaves) + leaves, 8);
}

}  // namespace tesselmark::distances
