// The two Robinson-Foulds functions. The plain one hands the tree set to
// the engine, which frees each tree once it is laid out; the exporting one
// lends it and builds the presence and clade bytes from it afterwards.
#include "distances/rf.hpp"

#include <cstdint>

#include "api/pairwise.hpp"
#include "api/progress.hpp"
#include "common/pool.hpp"
#include "distances/boundary.hpp"
#include "distances/settings.hpp"

namespace tesselmark::api {

namespace {

// Reads the share while the interpreter lock is still held, so that the
// environment is never read while Python code could be changing it.
distances::EngineSettings settings_for(std::size_t n) {
  // Only when it applies: never below this size.
  const double share = n >= distances::RF_SHARE_MIN_TREES
                           ? distances::rf_dense_share()
                           : distances::RF_DENSE_SHARE_DEFAULT;
  return distances::rf_settings(n, share, pool::thread_count());
}

PyObject* rf_plain(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PairwiseArgs a;
  auto set = read_trees("pairwise_rf_from_newick_iter", args, nargs, kwnames,
                        /*weighted=*/false,
                        /*with_snapshots=*/false, a);
  if (!set) return nullptr;
  const std::size_t n = set->tree_count();
  PyRef matrix = new_matrix_bytes(n, sizeof(std::uint32_t));
  if (!matrix) return nullptr;
  const distances::EngineSettings settings = settings_for(n);
  with_counter(a.progress, pair_total(n), [&](Cell* progress) {
    distances::distance_rf_split(distances::Input::from(std::move(*set)),
                                 settings, cells_of<std::uint32_t>(matrix),
                                 progress);
  });
  set.reset();
  return package_plain(a, std::move(matrix)).release();
}

PyObject* rf_with_snapshots(PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  PairwiseArgs a;
  auto set = read_trees("pairwise_rf_with_snapshots_from_newick_iter", args,
                        nargs, kwnames,
                        /*weighted=*/false, /*with_snapshots=*/true, a);
  if (!set) return nullptr;
  const std::size_t n = set->tree_count();
  PyRef matrix = new_matrix_bytes(n, sizeof(std::uint32_t));
  if (!matrix) return nullptr;
  const distances::EngineSettings settings = settings_for(n);
  with_counter(a.progress, pair_total(n), [&](Cell* progress) {
    distances::distance_rf_split(distances::Input::borrow(*set), settings,
                                 cells_of<std::uint32_t>(matrix), progress);
  });

  return package_with_snapshots(a, *set, std::move(matrix), Export::presence)
      .release();
}

}  // namespace

PyObject* pairwise_rf_from_newick_iter(PyObject* /*module*/,
                                       PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  return guarded_interruptible([&] { return rf_plain(args, nargs, kwnames); });
}

PyObject* pairwise_rf_with_snapshots_from_newick_iter(PyObject* /*module*/,
                                                      PyObject* const* args,
                                                      Py_ssize_t nargs,
                                                      PyObject* kwnames) {
  return guarded_interruptible(
      [&] { return rf_with_snapshots(args, nargs, kwnames); });
}

}  // namespace tesselmark::api
