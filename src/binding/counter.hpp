// The layout of a ProgressCounter, shared by both extension modules: the
// class lives in `tesselmark`, and `tesselkit` recognises its instances and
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

}  // namespace tesselmark::binding
