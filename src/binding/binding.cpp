// Argument binding, conversion notes and the translation of native failures
// into Python exceptions. Everything here is on cold paths: it runs once
// per call or once per failure.
#include "binding/binding.hpp"

#include <algorithm>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/fault.hpp"

namespace tesselmark::binding {

namespace {

constexpr char PANIC_NAME[] = "tesselmark.PanicException";
constexpr char PANIC_DOC[] =
    "Raised when tesselmark meets an internal fault, a state that valid input "
    "can never produce. It derives from BaseException so that handlers for "
    "ordinary errors do not swallow it.";
constexpr char PANIC_GENERIC_TEXT[] = "tesselmark hit an internal fault";

// Created on first use and kept for the life of the process, so that every
// module object of the process raises the same class.
PyObject* panic_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    type = PyErr_NewExceptionWithDoc(PANIC_NAME, PANIC_DOC, PyExc_BaseException,
                                     nullptr);
  }
  return type;  // borrowed from the static; null with an exception set
}

// A message text as str; invalid UTF-8 cannot make raising fail.
PyRef message_object(std::string_view text) {
  return PyRef::steal(PyUnicode_DecodeUTF8(
      text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

[[gnu::cold]] void raise_panic(const char* what) {
  PyObject* type = panic_type();
  if (type == nullptr) return;
  std::string_view text = (what != nullptr && *what != '\0')
                              ? std::string_view(what)
                              : std::string_view(PANIC_GENERIC_TEXT);
  PyRef message = message_object(text);
  if (!message) return;
  PyErr_SetObject(type, message.get());
}

[[gnu::cold]] void raise_too_many(const Signature& sig, Py_ssize_t given) {
  const std::size_t max = sig.params.size();
  const char* verb = given == 1 ? "was" : "were";
  if (sig.required == max) {
    PyErr_Format(PyExc_TypeError,
                 "%s() takes %zu positional argument%s but %zd %s given",
                 sig.name, max, max == 1 ? "" : "s", given, verb);
  } else {
    PyErr_Format(PyExc_TypeError,
                 "%s() takes from %zu to %zu positional arguments but %zd %s "
                 "given",
                 sig.name, sig.required, max, given, verb);
  }
}

[[gnu::cold]] void raise_missing(const Signature& sig,
                                 std::span<PyObject* const> slots) {
  std::string list;
  std::size_t missing = 0;
  for (std::size_t i = 0; i < sig.required; ++i) missing += slots[i] == nullptr;
  std::size_t listed = 0;
  for (std::size_t i = 0; i < sig.required; ++i) {
    if (slots[i] != nullptr) continue;
    if (listed > 0) {
      if (missing == 2) {
        list += " and ";
      } else {
        list += listed + 1 == missing ? ", and " : ", ";
      }
    }
    list += '\'';
    list += sig.params[i];
    list += '\'';
    ++listed;
  }
  PyErr_Format(PyExc_TypeError,
               "%s() missing %zu required positional argument%s: %s", sig.name,
               missing, missing == 1 ? "" : "s", list.c_str());
}

}  // namespace

bool bind_arguments(const Signature& sig, PyObject* const* args,
                    Py_ssize_t nargs, PyObject* kwnames,
                    std::span<PyObject*> slots) {
  std::fill(slots.begin(), slots.end(), nullptr);
  const std::size_t given = static_cast<std::size_t>(nargs);
  const std::size_t positional = std::min(given, sig.params.size());
  for (std::size_t i = 0; i < positional; ++i) slots[i] = args[i];

  // Keywords before the positional count, as the interpreter checks a
  // Python function's arguments.
  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);  // borrowed
    std::size_t j = 0;
    while (j < sig.params.size() &&
           PyUnicode_CompareWithASCIIString(key, sig.params[j]) != 0) {
      ++j;
    }
    if (j == sig.params.size()) {
      PyErr_Format(PyExc_TypeError,
                   "%s() got an unexpected keyword argument '%U'", sig.name,
                   key);
      return false;
    }
    if (slots[j] != nullptr) {
      PyErr_Format(PyExc_TypeError,
                   "%s() got multiple values for argument '%s'", sig.name,
                   sig.params[j]);
      return false;
    }
    slots[j] = args[nargs + k];
  }

  if (given > sig.params.size()) {
    raise_too_many(sig, nargs);
    return false;
  }
  for (std::size_t i = 0; i < sig.required; ++i) {
    if (slots[i] == nullptr) {
      raise_missing(sig, slots);
      return false;
    }
  }
  return true;
}

void raise_not_instance(PyObject* obj, const char* target) {
  if (obj == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", target);
    return;
  }
  PyRef type_name = PyRef::steal(PyType_GetQualName(Py_TYPE(obj)));
  if (!type_name) return;
  PyErr_Format(PyExc_TypeError, "'%U' object is not an instance of '%s'",
               type_name.get(), target);
}

FetchedError fetch_normalized() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) {
    PyException_SetTraceback(value, traceback);
  }
  // Each of the three is a new reference handed over by the fetch.
  return {PyRef::steal(type), PyRef::steal(value), PyRef::steal(traceback)};
}

void FetchedError::restore() {
  // PyErr_Restore steals the three references.
  PyErr_Restore(type.release(), value.release(), traceback.release());
}

bool note_processing(const char* param) {
  FetchedError error = fetch_normalized();
  if (error.value) {
    PyRef method = PyRef::steal(PyUnicode_InternFromString("add_note"));
    PyRef note =
        PyRef::steal(PyUnicode_FromFormat("while processing '%s'", param));
    if (method && note) {
      PyObject* call_args[2] = {error.value.get(), note.get()};  // borrowed
      PyRef done = PyRef::steal(PyObject_VectorcallMethod(
          method.get(), call_args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
          nullptr));
    }
    // The original failure is the one the caller must see; a failure to
    // attach its note is dropped.
    PyErr_Clear();
  }
  error.restore();
  return false;
}

void raise_error(const Error& error) {
  PyRef message = message_object(error.text);
  if (!message) return;
  PyErr_SetObject(PyExc_ValueError, message.get());
}

namespace detail {

void raise_current_exception() noexcept {
  try {
    throw;
  } catch (const InternalFault& fault) {
    raise_panic(fault.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    // A container asked for more elements than it can ever hold: a size
    // beyond the address space, reported like exhausted memory.
    PyErr_NoMemory();
  } catch (const std::exception& other) {
    raise_panic(other.what());
  } catch (...) {
    raise_panic(nullptr);
  }
}

}  // namespace detail

}  // namespace tesselmark::binding
