#include "common/pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <mutex>

namespace tesselmark::pool {

namespace {

std::size_t affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
  int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<std::size_t>(count) : 1;
}

struct Pool {
  std::once_flag once;
  tbb::task_arena* arena = nullptr;
  std::size_t threads = 1;
};

// Never destroyed: workers may still be parked when the process exits.
Pool* current = new Pool;

// A forked child inherits the arena as the parent's threads left it: a
// computation running in another thread at the moment of fork() still holds
// the arena's slot for its caller, and that thread does not exist in the
// child, so entering the arena would wait forever. The child starts a pool
// of its own on first use instead; the old one is abandoned, not destroyed.
void renew_in_child() { current = new Pool; }

[[maybe_unused]] const int fork_handler_registered =
    pthread_atfork(nullptr, nullptr, &renew_in_child);

Pool& init_pool() {
  Pool& pool = *current;
  std::call_once(pool.once, [&pool] {
    pool.threads = affinity_cpus();
    pool.arena = new tbb::task_arena(static_cast<int>(pool.threads));
  });
  return pool;
}

}  // namespace

std::size_t thread_count() { return init_pool().threads; }

namespace detail {
tbb::task_arena& arena() { return *init_pool().arena; }
}  // namespace detail

}  // namespace tesselmark::pool
