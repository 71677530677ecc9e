// `write_text`: a numpy matrix as delimited text into a file descriptor the
// caller opened (the temporary file beside the user's output), with the
// row prefixes (tree names, quoted as the format wants) and the header the
// Python layer prepared. Blocks are formatted and written with the lock
// released, each written while the next is formatted; in between, with the
// lock held, progress is reported and a pending signal (Ctrl-C) ends the
// call with its exception, so the caller can remove the unfinished file.
#include "kit/text.hpp"

#include <array>
#include <cerrno>
#include <string_view>
#include <vector>

#include "kit/buffers.hpp"
#include "common/pool.hpp"
#include "kit/call.hpp"
#include "output/text_matrix.hpp"

namespace tesselmark::kit {

namespace {

using binding::bind_arguments;
using binding::Signature;

// Sets OSError for `code` (an errno value). Returns false.
bool raise_os_error(int code) {
  errno = code;
  PyErr_SetFromErrno(PyExc_OSError);
  return false;
}

bool write_bytes(int fd, std::string_view bytes) {
  int code = 0;
  unlocked([&] { code = output::write_all(fd, bytes); });
  return code == 0 || raise_os_error(code);
}

// Owns a 2-d, C-contiguous matrix view with its element type.
class MatrixBuffer {
 public:
  ~MatrixBuffer() {
    if (held_) PyBuffer_Release(&view_);
  }
  bool acquire(PyObject* obj) {
    if (PyObject_GetBuffer(obj, &view_,
                           PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_ND) < 0) {
      return false;
    }
    held_ = true;
    CellType cell{};
    if (view_.ndim != 2 || !cell_type_of(view_.format, view_.itemsize, cell)) {
      PyErr_SetString(PyExc_TypeError,
                      "matrix must be a 2-d array of uint16, uint32, uint64, "
                      "float32 or float64");
      return false;
    }
    matrix_.data = view_.buf;
    matrix_.cell = cell;
    matrix_.rows = static_cast<std::size_t>(view_.shape[0]);
    matrix_.cols = static_cast<std::size_t>(view_.shape[1]);
    return true;
  }
  const output::MatrixView& matrix() const noexcept { return matrix_; }

 private:
  Py_buffer view_{};
  bool held_ = false;
  output::MatrixView matrix_;
};

// Prefix ends from an int64 buffer: one per row, non-decreasing, within
// the prefix bytes.
bool prefix_ends_of(PyObject* obj, std::size_t rows, std::size_t bytes,
                    std::vector<std::size_t>& out) {
  BufferView view;
  if (!view.int64s(obj, "prefix_ends")) return false;
  if (view.items() != rows) {
    PyErr_Format(PyExc_ValueError,
                 "prefix_ends has %zu entries for a matrix of %zu rows",
                 view.items(), rows);
    return false;
  }
  const auto* values = static_cast<const std::int64_t*>(view.data());
  out.resize(rows);
  std::int64_t last = 0;
  for (std::size_t k = 0; k < rows; ++k) {
    const std::int64_t v = values[k];
    if (v < last || static_cast<std::uint64_t>(v) > bytes) {
      PyErr_SetString(PyExc_ValueError,
                      "prefix_ends must rise from 0 to the prefix length");
      return false;
    }
    out[k] = static_cast<std::size_t>(v);
    last = v;
  }
  return true;
}

PyObject* write(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr std::array<const char*, 7> PARAMS = {
      "fd",     "header",    "prefixes", "prefix_ends",
      "matrix", "separator", "progress"};
  std::array<PyObject*, PARAMS.size()> slot{};
  if (!bind_arguments(Signature{"write_text", PARAMS, 6}, args, nargs, kwnames,
                      slot)) {
    return nullptr;
  }
  const int fd = PyObject_AsFileDescriptor(slot[0]);
  if (fd < 0) return nullptr;
  char* header = nullptr;
  char* prefixes = nullptr;
  Py_ssize_t header_size = 0, prefixes_size = 0;
  if (PyBytes_AsStringAndSize(slot[1], &header, &header_size) < 0 ||
      PyBytes_AsStringAndSize(slot[2], &prefixes, &prefixes_size) < 0) {
    return nullptr;
  }
  MatrixBuffer matrix;
  if (!matrix.acquire(slot[4])) return nullptr;
  std::vector<std::size_t> ends;
  if (!prefix_ends_of(slot[3], matrix.matrix().rows,
                      static_cast<std::size_t>(prefixes_size), ends)) {
    return nullptr;
  }
  Py_ssize_t sep_size = 0;
  const char* sep = PyUnicode_Check(slot[5])
                        ? PyUnicode_AsUTF8AndSize(slot[5], &sep_size)
                        : nullptr;
  if (sep == nullptr || sep_size != 1) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_ValueError,
                      "separator must be a one-character ASCII str");
    }
    return nullptr;
  }
  Progress progress;
  if (!progress.bind(slot[6] ? slot[6] : Py_None)) return nullptr;

  const output::RowText text{
      sep[0],
      {prefixes, static_cast<std::size_t>(prefixes_size)},
      ends,
  };
  output::TextMatrix formatter(matrix.matrix(), text);
  if (!progress.start(formatter.rows())) return nullptr;
  if (!write_bytes(fd, {header, static_cast<std::size_t>(header_size)})) {
    return nullptr;
  }
  bool more = false;
  unlocked([&] { more = formatter.next_block(); });
  while (more) {
    // The block shown is written while the pool formats the next one.
    const std::size_t written = formatter.rows_done();
    int code = 0;
    unlocked([&] {
      pool::Background tasks;
      more = formatter.start_block(tasks);
      for (const auto& chunk : formatter.chunks()) {
        if (code == 0) code = output::write_all(fd, chunk.text());
      }
      tasks.wait();
      if (more) formatter.show_block();
    });
    if (code != 0) {
      raise_os_error(code);
      return nullptr;
    }
    progress.cell()->store(written, std::memory_order_relaxed);
    if (!progress.report() || PyErr_CheckSignals() < 0) return nullptr;
  }
  if (!progress.finish()) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace

PyObject* write_text(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  return binding::guarded([&] { return write(args, nargs, kwnames); });
}

}  // namespace tesselmark::kit
