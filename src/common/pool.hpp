// The one process-wide worker pool. It has one worker per CPU in the
// process's affinity mask, fixed the first time anything asks for it, and
// every parallel loop of the module runs inside it while the calling thread
// takes part and waits. Exceptions thrown by a loop body (std::bad_alloc,
// InternalFault) cancel the loop and are rethrown on the calling thread.
// In a process forked after the pool was started, loops run on the calling
// thread alone (see pool.cpp).
//
// Interrupts. A caller that wants to stop long work opens a Scope on its
// thread with a Watcher:
//
//   calling thread ── Scope(watcher) ──────────────────────────── ~Scope
//        loop:  [chunk] poll? [chunk] [chunk] poll? ... ✗ stop flag set
//   workers:    [chunk] [chunk] [chunk]  (see the flag, skip the rest)
//        after the loop, on the calling thread: throw Stopped
//
// Every loop started inside the scope checks the scope's stop flag before
// each index (for_each_index, Background tasks) or chunk (for_each_range),
// and the calling thread, between its own pieces of work, asks the watcher
// whether to stop once the scope's interval has passed since it last asked.
// Workers never call the watcher: it may take the interpreter lock. How
// soon a stop is seen is bounded by the longest piece of work, so loops
// that run under a scope keep their pieces short. Without a scope the
// loops are exactly as before: no flag, no clock.
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <thread>
#include <utility>

namespace tesselmark::pool {

// Number of threads of the pool (at least 1), fixed at first use.
std::size_t thread_count();

// Asked, on the thread that opened the scope, whether to stop. It may do
// anything that thread may do (take the interpreter lock, check signals,
// report progress); an exception it throws ends the loop like a stop and
// comes back out of the loop instead of Stopped.
class Watcher {
 public:
  virtual bool poll() = 0;

 protected:
  ~Watcher() = default;
};

// Thrown on the calling thread by a loop (or checkpoint) of a scope whose
// watcher asked to stop, once no piece of work of the loop runs any more.
class Stopped : public std::exception {
 public:
  const char* what() const noexcept override;
};

inline constexpr std::chrono::milliseconds POLL_INTERVAL{50};

// The interrupt scope of the calling thread, from construction to
// destruction (scopes nest; the innermost one counts). Once stopped it
// stays stopped: every later loop in it throws Stopped without working.
class Scope {
 public:
  explicit Scope(Watcher& watcher,
                 std::chrono::steady_clock::duration interval = POLL_INTERVAL);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  bool stopped() const noexcept {
    return stop_.load(std::memory_order_relaxed);
  }

  // The scope of this thread, or null.
  static Scope* current() noexcept;

  // Before a piece of work: false once stopped. On the scope's thread it
  // polls the watcher when the interval has passed.
  bool proceed();
  // Throws Stopped if stopped.
  void throw_if_stopped() const;

 private:
  void poll_now();

  Watcher& watcher_;
  std::chrono::steady_clock::duration interval_;
  std::chrono::steady_clock::time_point last_poll_;
  std::atomic<bool> stop_{false};
  std::thread::id thread_;
  Scope* outer_;
};

// For long serial stretches on the calling thread: polls when due and
// throws Stopped once the scope has stopped. Nothing without a scope.
void checkpoint();

// The same for a stretch that must put its data in order before it stops:
// false once the scope has stopped (the caller then cleans up and throws
// Stopped itself). True without a scope.
bool proceed();

// Work that must not stop half-way once begun (it leaves its data whole
// only when it completes) runs while a Shield lives: loops then ignore the
// enclosing scope, whose watcher is next asked once the shield is gone.
class Shield {
 public:
  Shield() : scope_(never_, std::chrono::steady_clock::duration::max()) {}

 private:
  class Never final : public Watcher {
   public:
    bool poll() override { return false; }
  };
  Never never_;
  Scope scope_;
};

namespace detail {
// The pool's arena, or null when loops run on the calling thread alone (in
// a process forked after the pool was started).
tbb::task_arena* arena();

template <class Body>
void run_range(std::size_t n, std::size_t grain, Body&& body) {
  tbb::task_arena* arena = detail::arena();
  if (arena == nullptr) {
    body(std::size_t{0}, n);
    return;
  }
  // Isolated: a thread waiting in this loop only ever runs this loop's
  // pieces, never another caller's, so no caller's piece can end up below
  // one that waits for the interpreter lock on the same stack.
  arena->execute([&] {
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                        [&](const tbb::blocked_range<std::size_t>& r) {
                          body(r.begin(), r.end());
                        });
    });
  });
}
}  // namespace detail

// Calls body(begin, end) on disjoint ranges covering [0, n), in parallel.
// Ranges hold at least `grain` indices where n allows; under a scope they
// hold at most `grain` (the checks come between ranges).
template <class Body>
void for_each_range(std::size_t n, std::size_t grain, Body&& body) {
  if (n == 0) return;
  if (grain == 0) grain = 1;
  Scope* scope = Scope::current();
  if (scope == nullptr) {
    detail::run_range(n, grain, body);
    return;
  }
  scope->throw_if_stopped();
  const auto chunks = n / grain + (n % grain != 0);
  detail::run_range(chunks, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t c = first; c < last; ++c) {
      if (!scope->proceed()) return;
      const std::size_t begin = c * grain;
      body(begin, n - begin < grain ? n : begin + grain);
    }
  });
  scope->throw_if_stopped();
}

// Calls body(i) for every i in [0, n), in parallel.
template <class Body>
void for_each_index(std::size_t n, Body&& body, std::size_t grain = 1) {
  Scope* scope = Scope::current();
  if (scope == nullptr) {
    for_each_range(n, grain, [&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) body(i);
    });
    return;
  }
  if (n == 0) return;
  scope->throw_if_stopped();
  detail::run_range(n, grain == 0 ? 1 : grain,
                    [&](std::size_t begin, std::size_t end) {
                      for (std::size_t i = begin; i < end; ++i) {
                        if (!scope->proceed()) return;
                        body(i);
                      }
                    });
  scope->throw_if_stopped();
}

// Tasks handed to the pool's other threads by a thread that goes on with
// work of its own, which may be anything (Python code included): that
// thread joins the pool only in wait(), never while it spawns. Every task
// has finished when wait() returns, and when the group is destroyed (tasks
// not yet started are then cancelled).
//
// Under a scope, a task that has not started when the scope stops is
// skipped, the calling thread polls between the tasks it runs in wait(),
// and wait() then throws Stopped.
class Background {
 public:
  Background()
      : arena_(thread_count() > 1 ? detail::arena() : nullptr),
        scope_(Scope::current()) {}
  ~Background() {
    if (arena_ == nullptr || waited_) return;
    group_.cancel();
    try {
      wait_in_arena();
    } catch (...) {
      // Already leaving on another exception.
    }
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // False when no other thread could take the tasks (a pool of one thread,
  // or a forked child): the caller then does the work itself.
  bool active() const noexcept { return arena_ != nullptr; }

  template <class Task>
  void spawn(Task&& task) {
    if (scope_ == nullptr) {
      arena_->enqueue(group_.defer(std::forward<Task>(task)));
      return;
    }
    arena_->enqueue(
        group_.defer([scope = scope_, task = std::forward<Task>(task)] {
          if (scope->proceed()) task();
        }));
  }

  // Helps with the tasks until all have finished; rethrows the exception
  // of a task that threw.
  void wait() {
    if (arena_ == nullptr) return;
    waited_ = true;
    wait_in_arena();
    if (scope_ != nullptr) scope_->throw_if_stopped();
  }

 private:
  // Tasks go in as handles deferred from the group, and the wait joins the
  // arena: what task_arena::enqueue(f, group) and wait_for(group) do in
  // oneTBB 2022, written so that oneTBB 2021 (Debian 12's, which the R
  // package builds against) has it too.
  void wait_in_arena() {
    arena_->execute([this] { group_.wait(); });
  }

  tbb::task_arena* arena_;
  Scope* scope_;
  tbb::task_group group_;
  bool waited_ = false;
};

}  // namespace tesselmark::pool
