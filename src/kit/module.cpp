// `tesselkit._core`: the native half of tesselkit, on the same core library
// and binding layer as the tesselmark module. Its functions are private to
// the Python package, which checks and explains the user's arguments.
#include "binding/binding.hpp"
#include "kit/checksum.hpp"
#include "kit/files.hpp"
#include "kit/metrics.hpp"
#include "kit/reduce.hpp"
#include "kit/text.hpp"
#include "kit/texts.hpp"
#include "kit/trees.hpp"

#ifndef TESSELMARK_VERSION
// Used when the build does not define the version; the string reaches Python as `__version__`.
#define TESSELMARK_VERSION "0+unknown"
#endif

namespace tesselmark::kit {

namespace {

using binding::fastcall;
using binding::FASTCALL;

// The text before each `--` line is the signature CPython offers to help() and inspect, so it has
// to follow the parameter list of its function. `metrics` takes no arguments and needs no fastcall
// wrapper. The null entry ends the table.
PyMethodDef FUNCTIONS[] = {
    {"from_newick", fastcall<from_newick>(), FASTCALL,
     "from_newick(texts, translate_maps, map_indices, rooted, lengths, "
     "progress, leaves, names=None)\n--\n\n"
     "Reads a list of Newick strings into a Trees object; errors name a "
     "tree by names[k], or by its position without names."},
    {"read_files", fastcall<read_files>(), FASTCALL,
     "read_files(inputs, burnin, thin, rooted, lengths, total, "
     "progress)\n--\n\n"
     "Reads tree files into (Trees or None, names, file indices as uint32 "
     "bytes, lines as uint64 bytes, tree statements per file)."},
    {"metrics", metrics, METH_NOARGS,
     "metrics()\n--\n\nThe metric table: one dict per metric."},
    {"check_request", fastcall<check_request>(), FASTCALL,
     "check_request(metric, normalize, params)\n--\n\nRaises what a "
     "computation would for these arguments."},
    {"file_texts", fastcall<file_texts>(), FASTCALL,
     "file_texts(path, display, stem)\n--\n\n"
     "Cuts a tree file into tree texts and translate maps for the pairwise "
     "functions: ((names, lines, starts, ends, block_of, blocks), None), "
     "or (None, (line, what)) for a file that cannot be handed out."},
    {"pairwise_text", fastcall<pairwise_text>(), FASTCALL,
     "pairwise_text(raw)\n--\n\n"
     "A tree text with its single-quoted labels in double quotes."},
    {"from_bytes", fastcall<from_bytes>(), FASTCALL,
     "from_bytes(data)\n--\n\nA Trees object from its binary form."},
    {"write_text", fastcall<write_text>(), FASTCALL,
     "write_text(fd, header, prefixes, prefix_ends, matrix, separator, "
     "progress=None)\n--\n\nWrites a matrix as delimited text."},
    {"crc32", fastcall<crc32>(), FASTCALL,
     "crc32(data, value=0)\n--\n\n"
     "zlib's crc32 of a C-contiguous buffer, continuing from value."},
    {nullptr, nullptr, 0, nullptr},
};

// The lambda answers true for success while the PyModule calls answer 0, hence the comparisons.
// The chain stops at the first failure, so a null type is never added. PyModule_AddObjectRef takes
// its own reference, which leaves `type` free to drop the one it holds.
int exec_module(PyObject* module) {
  return binding::exec_guarded([&] {
    binding::PyRef type = binding::PyRef::steal(new_trees_type(module));
    return type && PyModule_AddObjectRef(module, "Trees", type.get()) == 0 &&
           add_reduce_functions(module) &&
           PyModule_AddStringConstant(module, "__version__",
                                      TESSELMARK_VERSION) == 0;
  });
}

// The import machinery runs exec_module once the module object exists; the zero slot ends the
// list.
PyModuleDef_Slot SLOTS[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// The size of 0 declares that the module keeps no state of its own, so the traverse, clear and
// free hooks at the end stay null. Initialisation through slots needs a size that is not negative.
PyModuleDef MODULE = {
    PyModuleDef_HEAD_INIT,
    "tesselkit._core",
    "The native half of tesselkit: interned tree sets and their distances.",
    0,
    FUNCTIONS,
    SLOTS,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace tesselmark::kit

// Hands back the definition, not a finished module: Python creates the module from it and then
// runs the slots. The function name must be PyInit_ followed by the last part of the module's
// name, `_core`.
PyMODINIT_FUNC PyInit__core() {
  return PyModuleDef_Init(&tesselmark::kit::MODULE);
}
