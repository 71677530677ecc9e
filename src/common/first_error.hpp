// The first failure of a parallel loop: the tasks that fail offer their
// error, the first one offered is kept, and every task can see that the
// loop has failed and skip the rest of its work.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "common/result.hpp"

namespace tesselmark {

class FirstError {
 public:
  void offer(Error e) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!error_) error_ = std::move(e);
    }
    stop_.store(true, std::memory_order_release);
  }
  bool stopped() const noexcept {
    return stop_.load(std::memory_order_acquire);
  }
  // The error kept, once the loop is over.
  std::optional<Error>& error() noexcept { return error_; }

 private:
  std::mutex mutex_;
  std::optional<Error> error_;
  std::atomic<bool> stop_{false};
};

}  // namespace tesselmark
