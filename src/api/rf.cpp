// The two Robinson-Foulds functions: the trees read into a set, all pairs
// of it through the engine every tree set uses, and, for the exporting
// one, the presence and clade bytes built from the same set afterwards.
#include <cstdint>

#include "api/pairwise.hpp"

namespace tesselmark::api {

namespace {

PyObject* rf_pairwise(const char* function_name, bool with_snapshots,
                      PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  PairwiseArgs a;
  auto set = read_set(function_name, args, nargs, kwnames, /*weighted=*/false,
                      with_snapshots, a);
  if (!set) return nullptr;
  PyRef matrix = new_matrix_bytes(set->tree_count(), sizeof(std::uint32_t));
  if (!matrix) return nullptr;
  all_pairs(*set, distances::metric("rf"),
            PyBytes_AS_STRING(matrix.get()), CellType::u32,
            distances::SquareForm::full, a.progress);
  if (!with_snapshots) return package_plain(a, std::move(matrix)).release();
  return package_with_snapshots(a, set->trees(), std::move(matrix),
                                Export::presence)
      .release();
}

}  // namespace

PyObject* pairwise_rf_from_newick_iter(PyObject* /*module*/,
                                       PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  return guarded_interruptible([&] {
    return rf_pairwise("pairwise_rf_from_newick_iter", false, args, nargs,
                       kwnames);
  });
}

PyObject* pairwise_rf_with_snapshots_from_newick_iter(PyObject* /*module*/,
                                                      PyObject* const* args,
                                                      Py_ssize_t nargs,
                                                      PyObject* kwnames) {
  return guarded_interruptible([&] {
    return rf_pairwise("pairwise_rf_with_snapshots_from_newick_iter", true,
                       args, nargs, kwnames);
  });
}

}  // namespace tesselmark::api
