#include "kit/call.hpp"

#include "common/pool.hpp"
#include "distances/boundary.hpp"

namespace tesselmark::kit {

namespace {

// The ProgressCounter class lives in the tesselmark module; its instances
// are recognised by their deallocator, as tesselmark itself does, so a
// counter from any of its module objects is accepted.
destructor counter_dealloc() {
  static destructor dealloc = nullptr;
  if (dealloc == nullptr) {
    PyRef module = PyRef::steal(PyImport_ImportModule("tesselmark"));
    if (!module) return nullptr;
    PyRef type =
        PyRef::steal(PyObject_GetAttrString(module.get(), "ProgressCounter"));
    if (!type || !PyType_Check(type.get())) return nullptr;
    dealloc = reinterpret_cast<PyTypeObject*>(type.get())->tp_dealloc;
  }
  return dealloc;
}

}  // namespace

bool Progress::bind(PyObject* target) {
  if (target == nullptr || target == Py_None) return true;
  const destructor dealloc = counter_dealloc();
  if (dealloc == nullptr) return false;
  if (Py_TYPE(target)->tp_dealloc == dealloc) {
    counter_ = target;
    // The counter's own cell: a poll from another thread sees the work.
    value_ = binding::counter_cells(target).value;
    return true;
  }
  if (PyCallable_Check(target)) {
    callable_ = PyRef::borrow(target);
    return true;
  }
  PyErr_Format(PyExc_TypeError,
               "progress must be a ProgressCounter or a callable(done, "
               "total), not %.200s",
               Py_TYPE(target)->tp_name);
  return false;
}

bool Progress::start(std::uint64_t total) {
  total_ = total;
  value_->store(0, std::memory_order_relaxed);
  if (counter_ != nullptr) {
    binding::counter_cells(counter_).total->store(total,
                                                  std::memory_order_relaxed);
  }
  return report();
}

bool Progress::report() {
  if (!callable_) return true;
  const std::uint64_t done = value_->load(std::memory_order_relaxed);
  PyRef result = PyRef::steal(PyObject_CallFunction(
      callable_.get(), "KK", static_cast<unsigned long long>(done),
      static_cast<unsigned long long>(total_)));
  return bool(result);
}

bool Progress::finish() {
  value_->store(total_, std::memory_order_relaxed);
  return report();
}

}  // namespace tesselmark::kit
