#include "common/pool.hpp"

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

std::once_flag pool_once;
tbb::task_arena* pool_arena = nullptr;
std::size_t pool_threads = 1;

void init_pool() {
  std::call_once(pool_once, [] {
    pool_threads = affinity_cpus();
    // Never destroyed: workers may still be parked when the process exits.
    pool_arena = new tbb::task_arena(static_cast<int>(pool_threads));
  });
}

}  // namespace

std::size_t thread_count() {
  init_pool();
  return pool_threads;
}

namespace detail {
tbb::task_arena& arena() {
  init_pool();
  return *pool_arena;
}
}  // namespace detail

}  // namespace tesselmark::pool
