// A topological path is at most the tree's diameter long, which the forms
// keep per tree: a set of diameters up to 127 (most trees below a few
// hundred leaves) multiplies its vectors as bytes.
#include "distances/path.hpp"

namespace tesselmark::distances {

namespace {

std::unique_ptr<const TreeForms> prepare(const FormSource& source) {
  return build_node_forms(source.trees, source.rooted, true,
                          NodeReach::diameter);
}

}  // namespace

const FormKind UNROOTED_NODES{"nodes, unrooted", prepare};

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

FormShape path_shape(const TreeForms& forms, const MetricParams&) {
  return euclidean_shape(PairVector::path_counts,
                         static_cast<const NodeForms&>(forms));
}

FormShape wpath_shape(const TreeForms& forms, const MetricParams&) {
  return euclidean_shape(PairVector::path_lengths,
                         static_cast<const NodeForms&>(forms));
}

}  // namespace tesselmark::distances
