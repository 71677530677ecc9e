/*
 * Checks fill_symmetric, which hands blocks of rows to a kernel that writes the cells above the
 * diagonal, then mirrors them below it. The kernel used here tags each cell with its row and
 * column, so a cell copied from the wrong place shows up in the final matrix. It also records the
 * tasks it was given, which are compared with the fixed split into r rows.
 */
#include "distances/matrix.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "common/fault.hpp"

namespace tesselmark::distances {
namespace {

// Row i has n - 1 - i pairs to its right. Rows 0 to 7 of 20 hold 19 + 18 + ... + 12 = 124, and the
// three tasks of the first lines add up to 190 = 20 * 19 / 2.
TEST(TaskPairs, WeightedTasksOfEightRows) {
  EXPECT_EQ(task_pairs(20, 0, 8), 124u);
  EXPECT_EQ(task_pairs(20, 8, 8), 60u);
  EXPECT_EQ(task_pairs(20, 16, 4), 6u);
  EXPECT_EQ(task_pairs(20, 19, 1), 0u);
  EXPECT_EQ(task_pairs(20, 3, 1), 16u);
}

// A kernel whose value tells where it came from, and that records the
// tasks it was given.
struct Recorded {
  // Kernel calls may overlap, so the shared task list needs a lock; the rows need none, as each
  // task has its own.
  std::mutex lock;
  std::vector<std::pair<std::size_t, std::size_t>> tasks;  // (f, rows)
};

template <class T>
void fill_tagged(std::size_t n, std::size_t r, std::vector<T>& out,
                 std::atomic<std::uint64_t>* progress, Recorded& rec) {
  fill_symmetric<T>(n, r, out, progress, [&](std::size_t f, std::span<T> rows) {
    const std::size_t t = rows.size() / n;
    {
      std::lock_guard<std::mutex> g(rec.lock);
      rec.tasks.emplace_back(f, t);
    }
    for (std::size_t k = 0; k < t; ++k) {
      for (std::size_t j = 0; j < n; ++j) {
        // Only the diagonal and the cells right of it are expected to be zero on entry; nothing is
        // asserted about those to the left.
        if (j >= f + k) {
          EXPECT_EQ(rows[k * n + j], T{});  // zeroed
        }
        // The tag is unique while n stays below 1000: row 12, column 40 gives 12040.
        if (j > f + k) rows[k * n + j] = static_cast<T>((f + k) * 1000 + j);
      }
    }
  });
}

template <class T>
void expect_mirrored(std::size_t n, std::size_t r) {
  std::vector<T> out(n * n, static_cast<T>(-1));  // stale content
  // Starting at 5 shows that progress is added to and not overwritten.
  std::atomic<std::uint64_t> progress{5};
  Recorded rec;
  fill_tagged<T>(n, r, out, &progress, rec);
  EXPECT_EQ(progress.load(), 5 + n * (n - (n > 0)) / 2);
  // Rounded up, so 65 rows in tasks of 8 make 9 tasks, and n = 0 makes none.
  EXPECT_EQ(rec.tasks.size(), (n + r - 1) / r);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_EQ(out[i * n + i], T{});
    for (std::size_t j = i + 1; j < n; ++j) {
      const auto v = static_cast<T>(i * 1000 + j);
      ASSERT_EQ(out[i * n + j], v) << n << " " << i << " " << j;
      ASSERT_EQ(out[j * n + i], v) << n << " " << j << " " << i;
    }
  }
}

// Sizes with partial tiles and partial blocks at the edges.
TEST(FillSymmetric, MirrorsEveryTileAndOverwritesOldContent) {
  for (std::size_t n : {0u, 1u, 2u, 5u, 63u, 64u, 65u, 130u, 131u, 203u}) {
    for (std::size_t r : {1u, 8u}) {
      expect_mirrored<double>(n, r);
      expect_mirrored<std::uint32_t>(n, r);
      expect_mirrored<std::uint64_t>(n, r);
    }
  }
}

TEST(FillSymmetric, TasksCoverFixedRowRanges) {
  std::vector<std::uint32_t> out(20 * 20);
  Recorded rec;
  fill_tagged<std::uint32_t>(20, 8, out, nullptr, rec);
  // Tasks may finish in varying order, so only the set of ranges is compared.
  std::sort(rec.tasks.begin(), rec.tasks.end());
  EXPECT_EQ(rec.tasks, (std::vector<std::pair<std::size_t, std::size_t>>{
                           {0, 8}, {8, 8}, {16, 4}}));
}

// A 3 x 3 matrix needs 9 cells and gets 8. In the second call the buffer is wrong too, yet
// bad_alloc is expected, so the size check for n * n * 8 = 2^65 bytes has to come before the check
// of the buffer.
TEST(FillSymmetric, BufferOfTheWrongSizeIsAFault) {
  std::vector<double> out(8);
  auto kernel = [](std::size_t, std::span<double>) {};
  EXPECT_THROW(fill_symmetric<double>(3, 1, out, nullptr, kernel),
               InternalFault);
  // n*n*8 bytes past the address space: refused before any allocation.
  EXPECT_THROW(fill_symmetric<double>(std::size_t{1} << 31, 1, out, nullptr,
                                      kernel),
               std::bad_alloc);
}

}  // namespace
}  // namespace tesselmark::distances
