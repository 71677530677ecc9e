#include "binding/lock.hpp"

#include <unistd.h>

namespace tesselmark::binding {

void park_if_finalizing() noexcept {
  // Once the interpreter is shutting down it ends any daemon thread that
  // asks for the lock with pthread_exit, whose forced unwind cannot pass
  // the noexcept frames and catch-all handlers between here and Python:
  // the process would abort on its way out. Such a thread parks instead,
  // and the process ends it at exit. (The window between this test and
  // the lock request is a few instructions wide.)
  if (_Py_IsFinalizing()) {
    for (;;) pause();
  }
}

void ReleasedLock::take_back(PyThreadState* state) noexcept {
  park_if_finalizing();
  PyEval_RestoreThread(state);
}

}  // namespace tesselmark::binding
