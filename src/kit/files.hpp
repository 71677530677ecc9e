// `read_files`: tree files to a Trees object through the native file
// reader, with the interpreter lock released while it reads.
#pragma once

#include "binding/binding.hpp"

namespace tesselmark::kit {

PyObject* read_files(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames);

}  // namespace tesselmark::kit
