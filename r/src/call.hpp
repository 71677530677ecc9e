// How every native call of the package runs, and how it fails.
//
//   R's main thread ── run(threads, work) ───────────────────────────────
//     pool loops: [piece] poll [piece] poll ... ✗ stop
//                          │
//                          └─ R_CheckUserInterrupt() inside R_ToplevelExec:
//                             a pending Ctrl-C comes back as "stop", never
//                             as a jump across the engine's frames
//     ── pool::Stopped ─> R's own interrupt is raised again: no result
//
// The pool's workers never call R; only the thread that opened the scope
// polls, between its pieces of work (every 50 ms at most), and the pieces
// are short, so a stop is seen in a fraction of a second.
//
// Threads: the pool is sized once from the CPUs the process may use; a
// call asking for fewer runs under a oneTBB limit on the number of workers,
// which changes speed only: every result is the same bits on any count.
//
// Failures: the engine's Error values, and its C++ exceptions, become R
// errors here and only here (the R functions then name the user's call).
#pragma once

#include <Rcpp.h>

#include <oneapi/tbb/global_control.h>

#include <cstddef>
#include <optional>
#include <utility>

#include "common/pool.hpp"
#include "common/result.hpp"

namespace tesselmark::r {

// An R error with the engine's message, as it is.
[[noreturn]] void stop(const Error& error);
[[noreturn]] void stop(const std::string& message);

class InterruptWatcher final : public pool::Watcher {
 public:
  bool poll() override;
};

// Runs `work` on at most `threads` threads (0 for all of them) under an
// interrupt scope. A Ctrl-C ends it with R's interrupt; an exception of the
// engine with an R error.
template <class Work>
void run(int threads, Work&& work) {
  std::optional<tbb::global_control> limit;
  if (threads > 0 && static_cast<std::size_t>(threads) < pool::thread_count())
    limit.emplace(tbb::global_control::max_allowed_parallelism,
                  static_cast<std::size_t>(threads));
  InterruptWatcher watcher;
  bool stopped = false;
  try {
    pool::Scope scope(watcher);
    std::forward<Work>(work)();
    scope.throw_if_stopped();
  } catch (const pool::Stopped&) {
    stopped = true;
  } catch (const std::bad_alloc&) {
    stop(std::string("not enough memory for this call"));
  } catch (const std::exception& fault) {
    stop(std::string("internal fault (please report it): ") + fault.what());
  }
  if (stopped) throw Rcpp::internal::InterruptedException();
}

}  // namespace tesselmark::r
