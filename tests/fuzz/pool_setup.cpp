// The one-thread and pool runs of a check only differ if the pool really
// has two threads, and the pool sizes itself from the affinity mask when it
// starts. A long run is pinned to one CPU, so the mask is widened while the
// pool and the task scheduler start, then restored, and every pool thread
// pins itself back to the original CPUs when it first joins: two threads
// take turns on the one core.
#include "pool_setup.hpp"

#include <oneapi/tbb/task_arena.h>
#include <oneapi/tbb/task_scheduler_observer.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "common/pool.hpp"

namespace tesselmark::fuzz {

namespace {

class PinThreads final : public tbb::task_scheduler_observer {
 public:
  PinThreads(tbb::task_arena& arena, const cpu_set_t& cpus)
      : tbb::task_scheduler_observer(arena), cpus_(cpus) {
    observe(true);
  }
  void on_scheduler_entry(bool) override {
    thread_local bool pinned = false;
    if (!pinned) pinned = sched_setaffinity(0, sizeof cpus_, &cpus_) == 0;
  }

 private:
  cpu_set_t cpus_;
};

// Adds one more CPU to the calling thread's mask; false if none can be had.
bool widen(const cpu_set_t& own) {
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &own)) continue;
    cpu_set_t wide = own;
    CPU_SET(cpu, &wide);
    if (sched_setaffinity(0, sizeof wide, &wide) == 0) return true;
  }
  return false;
}

// Whether two pool threads run at once: each of two tasks waits (up to a
// second) for the other to start.
bool two_threads_join() {
  std::atomic<int> started{0};
  std::atomic<bool> met{false};
  pool::for_each_index(2, [&](std::size_t) {
    started.fetch_add(1);
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (started.load() < 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    if (started.load() == 2) met.store(true);
  });
  return met.load();
}

}  // namespace

void setup_pool(const char* name) {
  cpu_set_t own;
  CPU_ZERO(&own);
  if (sched_getaffinity(0, sizeof own, &own) != 0) return;
  const bool widened = CPU_COUNT(&own) < 2 && widen(own);
  tbb::task_arena& arena = *pool::detail::arena();
  static PinThreads pin(arena, own);
  arena.initialize();
  if (widened) sched_setaffinity(0, sizeof own, &own);
  std::fprintf(stderr, "%s: pool of %zu threads on %d CPU(s), %s at once\n",
               name, pool::thread_count(), CPU_COUNT(&own),
               two_threads_join() ? "two run" : "only one runs");
}

}  // namespace tesselmark::fuzz
