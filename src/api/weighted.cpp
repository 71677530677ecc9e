// The four branch-length functions (KF and wRF, plain and exporting). Each
// metric differs only in its distance operation, so two bodies serve all
// four: `weighted_pairwise` for the plain forms, which consume the tree set
// and return the matrix as a flat list of floats, and
// `weighted_pairwise_with_snapshots` for the exporting forms, which lend it
// to the engine and export branch lengths from it afterwards.
#include "distances/weighted.hpp"

#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "api/pairwise.hpp"
#include "api/progress.hpp"
#include "common/checked.hpp"
#include "distances/boundary.hpp"

namespace tesselmark::api {

namespace {

using WeightedDistance = void (*)(distances::Input, std::span<double>,
                                  std::atomic<std::uint64_t>*);

// A new list of floats, one per cell, in order.
PyRef float_list(std::span<const double> cells) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(cells.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    PyObject* item = PyFloat_FromDouble(cells[i]);
    if (item == nullptr) return {};
    // Steals the new reference.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

PyObject* weighted_pairwise(const char* function_name, WeightedDistance op,
                            PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  PairwiseArgs a;
  auto set = read_trees(function_name, args, nargs, kwnames,
                        /*weighted=*/true, /*with_snapshots=*/false, a);
  if (!set) return nullptr;
  const std::size_t n = set->tree_count();
  std::vector<double> matrix(matrix_cells(n, sizeof(double)));
  // Read while the interpreter lock is held, so that the environment is
  // never read while Python code could be changing it.
  distances::weighted_dense_share();
  with_counter(a.progress, pair_total(n), [&](Cell* progress) {
    op(distances::Input::from(std::move(*set)), matrix, progress);
  });
  set.reset();
  PyRef floats = float_list(matrix);
  if (!floats) return nullptr;
  std::vector<double>().swap(matrix);
  return package_plain(a, std::move(floats)).release();
}

PyObject* weighted_pairwise_with_snapshots(const char* function_name,
                                           WeightedDistance op,
                                           PyObject* const* args,
                                           Py_ssize_t nargs,
                                           PyObject* kwnames) {
  PairwiseArgs a;
  auto set = read_trees(function_name, args, nargs, kwnames,
                        /*weighted=*/true, /*with_snapshots=*/true, a);
  if (!set) return nullptr;
  const std::size_t n = set->tree_count();
  PyRef matrix = new_matrix_bytes(n, sizeof(double));
  if (!matrix) return nullptr;
  distances::weighted_dense_share();
  with_counter(a.progress, pair_total(n), [&](Cell* progress) {
    op(distances::Input::borrow(*set), cells_of<double>(matrix), progress);
  });
  return package_with_snapshots(a, *set, std::move(matrix),
                                Export::branch_lengths)
      .release();
}

}  // namespace

PyObject* pairwise_kf_from_newick_iter(PyObject* /*module*/,
                                       PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  return guarded([&] {
    return weighted_pairwise("pairwise_kf_from_newick_iter",
                             distances::distance_kf, args, nargs, kwnames);
  });
}

PyObject* pairwise_wrf_from_newick_iter(PyObject* /*module*/,
                                        PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  return guarded([&] {
    return weighted_pairwise("pairwise_wrf_from_newick_iter",
                             distances::distance_wrf, args, nargs, kwnames);
  });
}

PyObject* pairwise_kf_with_snapshots_from_newick_iter(PyObject* /*module*/,
                                                      PyObject* const* args,
                                                      Py_ssize_t nargs,
                                                      PyObject* kwnames) {
  return guarded([&] {
    return weighted_pairwise_with_snapshots(
        "pairwise_kf_with_snapshots_from_newick_iter", distances::distance_kf,
        args, nargs, kwnames);
  });
}

PyObject* pairwise_wrf_with_snapshots_from_newick_iter(PyObject* /*module*/,
                                                       PyObject* const* args,
                                                       Py_ssize_t nargs,
                                                       PyObject* kwnames) {
  return guarded([&] {
    return weighted_pairwise_with_snapshots(
        "pairwise_wrf_with_snapshots_from_newick_iter", distances::distance_wrf,
        args, nargs, kwnames);
  });
}

}  // namespace tesselmark::api
