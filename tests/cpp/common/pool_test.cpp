#include "common/pool.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tesselmark::pool {
namespace {

std::uint64_t sum_of_squares(std::size_t n) {
  std::vector<std::uint64_t> out(n);
  for_each_index(n, [&](std::size_t i) { out[i] = std::uint64_t{i} * i; });
  std::uint64_t sum = 0;
  for (std::uint64_t v : out) sum += v;
  return sum;
}

// The scheduler's internal locks may be held by the parent's workers at
// the moment of fork(), and they stay held in the child, so a child must
// never enter it: its loops run on the calling thread, and so do those of
// its own children.
TEST(Pool, ChildForkedAfterUseRunsLoopsOnItsCallingThread) {
  const std::uint64_t expected = sum_of_squares(100000);
  ASSERT_GE(thread_count(), 1u);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(30);  // a hang fails the test instead of stalling it
    int code = 0;
    if (detail::arena() != nullptr || thread_count() != 1) code = 1;
    if (sum_of_squares(100000) != expected) code |= 2;
    const pid_t grandchild = fork();
    if (grandchild == 0) {
      alarm(30);
      _exit(detail::arena() == nullptr && sum_of_squares(1000) != 0 ? 0 : 1);
    }
    int status = 0;
    if (grandchild < 0 || waitpid(grandchild, &status, 0) != grandchild ||
        !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      code |= 4;
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status))
      << "the child was killed (signal " << WTERMSIG(status) << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent keeps its pool.
  EXPECT_NE(detail::arena(), nullptr);
  EXPECT_EQ(sum_of_squares(100000), expected);
}

// Tasks handed over while the spawning thread goes on: all have run when
// wait() returns, a task's exception comes back from wait(), and a group
// left without waiting (as when the spawner throws) still outlives none of
// its tasks.
TEST(Pool, BackgroundTasksFinishBeforeTheirGroupEnds) {
  Background probe;
  if (!probe.active()) GTEST_SKIP() << "a pool of one thread runs no tasks";

  std::vector<int> done(64, 0);
  {
    Background background;
    for (std::size_t k = 0; k < done.size(); ++k)
      background.spawn([&done, k] { done[k] = 1; });
    background.wait();
  }
  EXPECT_EQ(std::count(done.begin(), done.end(), 1), 64);

  Background failing;
  failing.spawn([] { throw std::bad_alloc(); });
  EXPECT_THROW(failing.wait(), std::bad_alloc);

  std::atomic<int> running{0};
  std::atomic<int> finished{0};
  {
    Background abandoned;
    for (int k = 0; k < 8; ++k) {
      abandoned.spawn([&] {
        running.fetch_add(1);
        sum_of_squares(100000);
        finished.fetch_add(1);
      });
    }
  }  // cancels what has not started, waits for what has
  EXPECT_EQ(running.load(), finished.load());
}

// Stops on its k-th poll, and records where it was asked.
class StopAfter : public Watcher {
 public:
  explicit StopAfter(int k) : k_(k) {}
  bool poll() override {
    threads_.push_back(std::this_thread::get_id());
    return ++polls_ >= k_;
  }
  int polls() const { return polls_; }
  bool only_on(std::thread::id id) const {
    return std::all_of(threads_.begin(), threads_.end(),
                       [&](std::thread::id t) { return t == id; });
  }

 private:
  int k_;
  int polls_ = 0;
  std::vector<std::thread::id> threads_;
};

// Indices of a loop that takes about a millisecond each.
struct SlowLoop {
  std::atomic<int> ran{0};
  void operator()(std::size_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ran.fetch_add(1);
  }
};

// A watcher that asks to stop ends the loop early with Stopped; it is only
// ever asked on the calling thread; no index runs once the loop has
// thrown; the scope stays stopped; a loop after the scope runs in full.
TEST(PoolScope, WatcherStopsLoopsOnTheCallingThread) {
  StopAfter watcher(3);
  SlowLoop loop;
  {
    Scope scope(watcher, std::chrono::milliseconds(0));
    EXPECT_THROW(for_each_index(2000, std::ref(loop)), Stopped);
    const int ran = loop.ran.load();
    EXPECT_GT(ran, 0);
    EXPECT_LT(ran, 2000);
    EXPECT_EQ(watcher.polls(), 3);
    EXPECT_TRUE(watcher.only_on(std::this_thread::get_id()));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(loop.ran.load(), ran);
    EXPECT_TRUE(scope.stopped());
    EXPECT_THROW(
        for_each_range(
            10, 1, [&](std::size_t, std::size_t) { loop.ran.fetch_add(1); }),
        Stopped);
    EXPECT_THROW(checkpoint(), Stopped);
    EXPECT_EQ(loop.ran.load(), ran);
  }
  EXPECT_EQ(Scope::current(), nullptr);
  EXPECT_NO_THROW(checkpoint());
  SlowLoop again;
  for_each_index(50, std::ref(again));
  EXPECT_EQ(again.ran.load(), 50);
}

// Polls come no more often than the interval; a watcher that never stops
// lets the loop finish.
TEST(PoolScope, PollsAtMostOncePerInterval) {
  StopAfter never(1 << 30);
  SlowLoop loop;
  Scope scope(never, std::chrono::milliseconds(20));
  const auto start = std::chrono::steady_clock::now();
  for_each_index(200, std::ref(loop));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(loop.ran.load(), 200);
  EXPECT_LE(never.polls(), elapsed / std::chrono::milliseconds(20) + 1);
}

class Throwing : public Watcher {
 public:
  bool poll() override { throw std::runtime_error("from the watcher"); }
};

TEST(PoolScope, AWatchersExceptionEndsTheLoop) {
  Throwing watcher;
  SlowLoop loop;
  Scope scope(watcher, std::chrono::milliseconds(0));
  EXPECT_THROW(for_each_index(1000, std::ref(loop)), std::runtime_error);
  EXPECT_LT(loop.ran.load(), 1000);
  EXPECT_TRUE(scope.stopped());
}

TEST(PoolScope, BackgroundTasksAfterTheStopAreSkipped) {
  Background probe;
  if (!probe.active()) GTEST_SKIP() << "a pool of one thread runs no tasks";
  StopAfter watcher(1);
  SlowLoop loop;
  Scope scope(watcher, std::chrono::milliseconds(0));
  Background background;
  for (int k = 0; k < 500; ++k) background.spawn([&] { loop(0); });
  EXPECT_THROW(background.wait(), Stopped);
  EXPECT_LT(loop.ran.load(), 500);
}

}  // namespace
}  // namespace tesselmark::pool
