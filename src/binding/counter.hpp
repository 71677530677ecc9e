// ProgressCounter, shared by both extension modules: the class is
// registered by `tesselmark`, and `tesselkit` recognises its instances and
// writes into the same cells, so a counter works with either.
//
//   ProgressCounter object ──> value cell ──┐  shared, reference-counted
//                          └─> total cell   │  64-bit atomics
//   running computation ────────────────────┘  (holds the value cell)
//
// The cells live outside the Python object so that the computation, which
// runs with the interpreter lock released, never depends on a Python object
// staying alive. Every access is relaxed: the counter publishes no other
// data, it only reports how far the loop has come.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "binding/binding.hpp"
#include "binding/lock.hpp"

namespace tesselmark::binding {

using Cell = std::atomic<std::uint64_t>;

struct CounterCells {
  std::shared_ptr<Cell> value;
  std::shared_ptr<Cell> total;
};

struct CounterObject {
  PyObject_HEAD CounterCells cells;
};

// The cells of an object known to be a ProgressCounter (borrowed).
inline CounterCells& counter_cells(PyObject* counter) noexcept {
  return reinterpret_cast<CounterObject*>(counter)->cells;
}

// Creates the ProgressCounter class; a new reference, or null with an
// exception set.
PyObject* new_progress_counter_type();

// Whether `obj` (borrowed) is a ProgressCounter of this module's copy of
// the class. Any class object made by new_progress_counter_type counts:
// they all share one layout, and none can be subclassed.
bool is_progress_counter(PyObject* obj) noexcept;

// n*(n-1)/2 in unsigned 64 bits, saturating: n-1 stops at 0, the product at
// 2^64-1, and the halving then gives 2^63-1.
std::uint64_t pair_total(std::uint64_t n) noexcept;

// Runs compute(Cell*), which writes its matrix into memory the caller
// owns. Without a counter (`counter` null) the lock stays held and there is
// no counter work at all. With one (borrowed, a ProgressCounter) the counter
// is set to 0 of `total`, the lock is released while compute adds finished
// pairs to the value cell, and a completed computation leaves value at
// total. If compute throws, the lock is held again and the counter keeps
// the count it reached.
template <class Compute>
void with_counter(PyObject* counter, std::uint64_t total, Compute&& compute) {
  if (counter == nullptr) {
    compute(nullptr);
    return;
  }
  CounterCells& cells = counter_cells(counter);
  cells.value->store(0, std::memory_order_relaxed);
  cells.total->store(total, std::memory_order_relaxed);
  // The computation's own reference: the cell outlives it whatever happens
  // to the Python object meanwhile.
  std::shared_ptr<Cell> value = cells.value;
  {
    ReleasedLock unlocked;
    compute(value.get());
  }
  value->store(total, std::memory_order_relaxed);
}

}  // namespace tesselmark::binding
