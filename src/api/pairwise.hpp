// The six pairwise functions and what their bodies share: reading the
// trees, and building the result objects.
//
// Matrices go to Python without a second copy: the engine writes straight
// into the buffer of the bytes object that is returned (f64 and u32 cells
// in native order, which is little-endian on every supported target).
#pragma once

#include <bit>
#include <memory>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "api/arguments.hpp"
#include "api/common.hpp"
#include "sets/compute.hpp"
#include "snapshot/snapshots.hpp"

namespace tesselmark::api {

static_assert(std::endian::native == std::endian::little,
              "matrices are handed to Python as little-endian bytes");

// The entry points, as METH_FASTCALL | METH_KEYWORDS functions; `self` is
// the module and unused.
PyObject* pairwise_rf_from_newick_iter(PyObject* self, PyObject* const* args,
                                       Py_ssize_t nargs, PyObject* kwnames);
PyObject* pairwise_rf_with_snapshots_from_newick_iter(PyObject* self,
                                                      PyObject* const* args,
                                                      Py_ssize_t nargs,
                                                      PyObject* kwnames);
PyObject* pairwise_kf_from_newick_iter(PyObject* self, PyObject* const* args,
                                       Py_ssize_t nargs, PyObject* kwnames);
PyObject* pairwise_wrf_from_newick_iter(PyObject* self, PyObject* const* args,
                                        Py_ssize_t nargs, PyObject* kwnames);
PyObject* pairwise_kf_with_snapshots_from_newick_iter(PyObject* self,
                                                      PyObject* const* args,
                                                      Py_ssize_t nargs,
                                                      PyObject* kwnames);
PyObject* pairwise_wrf_with_snapshots_from_newick_iter(PyObject* self,
                                                       PyObject* const* args,
                                                       Py_ssize_t nargs,
                                                       PyObject* kwnames);

// Binds and validates the arguments, then reads the trees into a set that
// keeps what the function needs: branch lengths (`weighted`), and the clade
// table (`with_snapshots`). Null with an exception set on failure.
std::unique_ptr<const sets::TreeSet> read_set(
    const char* function_name, PyObject* const* args, Py_ssize_t nargs,
    PyObject* kwnames, bool weighted, bool with_snapshots, PairwiseArgs& out);

// Every pair of the set's trees by `metric`, through the same engine as
// any tree set's distances: the n x n matrix into `cells` (or only its
// cells j >= i, for SquareForm::upper). With a counter (borrowed, may be
// null) as with_counter describes.
void all_pairs(const sets::TreeSet& set, const distances::MetricInfo& metric,
               void* cells, CellType type, distances::SquareForm form,
               PyObject* counter);

// A bytes object of `size` bytes whose content the caller writes before it
// is shown to anyone. Throws std::bad_alloc for a size no bytes object can
// have; empty with MemoryError set when the memory is not there.
PyRef new_bytes(std::size_t size);

// The writable buffer of a bytes object made by new_bytes, as cells of T.
template <class T>
std::span<T> cells_of(const PyRef& bytes) noexcept {
  return {reinterpret_cast<T*>(PyBytes_AS_STRING(bytes.get())),
          static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())) / sizeof(T)};
}

// (tree_names, matrix): the result of a plain function.
PyRef package_plain(const PairwiseArgs& args, PyRef matrix);

// What an exporting function exports per tree besides the clade bytes.
enum class Export { presence, branch_lengths };

// (tree_names, matrix, leaf_names, split count, per-tree matrix, clade
// bytes): the result of an exporting function, built from the tree set.
PyRef package_with_snapshots(const PairwiseArgs& args,
                             const snapshot::Snapshots& set, PyRef matrix,
                             Export kind);

// A new n x n matrix of T cells as bytes (size checked in 64 bits).
PyRef new_matrix_bytes(std::size_t n, std::size_t cell_size);

// A new list of str from UTF-8 strings.
PyRef string_list(std::span<const std::string> strings);

// A new tuple of the given objects; takes over every reference.
PyRef new_tuple(std::span<PyRef> items);

}  // namespace tesselmark::api
