/*
 * Acquires Python buffers and refuses, with an exception set, those whose layout, size or element
 * type does not fit. The acquiring methods mark the view as held before they check it, so a
 * refused buffer is still released by the destructor. Use each BufferView for one acquisition,
 * since a second would overwrite the first view unreleased.
 */
#include "kit/buffers.hpp"

#include <bit>
#include <cstring>

namespace tesselmark::kit {

namespace {

// The format's type letter, past a native byte-order prefix; 0 for any
// other order or for a format of more than one letter.
char type_letter(const char* format) {
  // The buffer protocol takes a missing format to mean unsigned bytes.
  if (format == nullptr) return 'B';
  if (*format == '@' || *format == '=') ++format;
  if (*format == '<' && std::endian::native == std::endian::little) ++format;
  if (format[0] == '\0' || format[1] != '\0') return 0;
  return format[0];
}

}  // namespace

// The letter alone does not settle the width: a native 'L' is 4 or 8 bytes depending on the
// platform, so with itemsize 8 it gives u64 and with 4 it gives u32. On false, `out` is left
// untouched.
bool cell_type_of(const char* format, Py_ssize_t itemsize,
                  CellType& out) {
  const char letter = type_letter(format);
  if (itemsize == 2 && letter == 'H') {
    out = CellType::u16;
  } else if (itemsize == 4 && (letter == 'I' || letter == 'L')) {
    out = CellType::u32;
  } else if (itemsize == 8 && (letter == 'Q' || letter == 'L')) {
    out = CellType::u64;
  } else if (itemsize == 4 && letter == 'f') {
    out = CellType::f32;
  } else if (itemsize == 8 && letter == 'd') {
    out = CellType::f64;
  } else {
    return false;
  }
  return true;
}

bool BufferView::writable(PyObject* obj, CellType cell, std::size_t cells,
                          const char* what) {
  if (PyObject_GetBuffer(obj, &view_,
                         PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) <
      0) {
    return false;
  }
  held_ = true;
  CellType got;
  if (!cell_type_of(view_.format, view_.itemsize, got) || got != cell ||
      static_cast<std::size_t>(view_.itemsize) != cell_size(cell)) {
    PyErr_Format(PyExc_ValueError, "%s has the wrong element type", what);
    return false;
  }
  // Only the total counts, not the shape: a 3 by 4 array passes for 12 cells.
  if (items() != cells) {
    PyErr_Format(PyExc_ValueError, "%s holds %zu cells, not %zu", what, items(),
                 cells);
    return false;
  }
  return true;
}

bool BufferView::writable_bytes(PyObject* obj, std::size_t bytes,
                                const char* what) {
  // No format is requested, so any one-byte element type passes.
  if (PyObject_GetBuffer(obj, &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) <
      0) {
    return false;
  }
  held_ = true;
  if (view_.itemsize != 1 || static_cast<std::size_t>(view_.len) != bytes) {
    PyErr_Format(PyExc_ValueError, "%s must hold exactly %zu bytes", what,
                 bytes);
    return false;
  }
  return true;
}

bool BufferView::int64s(PyObject* obj, const char* what) {
  if (PyObject_GetBuffer(obj, &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
    return false;
  }
  held_ = true;
  const char letter = type_letter(view_.format);
  if (view_.itemsize != 8 || (letter != 'q' && letter != 'l')) {
    PyErr_Format(PyExc_TypeError, "%s must be an array of int64", what);
    return false;
  }
  return true;
}

bool positions(PyObject* obj, std::size_t bound,
               std::vector<std::uint32_t>& out, const char* what) {
  BufferView view;
  if (!view.int64s(obj, what)) return false;
  const auto* values = static_cast<const std::int64_t*>(view.data());
  out.resize(view.items());
  for (std::size_t k = 0; k < out.size(); ++k) {
    const std::int64_t v = values[k];
    // Negative values do not count from the end: with a bound of 5, 4 passes while 5 and -1 raise.
    // The narrowing below is lossless only while `bound` is at most 2^32. On failure `out` is left
    // partly filled.
    if (v < 0 || static_cast<std::uint64_t>(v) >= bound) {
      PyErr_Format(PyExc_IndexError,
                   "%s: tree index %lld is out of range for %zu trees", what,
                   static_cast<long long>(v), bound);
      return false;
    }
    out[k] = static_cast<std::uint32_t>(v);
  }
  return true;
}

}  // namespace tesselmark::kit
