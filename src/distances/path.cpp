// A topological path is at most the tree's diameter long, which the forms
// keep per tree: a set of diameters up to 127 (most trees below a few
// hundred leaves) multiplies its vectors as bytes.
#include "distances/path.hpp"

namespace tesselmark::distances {

std::unique_ptr<const TreeForms> prepare_unrooted_nodes(
    const FormSource& source) {
  return build_node_forms(source.trees, source.rooted, true,
                          NodeReach::diameter);
}

void path_tile(const FormSides& sides, const TileRange& range, void* cells,
               std::size_t stride, const MetricParams& params) {
  euclidean_tile(PairVector::path_counts, VectorKernels::fastest(), sides,
                 range, static_cast<double*>(cells), stride, params);
}

void wpath_tile(const FormSides& sides, const TileRange& range, void* cells,
                std::size_t stride, const MetricParams& params) {
  euclidean_tile(PairVector::path_lengths, VectorKernels::fastest(), sides,
                 range, static_cast<double*>(cells), stride, params);
}

FormShape path_shape(std::uint32_t leaves) {
  return euclidean_shape(PairVector::path_counts, leaves);
}

FormShape wpath_shape(std::uint32_t leaves) {
  return euclidean_shape(PairVector::path_lengths, leaves);
}

}  // namespace tesselmark::distances
