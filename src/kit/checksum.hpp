// `crc32`: the zip checksum of a buffer, computed natively on the pool
// (see output/crc32.hpp), for output files whose data never passes
// through Python.
#pragma once

#include "binding/binding.hpp"

namespace tesselmark::kit {

// crc32(data, value=0) -> int: zlib's crc32 of any C-contiguous buffer,
// continuing from `value`.
PyObject* crc32(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames);

}  // namespace tesselmark::kit
