// The small toolkit every entry point of both extension modules is built
// from: an owner for one
// Python reference, positional/keyword argument binding with the
// interpreter's own call-shape messages, the "while processing" notes of
// argument conversion, and the single place where native failures (error
// values, internal faults, exhausted memory) become Python exceptions.
//
// Conventions: a helper that returns bool, an empty PyRef or a null pointer
// has left a Python exception set; one that returns a value has not. A
// PyObject* parameter is borrowed unless its comment says it is stolen; a
// new reference is returned as a PyRef, or as PyObject* only where the
// interpreter takes it (function results, slots).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <span>
#include <utility>

#include "common/result.hpp"

namespace tesselmark::binding {

// Owns one strong reference (or none).
class PyRef {
 public:
  PyRef() noexcept = default;
  // Takes over a new reference, as returned by most C-API calls (steals).
  static PyRef steal(PyObject* obj) noexcept { return PyRef(obj); }
  // Adds a reference of its own to a borrowed object.
  static PyRef borrow(PyObject* obj) noexcept {
    Py_XINCREF(obj);
    return PyRef(obj);
  }

  PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    PyRef old(std::exchange(obj_, std::exchange(other.obj_, nullptr)));
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  ~PyRef() { Py_XDECREF(obj_); }

  // Borrowed: valid while this owner keeps it.
  PyObject* get() const noexcept { return obj_; }
  // Hands the reference to the caller, e.g. as a function's return value.
  PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
  explicit operator bool() const noexcept { return obj_ != nullptr; }

 private:
  explicit PyRef(PyObject* obj) noexcept : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

// The shape of a function's parameters: all positional-or-keyword, the
// first `required` of them without default.
struct Signature {
  const char* name;  // "pairwise_rf_from_newick_iter", without "()"
  std::span<const char* const> params;
  std::size_t required;
};

// Matches a vectorcall's arguments to the parameters. On success slots[i]
// is the argument of params[i] (borrowed from the call) or null when
// omitted. On failure raises TypeError with the interpreter's wording for
// surplus, unexpected, repeated or missing arguments.
bool bind_arguments(const Signature& sig, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames,
                    std::span<PyObject*> slots);

// Raises TypeError "'{type}' object is not an instance of '{target}'", or
// "'None' is not an instance of '{target}'". `obj` is borrowed.
void raise_not_instance(PyObject* obj, const char* target);

// The exception that is set, taken (so cleared) and normalised, with its
// traceback attached to the value. Each owner holds a new reference.
struct FetchedError {
  PyRef type;
  PyRef value;
  PyRef traceback;
  // Sets it as the current exception again; the owners are empty after.
  void restore();
};
FetchedError fetch_normalized();

// Adds the note "while processing '{param}'" to the exception that is set,
// which keeps its type. Returns false so callers can `return note(...)`.
bool note_processing(const char* param);

// Raises ValueError with the error's text.
void raise_error(const Error& error);

// Runs `body` (which returns a new reference, or null with an exception
// set) so that no C++ exception leaves it: std::bad_alloc becomes
// MemoryError, an internal fault or any other exception the panic
// exception.
template <class Body>
PyObject* guarded(Body&& body) noexcept;

namespace detail {
// Sets the Python exception matching the C++ exception in flight.
[[gnu::cold]] void raise_current_exception() noexcept;
}  // namespace detail

// A METH_FASTCALL | METH_KEYWORDS function as a method table takes it.
template <PyObject* (*F)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>
PyCFunction fastcall() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

inline constexpr int FASTCALL = METH_FASTCALL | METH_KEYWORDS;

// Runs a module's exec step, `body` (true on success, false with an
// exception set), as guarded does: 0, or -1 with an exception set.
template <class Body>
int exec_guarded(Body&& body) noexcept;

template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    detail::raise_current_exception();
    return nullptr;
  }
}

template <class Body>
int exec_guarded(Body&& body) noexcept {
  PyObject* done = guarded([&]() -> PyObject* {
    if (!body()) return nullptr;
    Py_RETURN_NONE;
  });
  if (done == nullptr) return -1;
  Py_DECREF(done);
  return 0;
}

}  // namespace tesselmark::binding
