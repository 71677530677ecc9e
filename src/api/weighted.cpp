// The four branch-length functions (KF and wRF, plain and exporting). Each
// metric differs only in its row of the metric table, so two bodies serve
// all four: `weighted_pairwise` for the plain forms, which return the
// matrix as a flat list of floats (FloatMatrixList), and
// `weighted_pairwise_with_snapshots` for the exporting forms, which export
// branch lengths from the same tree set afterwards.
#include <cstdint>
#include <cstring>
#include <span>

#include "api/pairwise.hpp"
#include "common/checked.hpp"
#include "common/pool.hpp"
#include "common/transpose.hpp"

namespace tesselmark::api {

namespace {

// The plain functions' result: a list of n*n floats, row-major. Its item
// slots serve first as the engine's matrix (a slot is as wide as a double),
// so the matrix never exists twice, and the engine fills only the cells on
// and above the diagonal. Then each slot becomes a reference:
//
//   diagonal     one shared 0.0
//   (i, j), i<j  a new float from the double in the slot, row by row,
//                born with the reference that (j, i) will hold
//   (j, i)       the pointer of (i, j), copied by the engine's parallel
//                tiled mirror (it moves bits and touches no object)
//
// Cells (i, j) and (j, i) hold the same value, so sharing the object
// changes no value and halves the allocations. While slots still hold
// doubles the list is hidden from the cycle collector. If a float cannot be
// made, the remaining cells get the shared 0.0, so that the list is whole
// when it is dropped; an owner that gives up before converting clears the
// slots instead.
class FloatMatrixList {
 public:
  // An empty owner with an exception set if the list cannot be made.
  explicit FloatMatrixList(std::size_t n) : n_(n) {
    static_assert(sizeof(PyObject*) == sizeof(double));
    static_assert(sizeof(PyObject*) == sizeof(std::uint64_t));
    list_ = PyRef::steal(
        PyList_New(static_cast<Py_ssize_t>(matrix_cells(n, sizeof(double)))));
    if (!list_) return;
    PyObject_GC_UnTrack(list_.get());
    slots_ = reinterpret_cast<PyListObject*>(list_.get())->ob_item;
  }
  FloatMatrixList(const FloatMatrixList&) = delete;
  FloatMatrixList& operator=(const FloatMatrixList&) = delete;
  ~FloatMatrixList() {
    if (list_ && n_ > 0) {
      std::memset(static_cast<void*>(slots_), 0, n_ * n_ * sizeof *slots_);
    }
  }

  explicit operator bool() const noexcept { return bool(list_); }

  // The zeroed slots as doubles, for the engine to write.
  double* cells() noexcept { return reinterpret_cast<double*>(slots_); }

  // The finished list, or empty with an exception set.
  PyRef finish() {
    PyRef zero = PyRef::steal(PyFloat_FromDouble(0.0));
    if (!zero) return {};
    bool failed = false;
    for (std::size_t i = 0; i < n_; ++i) {
      if (!failed && !pool::proceed()) {
        drop_rows(i);
        throw pool::Stopped();  // the owner clears the slots
      }
      Py_INCREF(zero.get());
      put(i * n_ + i, zero.get());
      for (std::size_t k = i * n_ + i + 1; k < (i + 1) * n_; ++k) {
        PyObject* item = nullptr;
        if (!failed) {
          double value;
          std::memcpy(&value, slots_ + k, sizeof value);
          item = PyFloat_FromDouble(value);
          failed = item == nullptr;  // MemoryError stays set
        }
        if (item == nullptr) {
          item = zero.get();
          Py_INCREF(item);
        }
        Py_INCREF(item);  // the reference of the mirrored cell
        put(k, item);
      }
    }
    {
      // Half a mirror would leave references counted twice and slots
      // empty: once begun it runs to its end.
      pool::Shield whole;
      transpose::mirror_upper(n_, reinterpret_cast<std::uint64_t*>(slots_));
    }
    // Every slot holds a reference now: the list can be tracked, or
    // dropped like any other.
    PyObject_GC_Track(list_.get());
    PyRef list = std::move(list_);
    if (failed) return {};
    return list;
  }

 private:
  // Gives back the references of rows [0, rows), made by finish: one for a
  // diagonal cell, two (its own and its mirror's) for a cell above it.
  void drop_rows(std::size_t rows) noexcept {
    for (std::size_t i = 0; i < rows; ++i) {
      for (std::size_t k = i * n_ + i; k < (i + 1) * n_; ++k) {
        PyObject* item;
        std::memcpy(&item, slots_ + k, sizeof item);
        if (k != i * n_ + i) Py_DECREF(item);
        Py_DECREF(item);
      }
    }
  }

  // A slot takes a reference; memcpy, because the slot held a double.
  void put(std::size_t k, PyObject* item) noexcept {
    std::memcpy(slots_ + k, &item, sizeof item);
  }

  PyRef list_;
  std::size_t n_ = 0;
  PyObject** slots_ = nullptr;
};

PyObject* weighted_pairwise(const char* function_name, const char* metric,
                            PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  PairwiseArgs a;
  auto set = read_set(function_name, args, nargs, kwnames, /*weighted=*/true,
                      /*with_snapshots=*/false, a);
  if (!set) return nullptr;
  FloatMatrixList matrix(set->tree_count());
  if (!matrix) return nullptr;
  all_pairs(*set, distances::metric(metric), matrix.cells(), CellType::f64,
            distances::SquareForm::upper, a.progress);
  set.reset();
  PyRef floats = matrix.finish();
  if (!floats) return nullptr;
  return package_plain(a, std::move(floats)).release();
}

PyObject* weighted_pairwise_with_snapshots(const char* function_name,
                                           const char* metric,
                                           PyObject* const* args,
                                           Py_ssize_t nargs,
                                           PyObject* kwnames) {
  PairwiseArgs a;
  auto set = read_set(function_name, args, nargs, kwnames, /*weighted=*/true,
                      /*with_snapshots=*/true, a);
  if (!set) return nullptr;
  PyRef matrix = new_matrix_bytes(set->tree_count(), sizeof(double));
  if (!matrix) return nullptr;
  all_pairs(*set, distances::metric(metric), PyBytes_AS_STRING(matrix.get()),
            CellType::f64, distances::SquareForm::full, a.progress);
  return package_with_snapshots(a, set->trees(), std::move(matrix),
                                Export::branch_lengths)
      .release();
}

}  // namespace

PyObject* pairwise_kf_from_newick_iter(PyObject* /*module*/,
                                       PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  return guarded_interruptible([&] {
    return weighted_pairwise("pairwise_kf_from_newick_iter", "kf",
                             args, nargs, kwnames);
  });
}

PyObject* pairwise_wrf_from_newick_iter(PyObject* /*module*/,
                                        PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  return guarded_interruptible([&] {
    return weighted_pairwise("pairwise_wrf_from_newick_iter",
                             "wrf", args, nargs, kwnames);
  });
}

PyObject* pairwise_kf_with_snapshots_from_newick_iter(PyObject* /*module*/,
                                                      PyObject* const* args,
                                                      Py_ssize_t nargs,
                                                      PyObject* kwnames) {
  return guarded_interruptible([&] {
    return weighted_pairwise_with_snapshots(
        "pairwise_kf_with_snapshots_from_newick_iter", "kf", args,
        nargs, kwnames);
  });
}

PyObject* pairwise_wrf_with_snapshots_from_newick_iter(PyObject* /*module*/,
                                                       PyObject* const* args,
                                                       Py_ssize_t nargs,
                                                       PyObject* kwnames) {
  return guarded_interruptible([&] {
    return weighted_pairwise_with_snapshots(
        "pairwise_wrf_with_snapshots_from_newick_iter", "wrf",
        args, nargs, kwnames);
  });
}

}  // namespace tesselmark::api
