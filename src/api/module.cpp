// The extension module: multi-phase initialisation whose exec step
// registers the six pairwise functions and the ProgressCounter class, each
// also listed in __all__ in registration order.
//
// The module keeps no state: the functions recognise a ProgressCounter by
// its layout, not through the module they belong to.
#include "api/common.hpp"
#include "api/docs.hpp"
#include "api/pairwise.hpp"
#include "binding/counter.hpp"

#ifndef TESSELMARK_VERSION
#define TESSELMARK_VERSION "0+unknown"
#endif

namespace tesselmark::api {

namespace {

using binding::fastcall;
using binding::FASTCALL;

// In registration order.
PyMethodDef FUNCTIONS[] = {
    {"pairwise_rf_from_newick_iter", fastcall<pairwise_rf_from_newick_iter>(),
     FASTCALL, docs::RF_DOC},
    {"pairwise_rf_with_snapshots_from_newick_iter",
     fastcall<pairwise_rf_with_snapshots_from_newick_iter>(), FASTCALL,
     docs::RF_WITH_SNAPSHOTS_DOC},
    {"pairwise_wrf_with_snapshots_from_newick_iter",
     fastcall<pairwise_wrf_with_snapshots_from_newick_iter>(), FASTCALL,
     docs::WRF_WITH_SNAPSHOTS_DOC},
    {"pairwise_kf_with_snapshots_from_newick_iter",
     fastcall<pairwise_kf_with_snapshots_from_newick_iter>(), FASTCALL,
     docs::KF_WITH_SNAPSHOTS_DOC},
    {"pairwise_wrf_from_newick_iter", fastcall<pairwise_wrf_from_newick_iter>(),
     FASTCALL, docs::WRF_DOC},
    {"pairwise_kf_from_newick_iter", fastcall<pairwise_kf_from_newick_iter>(),
     FASTCALL, docs::KF_DOC},
};

// The module's __all__ (a new reference), created empty if absent.
PyRef all_list(PyObject* module) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (all) return all;
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
  PyErr_Clear();
  all = PyRef::steal(PyList_New(0));
  if (!all) return {};
  if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return {};
  return all;
}

// Appends `name` to __all__, then sets the attribute; all borrowed.
bool add_public(PyObject* module, PyObject* all, PyObject* name,
                PyObject* obj) {
  return PyList_Append(all, name) == 0 &&
         PyObject_SetAttr(module, name, obj) == 0;
}

bool register_all(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "tesselmark: exec expects a module");
    return false;
  }
  PyRef counter_type = PyRef::steal(new_progress_counter_type());
  if (!counter_type) return false;
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return false;
  PyRef all = all_list(module);
  if (!all) return false;

  for (PyMethodDef& def : FUNCTIONS) {
    PyRef function =
        PyRef::steal(PyCMethod_New(&def, module, module_name.get(), nullptr));
    if (!function) return false;
    PyRef name =
        PyRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
    if (!name) return false;
    if (!PyUnicode_Check(name.get())) {
      raise_not_instance(name.get(), "str");
      return false;
    }
    if (!add_public(module, all.get(), name.get(), function.get())) {
      return false;
    }
  }

  PyRef class_name = PyRef::steal(PyUnicode_FromString("ProgressCounter"));
  if (!class_name) return false;
  if (!add_public(module, all.get(), class_name.get(), counter_type.get())) {
    return false;
  }
  // Not public API in __all__, like any package's version.
  return PyModule_AddStringConstant(module, "__version__",
                                    TESSELMARK_VERSION) == 0;
}

int exec_module(PyObject* module) {
  return binding::exec_guarded([&] { return register_all(module); });
}

PyModuleDef_Slot SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

PyModuleDef MODULE = {
    PyModuleDef_HEAD_INIT,
    "tesselmark",
    docs::MODULE_DOC,
    0,
    nullptr,
    SLOTS,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace tesselmark::api

PyMODINIT_FUNC PyInit_tesselmark() {
  return PyModuleDef_Init(&tesselmark::api::MODULE);
}
