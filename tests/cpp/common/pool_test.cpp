#include "common/pool.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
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

}  // namespace
}  // namespace tesselmark::pool
