// Steps every pairwise function shares: argument handling up to the tree
// set, and the construction of result objects.
#include "api/pairwise.hpp"

#include <array>
#include <cstddef>
#include <new>

#include "api/input.hpp"
#include "common/checked.hpp"
#include "snapshot/export.hpp"

namespace tesselmark::api {

// Matrices of doubles are written in place into a bytes object's buffer;
// the allocator aligns objects to 16 bytes, so the buffer is aligned if its
// offset in the object is.
static_assert(offsetof(PyBytesObject, ob_sval) % alignof(double) == 0);

std::optional<snapshot::Snapshots> read_trees(
    const char* function_name, PyObject* const* args, Py_ssize_t nargs,
    PyObject* kwnames, bool weighted, bool with_snapshots, PairwiseArgs& out) {
  if (!bind_pairwise_args(function_name, args, nargs, kwnames, out)) {
    return std::nullopt;
  }
  Status valid = validate_iter_args(out.names.size(), out.map_indices,
                                    out.translate_maps.size());
  if (!valid) {
    raise_error(valid.error());
    return std::nullopt;
  }
  return collect_snapshots_from_iter(out.newick_iter, out.translate_maps,
                                     out.map_indices, out.rooted, weighted,
                                     with_snapshots);
}

PyRef new_bytes(std::size_t size) {
  // The object header comes on top of the buffer; the interpreter would
  // report a size beyond that as OverflowError, but it is memory that
  // cannot be had.
  if (size > static_cast<std::size_t>(PY_SSIZE_T_MAX) - sizeof(PyBytesObject)) {
    throw std::bad_alloc();
  }
  return PyRef::steal(
      PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
}

PyRef new_matrix_bytes(std::size_t n, std::size_t cell_size) {
  return new_bytes(matrix_cells(n, cell_size) * cell_size);
}

PyRef string_list(std::span<const std::string> strings) {
  PyRef list =
      PyRef::steal(PyList_New(static_cast<Py_ssize_t>(strings.size())));
  if (!list) return list;
  for (std::size_t i = 0; i < strings.size(); ++i) {
    PyObject* item = PyUnicode_FromStringAndSize(
        strings[i].data(), static_cast<Py_ssize_t>(strings[i].size()));
    if (item == nullptr) return {};
    // Steals the new reference.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

PyRef new_tuple(std::span<PyRef> items) {
  PyRef tuple =
      PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  if (!tuple) return tuple;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // Steals the reference released from the owner.
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i),
                     items[i].release());
  }
  return tuple;
}

PyRef package_plain(const PairwiseArgs& args, PyRef matrix) {
  PyRef tree_names = string_list(args.names);
  if (!tree_names) return {};
  std::array<PyRef, 2> items{std::move(tree_names), std::move(matrix)};
  return new_tuple(items);
}

PyRef package_with_snapshots(const PairwiseArgs& args,
                             const snapshot::Snapshots& set, PyRef matrix,
                             Export kind) {
  const snapshot::ColumnOrder order = snapshot::column_order(set);
  PyRef per_tree;
  if (kind == Export::presence) {
    per_tree = new_bytes(snapshot::presence_bytes(set));
    if (!per_tree) return {};
    snapshot::build_presence_matrix(set, order,
                                    cells_of<std::uint8_t>(per_tree));
  } else {
    per_tree = new_bytes(snapshot::branch_length_bytes(set));
    if (!per_tree) return {};
    snapshot::build_branch_length_matrix(set, order,
                                         cells_of<std::uint8_t>(per_tree));
  }
  PyRef clades = new_bytes(snapshot::bipartition_bytes(set));
  if (!clades) return {};
  snapshot::build_bipartition_bytes(set, order.id_of_column,
                                    cells_of<std::uint8_t>(clades));

  PyRef tree_names = string_list(args.names);
  if (!tree_names) return {};
  PyRef leaf_names = string_list(set.leaf_names);
  if (!leaf_names) return {};
  PyRef split_count = PyRef::steal(PyLong_FromSize_t(set.split_count()));
  if (!split_count) return {};
  std::array<PyRef, 6> items{std::move(tree_names), std::move(matrix),
                             std::move(leaf_names), std::move(split_count),
                             std::move(per_tree),   std::move(clades)};
  return new_tuple(items);
}

}  // namespace tesselmark::api
