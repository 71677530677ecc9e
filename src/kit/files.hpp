// `read_files`: tree files to a Trees object through the native file
// reader, with the interpreter lock released while it reads.
#pragma once

#include <string>

#include "binding/binding.hpp"
#include "snapshot/prune.hpp"

namespace tesselmark::kit {

// A str as UTF-8; TypeError naming `what` for anything else.
bool as_text(PyObject* obj, std::string& out, const char* what);

// None or "same", "common", or a list of str (the chosen taxa).
bool as_leaf_choice(PyObject* obj, snapshot::LeafChoice& out);

PyObject* read_files(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames);

}  // namespace tesselmark::kit
