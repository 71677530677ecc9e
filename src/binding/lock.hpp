// Releasing the interpreter lock around native work.
#pragma once

#include "binding/binding.hpp"

namespace tesselmark::binding {

// Call before any request for the interpreter lock from a thread that may
// have released it: once the interpreter is finalizing, the thread parks
// for good there (see lock.cpp).
void park_if_finalizing() noexcept;

// Releases the interpreter lock for its lifetime, also when left by an
// exception, so that the lock is always held again before anything unwinds
// into code that touches Python objects.
class ReleasedLock {
 public:
  ReleasedLock() noexcept : state_(PyEval_SaveThread()) {}
  ~ReleasedLock() { take_back(state_); }
  ReleasedLock(const ReleasedLock&) = delete;
  ReleasedLock& operator=(const ReleasedLock&) = delete;

  // Takes the lock back for the given thread state. Once the interpreter is
  // finalizing, a daemon thread that asks for it parks for good instead
  // (see lock.cpp).
  static void take_back(PyThreadState* state) noexcept;

 private:
  PyThreadState* state_;
};

}  // namespace tesselmark::binding
