// The Trees class and the functions that make sets. Arguments arrive
// already checked and converted by the Python layer (tesselkit), which owns
// the user-facing messages; the checks here keep a direct caller from
// reaching memory it should not, and say plainly what was wrong.
#include "kit/trees.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "binding/environment.hpp"
#include "binding/source.hpp"
#include "common/checked.hpp"
#include "common/result.hpp"
#include "kit/buffers.hpp"
#include "kit/call.hpp"
#include "kit/files.hpp"
#include "kit/metrics.hpp"
#include "sets/compute.hpp"
#include "sets/prune.hpp"
#include "sets/request.hpp"
#include "sets/serialize.hpp"
#include "sets/subset.hpp"
#include "snapshot/export.hpp"

namespace tesselmark::kit {

namespace {

using binding::bind_arguments;
using binding::guarded;
using binding::Signature;

// The interpreter allocates this struct as raw memory, so the shared pointer's lifetime is managed
// by hand: wrap_set constructs it in place and trees_dealloc destroys it. Each object owns one
// share of a const set, which several Trees objects and running calls may hold at once.
struct TreesObject {
  PyObject_HEAD sets::SharedSet set;
};

// The cast is unchecked. It holds for `self` in the type's own methods; an object that comes in as
// an argument has to pass is_trees first.
sets::SharedSet& set_of(PyObject* self) {
  return reinterpret_cast<TreesObject*>(self)->set;
}

void trees_dealloc(PyObject* self) {
  // The type is read before tp_free, since the object's header is gone afterwards. The set's share
  // is given up first, while its memory is still valid.
  PyTypeObject* type = Py_TYPE(self);
  std::destroy_at(&set_of(self));
  type->tp_free(self);
  Py_DECREF(type);  // instances of a heap type own a reference to it
}

// Recognises a Trees object by its deallocator, which needs no lookup of the type object in the
// module. This works because the type cannot be subclassed: a Python subclass would have a
// deallocator of its own and fail the test.
bool is_trees(PyObject* obj) {
  return Py_TYPE(obj)->tp_dealloc == trees_dealloc;
}

bool as_bool(PyObject* obj, bool& out) {
  // Takes any object by its truth value, not just a bool. The truth test can run Python code and
  // raise, in which case `out` keeps its old value and the exception stays set.
  const int truth = PyObject_IsTrue(obj);
  if (truth < 0) return false;
  out = truth != 0;
  return true;
}

bool as_translate_map(PyObject* obj, snapshot::TranslateMap& out) {
  // None leaves the map as it came, which is empty for the freshly made maps of read_newick.
  if (obj == Py_None) return true;
  if (!PyDict_Check(obj)) {
    binding::raise_not_instance(obj, "dict");
    return false;
  }
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;    // borrowed from the dict
  PyObject* value = nullptr;  // borrowed from the dict
  // The dict must not change size during PyDict_Next, so nothing in this loop should call back
  // into Python code that could reach it.
  while (PyDict_Next(obj, &pos, &key, &value)) {
    if (!PyUnicode_Check(key) || !PyUnicode_Check(value)) {
      PyErr_SetString(PyExc_TypeError,
                      "translate must map str labels to str names");
      return false;
    }
    // The sizes are passed along with the pointers so that a label with an embedded NUL keeps its
    // full length. The UTF-8 buffers belong to the str objects, hence the copies into std::string.
    Py_ssize_t ks = 0, vs = 0;
    const char* k = PyUnicode_AsUTF8AndSize(key, &ks);
    if (k == nullptr) return false;
    const char* v = PyUnicode_AsUTF8AndSize(value, &vs);
    if (v == nullptr) return false;
    out.emplace(std::string(k, static_cast<std::size_t>(ks)),
                std::string(v, static_cast<std::size_t>(vs)));
  }
  return true;
}

// The rows of a request: all trees for None, else positions checked
// against the set.
bool rows_of(PyObject* obj, const sets::TreeSet& set,
             std::vector<std::uint32_t>& storage, sets::Rows& rows,
             const char* what) {
  if (obj == Py_None) {
    rows = sets::Rows{};
    return true;
  }
  // Positions are checked against this set's tree count, so they hold for this set and no other;
  // the distances method calls this once per set. `what` names the argument for the message.
  // Callers keep `storage` in the same scope as `rows`.
  if (!positions(obj, set.tree_count(), storage, what)) return false;
  rows.positions = storage;
  // Clearing `all` is what tells an empty choice from None: no positions with `all` false selects
  // no trees, while the default Rows selects every tree.
  rows.all = false;
  return true;
}

// Whether the request's metric can compare `a` with itself or with `b`
// (null): leaves and rootedness alike, lengths and rootedness as the
// metric needs. False with ValueError set otherwise.
bool comparable(const sets::Request& request, const sets::TreeSet& a,
                const sets::TreeSet* b) {
  // Leaf names are compared as whole lists, order included, before the metric's own test. A null
  // `b` skips this, since a set agrees with itself.
  if (b != nullptr &&
      (b->leaf_names() != a.leaf_names() || b->rooted() != a.rooted())) {
    PyErr_SetString(PyExc_ValueError,
                    "the two tree sets differ in leaves or rootedness");
    return false;
  }
  const Status fits = sets::check_sets(*request.metric, request.params, a, b);
  if (!fits) {
    binding::raise_error(fits.error());
    return false;
  }
  return true;
}

// ---- reading ------------------------------------------------------------

// The trees' names for messages: none for None, else one str per tree.
bool tree_names_of(PyObject* obj, std::vector<std::string>& out) {
  // A null pointer means that the optional argument was left out; it is treated like None and
  // leaves `out` empty.
  if (obj == nullptr || obj == Py_None) return true;
  if (!PyList_Check(obj)) {
    binding::raise_not_instance(obj, "list");
    return false;
  }
  out.resize(static_cast<std::size_t>(PyList_GET_SIZE(obj)));
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (!as_text(PyList_GET_ITEM(obj, k), out[k], "a tree name")) return false;
  }
  return true;
}

// from_newick(texts, translate_maps, map_indices, rooted, lengths, progress,
// leaves, names=None) -> (Trees, taxa pruned per tree as uint32 bytes or
// None): the k-th text read with translate_maps[map_indices[k]]. Faults name
// the k-th tree names[k], or by its position without names. A read on the
// common taxa goes over `texts` twice, so it must be a sequence.
PyObject* read_newick(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  static constexpr std::array<const char*, 8> PARAMS = {
      "texts",   "translate_maps", "map_indices", "rooted",
      "lengths", "progress",       "leaves",      "names"};
  std::array<PyObject*, PARAMS.size()> slot{};
  // Seven of the eight parameters are required. The slots start as null, so an omitted `names`
  // reaches tree_names_of as a null pointer.
  if (!bind_arguments(Signature{"from_newick", PARAMS, 7}, args, nargs,
                      kwnames, slot)) {
    return nullptr;
  }
  if (!PyList_Check(slot[1])) {
    binding::raise_not_instance(slot[1], "list");
    return nullptr;
  }
  std::vector<snapshot::TranslateMap> maps(
      static_cast<std::size_t>(PyList_GET_SIZE(slot[1])));
  for (std::size_t k = 0; k < maps.size(); ++k) {
    if (!as_translate_map(PyList_GET_ITEM(slot[1], k), maps[k])) {
      return nullptr;
    }
  }
  std::vector<std::uint64_t> indices;
  if (!PyList_Check(slot[2])) {
    binding::raise_not_instance(slot[2], "list");
    return nullptr;
  }
  indices.resize(static_cast<std::size_t>(PyList_GET_SIZE(slot[2])));
  for (std::size_t k = 0; k < indices.size(); ++k) {
    const unsigned long long v =
        PyLong_AsUnsignedLongLong(PyList_GET_ITEM(slot[2], k));
    // The conversion returns the largest unsigned value on failure, which is also a legal result,
    // so only a pending exception proves an error. Negative numbers fail here as well.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      return nullptr;
    }
    // The reader will index `maps` with these numbers. With two maps, 0 and 1 pass and 2 raises
    // IndexError; with no maps, every index is refused.
    if (v >= maps.size()) {
      PyErr_SetString(PyExc_IndexError, "map index out of range");
      return nullptr;
    }
    indices[k] = v;
  }
  bool rooted = false, lengths = true;
  Progress progress;
  snapshot::LeafChoice leaves;
  if (!as_bool(slot[3], rooted) || !as_bool(slot[4], lengths) ||
      !progress.bind(slot[5]) || !as_leaf_choice(slot[6], leaves)) {
    return nullptr;
  }
  std::vector<std::string> names;
  if (!tree_names_of(slot[7], names)) return nullptr;
  // An empty list of names counts as no names and passes whatever the number of trees. Otherwise
  // three trees need exactly three names.
  if (!names.empty() && names.size() != indices.size()) {
    PyErr_SetString(PyExc_ValueError, "names must give one name per tree");
    return nullptr;
  }
  const snapshot::CallNamer namer(names, snapshot::CallNamer::Taxa::LISTED);
  // Reading on the common taxa goes through the texts twice, so the progress total doubles: 50
  // trees count up to 100.
  const std::size_t passes =
      leaves.rule == snapshot::LeafChoice::Rule::COMMON ? 2 : 1;
  if (!progress.start(indices.size() * passes)) return nullptr;
  // Holds an exception raised by the Python iterable while the C++ reader unwinds with an ordinary
  // Error. It is restored once the read is over.
  binding::PendingError pending;
  snapshot::PruneRecord record;
  // Each pass pulls a fresh iterator on this thread, so the lock stays held.
  const auto run = [&](const snapshot::ReadOptions& options,
                       snapshot::PruneRecord* pruning)
      -> Result<snapshot::Snapshots> {
    // Asking for the iterator anew on every call of `run` is what lets a second pass start from
    // the first text again. An object that is its own iterator, such as a generator, would already
    // be used up by then.
    PyRef iter = PyRef::steal(PyObject_GetIter(slot[0]));
    if (!iter) {
      pending.take_current();
      // This text is a placeholder for the reader's error path. The exception just put into
      // `pending` is what the caller sees, because it is looked at before the Result.
      return Error{"texts cannot be iterated"};
    }
    binding::IterSource source(iter.get(), maps, indices, pending);
    Result<snapshot::Snapshots> set =
        snapshot::ingest(source, options, pruning, namer);
    // A survey pass skips this test. On the other passes that keep a prune record, a read that
    // succeeded can still be turned into an error when the record shows trees lacking taxa.
    if (set && pruning != nullptr && !options.survey) {
      if (auto lacking = snapshot::lacking_error(*pruning, namer))
        return std::move(*lacking);
    }
    return set;
  };
  // Optional because the Result is made inside the callback; it is filled by the time
  // interruptible returns true, and must not be read when it returns false.
  std::optional<Result<snapshot::Snapshots>> read;
  if (!binding::interruptible(
          [&] {
            read.emplace(snapshot::read_choosing(
                leaves, sets::set_read_options(rooted, lengths), record, run));
          },
          [&progress] { return progress.report(); })) {
    return nullptr;
  }
  // The order matters: a pending Python exception also leaves a failed Result behind, and testing
  // the Result first would raise the placeholder text instead of the real cause.
  if (!pending.empty()) {
    pending.restore();
    return nullptr;
  }
  if (!*read) {
    binding::raise_error(read->error());
    return nullptr;
  }
  // Checked after the read, since an empty `texts` is no error to the code above.
  if (read->value().tree_count() == 0) {
    PyErr_SetString(PyExc_ValueError, "no trees to read");
    return nullptr;
  }
  // Moves the snapshots out of `read`, which must not be used for them afterwards. From here on
  // the set is const and shared.
  auto set =
      std::make_shared<const sets::TreeSet>(std::move(*read).value(), rooted);
  // When all trees must have the same leaves nothing is pruned, and None says so. Otherwise the
  // counts go out as raw uint32 values in native byte order: three trees give 12 bytes.
  PyRef pruned =
      leaves.rule == snapshot::LeafChoice::Rule::SAME
          ? PyRef::borrow(Py_None)
          : PyRef::steal(PyBytes_FromStringAndSize(
                reinterpret_cast<const char*>(record.pruned.data()),
                static_cast<Py_ssize_t>(record.pruned.size() *
                                        sizeof(std::uint32_t))));
  // Progress is finished before the Trees object is made, so an exception from the final report
  // ends the call with no object to clean up.
  if (!pruned || !progress.finish()) return nullptr;
  PyRef trees = PyRef::steal(wrap_set(module, std::move(set)));
  if (!trees) return nullptr;
  return PyTuple_Pack(2, trees.get(), pruned.get());
}

PyObject* read_bytes(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  static constexpr std::array<const char*, 1> PARAMS = {"data"};
  std::array<PyObject*, PARAMS.size()> slot{};
  if (!bind_arguments(Signature{"from_bytes", PARAMS, 1}, args, nargs, kwnames,
                      slot)) {
    return nullptr;
  }
  Py_buffer view;
  // Any object with the buffer protocol will do, not just bytes. Asking for a C-contiguous buffer
  // makes the pointer and length describe one unbroken block; a strided view is refused with an
  // exception.
  if (PyObject_GetBuffer(slot[0], &view, PyBUF_C_CONTIGUOUS) < 0) {
    return nullptr;
  }
  Result<sets::SharedSet> set =
      sets::deserialize({static_cast<const std::uint8_t*>(view.buf),
                         static_cast<std::size_t>(view.len)});
  PyBuffer_Release(&view);
  if (!set) {
    binding::raise_error(set.error());
    return nullptr;
  }
  return wrap_set(module, std::move(set).value());
}

// ---- the class ------------------------------------------------------------

PyObject* trees_to_bytes(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    std::string bytes;
    {
      // The set is immutable and kept alive by `self`, so it can be written out without the lock.
      // The Python bytes object is made after this scope, when the lock is held again.
      binding::ReleasedLock released;
      bytes = sets::serialize(*set_of(self));
    }
    return PyBytes_FromStringAndSize(bytes.data(),
                                     static_cast<Py_ssize_t>(bytes.size()));
  });
}

// Implements pickling and copying: returns (from_bytes, (data,)), which the unpickler calls to
// rebuild the object. The function is looked up on the module that the type was created with, so
// both must stay registered together.
PyObject* trees_reduce(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    PyObject* module = PyType_GetModule(Py_TYPE(self));  // borrowed
    if (module == nullptr) return nullptr;
    PyRef load = PyRef::steal(PyObject_GetAttrString(module, "from_bytes"));
    if (!load) return nullptr;
    PyRef bytes = PyRef::steal(trees_to_bytes(self, nullptr));
    if (!bytes) return nullptr;
    // Each O in the format takes a new reference, so the PyRefs may release theirs.
    return Py_BuildValue("(O(O))", load.get(), bytes.get());
  });
}

PyObject* trees_leaf_names(PyObject* self, void*) {
  const std::vector<std::string>& names = set_of(self)->leaf_names();
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(names.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // Unlike the strict decoding used for other texts, undecodable bytes become replacement
    // characters here, so reading the property does not fail on them.
    PyObject* name = PyUnicode_DecodeUTF8(
        names[i].data(), static_cast<Py_ssize_t>(names[i].size()), "replace");
    if (name == nullptr) return nullptr;
    // The list was created at full length with empty slots. An early return above is fine, because
    // list deallocation accepts slots that were not filled.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), name);  // steals
  }
  return list.release();
}

PyObject* trees_tree_count(PyObject* self, void*) {
  return PyLong_FromSize_t(set_of(self)->tree_count());
}
PyObject* trees_split_count(PyObject* self, void*) {
  return PyLong_FromSize_t(set_of(self)->split_count());
}
PyObject* trees_rooted(PyObject* self, void*) {
  return PyBool_FromLong(set_of(self)->rooted());
}
PyObject* trees_has_lengths(PyObject* self, void*) {
  return PyBool_FromLong(set_of(self)->has_lengths());
}

// Non-trivial splits per tree of a view: int64 array filled in.
PyObject* trees_split_sizes(PyObject* self, PyObject* const* args,
                            Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 2> PARAMS = {"rows", "out"};
    std::array<PyObject*, PARAMS.size()> slot{};
    if (!bind_arguments(Signature{"split_sizes", PARAMS, 2}, args, nargs,
                        kwnames, slot)) {
      return nullptr;
    }
    const sets::TreeSet& set = *set_of(self);
    std::vector<std::uint32_t> storage;
    sets::Rows rows;
    if (!rows_of(slot[0], set, storage, rows, "rows")) return nullptr;
    // The number of selected trees, which is the whole set for None. `out` must be a writable
    // uint32 buffer for exactly this many cells.
    const std::size_t n = rows.size(set);
    BufferView out;
    if (!out.writable(slot[1], CellType::u32, n, "out")) return nullptr;
    auto* cells = static_cast<std::uint32_t*>(out.data());
    // Row k of the output belongs to the k-th selected tree, not to tree k: for rows 4 and 1,
    // cells[0] is the count of tree 4 and cells[1] that of tree 1.
    for (std::size_t k = 0; k < n; ++k) {
      cells[k] =
          static_cast<std::uint32_t>(set.trees().snaps[rows.at(k)].ids.size());
    }
    Py_RETURN_NONE;
  });
}

// check(metric, other, normalize, params): raises what distances would
// for these arguments, before any output exists.
PyObject* trees_check(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 4> PARAMS = {
        "metric", "other", "normalize", "params"};
    std::array<PyObject*, PARAMS.size()> slot{};
    if (!bind_arguments(Signature{"check", PARAMS, PARAMS.size()}, args, nargs,
                        kwnames, slot)) {
      return nullptr;
    }
    bool normalize = false;
    sets::Request request;
    if (!as_bool(slot[2], normalize) ||
        !request_of(slot[0], slot[3], normalize, request)) {
      return nullptr;
    }
    // Stays null when `other` is None, which makes comparable test the set against itself.
    const sets::TreeSet* b = nullptr;
    if (slot[1] != Py_None) {
      if (!is_trees(slot[1])) {
        binding::raise_not_instance(slot[1], "Trees");
        return nullptr;
      }
      b = set_of(slot[1]).get();
    }
    if (!comparable(request, *set_of(self), b)) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* trees_distances(PyObject* self, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 9> PARAMS = {
        "metric",    "rows",      "other",    "cols",  "out",
        "condensed", "normalize", "progress", "params"};
    std::array<PyObject*, PARAMS.size()> slot{};
    // Everything but `params` is required, so slot[8] may be null when it reaches request_of.
    if (!bind_arguments(Signature{"distances", PARAMS, PARAMS.size() - 1},
                        args, nargs, kwnames, slot)) {
      return nullptr;
    }
    // A share of its own, not a reference into `self`, keeps the set alive through the unlocked
    // computation below. `b` is held the same way.
    const sets::SharedSet a = set_of(self);
    sets::Request request;
    bool condensed = false, normalize = false;
    Progress progress;
    if (!as_bool(slot[5], condensed) || !as_bool(slot[6], normalize) ||
        !request_of(slot[0], slot[8], normalize, request) ||
        !progress.bind(slot[7])) {
      return nullptr;
    }
    std::vector<std::uint32_t> row_storage, col_storage;
    sets::Rows rows, cols;
    if (!rows_of(slot[1], *a, row_storage, rows, "rows")) return nullptr;
    sets::SharedSet b;
    if (slot[2] != Py_None) {
      if (!is_trees(slot[2])) {
        binding::raise_not_instance(slot[2], "Trees");
        return nullptr;
      }
      b = set_of(slot[2]);
      // `cols` is read only when there is another set. For a square it is ignored and the columns
      // are the rows again.
      if (!rows_of(slot[3], *b, col_storage, cols, "cols")) return nullptr;
    }
    if (!comparable(request, *a, b.get())) return nullptr;
    // A first, short look at the buffer finds its element type, so that the metric can refuse it
    // before the buffer is opened for writing. The probe is released at once and `out` is acquired
    // again below with the full checks.
    Py_buffer probe;
    if (PyObject_GetBuffer(slot[4], &probe, PyBUF_FORMAT) < 0) return nullptr;
    CellType cell{};
    const bool known = cell_type_of(probe.format, probe.itemsize, cell);
    PyBuffer_Release(&probe);
    if (!known || !distances::writes(*request.metric, normalize, cell)) {
      PyErr_SetString(PyExc_TypeError,
                      "out has an element type this metric cannot write");
      return nullptr;
    }
    const std::size_t n = rows.size(*a);
    // Without a second set the result is square, so m equals n. Three rows against two columns of
    // another set need 3 * 2 = 6 cells.
    const std::size_t m = b ? cols.size(*b) : n;
    // Must come before the cell count, whose condensed form uses n alone and would ignore the
    // columns.
    if (condensed && b) {
      PyErr_SetString(PyExc_ValueError, "only a square can be condensed");
      return nullptr;
    }
    const std::size_t cells =
        condensed ? static_cast<std::size_t>(distances::square_pairs(n))
                  : checked_mul(n, m);
    BufferView out;
    if (!out.writable(slot[4], cell, cells, "out")) return nullptr;
    const std::uint64_t total =
        b ? distances::rectangle_pairs(n, m) : distances::square_pairs(n);
    // The total has to be known before progress starts, and the request gets its counter cell only
    // after that.
    if (!progress.start(total)) return nullptr;
    request.progress = progress.cell();
    const sets::Output output{
        out.data(), cell, m,
        condensed ? sets::SquareForm::condensed : sets::SquareForm::full};
    // Two sets read apart are planned as one set of all their trees.
    const std::size_t trees =
        a->tree_count() + (b && b != a ? b->tree_count() : 0);
    const sets::Tuning tuning =
        binding::tuning_for(request.metric->kernel.family, trees);
    // The lock is not held in here, so the computation may touch nothing but C++ data and the
    // memory of `out`, which the BufferView holds until the method returns.
    const bool done = interruptible_unlocked(progress, [&] {
      if (b) {
        sets::compute_rectangle(*a, rows, *b, cols, request, output, tuning);
      } else {
        sets::compute_square(*a, rows, request, output, tuning);
      }
    });
    if (!done || !progress.finish()) return nullptr;
    Py_RETURN_NONE;
  });
}

// A view's split export, as the exporting pairwise functions give it for
// the same trees. Called without arrays it returns (columns, bytes per clade
// row), so that the caller can make them; then again with them.
PyObject* trees_splits(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 4> PARAMS = {"rows", "lengths",
                                                          "matrix", "bits"};
    std::array<PyObject*, PARAMS.size()> slot{};
    if (!bind_arguments(Signature{"splits", PARAMS, 2}, args, nargs, kwnames,
                        slot)) {
      return nullptr;
    }
    const sets::SharedSet set = set_of(self);
    std::vector<std::uint32_t> storage;
    sets::Rows rows;
    bool lengths = false;
    if (!rows_of(slot[0], *set, storage, rows, "rows") ||
        !as_bool(slot[1], lengths)) {
      return nullptr;
    }
    // Refused before any work is done, as the size-only call would otherwise promise a matrix that
    // has no lengths to fill it.
    if (lengths && !set->has_lengths()) {
      PyErr_SetString(PyExc_ValueError,
                      "this tree set was read without branch lengths");
      return nullptr;
    }
    snapshot::Snapshots view;
    {
      binding::ReleasedLock released;
      view = sets::subset(*set, rows);
    }
    const std::size_t columns = view.split_count();
    const std::size_t bit_bytes = snapshot::bipartition_bytes(view);
    // Leaving out either array selects the size-only form. Both calls build the view from scratch,
    // so the second must pass the same rows for the sizes to fit.
    if (slot[2] == nullptr || slot[3] == nullptr) {
      return Py_BuildValue(
          "(nn)", static_cast<Py_ssize_t>(columns),
          static_cast<Py_ssize_t>(columns == 0 ? 0 : bit_bytes / columns));
    }
    BufferView matrix, bits;
    // One cell per tree and split: a float64 with lengths, a single byte for presence. Two trees
    // with five columns take 80 or 10 bytes.
    const std::size_t cells = checked_mul(view.tree_count(), columns);
    if (!(lengths
              ? matrix.writable(slot[2], CellType::f64, cells, "matrix")
              : matrix.writable_bytes(slot[2], cells, "matrix")) ||
        !bits.writable_bytes(slot[3], bit_bytes, "bits")) {
      return nullptr;
    }
    {
      binding::ReleasedLock released;
      // The same order drives the matrix and the clade bits, so that column k of one and row k of
      // the other describe the same split. Computing it separately for each would risk breaking
      // that match.
      const snapshot::ColumnOrder order = snapshot::column_order(view);
      const std::size_t bytes = lengths ? cells * sizeof(double) : cells;
      const std::span<std::uint8_t> per_tree(
          static_cast<std::uint8_t*>(matrix.data()), bytes);
      if (lengths) {
        snapshot::build_branch_length_matrix(view, order, per_tree);
      } else {
        snapshot::build_presence_matrix(view, order, per_tree);
      }
      snapshot::build_bipartition_bytes(
          view, order.id_of_column,
          {static_cast<std::uint8_t*>(bits.data()), bit_bytes});
    }
    Py_RETURN_NONE;
  });
}

// prune(rows, names) -> Trees: the view's trees cut down to `names`, which
// are sorted, distinct taxa of the set.
PyObject* trees_prune(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  return guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 2> PARAMS = {"rows", "names"};
    std::array<PyObject*, PARAMS.size()> slot{};
    if (!bind_arguments(Signature{"prune", PARAMS, 2}, args, nargs, kwnames,
                        slot)) {
      return nullptr;
    }
    const sets::SharedSet set = set_of(self);
    std::vector<std::uint32_t> storage;
    sets::Rows rows;
    if (!rows_of(slot[0], *set, storage, rows, "rows")) return nullptr;
    snapshot::LeafChoice chosen;
    if (!as_leaf_choice(slot[1], chosen)) return nullptr;
    const std::vector<std::string>& names = chosen.names;
    const std::vector<std::string>& have = set->leaf_names();
    // The order of the tests matters, because std::includes requires sorted input. For a set with
    // taxa A, B and C, the list A, C passes; C, A fails as unsorted; A, A as a duplicate; and A, D
    // as not contained.
    if (chosen.rule != snapshot::LeafChoice::Rule::LIST ||
        !std::is_sorted(names.begin(), names.end()) ||
        std::adjacent_find(names.begin(), names.end()) != names.end() ||
        !std::includes(have.begin(), have.end(), names.begin(), names.end())) {
      PyErr_SetString(PyExc_ValueError,
                      "names must be sorted, distinct taxa of the set");
      return nullptr;
    }
    // Prune takes no progress argument, so this one stays unbound and serves just to satisfy the
    // interruptible call.
    Progress progress;
    std::optional<Result<snapshot::Snapshots>> pruned;
    if (!interruptible_unlocked(progress, [&] {
          pruned.emplace(sets::prune(*set, rows, names));
        })) {
      return nullptr;
    }
    if (!*pruned) {
      binding::raise_error(pruned->error());
      return nullptr;
    }
    // Cutting taxa does not change how the trees are read, so the new set takes over the
    // rootedness of the old one. The original set stays as it was.
    auto out = std::make_shared<const sets::TreeSet>(
        std::move(*pruned).value(), set->rooted());
    PyObject* module = PyType_GetModule(Py_TYPE(self));  // borrowed
    if (module == nullptr) return nullptr;
    return wrap_set(module, std::move(out));
  });
}

// The functions flagged METH_FASTCALL | METH_KEYWORDS take more parameters than PyCFunction
// declares. The flags tell the interpreter the real signature, so they must match each function;
// the casts would hide a mismatch from the compiler.
PyMethodDef TREES_METHODS[] = {
    {"to_bytes", trees_to_bytes, METH_NOARGS,
     "The set's binary form, as from_bytes reads it."},
    {"__reduce__", trees_reduce, METH_NOARGS, nullptr},
    {"distances",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void (*)()>(trees_distances)),
     METH_FASTCALL | METH_KEYWORDS,
     "distances(metric, rows, other, cols, out, condensed, normalize, "
     "progress, params=None)\n--\n\nWrites distances into `out`."},
    {"check",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(trees_check)),
     METH_FASTCALL | METH_KEYWORDS,
     "check(metric, other, normalize, params)\n--\n\nRaises what "
     "distances would for these arguments."},
    {"splits",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(trees_splits)),
     METH_FASTCALL | METH_KEYWORDS,
     "splits(rows, lengths, matrix=None, bits=None)\n--\n\nThe split "
     "export of a view."},
    {"split_sizes",
     reinterpret_cast<PyCFunction>(
         reinterpret_cast<void (*)()>(trees_split_sizes)),
     METH_FASTCALL | METH_KEYWORDS,
     "split_sizes(rows, out)\n--\n\nNon-trivial splits per tree."},
    {"prune",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(trees_prune)),
     METH_FASTCALL | METH_KEYWORDS,
     "prune(rows, names)\n--\n\nA view's trees cut down to fewer taxa."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef TREES_GETSET[] = {
    {"leaf_names", trees_leaf_names, nullptr, "Leaf names, sorted.", nullptr},
    {"tree_count", trees_tree_count, nullptr, "Number of trees.", nullptr},
    {"split_count", trees_split_count, nullptr, "Distinct splits.", nullptr},
    {"rooted", trees_rooted, nullptr, "Splits read as clades.", nullptr},
    {"has_lengths", trees_has_lengths, nullptr, "Branch lengths kept.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot TREES_SLOTS[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(trees_dealloc)},
    {Py_tp_methods, TREES_METHODS},
    {Py_tp_getset, TREES_GETSET},
    {Py_tp_doc, const_cast<char*>("An interned tree set (immutable).")},
    {0, nullptr},
};

// Instances cannot be made from Python, which guarantees that each one comes from wrap_set and has
// a constructed set. Without the base-type flag there are no subclasses either, which is_trees
// relies on.
PyType_Spec TREES_SPEC = {
    "tesselkit._core.Trees",
    static_cast<int>(sizeof(TreesObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE |
        Py_TPFLAGS_DISALLOW_INSTANTIATION,
    TREES_SLOTS,
};

}  // namespace

PyObject* new_trees_type(PyObject* module) {
  // Creating the type from the module ties the two together; PyType_GetModule in the reduce and
  // prune methods depends on it.
  return PyType_FromModuleAndSpec(module, &TREES_SPEC, nullptr);
}

PyObject* wrap_set(PyObject* module, sets::SharedSet set) {
  // The type is fetched by name, so the module must expose it as "Trees" before any set can be
  // wrapped.
  PyRef type = PyRef::steal(PyObject_GetAttrString(module, "Trees"));
  if (!type) return nullptr;
  auto* cls = reinterpret_cast<PyTypeObject*>(type.get());
  PyObject* self = cls->tp_alloc(cls, 0);  // new reference
  if (self == nullptr) return nullptr;
  // tp_alloc returns zeroed memory in which no shared pointer lives yet, so it is constructed in
  // place; a plain assignment would act on an object that does not exist. Nothing that can fail
  // may come between the allocation and this line, as trees_dealloc would then destroy an
  // unconstructed pointer.
  new (&set_of(self)) sets::SharedSet(std::move(set));
  return self;
}

PyObject* from_newick(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  // The body allocates strings and vectors, which can throw, and a C++ exception must not unwind
  // into the interpreter's C frames. Keep new work inside the guarded call.
  return guarded([&] { return read_newick(module, args, nargs, kwnames); });
}

PyObject* from_bytes(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  return guarded([&] { return read_bytes(module, args, nargs, kwnames); });
}

}  // namespace tesselmark::kit
