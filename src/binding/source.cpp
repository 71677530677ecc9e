#include "binding/source.hpp"

namespace tesselmark::binding {

void PendingError::take_current() { held_ = fetch_normalized(); }

void PendingError::restore() { held_.restore(); }

bool IterSource::pull(Item& out) {
  PyRef item = PyRef::steal(PyIter_Next(iter_));
  if (!item && PyErr_Occurred() == nullptr) return false;  // exhausted
  if (cursor_ == indices_.size()) {
    // Every name has its tree: whatever came is surplus and dropped unread.
    if (!item) PyErr_Clear();
    return false;
  }
  const std::size_t idx = cursor_++;
  if (!item) {
    pending_.take_current();
    return false;
  }
  if (!PyUnicode_Check(item.get())) {
    raise_not_instance(item.get(), "str");
    pending_.take_current();
    return false;
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(item.get(), &size);
  if (utf8 == nullptr) {
    pending_.take_current();
    return false;
  }
  out.text.assign(utf8, static_cast<std::size_t>(size));
  out.map = &maps_[indices_[idx]];  // in range: validated before reading
  return true;
}

std::size_t IterSource::length_hint() {
  Py_ssize_t hint = PyObject_LengthHint(iter_, 0);
  if (hint < 0) {
    // The hint only sizes buffers; a broken __length_hint__ must not
    // fail the call, but its error should not vanish silently either.
    PyErr_WriteUnraisable(iter_);
    return 0;
  }
  return static_cast<std::size_t>(hint);
}

}  // namespace tesselmark::binding
