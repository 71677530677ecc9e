// `tesselkit._core.metrics()`: the metric table as Python sees it, from
// which tesselkit.METRICS, the command line and the tiles learn every
// metric.
#pragma once

#include "binding/binding.hpp"
#include "sets/compute.hpp"

namespace tesselmark::kit {

// metrics() -> list of dicts, one per row of the table, in table order:
// name, label, description, unit, dtypes (the numpy types a distance can
// be written in, the default first), normalized_dtypes (empty without a
// normalised form), lengths, rooting ("either", "unrooted" or "rooted"),
// params (a list of dicts: name, option, low, high, default, help).
PyObject* metrics(PyObject* module, PyObject* unused);

// check_request(metric, normalize, params): raises the ValueError (or
// TypeError) a computation would for this metric, normalisation and
// parameters (None or a dict of str to numbers); None when they are good.
PyObject* check_request(PyObject* module, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames);

// The request of a metric named by the str `metric`, with `params` (None
// or a dict of str to numbers) checked against its row. False with
// ValueError or TypeError set otherwise.
bool request_of(PyObject* metric, PyObject* params, bool normalize,
                sets::Request& out);

}  // namespace tesselmark::kit
