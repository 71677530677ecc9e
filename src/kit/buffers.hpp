// Numpy arrays (or any buffer) crossing into the kit module: the output
// arrays the engine writes straight into, and arrays of tree positions.
// Only what the native side needs is accepted: C-contiguous, native byte
// order, the exact element type; anything else is refused with a message,
// so a caller that bypasses the Python layer still cannot make the engine
// write out of bounds.
#pragma once

#include <cstdint>
#include <vector>

#include "binding/binding.hpp"
#include "sets/compute.hpp"

namespace tesselmark::kit {

// Owns one acquired buffer view.
class BufferView {
 public:
  BufferView() = default;
  ~BufferView() {
    if (held_) PyBuffer_Release(&view_);
  }
  BufferView(const BufferView&) = delete;
  BufferView& operator=(const BufferView&) = delete;

  // A writable C-contiguous buffer of exactly `cells` elements of `cell`
  // type (`obj` borrowed). False with an exception set otherwise.
  bool writable(PyObject* obj, CellType cell, std::size_t cells,
                const char* what);
  // A writable C-contiguous buffer of exactly `bytes` one-byte elements.
  bool writable_bytes(PyObject* obj, std::size_t bytes, const char* what);
  // A C-contiguous buffer of int64 (`obj` borrowed).
  bool int64s(PyObject* obj, const char* what);

  void* data() const noexcept { return view_.buf; }
  std::size_t items() const noexcept {
    return view_.itemsize ? static_cast<std::size_t>(view_.len / view_.itemsize)
                          : 0;
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// Tree positions from an int64 buffer, each checked against `bound`. False
// with IndexError or TypeError set otherwise.
bool positions(PyObject* obj, std::size_t bound,
               std::vector<std::uint32_t>& out, const char* what);

// The element type a buffer format stands for, or false.
bool cell_type_of(const char* format, Py_ssize_t itemsize, CellType& out);

}  // namespace tesselmark::kit
