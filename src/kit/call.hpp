// What every long call of the kit module shares: the progress target the
// caller passed, and running the native work with the interpreter lock
// released, so that other Python threads (a Dask worker's event loop, a
// progress bar) go on meanwhile.
//
//   caller's target:  None | tesselmark.ProgressCounter | callable(done, total)
//   native work   ──adds finished units──▶  value cell (atomic)
//   calling thread ──reads the cell──▶  the counter's cells, or the callable
//
// The callable is only ever called on the calling thread with the lock held.
#pragma once

#include <cstdint>
#include <memory>

#include "binding/binding.hpp"
#include "binding/counter.hpp"
#include "binding/interrupt.hpp"
#include "binding/lock.hpp"
#include "sets/tree_set.hpp"

namespace tesselmark::kit {

using binding::Cell;
using binding::PyRef;

class Progress {
 public:
  // Checks `target` (borrowed; null or None for none). False with TypeError
  // set when it is neither a ProgressCounter nor callable.
  bool bind(PyObject* target);

  // A new stage of `total` units starts from 0. False with the callable's
  // exception set when it raised.
  bool start(std::uint64_t total);
  // The cell the native work adds finished units to; never null.
  Cell* cell() noexcept { return value_.get(); }
  // Passes the current count on to a callable. False with its exception
  // set when it raised.
  bool report();
  // The stage is complete: the count becomes its total and is reported.
  bool finish();

 private:
  PyRef callable_;
  PyObject* counter_ = nullptr;  // borrowed for the call
  std::shared_ptr<Cell> value_ = std::make_shared<Cell>(0);
  std::uint64_t total_ = 0;
};

// Runs `work` with the interpreter lock released.
template <class Work>
void unlocked(Work&& work) {
  binding::ReleasedLock released;
  work();
}

// Runs `work` with the interpreter lock released under an interrupt scope
// whose polls pass the count on to a progress callable: a signal, or an
// exception the callable raises, stops the work. False with that
// exception set when it was stopped.
template <class Work>
bool interruptible_unlocked(Progress& progress, Work&& work) {
  return binding::interruptible(
      [&] {
        binding::ReleasedLock released;
        work();
      },
      [&progress] { return progress.report(); });
}

}  // namespace tesselmark::kit
