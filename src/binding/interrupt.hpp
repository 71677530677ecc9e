// Ending long native work when the user asks: a pending signal whose
// handler raises (Ctrl-C) stops the work within a poll interval, and the
// handler's exception is what the call raises.
//
//   calling thread ── Interruptible ──────────────────────────────────────
//     work (lock held or released) ── pool loop ── poll ── poll ── ✗
//                                                   │
//                      lock taken if released ──────┘ PyErr_CheckSignals()
//                      (and the caller's hook: progress) raised? -> stop
//     ── pool::Stopped unwinds the work, the lock is held again ──
//     ── the parked exception is raised: no partial result exists ──
//
// Signal handlers only ever run on the main thread; a call made from any
// other thread cannot be interrupted this way and runs to its end.
#pragma once

#include <functional>
#include <utility>

#include "binding/binding.hpp"
#include "binding/source.hpp"
#include "common/pool.hpp"

namespace tesselmark::binding {

class SignalWatcher final : public pool::Watcher {
 public:
  // `hook` runs on every poll with the lock held; false (with an exception
  // set) stops the work like a signal.
  explicit SignalWatcher(std::function<bool()> hook = {})
      : hook_(std::move(hook)) {}

  bool poll() override;

  // Sets the exception that stopped the work, or SystemError if none was
  // parked (a stop nobody asked for is a fault, never a silent result).
  void raise();

 private:
  std::function<bool()> hook_;
  PendingError pending_;
};

// Runs `work` under an interrupt scope. True when it ran to its end; false
// with the interrupting exception set, the lock held, when it was stopped.
// Other exceptions leave as they are.
template <class Work>
bool interruptible(Work&& work, std::function<bool()> hook = {}) {
  SignalWatcher watcher(std::move(hook));
  try {
    pool::Scope scope(watcher);
    std::forward<Work>(work)();
    scope.throw_if_stopped();
  } catch (const pool::Stopped&) {
    watcher.raise();
    return false;
  }
  return true;
}

}  // namespace tesselmark::binding
