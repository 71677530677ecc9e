// Lambda decides the kind of vector per call: depths in edges as bytes or
// words for lam = 0, doubles otherwise. The forms are the same for both.
#include "distances/kc.hpp"

#include "common/fault.hpp"

namespace tesselmark::distances {

namespace {

std::unique_ptr<const TreeForms> prepare(const FormSource& source) {
  TM_CHECK(source.rooted);
  return build_node_forms(source.trees, true, false, NodeReach::depth);
}

PairVector vector_for(double lam) {
  return lam == 0.0 ? PairVector::ancestor_depths : PairVector::kendall_colijn;
}

}  // namespace

const FormKind ROOTED_NODES{"nodes, rooted", prepare};

void kc_tile(const FormSides& sides, const TileRange& range, void* cells,
             std::size_t stride, const MetricParams& params) {
  euclidean_tile(vector_for(params.lam), VectorKernels::fastest(), sides, range,
                 static_cast<double*>(cells), stride, params);
}

FormShape kc_shape(const TreeForms& forms, const MetricParams& params) {
  return euclidean_shape(vector_for(params.lam),
                         static_cast<const NodeForms&>(forms));
}

}  // namespace tesselmark::distances
