// `tesselkit._core.Trees`: one interned tree set (sets::TreeSet), shared by
// every Python TreeSet view made from it. Immutable; its methods release
// the interpreter lock while the engine runs, so any number of threads may
// use one set at once.
#pragma once

#include "binding/binding.hpp"
#include "sets/tree_set.hpp"

namespace tesselmark::kit {

// Creates the class; a new reference, or null with an exception set.
PyObject* new_trees_type(PyObject* module);

// A new Trees object owning `set` (null with an exception set).
PyObject* wrap_set(PyObject* module, sets::SharedSet set);

// The module-level functions that make sets.
PyObject* from_newick(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames);
PyObject* from_bytes(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames);

}  // namespace tesselmark::kit
