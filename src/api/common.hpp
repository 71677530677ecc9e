// The binding layer's names as this module uses them.
#pragma once

#include "binding/binding.hpp"
#include "binding/counter.hpp"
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
using binding::IterSource;
using binding::note_processing;
using binding::PendingError;
using binding::PyRef;
using binding::raise_error;
using binding::raise_not_instance;
using binding::ReleasedLock;
using binding::Signature;

}  // namespace tesselmark::api
