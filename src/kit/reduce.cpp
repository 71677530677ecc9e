/*
 * Gives Python the tile kernels and the matrix transpose as functions that write their results
 * into arrays the caller passes in. Each entry point follows the same path: bind the arguments,
 * acquire every array as an Array, check element types and shapes against the tile, then run the
 * kernel through unlocked(). The checks must all come before the kernel, which gets bare pointers
 * and sizes. The Array objects live on the entry point's stack, so their buffers stay held for as
 * long as the kernel runs.
 */
#include "kit/reduce.hpp"

#include <array>
#include <cstdint>
#include <span>

#include "kit/buffers.hpp"
#include "kit/call.hpp"
#include "reduce/nearest.hpp"
#include "reduce/tally.hpp"
#include "common/transpose.hpp"

namespace tesselmark::kit {

namespace {

using binding::bind_arguments;
using binding::guarded;
using binding::Signature;
using reduce::Tile;
using reduce::TileKind;

// Wider than CellType by i64, which the index, count and integer sum arrays use.
enum class Elem { u16, u32, u64, f32, f64, i64 };

// The format's type letter past a native byte-order prefix, or 0.
char letter_of(const char* format) {
  // The buffer protocol reads a missing format as unsigned bytes, hence 'B'. Only a single letter
  // counts: "<q" gives 'q', while "2q" and an empty string give 0. The big-endian ">q" also gives
  // 0, because '>' is not skipped.
  if (format == nullptr) return 'B';
  if (*format == '@' || *format == '=' || *format == '<') ++format;
  return format[0] != '\0' && format[1] == '\0' ? format[0] : 0;
}

// One acquired C-contiguous array of the element types the kernels take:
// distances as the tile calls write them (uint16, uint32, float32,
// float64), and int64 indices, counts and integer sums.
class Array {
 public:
  // An Array holds nothing until take() succeeds in getting a buffer. It cannot be copied, since
  // two owners would release the same view twice. Call take() once per object: a second call would
  // overwrite a view that was not yet released.
  Array() = default;
  ~Array() {
    if (held_) PyBuffer_Release(&view_);
  }
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;

  // `obj` borrowed. False with an exception set unless it has `dims`
  // dimensions and a known element type (and is writable when asked).
  bool take(PyObject* obj, int dims, bool write, const char* what) {
    // The contiguity flag also asks for shape and strides, so dim() can rely on view_.shape. An
    // object that cannot give a C-contiguous buffer, or a writable one when asked, fails in
    // PyObject_GetBuffer.
    int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT;
    if (write) flags |= PyBUF_WRITABLE;
    if (PyObject_GetBuffer(obj, &view_, flags) < 0) return false;
    // Set right after the buffer is acquired, so that the destructor releases it even when a check
    // below fails.
    held_ = true;
    if (view_.ndim != dims) {
      PyErr_Format(PyExc_ValueError, "%s must have %d dimensions, not %d", what,
                   dims, view_.ndim);
      return false;
    }
    CellType cell{};
    const char letter = letter_of(view_.format);
    if (cell_type_of(view_.format, view_.itemsize, cell)) {
      elem_ = elem_of_cell(cell);
    } else if (view_.itemsize == 8 && (letter == 'q' || letter == 'l')) {
      // Both letters are needed because int64 is 'l' on some platforms and 'q' on others. The size
      // test keeps out a 4-byte 'l'.
      elem_ = Elem::i64;
    } else {
      PyErr_Format(PyExc_TypeError,
                   "%s must hold uint16, uint32, float32, float64 or int64 "
                   "elements",
                   what);
      return false;
    }
    return true;
  }

  Elem elem() const noexcept { return elem_; }
  std::size_t itemsize() const noexcept {
    return static_cast<std::size_t>(view_.itemsize);
  }
  // `d` must be below the number of dimensions that take() checked; there is no bounds check here.
  std::size_t dim(int d) const noexcept {
    return static_cast<std::size_t>(view_.shape[d]);
  }
  // A plain cast with no check of its own: the caller must have compared elem() with T first, or
  // be using another type of the same width on purpose.
  template <class T>
  T* data() const noexcept {
    return static_cast<T*>(view_.buf);
  }

 private:
  // Has no default case, so a compiler can warn when a CellType is added. f64 leaves the switch to
  // reach the final return, which gives every path a value.
  static Elem elem_of_cell(CellType cell) noexcept {
    switch (cell) {
      case CellType::u16:
        return Elem::u16;
      case CellType::u32:
        return Elem::u32;
      case CellType::u64:
        return Elem::u64;
      case CellType::f32:
        return Elem::f32;
      case CellType::f64:
        break;
    }
    return Elem::f64;
  }

  Py_buffer view_{};
  bool held_ = false;
  Elem elem_ = Elem::u32;
};

// Maps a kernel's cell type to the Elem its distance lists must have. The last line catches every
// other type, so a new kernel type needs its own line here.
template <class T>
constexpr Elem elem_of() {
  if constexpr (std::is_same_v<T, std::uint32_t>) return Elem::u32;
  if constexpr (std::is_same_v<T, std::uint64_t>) return Elem::u64;
  if constexpr (std::is_same_v<T, double>) return Elem::f64;
  return Elem::i64;
}

// A d1 of 0 means that the second dimension is not checked, which is how 1-d arrays are passed, as
// they have no shape[1] to read. Callers with 2-d lists therefore have to rule out a width of 0
// beforehand.
bool expect(const Array& a, Elem elem, std::size_t d0, std::size_t d1,
            const char* what) {
  if (a.elem() != elem) {
    PyErr_Format(PyExc_TypeError, "%s has the wrong element type", what);
    return false;
  }
  if (a.dim(0) != d0 || (d1 != 0 && a.dim(1) != d1)) {
    PyErr_Format(PyExc_ValueError, "%s has the wrong shape", what);
    return false;
  }
  return true;
}

bool kind_of(PyObject* obj, TileKind& out) {
  static constexpr std::array<std::pair<const char*, TileKind>, 3> KINDS = {{
      {"rectangle", TileKind::rectangle},
      {"block", TileKind::block},
      {"diagonal", TileKind::diagonal},
  }};
  // Anything but a str skips the comparison and ends in the same ValueError as an unknown name.
  if (PyUnicode_Check(obj)) {
    for (const auto& [name, kind] : KINDS) {
      if (PyUnicode_CompareWithASCIIString(obj, name) == 0) {
        out = kind;
        return true;
      }
    }
  }
  PyErr_SetString(PyExc_ValueError,
                  "kind must be 'rectangle', 'block' or 'diagonal'");
  return false;
}

// The tile's layout from its array; a diagonal tile must be square.
bool tile_of(const Array& cells, PyObject* kind, Tile& tile) {
  // Needs a 2-d array. It fills in the kind and layout only; row_first and col_first are set
  // separately by offer().
  if (!kind_of(kind, tile.kind)) return false;
  tile.rows = cells.dim(0);
  tile.cols = cells.dim(1);
  // The stride counts cells, not bytes. It equals the width because take() accepts only contiguous
  // arrays, so there is no padding between rows.
  tile.stride = tile.cols;
  if (tile.kind == TileKind::diagonal && tile.rows != tile.cols) {
    PyErr_SetString(PyExc_ValueError, "a diagonal tile must be square");
    return false;
  }
  return true;
}

bool as_index(PyObject* obj, std::int64_t& out) {
  const long long v = PyLong_AsLongLong(obj);
  // -1 is a valid integer as well as the error value, so only a pending exception tells them
  // apart.
  if (v == -1 && PyErr_Occurred()) return false;
  out = v;
  return true;
}

// Views the two arrays as one set of lists with dim(1) entries per tree. Nothing is copied, so
// both arrays must outlive the result, and their types and equal shapes must have been checked
// already.
template <class T>
reduce::Lists<T> lists_of(const Array& dist, const Array& index) {
  return {dist.data<T>(), index.data<std::int64_t>(), dist.dim(1)};
}

// T is the tile's cell type, chosen in offer(), and the distance lists must share it. There is one
// list per tile row and, for kinds with both sides, one per tile column, all of the same length k.
// A 100 x 40 tile with k = 5 needs 100 x 5 row lists and 40 x 5 column lists.
template <class T>
bool offer_typed(const Array& cells, const Tile& tile, const Array& row_dist,
                 const Array& row_index, const Array* col_dist,
                 const Array* col_index) {
  const std::size_t k = row_dist.dim(1);
  // Must come before the calls to expect(), which would take a k of 0 as a request to skip the
  // width check.
  if (k == 0) {
    PyErr_SetString(PyExc_ValueError, "the lists must hold at least one tree");
    return false;
  }
  if (!expect(row_dist, elem_of<T>(), tile.rows, k, "row_dist") ||
      !expect(row_index, Elem::i64, tile.rows, k, "row_index")) {
    return false;
  }
  reduce::Lists<T> cols{};
  // For a kind without column lists, `cols` stays empty and any column arrays that were passed go
  // unchecked and unused.
  if (tile.both_sides()) {
    if (col_dist == nullptr || col_index == nullptr) {
      PyErr_SetString(PyExc_ValueError, "this tile kind needs column lists");
      return false;
    }
    if (!expect(*col_dist, elem_of<T>(), tile.cols, k, "col_dist") ||
        !expect(*col_index, Elem::i64, tile.cols, k, "col_index")) {
      return false;
    }
    cols = lists_of<T>(*col_dist, *col_index);
  }
  const reduce::Lists<T> rows = lists_of<T>(row_dist, row_index);
  // Only bare pointers and sizes may be used inside, as no Python call is allowed without the
  // interpreter lock.
  unlocked(
      [&] { reduce::offer_tile(cells.data<const T>(), tile, rows, cols); });
  return true;
}

// Checks what does not depend on the cell type, then lets the tile's element type pick the kernel.
// The lists are changed in place and the call returns None.
PyObject* offer(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames) {
  static constexpr std::array<const char*, 8> PARAMS = {
      "tile",     "kind",      "row_first", "col_first",
      "row_dist", "row_index", "col_dist",  "col_index"};
  std::array<PyObject*, PARAMS.size()> slot{};
  if (!bind_arguments(Signature{"nearest_offer", PARAMS, PARAMS.size()}, args,
                      nargs, kwnames, slot)) {
    return nullptr;
  }
  Array cells, row_dist, row_index, col_dist, col_index;
  Tile tile;
  // The order matters: tile_of() reads the shape of `cells`, so the tile has to be acquired before
  // it.
  if (!cells.take(slot[0], 2, false, "tile") ||
      !tile_of(cells, slot[1], tile) || !as_index(slot[2], tile.row_first) ||
      !as_index(slot[3], tile.col_first) ||
      !row_dist.take(slot[4], 2, true, "row_dist") ||
      !row_index.take(slot[5], 2, true, "row_index")) {
    return nullptr;
  }
  // col_dist alone decides whether there are column lists. If it is not None, col_index has to be
  // an array too. Whether the tile kind needs them is settled in offer_typed.
  const bool cols = slot[6] != Py_None;
  if (cols && (!col_dist.take(slot[6], 2, true, "col_dist") ||
               !col_index.take(slot[7], 2, true, "col_index"))) {
    return nullptr;
  }
  const Array* cd = cols ? &col_dist : nullptr;
  const Array* ci = cols ? &col_index : nullptr;
  bool done = false;
  switch (cells.elem()) {
    case Elem::u32:
      done =
          offer_typed<std::uint32_t>(cells, tile, row_dist, row_index, cd, ci);
      break;
    case Elem::u64:
      done =
          offer_typed<std::uint64_t>(cells, tile, row_dist, row_index, cd, ci);
      break;
    case Elem::f64:
      done = offer_typed<double>(cells, tile, row_dist, row_index, cd, ci);
      break;
    // Array also accepts uint16, float32 and int64, but there is no nearest kernel for them here.
    default:
      PyErr_SetString(PyExc_TypeError,
                      "tile must hold uint32, uint64 or float64");
      break;
  }
  if (!done) return nullptr;
  Py_RETURN_NONE;
}

// The shape of into_dist sets the number of trees and the list length, and the other three arrays
// must match it. Lists of different lengths are therefore refused, not cut or padded.
template <class T>
bool merge_typed(const Array& into_dist, const Array& into_index,
                 const Array& from_dist, const Array& from_index) {
  const std::size_t trees = into_dist.dim(0);
  const std::size_t k = into_dist.dim(1);
  if (k == 0) {
    PyErr_SetString(PyExc_ValueError, "the lists must hold at least one tree");
    return false;
  }
  if (!expect(into_index, Elem::i64, trees, k, "into_index") ||
      !expect(from_dist, elem_of<T>(), trees, k, "from_dist") ||
      !expect(from_index, Elem::i64, trees, k, "from_index")) {
    return false;
  }
  const reduce::Lists<T> into = lists_of<T>(into_dist, into_index);
  unlocked([&] {
    reduce::merge_lists(into, from_dist.data<const T>(),
                        from_index.data<const std::int64_t>(), trees);
  });
  return true;
}

// The `into` arrays must be writable because the merge changes them in place, while read-only
// arrays will do for the `from` pair. The element type of into_dist picks the kernel, and
// merge_typed holds from_dist to the same type.
PyObject* merge(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames) {
  static constexpr std::array<const char*, 4> PARAMS = {
      "into_dist", "into_index", "from_dist", "from_index"};
  std::array<PyObject*, PARAMS.size()> slot{};
  if (!bind_arguments(Signature{"nearest_merge", PARAMS, PARAMS.size()}, args,
                      nargs, kwnames, slot)) {
    return nullptr;
  }
  Array into_dist, into_index, from_dist, from_index;
  if (!into_dist.take(slot[0], 2, true, "into_dist") ||
      !into_index.take(slot[1], 2, true, "into_index") ||
      !from_dist.take(slot[2], 2, false, "from_dist") ||
      !from_index.take(slot[3], 2, false, "from_index")) {
    return nullptr;
  }
  bool done = false;
  switch (into_dist.elem()) {
    case Elem::u32:
      done = merge_typed<std::uint32_t>(into_dist, into_index, from_dist,
                                        from_index);
      break;
    case Elem::u64:
      done = merge_typed<std::uint64_t>(into_dist, into_index, from_dist,
                                        from_index);
      break;
    case Elem::f64:
      done = merge_typed<double>(into_dist, into_index, from_dist, from_index);
      break;
    default:
      PyErr_SetString(PyExc_TypeError,
                      "into_dist must hold uint32, uint64 or float64");
      break;
  }
  if (!done) return nullptr;
  Py_RETURN_NONE;
}

// Row sums are asked for with every kind, column sums only with a block. For the other kinds
// col_sums is not even acquired, so None will do there.
PyObject* sums(PyObject*, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames) {
  static constexpr std::array<const char*, 4> PARAMS = {"tile", "kind",
                                                        "row_sums", "col_sums"};
  std::array<PyObject*, PARAMS.size()> slot{};
  if (!bind_arguments(Signature{"tile_sums", PARAMS, PARAMS.size()}, args,
                      nargs, kwnames, slot)) {
    return nullptr;
  }
  Array cells, row_sums, col_sums;
  Tile tile;
  if (!cells.take(slot[0], 2, false, "tile") ||
      !tile_of(cells, slot[1], tile) ||
      !row_sums.take(slot[2], 1, true, "row_sums")) {
    return nullptr;
  }
  // Integer distances sum in 64-bit integers, floats in doubles.
  const Elem elem = cells.elem();
  const bool integer = elem == Elem::u32 || elem == Elem::u64;
  // The sum arrays must have exactly this type: a uint32 tile with float64 row_sums is a
  // TypeError, not a conversion.
  const Elem sum_elem = integer ? Elem::i64 : Elem::f64;
  if (!integer && elem != Elem::f64) {
    PyErr_SetString(PyExc_TypeError,
                    "tile must hold uint32, uint64 or float64");
    return nullptr;
  }
  if (!expect(row_sums, sum_elem, tile.rows, 0, "row_sums")) return nullptr;
  const bool columns = tile.kind == TileKind::block;
  // The left side acquires the array and the right side reads its shape, so the two cannot be
  // swapped.
  if (columns && (!col_sums.take(slot[3], 1, true, "col_sums") ||
                  !expect(col_sums, sum_elem, tile.cols, 0, "col_sums"))) {
    return nullptr;
  }
  unlocked([&] {
    // int64 and uint64 may alias; the sums stay far below 2^63.
    if (elem == Elem::u32) {
      reduce::tile_sums(cells.data<const std::uint32_t>(), tile,
                        row_sums.data<std::uint64_t>(),
                        columns ? col_sums.data<std::uint64_t>() : nullptr);
    } else if (elem == Elem::u64) {
      reduce::tile_sums(cells.data<const std::uint64_t>(), tile,
                        row_sums.data<std::uint64_t>(),
                        columns ? col_sums.data<std::uint64_t>() : nullptr);
    } else {
      reduce::tile_sums(cells.data<const double>(), tile,
                        row_sums.data<double>(),
                        columns ? col_sums.data<double>() : nullptr);
    }
  });
  Py_RETURN_NONE;
}

// Takes uint32 tiles only. The length of `counts` sets the number of bins handed to the kernel, so
// the caller chooses it to suit the distances it expects.
PyObject* values(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                 PyObject* kwnames) {
  static constexpr std::array<const char*, 3> PARAMS = {"tile", "kind",
                                                        "counts"};
  std::array<PyObject*, PARAMS.size()> slot{};
  if (!bind_arguments(Signature{"count_values", PARAMS, PARAMS.size()}, args,
                      nargs, kwnames, slot)) {
    return nullptr;
  }
  Array cells, counts;
  Tile tile;
  if (!cells.take(slot[0], 2, false, "tile") ||
      !tile_of(cells, slot[1], tile) ||
      !counts.take(slot[2], 1, true, "counts")) {
    return nullptr;
  }
  // The expected sizes come from the arrays themselves, so only the element types can fail here.
  if (!expect(cells, Elem::u32, tile.rows, tile.cols, "tile") ||
      !expect(counts, Elem::i64, counts.dim(0), 0, "counts")) {
    return nullptr;
  }
  // The counts are int64 on the Python side and unsigned in the kernel. C++ allows access through
  // the unsigned type of the same width.
  const std::span<std::uint64_t> bins(counts.data<std::uint64_t>(),
                                      counts.dim(0));
  unlocked([&] {
    reduce::count_values(cells.data<const std::uint32_t>(), tile, bins);
  });
  Py_RETURN_NONE;
}

// Takes float64 tiles. Neighbouring edges bound one bin, so `counts` has one entry fewer than
// `edges`: the edges 0, 1, 2, 5 make three bins.
PyObject* bins(PyObject*, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames) {
  static constexpr std::array<const char*, 4> PARAMS = {"tile", "kind", "edges",
                                                        "counts"};
  std::array<PyObject*, PARAMS.size()> slot{};
  if (!bind_arguments(Signature{"count_bins", PARAMS, PARAMS.size()}, args,
                      nargs, kwnames, slot)) {
    return nullptr;
  }
  Array cells, edges, counts;
  Tile tile;
  if (!cells.take(slot[0], 2, false, "tile") ||
      !tile_of(cells, slot[1], tile) ||
      !edges.take(slot[2], 1, false, "edges") ||
      !counts.take(slot[3], 1, true, "counts")) {
    return nullptr;
  }
  const std::size_t e = edges.dim(0);
  if (!expect(cells, Elem::f64, tile.rows, tile.cols, "tile") ||
      !expect(edges, Elem::f64, e, 0, "edges")) {
    return nullptr;
  }
  const double* edge = edges.data<const double>();
  // Requiring two edges first also keeps e - 1 below from wrapping around when `edges` is empty.
  // Equal neighbours are refused, and so is a NaN, since every comparison with it is false.
  bool increasing = e >= 2;
  for (std::size_t b = 0; increasing && b + 1 < e; ++b) {
    increasing = edge[b] < edge[b + 1];
  }
  if (!increasing) {
    PyErr_SetString(PyExc_ValueError,
                    "edges must be at least two increasing numbers");
    return nullptr;
  }
  // Has to wait for the edge check, because e - 1 is a meaningful length only from two edges on.
  if (!expect(counts, Elem::i64, e - 1, 0, "counts")) return nullptr;
  unlocked([&] {
    reduce::count_bins(cells.data<const double>(), tile, {edge, e},
                       {counts.data<std::uint64_t>(), e - 1});
  });
  Py_RETURN_NONE;
}

// Accepts every element type that Array knows, unlike the other functions here. `out` needs the
// same type with the sides swapped: a 3 x 5 tile goes into a 5 x 3 array.
PyObject* flip(PyObject*, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames) {
  static constexpr std::array<const char*, 2> PARAMS = {"tile", "out"};
  std::array<PyObject*, PARAMS.size()> slot{};
  if (!bind_arguments(Signature{"transpose", PARAMS, PARAMS.size()}, args,
                      nargs, kwnames, slot)) {
    return nullptr;
  }
  Array in, out;
  if (!in.take(slot[0], 2, false, "tile") ||
      !out.take(slot[1], 2, true, "out")) {
    return nullptr;
  }
  const std::size_t rows = in.dim(0), cols = in.dim(1);
  if (!expect(out, in.elem(), cols, rows, "out")) return nullptr;
  unlocked([&] {
    // A transpose moves cells without reading their value, so the width alone picks the kernel:
    // float32 goes with uint32. Array admits only widths of 2, 4 and 8 bytes, which leaves 8 for
    // the default case.
    switch (in.itemsize()) {
      case 2:
        transpose::matrix(in.data<const std::uint16_t>(), rows, cols,
                          out.data<std::uint16_t>());
        break;
      case 4:
        transpose::matrix(in.data<const std::uint32_t>(), rows, cols,
                          out.data<std::uint32_t>());
        break;
      default:
        transpose::matrix(in.data<const std::uint64_t>(), rows, cols,
                          out.data<std::uint64_t>());
        break;
    }
  });
  Py_RETURN_NONE;
}

// F is a template argument, so each entry point gets a plain function of its own that a method
// table can point to, with the call wrapped in guarded().
template <PyObject* (*F)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyObject* guarded_call(PyObject* module, PyObject* const* args,
                       Py_ssize_t nargs, PyObject* kwnames) {
  return guarded([&] { return F(module, args, nargs, kwnames); });
}

// PyMethodDef stores every function as a PyCFunction, whatever its real signature. The step
// through void (*)() avoids the compiler warning about casting between unlike function types.
template <PyObject* (*F)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyCFunction fastcall() {
  return reinterpret_cast<PyCFunction>(
      reinterpret_cast<void (*)()>(guarded_call<F>));
}

// Tells CPython the true signature behind the cast pointer, so entries made by fastcall() must
// carry these flags.
constexpr int FASTCALL = METH_FASTCALL | METH_KEYWORDS;

// The names on the left are the ones Python sees, and they differ from the C++ names. They also
// appear in each function's Signature, so a rename has to change both places. The null entry ends
// the table.
PyMethodDef FUNCTIONS[] = {
    {"nearest_offer", fastcall<offer>(), FASTCALL,
     "nearest_offer(tile, kind, row_first, col_first, row_dist, row_index, "
     "col_dist, col_index)\n--\n\n"
     "Offers a tile's pairs to the nearest lists of its trees."},
    {"nearest_merge", fastcall<merge>(), FASTCALL,
     "nearest_merge(into_dist, into_index, from_dist, from_index)\n--\n\n"
     "Merges nearest lists into others."},
    {"tile_sums", fastcall<sums>(), FASTCALL,
     "tile_sums(tile, kind, row_sums, col_sums)\n--\n\n"
     "A tile's row sums and, for a block, column sums."},
    {"count_values", fastcall<values>(), FASTCALL,
     "count_values(tile, kind, counts)\n--\n\n"
     "Adds a tile's integer distances to counts per value."},
    {"count_bins", fastcall<bins>(), FASTCALL,
     "count_bins(tile, kind, edges, counts)\n--\n\n"
     "Adds a tile's float distances to counts per bin."},
    {"transpose", fastcall<flip>(), FASTCALL,
     "transpose(tile, out)\n--\n\nWrites a tile's transpose into out."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The function objects keep pointers into FUNCTIONS, so the table must live as long as the
// process, as a namespace-scope array does.
bool add_reduce_functions(PyObject* module) {
  return PyModule_AddFunctions(module, FUNCTIONS) == 0;
}

}  // namespace tesselmark::kit
