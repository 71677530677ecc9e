// Steps every pairwise function shares: argument handling up to the tree
// set, and the construction of result objects.
#include "api/pairwise.hpp"

#include <array>
#include <cstddef>
#include <new>

#include "api/input.hpp"
#include "binding/counter.hpp"
#include "binding/environment.hpp"
#include "common/checked.hpp"
#include "snapshot/export.hpp"

namespace tesselmark::api {

// Matrices of doubles are written in place into a bytes object's buffer;
// the allocator aligns objects to 16 bytes, so the buffer is aligned if its
// offset in the object is.
static_assert(offsetof(PyBytesObject, ob_sval) % alignof(double) == 0);

std::unique_ptr<const sets::TreeSet> read_set(
    const char* function_name, PyObject* const* args, Py_ssize_t nargs,
    PyObject* kwnames, bool weighted, bool with_snapshots, PairwiseArgs& out) {
  if (!bind_pairwise_args(function_name, args, nargs, kwnames, out)) {
    return nullptr;
  }
  Status valid = validate_iter_args(out.names.size(), out.map_indices,
                                    out.translate_maps.size());
  if (!valid) {
    raise_error(valid.error());
    return nullptr;
  }
  snapshot::ReadOptions options;
  options.rooted = out.rooted;
  options.weighted = weighted;
  options.with_snapshots = with_snapshots;
  std::optional<snapshot::Snapshots> trees = collect_snapshots_from_iter(
      out.newick_iter, out.translate_maps, out.map_indices, options);
  if (!trees) return nullptr;
  return std::make_unique<const sets::TreeSet>(std::move(*trees),
                                               options.rooted);
}

void all_pairs(const sets::TreeSet& set, const distances::MetricInfo& metric,
               void* cells, CellType type, distances::SquareForm form,
               PyObject* counter) {
  const std::size_t n = set.tree_count();
  sets::Request request;
  request.metric = &metric;
  // Read while the lock is held, so that the environment is never read
  // while Python code could be changing it.
  const sets::Tuning tuning = binding::tuning_for(metric.kernel.family, n);
  with_counter(counter, pair_total(n), [&](Cell* progress) {
    request.progress = progress;
    sets::compute_square(set, sets::Rows{}, request, {cells, type, n, form},
                         tuning);
  });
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
