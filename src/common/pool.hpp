// The one process-wide worker pool. It has one worker per CPU in the
// process's affinity mask, fixed the first time anything asks for it, and
// every parallel loop of the module runs inside it while the calling thread
// takes part and waits. Exceptions thrown by a loop body (std::bad_alloc,
// InternalFault) cancel the loop and are rethrown on the calling thread.
// In a process forked after the pool was started, loops run on the calling
// thread alone (see pool.cpp).
#pragma once

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_group.h>

#include <cstddef>
#include <utility>

namespace tesselmark::pool {

// Number of threads of the pool (at least 1), fixed at first use.
std::size_t thread_count();

namespace detail {
// The pool's arena, or null when loops run on the calling thread alone (in
// a process forked after the pool was started).
tbb::task_arena* arena();
}  // namespace detail

// Calls body(begin, end) on disjoint ranges covering [0, n), in parallel.
// Ranges hold at least `grain` indices where n allows.
template <class Body>
void for_each_range(std::size_t n, std::size_t grain, Body&& body) {
  if (n == 0) return;
  if (grain == 0) grain = 1;
  tbb::task_arena* arena = detail::arena();
  if (arena == nullptr) {
    body(std::size_t{0}, n);
    return;
  }
  arena->execute([&] {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, grain),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        body(r.begin(), r.end());
                      });
  });
}

// Calls body(i) for every i in [0, n), in parallel.
template <class Body>
void for_each_index(std::size_t n, Body&& body, std::size_t grain = 1) {
  for_each_range(n, grain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) body(i);
  });
}

// Tasks handed to the pool's other threads by a thread that goes on with
// work of its own, which may be anything (Python code included): that
// thread joins the pool only in wait(), never while it spawns. Every task
// has finished when wait() returns, and when the group is destroyed (tasks
// not yet started are then cancelled).
class Background {
 public:
  Background() : arena_(thread_count() > 1 ? detail::arena() : nullptr) {}
  ~Background() {
    if (arena_ == nullptr || waited_) return;
    group_.cancel();
    try {
      arena_->wait_for(group_);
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
    arena_->enqueue(std::forward<Task>(task), group_);
  }

  // Helps with the tasks until all have finished; rethrows the exception
  // of a task that threw.
  void wait() {
    if (arena_ == nullptr) return;
    waited_ = true;
    arena_->wait_for(group_);
  }

 private:
  tbb::task_arena* arena_;
  tbb::task_group group_;
  bool waited_ = false;
};

}  // namespace tesselmark::pool
