// The native half of `tesselmark_io`: tree files cut into the texts and
// translate maps that the pairwise functions take.
#pragma once

#include "binding/binding.hpp"

namespace tesselmark::kit {

// file_texts(path, display, stem) -> (texts, None) or (None, (line, what))
PyObject* file_texts(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames);

// pairwise_text(raw) -> str; ValueError for a quoted run it cannot carry.
PyObject* pairwise_text(PyObject* module, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames);

}  // namespace tesselmark::kit
