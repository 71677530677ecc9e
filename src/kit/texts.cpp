// Tree files for `tesselmark_io`: the first pass runs natively with the
// interpreter lock released (a posterior sample is a gigabyte of text);
// what it found comes back as
//
//   (names, lines, starts, ends, block_of, blocks)
//     lines, starts, ends: uint64 bytes; block_of: uint32 bytes
//     blocks: [(line, {label: taxon}, sorted taxa or None), ...]
//
// and a file that cannot be handed out as (line or None, what), for the
// Python layer to raise as its TreeFileError.
#include "kit/texts.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "files/source.hpp"
#include "files/texts.hpp"
#include "kit/call.hpp"

namespace tesselmark::kit {

namespace {

using binding::bind_arguments;
using binding::guarded;
using binding::Signature;

// Decoding is strict, so bytes that are not valid UTF-8 give an empty PyRef with
// UnicodeDecodeError set. Callers test the result and pass the failure up.
PyRef text_of(std::string_view s) {
  return PyRef::steal(PyUnicode_DecodeUTF8(
      s.data(), static_cast<Py_ssize_t>(s.size()), "strict"));
}

// Copies the vector's memory as it lies, in the machine's byte order and without a header: three
// uint64 values become 24 bytes. The reader must know the element width. T has to be a plain
// number type, since its raw bytes are what is handed out.
template <class T>
PyRef bytes_of(const std::vector<T>& values) {
  return PyRef::steal(PyBytes_FromStringAndSize(
      reinterpret_cast<const char*>(values.data()),
      static_cast<Py_ssize_t>(values.size() * sizeof(T))));
}

PyRef block_of(const files::TextBlock& block) {
  PyRef map = PyRef::steal(PyDict_New());
  if (!map) return map;
  for (const auto& [label, name] : block.map) {
    // PyDict_SetItem takes its own references, so both PyRefs may drop theirs at the end of each
    // turn.
    PyRef key = text_of(label);
    PyRef value = text_of(name);
    if (!key || !value || PyDict_SetItem(map.get(), key.get(), value.get()) < 0)
      return PyRef();
  }
  // None means that the block carries no taxa, which a caller can tell apart from an empty list.
  PyRef taxa = PyRef::borrow(Py_None);
  if (block.taxa) {
    taxa = PyRef::steal(PyList_New(0));
    if (!taxa) return taxa;
    for (const std::string& name : *block.taxa) {
      PyRef s = text_of(name);
      if (!s || PyList_Append(taxa.get(), s.get()) < 0) return PyRef();
    }
  }
  PyRef line = PyRef::steal(PyLong_FromUnsignedLongLong(block.line));
  if (!line) return line;
  return PyRef::steal(PyTuple_Pack(3, line.get(), map.get(), taxa.get()));
}

// Needs the interpreter lock, so it runs after the unlocked pass has ended. An empty result at any
// step means that a Python exception is set, and the objects built so far are released by their
// PyRefs.
PyRef texts_of(const files::FileTexts& got) {
  PyRef names = PyRef::steal(PyList_New(0));
  PyRef blocks = PyRef::steal(PyList_New(0));
  if (!names || !blocks) return PyRef();
  for (const std::string& name : got.names) {
    PyRef s = text_of(name);
    if (!s || PyList_Append(names.get(), s.get()) < 0) return PyRef();
  }
  for (const files::TextBlock& block : got.blocks) {
    PyRef b = block_of(block);
    if (!b || PyList_Append(blocks.get(), b.get()) < 0) return PyRef();
  }
  PyRef lines = bytes_of(got.lines);
  PyRef starts = bytes_of(got.starts);
  PyRef ends = bytes_of(got.ends);
  PyRef block_indices = bytes_of(got.block_of);
  if (!lines || !starts || !ends || !block_indices) return PyRef();
  return PyRef::steal(PyTuple_Pack(6, names.get(), lines.get(), starts.get(),
                                   ends.get(), block_indices.get(),
                                   blocks.get()));
}

PyRef fault_of(const files::TextFault& fault) {
  // A fault without a line, such as a file that could not be opened, gives None in the first place
  // of the pair.
  PyRef line = fault.line ? PyRef::steal(PyLong_FromUnsignedLongLong(*fault.line))
                          : PyRef::borrow(Py_None);
  PyRef what = text_of(fault.what);
  if (!line || !what) return PyRef();
  return PyRef::steal(PyTuple_Pack(2, line.get(), what.get()));
}

bool as_utf8(PyObject* obj, std::string& out) {
  Py_ssize_t size = 0;
  const char* utf8 =
      PyUnicode_Check(obj) ? PyUnicode_AsUTF8AndSize(obj, &size) : nullptr;
  if (utf8 == nullptr) {
    // An object that is not a str gets here with no exception set and needs one. A str that cannot
    // be encoded, for example one with a lone surrogate, has already raised its own, which must
    // not be replaced.
    if (!PyErr_Occurred()) binding::raise_not_instance(obj, "str");
    return false;
  }
  out.assign(utf8, static_cast<std::size_t>(size));
  return true;
}

PyObject* texts(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 3> PARAMS = {"path", "display",
                                                        "stem"};
  std::array<PyObject*, PARAMS.size()> slot{};
  if (!bind_arguments(Signature{"file_texts", PARAMS, PARAMS.size()}, args,
                      nargs, kwnames, slot)) {
    return nullptr;
  }
  if (!PyBytes_Check(slot[0])) {
    binding::raise_not_instance(slot[0], "bytes");
    return nullptr;
  }
  // Path, display and stem are copied into C++ strings while the lock is held, because the
  // unlocked pass below must not touch Python objects.
  const std::string path(PyBytes_AS_STRING(slot[0]),
                         static_cast<std::size_t>(PyBytes_GET_SIZE(slot[0])));
  std::string display;
  std::string stem;
  if (!as_utf8(slot[1], display) || !as_utf8(slot[2], stem)) return nullptr;
  // POSIX paths end at the first NUL, so "a\0b" would name the file "a".
  if (path.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "path holds a NUL byte");
    return nullptr;
  }
  files::FileTexts got;
  std::optional<files::TextFault> fault;
  Progress none;
  // The pass reports through `got` and `fault` and raises nothing itself. A false `ran` means that
  // the call was interrupted, and neither of the two is then looked at.
  const bool ran = interruptible_unlocked(none, [&] {
    Result<files::PosixFile> file = files::PosixFile::open(path);
    if (!file) {
      fault = files::TextFault{std::nullopt, file.error().text};
      return;
    }
    files::TextFault found;
    if (!files::file_texts(file.value(), display, stem, got, found))
      fault = std::move(found);
  });
  if (!ran) return nullptr;
  // A fault wins over whatever `got` holds by then, so a partly read file is not handed out.
  if (fault) {
    PyRef f = fault_of(*fault);
    return f ? PyTuple_Pack(2, Py_None, f.get()) : nullptr;
  }
  PyRef t = texts_of(got);
  return t ? PyTuple_Pack(2, t.get(), Py_None) : nullptr;
}

PyObject* rewrite(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 1> PARAMS = {"raw"};
  std::array<PyObject*, PARAMS.size()> slot{};
  if (!bind_arguments(Signature{"pairwise_text", PARAMS, PARAMS.size()}, args,
                      nargs, kwnames, slot)) {
    return nullptr;
  }
  if (!PyBytes_Check(slot[0])) {
    binding::raise_not_instance(slot[0], "bytes");
    return nullptr;
  }
  // The view points into the bytes object, which the caller's argument keeps alive for the whole
  // call.
  const std::string_view raw(
      PyBytes_AS_STRING(slot[0]),
      static_cast<std::size_t>(PyBytes_GET_SIZE(slot[0])));
  std::string out;
  std::string_view run;
  if (!files::pairwise_text(raw, out, run)) {
    PyErr_SetString(PyExc_ValueError, "a quoted label holds a double quote");
    return nullptr;
  }
  return PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()),
                              "strict");
}

}  // namespace

PyObject* file_texts(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  return guarded([&] { return texts(args, nargs, kwnames); });
}

PyObject* pairwise_text(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  return guarded([&] { return rewrite(args, nargs, kwnames); });
}

}  // namespace tesselmark::kit
