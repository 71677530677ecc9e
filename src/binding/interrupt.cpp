#include "binding/interrupt.hpp"

#include "binding/lock.hpp"

namespace tesselmark::binding {

bool SignalWatcher::poll() {
  // The work may run with the lock released (ReleasedLock) or held; the
  // thread keeps its thread state either way, so taking the lock back here
  // is PyGILState's ordinary re-entry.
  const bool held = PyGILState_Check() != 0;
  PyGILState_STATE state{};
  if (!held) {
    park_if_finalizing();
    state = PyGILState_Ensure();
  }
  bool stop = PyErr_CheckSignals() < 0;
  if (!stop && hook_) stop = !hook_();
  if (stop) pending_.take_current();
  if (!held) PyGILState_Release(state);
  return stop;
}

void SignalWatcher::raise() {
  if (pending_.empty()) {
    PyErr_SetString(PyExc_SystemError, "native work stopped without a cause");
    return;
  }
  pending_.restore();
}

}  // namespace tesselmark::binding
