// The binding layer's names as this module uses them.
#pragma once

#include "binding/binding.hpp"
#include "binding/counter.hpp"
#include "binding/interrupt.hpp"
#include "binding/lock.hpp"
#include "binding/source.hpp"

namespace tesselmark::api {

using binding::bind_arguments;
using binding::Cell;
using binding::counter_cells;
using binding::CounterCells;
using binding::CounterObject;
using binding::fetch_normalized;
using binding::FetchedError;
using binding::guarded;
using binding::is_progress_counter;
using binding::IterSource;
using binding::new_progress_counter_type;
using binding::note_processing;
using binding::pair_total;
using binding::PendingError;
using binding::PyRef;
using binding::raise_error;
using binding::raise_not_instance;
using binding::ReleasedLock;
using binding::Signature;
using binding::with_counter;

// A function body run under an interrupt scope: a signal whose handler
// raises (Ctrl-C) ends it within a poll interval with that exception,
// whether it is reading, computing or building the result, and no partial
// result is returned.
template <class Body>
PyObject* guarded_interruptible(Body&& body) noexcept {
  return guarded([&]() -> PyObject* {
    PyRef result;
    if (!binding::interruptible([&] { result = PyRef::steal(body()); })) {
      return nullptr;
    }
    return result.release();
  });
}

}  // namespace tesselmark::api
