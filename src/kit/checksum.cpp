/*
 * Computes a buffer's CRC-32 with the interpreter lock released, continuing from an optional
 * earlier value. Arguments are converted and the buffer acquired before the lock goes, and the
 * Python int is made once it is back.
 */
#include "kit/checksum.hpp"

#include <array>
#include <cstdint>
#include <span>

#include "kit/call.hpp"
#include "output/crc32.hpp"

namespace tesselmark::kit {

namespace {

using binding::bind_arguments;
using binding::Signature;

// Any buffer, read only, released however the call ends.
struct Held {
  Py_buffer view{};
  bool held = false;
  Held() = default;
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() {
    if (held) PyBuffer_Release(&view);
  }
};

PyObject* checksum(PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
  static constexpr std::array<const char*, 2> PARAMS = {"data", "value"};
  std::array<PyObject*, PARAMS.size()> slot{};
  if (!bind_arguments(Signature{"crc32", PARAMS, 1}, args, nargs, kwnames,
                      slot)) {
    return nullptr;
  }
  std::uint32_t start = 0;
  if (slot[1] != nullptr) {
    // An unsigned long can be wider than 32 bits, so the range is checked separately. A negative
    // int already raises in the conversion.
    const unsigned long value = PyLong_AsUnsignedLong(slot[1]);
    if (PyErr_Occurred()) return nullptr;
    if (value > UINT32_MAX) {
      PyErr_SetString(PyExc_OverflowError, "value must fit in 32 bits");
      return nullptr;
    }
    start = static_cast<std::uint32_t>(value);
  }
  Held data;
  if (PyObject_GetBuffer(slot[0], &data.view, PyBUF_C_CONTIGUOUS) < 0) {
    return nullptr;
  }
  data.held = true;
  const std::span<const std::uint8_t> bytes(
      static_cast<const std::uint8_t*>(data.view.buf),
      static_cast<std::size_t>(data.view.len));
  std::uint32_t crc = 0;
  unlocked([&] {
    // The data's checksum is computed on its own, then joined to `start` using the data's length,
    // so checksumming "ab" and passing the result on with "cd" gives the checksum of "abcd".
    crc = output::crc32_combine(start, output::crc32_parallel(bytes),
                                bytes.size());
  });
  return PyLong_FromUnsignedLong(crc);
}

}  // namespace

PyObject* crc32(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames) {
  return binding::guarded([&] { return checksum(args, nargs, kwnames); });
}

}  // namespace tesselmark::kit
