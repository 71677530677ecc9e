/*
 * Translates between the metric table and Python in both directions. Going out, metrics() walks
 * the table in order and metric_dict turns each row into a dict, with small helpers building the
 * strings, type lists and parameter dicts. Coming in, request_of looks a metric up by name,
 * gathers its parameters and has them checked against that row before filling a request;
 * check_request runs the same path only for the exceptions it may raise. Failure travels upwards
 * as an empty PyRef, null or false with a Python exception set, and PyRef drops half-built objects
 * on every early return.
 */
#include "kit/metrics.hpp"

#include <array>
#include <limits>
#include <string_view>

#include "distances/block.hpp"
#include "sets/request.hpp"

namespace tesselmark::kit {

namespace {

using binding::PyRef;
using distances::MetricInfo;
using distances::ParamInfo;

// The length is passed on explicitly, so `s` need not end in a null byte. The bytes must be UTF-8;
// a failure gives an empty PyRef, which put() turns into false.
PyRef text(std::string_view s) {
  return PyRef::steal(
      PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// Sets `key` of `dict` to `value`, which it takes over; false with an
// exception set when either is missing.
bool put(PyObject* dict, const char* key, PyRef value) {
  // The null test comes first so that callers can pass a freshly built object inline without
  // checking it. The dict takes a reference of its own, and `value` gives up its reference on
  // return.
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

// The types a distance of `metric` can be written in, its own first.
PyRef dtypes(const MetricInfo& metric, bool normalize) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return {};
  // A metric without a normalised form is no error here: Python gets an empty list.
  if (normalize && !metric.normalizable()) return list;
  const CellType own = metric.native(normalize);
  constexpr std::array ALL = {CellType::u32, CellType::u16, CellType::u64,
                              CellType::f64, CellType::f32};
  if (PyList_Append(list.get(), text(cell_name(own)).get()) < 0) return {};
  for (CellType type : ALL) {
    // `own` already stands first, so it is skipped here to avoid a duplicate. With u32 as `own`
    // and only f32 refused by writes(), the order is u32, u16, u64, f64.
    if (type == own || !distances::writes(metric, normalize, type)) continue;
    PyRef name = text(cell_name(type));
    if (!name || PyList_Append(list.get(), name.get()) < 0) return {};
  }
  return list;
}

PyRef param_dict(const ParamInfo& p) {
  PyRef dict = PyRef::steal(PyDict_New());
  // The chain stops at the first failure, so no further Python call is made while an exception is
  // pending.
  if (!dict || !put(dict.get(), "name", text(p.name)) ||
      !put(dict.get(), "option", text(p.option)) ||
      !put(dict.get(), "low", PyRef::steal(PyFloat_FromDouble(p.low))) ||
      !put(dict.get(), "high", PyRef::steal(PyFloat_FromDouble(p.high))) ||
      !put(dict.get(), "default",
           PyRef::steal(PyFloat_FromDouble(p.fallback))) ||
      !put(dict.get(), "help", text(p.help))) {
    return {};
  }
  return dict;
}

// The name of the parameter whose values other than 0 need branch
// lengths, or None.
PyRef lengths_with(const MetricInfo& m) {
  for (const ParamInfo& p : m.params) {
    // A null lengths_with means that the metric has no such parameter. It must match no field, and
    // the function then falls through to None.
    if (m.lengths_with != nullptr && p.field == m.lengths_with) {
      return text(p.name);
    }
  }
  return PyRef::borrow(Py_None);
}

PyRef metric_dict(const MetricInfo& m) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return {};
  PyRef params = PyRef::steal(PyList_New(0));
  if (!params) return {};
  for (const ParamInfo& p : m.params) {
    PyRef one = param_dict(p);
    if (!one || PyList_Append(params.get(), one.get()) < 0) return {};
  }
  // A max_leaves equal to the largest size_t stands for no limit and becomes None, so Python never
  // sees the sentinel number.
  if (!put(dict.get(), "name", text(m.name)) ||
      !put(dict.get(), "label", text(m.label)) ||
      !put(dict.get(), "description", text(m.description)) ||
      !put(dict.get(), "unit", text(m.unit)) ||
      !put(dict.get(), "dtypes", dtypes(m, false)) ||
      !put(dict.get(), "normalized_dtypes", dtypes(m, true)) ||
      !put(dict.get(), "lengths", PyRef::borrow(m.lengths ? Py_True : Py_False)) ||
      !put(dict.get(), "lengths_with", lengths_with(m)) ||
      !put(dict.get(), "rooting", text(distances::rooting_name(m.rooting))) ||
      !put(dict.get(), "max_leaves",
           m.max_leaves == std::numeric_limits<std::size_t>::max()
               ? PyRef::borrow(Py_None)
               : PyRef::steal(PyLong_FromSize_t(m.max_leaves))) ||
      !put(dict.get(), "params", std::move(params))) {
    return {};
  }
  return dict;
}

}  // namespace

// A request's metric and parameters: `metric` a str naming a row of the
// table, `params` None or a dict of str to numbers. False with ValueError
// or TypeError set otherwise.
bool request_of(PyObject* metric, PyObject* params, bool normalize,
                sets::Request& out) {
  if (!PyUnicode_Check(metric)) {
    binding::raise_not_instance(metric, "str");
    return false;
  }
  Py_ssize_t size = 0;
  // `name` points into storage owned by the str, so it is valid only while `metric` is alive.
  const char* name = PyUnicode_AsUTF8AndSize(metric, &size);
  if (name == nullptr) return false;
  Result<const distances::MetricInfo*> row =
      sets::metric_named({name, static_cast<std::size_t>(size)});
  if (!row) {
    binding::raise_error(row.error());
    return false;
  }
  std::vector<std::pair<std::string, double>> given;
  if (params != nullptr && params != Py_None) {
    if (!PyDict_Check(params)) {
      binding::raise_not_instance(params, "dict");
      return false;
    }
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;    // borrowed from the dict
    PyObject* value = nullptr;  // borrowed from the dict
    while (PyDict_Next(params, &pos, &key, &value)) {
      if (!PyUnicode_Check(key)) {
        binding::raise_not_instance(key, "str");
        return false;
      }
      const char* k = PyUnicode_AsUTF8AndSize(key, &size);
      if (k == nullptr) return false;
      // bool is a subclass of int and would pass as a number, so True and False are refused by
      // name. PyNumber_Check also lets through objects that have no float value, such as a
      // complex; PyFloat_AsDouble then raises for those.
      if (PyBool_Check(value) || !PyNumber_Check(value)) {
        PyErr_Format(PyExc_TypeError, "the parameter %U must be a number",
                     key);
        return false;
      }
      const double v = PyFloat_AsDouble(value);
      // -1.0 is also a legal parameter value, so only a pending exception makes it a failure.
      if (v == -1.0 && PyErr_Occurred()) return false;
      given.emplace_back(std::string(k, static_cast<std::size_t>(size)), v);
    }
  }
  Result<distances::MetricParams> checked =
      sets::metric_params(*row.value(), given, normalize);
  if (!checked) {
    binding::raise_error(checked.error());
    return false;
  }
  // `out` is written only after every check has passed, so a failed call leaves it as it was.
  // `normalize` takes part in the check but is not stored here.
  out.metric = row.value();
  out.params = checked.value();
  return true;
}

PyObject* metrics(PyObject*, PyObject*) {
  return binding::guarded([&]() -> PyObject* {
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (const MetricInfo& m : distances::metrics()) {
      PyRef one = metric_dict(m);
      if (!one || PyList_Append(list.get(), one.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

}  // namespace tesselmark::kit

namespace tesselmark::kit {

PyObject* check_request(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return binding::guarded([&]() -> PyObject* {
    static constexpr std::array<const char*, 3> PARAMS = {"metric", "normalize",
                                                          "params"};
    std::array<PyObject*, PARAMS.size()> slot{};
    if (!binding::bind_arguments(
            binding::Signature{"check_request", PARAMS, PARAMS.size()}, args,
            nargs, kwnames, slot)) {
      return nullptr;
    }
    // Any object with a truth value is accepted, not just a bool; -1 means that asking for it
    // raised.
    const int normalize = PyObject_IsTrue(slot[1]);
    if (normalize < 0) return nullptr;
    sets::Request request;
    // The filled request is dropped, since only the exception or its absence matters to the
    // caller.
    if (!request_of(slot[0], slot[2], normalize != 0, request)) return nullptr;
    Py_RETURN_NONE;
  });
}

}  // namespace tesselmark::kit
