// The ProgressCounter class: a heap type that cannot be subclassed, has no
// attribute dictionary and no weak-reference slot; an instance is the
// Python header plus the two shared cells.
#include "binding/counter.hpp"

#include <array>
#include <limits>
#include <new>
#include <vector>

namespace tesselmark::binding {

namespace {

constexpr char PROGRESS_COUNTER_DOC[] = R"doc(ProgressCounter()
--

Thread-safe counter of finished tree pairs that Python code can read on its
own schedule while the native pairwise computation runs in another thread.

Construct with `tesselmark.ProgressCounter()`, pass to any of the
`pairwise_*_from_newick_iter` functions as `progress=...`. The function
(a) resets the counter and sets its `total` to `n*(n-1)/2` at entry,
(b) atomically increments the counter as the worker threads finish rows,
and (c) releases the GIL while the parallel loop runs, so a polling
Python thread can keep reading the counter.

Reading is lock-free: `.value()` is a single atomic load (~1 ns).)doc";

constexpr char VALUE_DOC[] = R"doc(value($self)
--

Pairs completed so far (lock-free atomic load).)doc";

constexpr char TOTAL_DOC[] = R"doc(total($self)
--

Total pairs the in-flight call will compute (``n*(n-1)/2``), or ``0``
before any call has started.)doc";

constexpr char FRACTION_DOC[] = R"doc(fraction($self)
--

``value() / total()`` clamped to ``[0.0, 1.0]``. Returns ``0.0`` if
no call has started yet (``total == 0``).)doc";

constexpr char RESET_DOC[] = R"doc(reset($self)
--

Reset `value` and `total` to ``0``. Called automatically at the start
of every pairwise call that takes this counter; exposed so consumers
can also reset between manual runs.)doc";


CounterObject* as_counter(PyObject* self) noexcept {
  return reinterpret_cast<CounterObject*>(self);
}

// The constructor takes nothing; anything passed gets the same messages as
// a surplus argument to a pairwise function.
bool check_no_arguments(PyObject* args, PyObject* kwargs) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  std::vector<PyObject*> values;  // positional, then keyword values
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    values.push_back(PyTuple_GET_ITEM(args, i));  // borrowed
  }
  PyRef kwnames;
  if (kwargs != nullptr && PyDict_GET_SIZE(kwargs) > 0) {
    kwnames = PyRef::steal(PyTuple_New(PyDict_GET_SIZE(kwargs)));
    if (!kwnames) return false;
    Py_ssize_t pos = 0;
    Py_ssize_t k = 0;
    PyObject* key = nullptr;    // borrowed from the dict
    PyObject* value = nullptr;  // borrowed from the dict
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      Py_INCREF(key);
      PyTuple_SET_ITEM(kwnames.get(), k++, key);  // steals the new reference
      values.push_back(value);
    }
  }
  const Signature sig{"ProgressCounter.__new__", {}, 0};
  return bind_arguments(sig, values.data(), nargs, kwnames.get(), {});
}

PyObject* counter_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    if (!check_no_arguments(args, kwargs)) return nullptr;
    // Cells first: once the object exists, its deallocator expects them.
    CounterCells cells{std::make_shared<Cell>(0), std::make_shared<Cell>(0)};
    PyObject* self = type->tp_alloc(type, 0);  // new reference
    if (self == nullptr) return nullptr;
    new (&as_counter(self)->cells) CounterCells(std::move(cells));
    return self;
  });
}

void counter_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  as_counter(self)->cells.~CounterCells();
  type->tp_free(self);
  Py_DECREF(type);  // instances of a heap type own a reference to it
}

PyObject* counter_value(PyObject* self, PyObject*) {
  return PyLong_FromUnsignedLongLong(
      as_counter(self)->cells.value->load(std::memory_order_relaxed));
}

PyObject* counter_total(PyObject* self, PyObject*) {
  return PyLong_FromUnsignedLongLong(
      as_counter(self)->cells.total->load(std::memory_order_relaxed));
}

PyObject* counter_fraction(PyObject* self, PyObject*) {
  const CounterCells& cells = as_counter(self)->cells;
  const std::uint64_t value = cells.value->load(std::memory_order_relaxed);
  const std::uint64_t total = cells.total->load(std::memory_order_relaxed);
  if (total == 0) return PyFloat_FromDouble(0.0);
  // Two independent loads: value may be ahead of a total read later (or of
  // another call's total), so the quotient is clamped.
  const double quotient =
      static_cast<double>(value) / static_cast<double>(total);
  return PyFloat_FromDouble(quotient > 1.0 ? 1.0 : quotient);
}

PyObject* counter_reset(PyObject* self, PyObject*) {
  const CounterCells& cells = as_counter(self)->cells;
  cells.value->store(0, std::memory_order_relaxed);
  cells.total->store(0, std::memory_order_relaxed);
  Py_RETURN_NONE;
}

PyObject* counter_repr(PyObject* self) {
  const CounterCells& cells = as_counter(self)->cells;
  const unsigned long long value = cells.value->load(std::memory_order_relaxed);
  const unsigned long long total = cells.total->load(std::memory_order_relaxed);
  return PyUnicode_FromFormat("ProgressCounter(value=%llu, total=%llu)", value,
                              total);
}

PyMethodDef COUNTER_METHODS[] = {
    {"value", counter_value, METH_NOARGS, VALUE_DOC},
    {"total", counter_total, METH_NOARGS, TOTAL_DOC},
    {"fraction", counter_fraction, METH_NOARGS, FRACTION_DOC},
    {"reset", counter_reset, METH_NOARGS, RESET_DOC},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot COUNTER_SLOTS[] = {
    {Py_tp_new, reinterpret_cast<void*>(counter_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(counter_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(counter_repr)},
    {Py_tp_methods, COUNTER_METHODS},
    {Py_tp_doc, const_cast<char*>(PROGRESS_COUNTER_DOC)},
    {0, nullptr},
};

// No Py_TPFLAGS_BASETYPE: a subclass could not add anything the native
// side would read, and an instance must stay exactly this layout.
PyType_Spec COUNTER_SPEC = {
    "tesselmark.ProgressCounter",
    static_cast<int>(sizeof(CounterObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
    COUNTER_SLOTS,
};

}  // namespace

PyObject* new_progress_counter_type() { return PyType_FromSpec(&COUNTER_SPEC); }

bool is_progress_counter(PyObject* obj) noexcept {
  // Every class made from COUNTER_SPEC, and only such a class, has this
  // deallocator.
  return Py_TYPE(obj)->tp_dealloc == counter_dealloc;
}

std::uint64_t pair_total(std::uint64_t n) noexcept {
  const std::uint64_t below = n == 0 ? 0 : n - 1;
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(n, below, &product)) {
    product = std::numeric_limits<std::uint64_t>::max();
  }
  return product / 2;
}

}  // namespace tesselmark::binding
