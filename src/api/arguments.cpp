// Conversion of the pairwise functions' arguments. List-like arguments are
// read through the iteration protocol, so any sequence works; their size
// only decides how much room is reserved up front. Every converter borrows
// the object it converts and copies what it needs into native values.
#include "api/arguments.hpp"

#include <algorithm>
#include <array>

#include "binding/counter.hpp"

namespace tesselmark::api {

namespace {

constexpr std::array<const char*, 6> PARAMS = {"names",          "newick_iter",
                                               "translate_maps", "map_indices",
                                               "rooted",         "progress"};
constexpr std::size_t REQUIRED = 4;

// Room reserved for a list-like argument of `size` items. Only lists and
// tuples are trusted with their length; another sequence's __len__ may
// claim anything, so it merely starts the buffer.
std::size_t reservation(PyObject* arg, Py_ssize_t size) {
  if (size <= 0) return 0;
  const auto n = static_cast<std::size_t>(size);
  if (PyList_CheckExact(arg) || PyTuple_CheckExact(arg)) return n;
  return std::min<std::size_t>(n, 4096);
}

// Hands every item of a list-like argument (`arg` borrowed) to `each`, which
// gets the item borrowed and returns false with an exception set to stop.
// A str is refused although it is a sequence: it is almost always a single
// value passed where a list was meant.
template <class Reserve, class Each>
bool each_item(PyObject* arg, Reserve&& reserve, Each&& each) {
  if (PyUnicode_Check(arg)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(arg)) {
    raise_not_instance(arg, "Sequence");
    return false;
  }
  Py_ssize_t size = PyObject_Size(arg);
  if (size < 0) {
    PyErr_Clear();
    size = 0;
  }
  reserve(reservation(arg, size));
  PyRef iter = PyRef::steal(PyObject_GetIter(arg));
  if (!iter) return false;
  while (true) {
    PyRef item = PyRef::steal(PyIter_Next(iter.get()));
    if (!item) break;
    if (!each(item.get())) return false;
  }
  return PyErr_Occurred() == nullptr;
}

// A str's UTF-8 bytes into `out`; `obj` is borrowed.
bool to_string(PyObject* obj, std::string& out) {
  if (!PyUnicode_Check(obj)) {
    raise_not_instance(obj, "str");
    return false;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(obj, &size);
  if (utf8 == nullptr) return false;
  out.assign(utf8, static_cast<std::size_t>(size));
  return true;
}

bool convert_names(PyObject* arg, std::vector<std::string>& out) {
  return each_item(
      arg, [&](std::size_t n) { out.reserve(n); },
      [&](PyObject* item) { return to_string(item, out.emplace_back()); });
}

bool convert_map(PyObject* dict, snapshot::TranslateMap& out) {
  if (!PyDict_Check(dict)) {
    raise_not_instance(dict, "dict");
    return false;
  }
  out.reserve(static_cast<std::size_t>(PyDict_GET_SIZE(dict)));
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;    // borrowed from the dict
  PyObject* value = nullptr;  // borrowed from the dict
  std::string label;
  std::string name;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!to_string(key, label) || !to_string(value, name)) return false;
    out.insert_or_assign(std::move(label), std::move(name));
  }
  return true;
}

bool convert_maps(PyObject* arg, std::vector<snapshot::TranslateMap>& out) {
  return each_item(
      arg, [&](std::size_t n) { out.reserve(n); },
      [&](PyObject* item) { return convert_map(item, out.emplace_back()); });
}

bool convert_indices(PyObject* arg, std::vector<std::uint64_t>& out) {
  return each_item(
      arg, [&](std::size_t n) { out.reserve(n); },
      [&](PyObject* item) {
        PyRef index = PyRef::steal(PyNumber_Index(item));
        if (!index) return false;
        unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
        if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
          return false;
        }
        out.push_back(value);
        return true;
      });
}

// NumPy's boolean scalar, recognised by name so that NumPy need not be
// importable: "numpy.bool_" before NumPy 2, "numpy.bool" since.
bool is_numpy_bool(PyObject* obj) {
  auto* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  PyRef module = PyRef::steal(PyObject_GetAttrString(type, "__module__"));
  if (!module || !PyUnicode_Check(module.get())) {
    PyErr_Clear();
    return false;
  }
  if (PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) {
    return false;
  }
  PyRef qualname = PyRef::steal(PyType_GetQualName(Py_TYPE(obj)));
  if (!qualname) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_CompareWithASCIIString(qualname.get(), "bool_") == 0 ||
         PyUnicode_CompareWithASCIIString(qualname.get(), "bool") == 0;
}

bool convert_rooted(PyObject* arg, bool& out) {
  if (PyBool_Check(arg)) {
    out = arg == Py_True;
    return true;
  }
  if (!is_numpy_bool(arg)) {
    raise_not_instance(arg, "bool");
    return false;
  }
  PyNumberMethods* number = Py_TYPE(arg)->tp_as_number;
  if (number == nullptr || number->nb_bool == nullptr) {
    PyRef qualname = PyRef::steal(PyType_GetQualName(Py_TYPE(arg)));
    if (!qualname) return false;
    PyErr_Format(PyExc_TypeError,
                 "object of type '%U' does not define a '__bool__' conversion",
                 qualname.get());
    return false;
  }
  int truth = number->nb_bool(arg);
  if (truth < 0) return false;
  out = truth != 0;
  return true;
}

bool convert_progress(PyObject* arg, PyObject*& out) {
  if (arg == Py_None) {
    out = nullptr;
    return true;
  }
  if (!is_progress_counter(arg)) {
    raise_not_instance(arg, "ProgressCounter");
    return false;
  }
  out = arg;
  return true;
}

}  // namespace

bool bind_pairwise_args(const char* function_name, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames,
                        PairwiseArgs& out) {
  std::array<PyObject*, PARAMS.size()> slot{};
  const Signature sig{function_name, PARAMS, REQUIRED};
  if (!bind_arguments(sig, args, nargs, kwnames, slot)) return false;

  if (!convert_names(slot[0], out.names)) return note_processing(PARAMS[0]);
  if (!PyIter_Check(slot[1])) {
    raise_not_instance(slot[1], "Iterator");
    return note_processing(PARAMS[1]);
  }
  out.newick_iter = slot[1];
  if (!convert_maps(slot[2], out.translate_maps)) {
    return note_processing(PARAMS[2]);
  }
  if (!convert_indices(slot[3], out.map_indices)) {
    return note_processing(PARAMS[3]);
  }
  out.rooted = false;
  if (slot[4] != nullptr && !convert_rooted(slot[4], out.rooted)) {
    return note_processing(PARAMS[4]);
  }
  out.progress = nullptr;
  if (slot[5] != nullptr && !convert_progress(slot[5], out.progress)) {
    return note_processing(PARAMS[5]);
  }
  return true;
}

}  // namespace tesselmark::api
