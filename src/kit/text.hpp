// Matrices as delimited text, written natively (see output/text_matrix.hpp).
#pragma once

#include "binding/binding.hpp"

namespace tesselmark::kit {

// write_text(fd, header, prefixes, prefix_ends, matrix, separator,
// progress=None): writes `header`, then row i of the 2-d `matrix` as
// prefixes[prefix_ends[i-1]:prefix_ends[i]] followed by its cells joined by
// `separator` and a newline. OSError when a write fails; KeyboardInterrupt
// (or another signal's exception) between blocks of rows.
PyObject* write_text(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames);

}  // namespace tesselmark::kit
