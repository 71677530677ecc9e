#include "common/pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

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
// Whether this process, or one it was forked from, started the scheduler:
// set at first use, inherited by fork().
std::atomic<bool> scheduler_started{false};

// A forked child inherits the scheduler's memory as the parent's threads
// left it, but none of those threads. A lock one of them held at the
// moment of fork() stays locked for good: a child that asked the scheduler
// for workers was seen waiting forever on such a lock. So once the
// scheduler has been started, a forked child (and its own children) runs
// every loop on its calling thread. A child of a process that never
// started it gets a pool of its own as usual.
void renew_in_child() {
  Pool* fresh = new Pool;
  if (scheduler_started.load()) {
    // Settled as it is: no arena, one thread.
    std::call_once(fresh->once, [] {});
  }
  current = fresh;  // the old pool is abandoned, not destroyed
}

[[maybe_unused]] const int fork_handler_registered =
    pthread_atfork(nullptr, nullptr, &renew_in_child);

// Callers that can be inside loops at once, beyond one.
constexpr unsigned CALLER_SLOTS = 255;

Pool& init_pool() {
  Pool& pool = *current;
  std::call_once(pool.once, [&pool] {
    pool.threads = affinity_cpus();
    scheduler_started.store(true);
    // Slots for callers beside the workers' threads - 1: a caller inside a
    // loop may wait for the interpreter lock (its watcher checks signals)
    // while the lock's holder waits to enter the arena, so a caller must
    // never wait for a slot. The workers' share stays what it was.
    pool.arena = new tbb::task_arena(
        static_cast<int>(pool.threads + CALLER_SLOTS), CALLER_SLOTS + 1);
  });
  return pool;
}

// The innermost scope opened on this thread.
thread_local Scope* current_scope = nullptr;

}  // namespace

std::size_t thread_count() { return init_pool().threads; }

const char* Stopped::what() const noexcept {
  return "the computation was stopped by its watcher";
}

Scope::Scope(Watcher& watcher, std::chrono::steady_clock::duration interval)
    : watcher_(watcher),
      interval_(interval),
      last_poll_(std::chrono::steady_clock::now()),
      thread_(std::this_thread::get_id()),
      outer_(current_scope) {
  current_scope = this;
}

Scope::~Scope() { current_scope = outer_; }

Scope* Scope::current() noexcept { return current_scope; }

void Scope::poll_now() {
  last_poll_ = std::chrono::steady_clock::now();
  try {
    if (watcher_.poll()) stop_.store(true, std::memory_order_relaxed);
  } catch (...) {
    // The other threads skip what is left; the loop rethrows this.
    stop_.store(true, std::memory_order_relaxed);
    throw;
  }
}

bool Scope::proceed() {
  if (stopped()) return false;
  if (std::this_thread::get_id() == thread_ &&
      std::chrono::steady_clock::now() - last_poll_ >= interval_) {
    poll_now();
  }
  return !stopped();
}

void Scope::throw_if_stopped() const {
  if (stopped()) throw Stopped();
}

void checkpoint() {
  Scope* scope = current_scope;
  if (scope == nullptr) return;
  if (!scope->proceed()) throw Stopped();
}

bool proceed() {
  Scope* scope = current_scope;
  return scope == nullptr || scope->proceed();
}

namespace detail {
tbb::task_arena* arena() { return init_pool().arena; }
}  // namespace detail

}  // namespace tesselmark::pool
