// Tree files to a Trees object. The Python layer has already opened each
// path once (so a missing file is its OSError) and looked at its first
// bytes; each file arrives as
//
//   (display, stem, path, opener)
//     opener None  ─> PosixFile(path): read natively
//     opener f     ─> f() gives (stream, raw): Python's gzip, bz2 or lzma
//                     reader over the raw file; each chunk is one
//                     stream.readinto() with the lock taken back for it
//
//   calling thread:    lock released ── files::read ─────────────── ...
//                        polls (signals, progress) ──┘ with the lock taken
//   read-ahead thread: chunk ── chunk ── chunk ── ...  (files/read_ahead)
//
// Decompression goes through Python's own modules rather than a library
// linked here: they are always there, know all three formats and their
// multi-member files, and inflating a chunk costs the same either way. It
// runs on a read-ahead thread of its own, a few chunks ahead of the
// splitter, so that inflating overlaps splitting and parsing; that thread
// takes the lock for each chunk (zlib lets it go while it inflates), and
// the parsing workers never need it. The sources are destroyed inside
// files::read, with the lock released, so the read-ahead thread can always
// finish the chunk it is on.
//
// Progress counts the bytes of the files on disk: for an archive, how far
// its raw file has been read (raw.tell()), so the total is the sum of the
// files' sizes whatever their kind.
#include "kit/files.hpp"

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/interrupt.hpp"
#include "binding/lock.hpp"
#include "binding/source.hpp"
#include "common/fault.hpp"
#include "files/read.hpp"
#include "files/read_ahead.hpp"
#include "kit/call.hpp"
#include "kit/trees.hpp"
#include "sets/tree_set.hpp"

namespace tesselmark::kit {

namespace {

using binding::bind_arguments;
using binding::guarded;
using binding::PendingError;
using binding::Signature;

// Holds the interpreter lock for its lifetime, from a thread that may or
// may not hold it already.
class LockTaken {
 public:
  LockTaken() noexcept
      : state_((binding::park_if_finalizing(), PyGILState_Ensure())) {}
  ~LockTaken() { PyGILState_Release(state_); }
  LockTaken(const LockTaken&) = delete;
  LockTaken& operator=(const LockTaken&) = delete;

 private:
  PyGILState_STATE state_;
};

// The exception that is set, as an error text for the file's message; or,
// for one that is not the file's fault (KeyboardInterrupt, MemoryError),
// parked in `pending` to be raised as it is once the read has ended.
[[gnu::cold]] Error take_failure(const char* what, PendingError& pending) {
  if (!PyErr_ExceptionMatches(PyExc_Exception) ||
      PyErr_ExceptionMatches(PyExc_MemoryError)) {
    pending.take_current();
    return Error{"interrupted"};
  }
  binding::FetchedError error = binding::fetch_normalized();
  std::string text = what;
  PyRef shown = PyRef::steal(PyObject_Str(error.value.get()));
  const char* utf8 = shown ? PyUnicode_AsUTF8(shown.get()) : nullptr;
  if (utf8 != nullptr && *utf8 != '\0') {
    text += ": ";
    text += utf8;
  }
  PyErr_Clear();
  return Error{std::move(text)};
}

// A decompressing Python reader. Every call takes the lock itself: the
// reader is made and closed on the calling thread and read on the
// read-ahead thread, while the lock is released for the work around it.
class StreamSource final : public files::ByteSource {
 public:
  StreamSource(PyRef stream, PyRef raw, Cell* done, PendingError& pending)
      : stream_(std::move(stream)),
        raw_(std::move(raw)),
        done_(done),
        pending_(pending) {}
  StreamSource(const StreamSource&) = delete;
  StreamSource& operator=(const StreamSource&) = delete;

  ~StreamSource() override {
    LockTaken lock;
    // Closing a reader opened for reading cannot lose data; a failure to
    // close must not hide the read's own outcome.
    for (PyRef* ref : {&stream_, &raw_}) {
      PyRef closed =
          PyRef::steal(PyObject_CallMethod(ref->get(), "close", nullptr));
      if (!closed) PyErr_Clear();
      *ref = PyRef();
    }
  }

  Result<std::size_t> read(char* into, std::size_t capacity) override {
    LockTaken lock;
    PyRef view = PyRef::steal(PyMemoryView_FromMemory(
        into, static_cast<Py_ssize_t>(capacity), PyBUF_WRITE));
    if (!view) return take_failure("cannot be read", pending_);
    PyRef got = PyRef::steal(
        PyObject_CallMethod(stream_.get(), "readinto", "O", view.get()));
    std::optional<Error> failed;
    if (!got) {
      failed =
          take_failure("the compressed data is damaged or cut short", pending_);
    }
    // The reader must not keep a view of memory it does not own.
    PyRef released =
        PyRef::steal(PyObject_CallMethod(view.get(), "release", nullptr));
    if (failed) {
      PyErr_Clear();
      return std::move(*failed);
    }
    if (!released) return take_failure("cannot be read", pending_);
    const Py_ssize_t n = PyLong_AsSsize_t(got.get());
    if (n == -1 && PyErr_Occurred()) {
      return take_failure("cannot be read", pending_);
    }
    if (n < 0 || static_cast<std::size_t>(n) > capacity) {
      return Error{"cannot be read: the reader returned a wrong count"};
    }
    if (!count_raw()) return take_failure("cannot be read", pending_);
    return static_cast<std::size_t>(n);
  }

 private:
  bool count_raw() {
    PyRef at = PyRef::steal(PyObject_CallMethod(raw_.get(), "tell", nullptr));
    if (!at) return false;
    const unsigned long long pos = PyLong_AsUnsignedLongLong(at.get());
    if (pos == static_cast<unsigned long long>(-1) && PyErr_Occurred())
      return false;
    if (pos > position_)
      done_->fetch_add(pos - position_, std::memory_order_relaxed);
    position_ = pos;
    return true;
  }

  PyRef stream_;
  PyRef raw_;
  Cell* done_;
  PendingError& pending_;
  std::uint64_t position_ = 0;
};

// A plain file, counted as it is read.
class CountedFile final : public files::ByteSource {
 public:
  CountedFile(files::PosixFile file, Cell* done)
      : file_(std::move(file)), done_(done) {}

  Result<std::size_t> read(char* into, std::size_t capacity) override {
    Result<std::size_t> got = file_.read(into, capacity);
    if (got) done_->fetch_add(got.value(), std::memory_order_relaxed);
    return got;
  }
  std::uint64_t size_hint() override { return file_.size_hint(); }

 private:
  files::PosixFile file_;
  Cell* done_;
};

using Opened = Result<std::unique_ptr<files::ByteSource>>;

// Calls `opener` (borrowed; the caller's argument list keeps it) for a
// fresh (stream, raw) pair.
Opened open_stream(PyObject* opener, Cell* done, PendingError& pending) {
  LockTaken lock;
  PyRef pair = PyRef::steal(PyObject_CallNoArgs(opener));
  if (!pair) return take_failure("cannot be opened", pending);
  if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) {
    return Error{"cannot be opened: the opener must give (stream, raw)"};
  }
  PyRef stream = PyRef::borrow(PyTuple_GET_ITEM(pair.get(), 0));
  PyRef raw = PyRef::borrow(PyTuple_GET_ITEM(pair.get(), 1));
  return std::unique_ptr<files::ByteSource>(
      std::make_unique<files::ReadAhead>(std::make_unique<StreamSource>(
          std::move(stream), std::move(raw), done, pending)));
}

Opened open_plain(const std::string& path, Cell* done) {
  Result<files::PosixFile> file = files::PosixFile::open(path);
  if (!file) return std::move(file).error();
  return std::unique_ptr<files::ByteSource>(
      std::make_unique<CountedFile>(std::move(file).value(), done));
}

// One (display, stem, path, opener) tuple (borrowed) as a FileInput.
bool as_input(PyObject* item, Cell* done, PendingError& pending,
              files::FileInput& out) {
  if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 4) {
    PyErr_SetString(PyExc_TypeError,
                    "each input must be a (display, stem, path, opener) "
                    "tuple");
    return false;
  }
  if (!as_text(PyTuple_GET_ITEM(item, 0), out.display, "display") ||
      !as_text(PyTuple_GET_ITEM(item, 1), out.stem, "stem")) {
    return false;
  }
  PyObject* opener = PyTuple_GET_ITEM(item, 3);
  if (opener != Py_None) {
    if (!PyCallable_Check(opener)) {
      PyErr_SetString(PyExc_TypeError, "opener must be callable or None");
      return false;
    }
    out.open = [opener, done, &pending] {
      return open_stream(opener, done, pending);
    };
    return true;
  }
  PyObject* path = PyTuple_GET_ITEM(item, 2);
  if (!PyBytes_Check(path)) {
    binding::raise_not_instance(path, "bytes");
    return false;
  }
  std::string bytes(PyBytes_AS_STRING(path),
                    static_cast<std::size_t>(PyBytes_GET_SIZE(path)));
  if (bytes.find('\0') != std::string::npos) {
    PyErr_SetString(PyExc_ValueError, "path holds a NUL byte");
    return false;
  }
  out.open = [bytes = std::move(bytes), done] {
    return open_plain(bytes, done);
  };
  return true;
}

bool as_burnin(PyObject* obj, files::Burnin& out) {
  if (PyFloat_Check(obj)) {
    out = files::Burnin::share(PyFloat_AS_DOUBLE(obj));
    return true;
  }
  const unsigned long long n = PyLong_AsUnsignedLongLong(obj);
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    return false;
  }
  out = files::Burnin::trees(n);
  return true;
}

template <class T>
PyRef as_bytes(const std::vector<T>& values) {
  return PyRef::steal(PyBytes_FromStringAndSize(
      reinterpret_cast<const char*>(values.data()),
      static_cast<Py_ssize_t>(values.size() * sizeof(T))));
}

PyRef as_str_list(const std::vector<std::string>& texts) {
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(texts.size())));
  if (!list) return list;
  for (std::size_t k = 0; k < texts.size(); ++k) {
    PyObject* s = PyUnicode_DecodeUTF8(
        texts[k].data(), static_cast<Py_ssize_t>(texts[k].size()), "strict");
    if (s == nullptr) return PyRef();
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(k), s);  // steals
  }
  return list;
}

// read_files(inputs, burnin, thin, rooted, lengths, total, progress, leaves)
// -> (Trees or None when no tree is kept, names, files as uint32 bytes,
//     lines as uint64 bytes, tree statements per file,
//     taxa pruned per tree as uint32 bytes or None)
PyObject* read(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames) {
  static constexpr std::array<const char*, 8> PARAMS = {
      "inputs", "burnin",   "thin",    "rooted",
      "lengths", "total", "progress", "leaves"};
  std::array<PyObject*, PARAMS.size()> slot{};
  if (!bind_arguments(Signature{"read_files", PARAMS, PARAMS.size()}, args,
                      nargs, kwnames, slot)) {
    return nullptr;
  }
  Progress progress;
  if (!progress.bind(slot[6])) return nullptr;
  PendingError pending;
  if (!PyList_Check(slot[0])) {
    binding::raise_not_instance(slot[0], "list");
    return nullptr;
  }
  std::vector<files::FileInput> inputs(
      static_cast<std::size_t>(PyList_GET_SIZE(slot[0])));
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    if (!as_input(PyList_GET_ITEM(slot[0], k), progress.cell(), pending,
                  inputs[k])) {
      return nullptr;
    }
  }
  files::FileOptions options;
  const unsigned long long thin = PyLong_AsUnsignedLongLong(slot[2]);
  const unsigned long long total = PyLong_AsUnsignedLongLong(slot[5]);
  if (PyErr_Occurred() || !as_burnin(slot[1], options.burnin)) return nullptr;
  options.thin = thin;
  const int rooted = PyObject_IsTrue(slot[3]);
  const int lengths = PyObject_IsTrue(slot[4]);
  if (rooted < 0 || lengths < 0) return nullptr;
  options.read = sets::set_read_options(rooted != 0, lengths != 0);
  if (!as_leaf_choice(slot[7], options.leaves)) return nullptr;

  if (!progress.start(total)) return nullptr;
  std::optional<Result<files::FileTrees>> read;
  sets::SharedSet set;
  const bool ran = binding::interruptible(
      [&] {
        unlocked([&] {
          read.emplace(files::read(inputs, options));
          if (*read && read->value().set.tree_count() > 0) {
            set = std::make_shared<const sets::TreeSet>(
                std::move(read->value().set), rooted != 0);
          }
        });
      },
      [&] { return progress.report(); });
  if (!ran) return nullptr;
  if (!pending.empty()) {
    pending.restore();
    return nullptr;
  }
  TM_CHECK(read.has_value());
  if (!*read) {
    binding::raise_error(read->error());
    return nullptr;
  }
  const files::FileTrees& got = read->value();
  PyRef trees = set ? PyRef::steal(wrap_set(module, std::move(set)))
                    : PyRef::borrow(Py_None);
  if (!trees) return nullptr;
  PyRef names = as_str_list(got.names);
  PyRef file_of = as_bytes(got.files);
  PyRef lines = as_bytes(got.lines);
  PyRef totals = PyRef::steal(PyList_New(0));
  if (!names || !file_of || !lines || !totals) return nullptr;
  for (const std::uint64_t n : got.totals) {
    PyRef count = PyRef::steal(PyLong_FromUnsignedLongLong(n));
    if (!count || PyList_Append(totals.get(), count.get()) < 0) return nullptr;
  }
  PyRef pruned = options.leaves.rule == snapshot::LeafChoice::Rule::SAME
                     ? PyRef::borrow(Py_None)
                     : as_bytes(got.pruned);
  if (!pruned || !progress.finish()) return nullptr;
  return PyTuple_Pack(6, trees.get(), names.get(), file_of.get(), lines.get(),
                      totals.get(), pruned.get());
}

}  // namespace

bool as_text(PyObject* obj, std::string& out, const char* what) {
  Py_ssize_t size = 0;
  const char* utf8 =
      PyUnicode_Check(obj) ? PyUnicode_AsUTF8AndSize(obj, &size) : nullptr;
  if (utf8 == nullptr) {
    if (!PyErr_Occurred()) {
      PyErr_Format(PyExc_TypeError, "%s must be a str", what);
    }
    return false;
  }
  out.assign(utf8, static_cast<std::size_t>(size));
  return true;
}

bool as_leaf_choice(PyObject* obj, snapshot::LeafChoice& out) {
  using Rule = snapshot::LeafChoice::Rule;
  out = snapshot::LeafChoice{};
  if (obj == Py_None) return true;
  if (PyUnicode_Check(obj)) {
    if (PyUnicode_CompareWithASCIIString(obj, "same") == 0) return true;
    if (PyUnicode_CompareWithASCIIString(obj, "common") == 0) {
      out.rule = Rule::COMMON;
      return true;
    }
  } else if (PyList_Check(obj)) {
    out.rule = Rule::LIST;
    out.names.resize(static_cast<std::size_t>(PyList_GET_SIZE(obj)));
    for (std::size_t k = 0; k < out.names.size(); ++k) {
      if (!as_text(PyList_GET_ITEM(obj, k), out.names[k], "a chosen leaf"))
        return false;
    }
    return true;
  }
  PyErr_SetString(PyExc_ValueError,
                  "leaves must be 'same', 'common' or a list of taxon names");
  return false;
}

PyObject* read_files(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
  return guarded([&] { return read(module, args, nargs, kwnames); });
}

}  // namespace tesselmark::kit
