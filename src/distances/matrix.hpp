// The one parallel driver of every pairwise computation: the rows of the
// n x n matrix go to the worker pool in tasks of `rows_per_task` rows, a
// metric's pair kernel fills the strictly upper triangle of its rows, and
// the lower triangle is then mirrored from it.
//
//   task k owns rows [k*r, min(n, (k+1)*r)) of the caller's buffer:
//     zeroes their cells j >= i, runs the kernel (which may accumulate in
//     cells j > i before writing the final value there), adds its finished
//     pairs to the progress count with one relaxed atomic add.
//   then 64 x 64 tiles on or above the diagonal are copied to their
//   mirror images, tile row by tile row on the pool; the diagonal stays
//   zero.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/checked.hpp"
#include "common/fault.hpp"
#include "common/pool.hpp"

namespace tesselmark::distances {

// Pairs (i, j), f <= i < f + t, i < j < n: what a task of t rows starting
// at row f finishes.
std::uint64_t task_pairs(std::size_t n, std::size_t f, std::size_t t);

// Copies every cell (i, j), i < j, to (j, i), in 64 x 64 tiles.
void mirror_upper(std::size_t n, std::span<std::uint32_t> cells);
void mirror_upper(std::size_t n, std::span<double> cells);
// Any other 8-byte cells, copied as bit patterns.
void mirror_upper(std::size_t n, std::span<std::uint64_t> cells);

// Which cells a fill must leave right: all of them, or only those above
// the diagonal (for a consumer that reads (j, i) as (i, j) and so needs no
// mirror; the others keep whatever they held, the diagonal its zero).
enum class MatrixCells { full, upper };

// kernel(f, rows): `rows` holds the task's rows f, f+1, ... (row i at
// offset (i - f) * n), with cells j >= i zero on entry; the kernel writes
// cell (i, j) for every j > i and leaves cells j <= i alone. Every cell of
// `out` is written, whatever it held before; with MatrixCells::upper only
// the diagonal and the cells above it.
template <class T, class Kernel>
void fill_symmetric(std::size_t n, std::size_t rows_per_task, std::span<T> out,
                    std::atomic<std::uint64_t>* progress, Kernel&& kernel,
                    MatrixCells cells = MatrixCells::full) {
  TM_CHECK(out.size() == matrix_cells(n, sizeof(T)));
  TM_CHECK(rows_per_task > 0);
  if (n == 0) return;
  const std::size_t tasks = n / rows_per_task + (n % rows_per_task != 0);
  pool::for_each_index(tasks, [&](std::size_t k) {
    const std::size_t f = k * rows_per_task;
    const std::size_t t = n - f < rows_per_task ? n - f : rows_per_task;
    std::span<T> rows = out.subspan(f * n, t * n);
    // Cells left of the diagonal are all written by the mirror.
    for (std::size_t r = 0; r < t; ++r) {
      std::fill(rows.begin() + static_cast<std::ptrdiff_t>(r * n + f + r),
                rows.begin() + static_cast<std::ptrdiff_t>((r + 1) * n), T{});
    }
    kernel(f, rows);
    if (progress != nullptr) {
      progress->fetch_add(task_pairs(n, f, t), std::memory_order_relaxed);
    }
  });
  if (cells == MatrixCells::full) mirror_upper(n, out);
}

}  // namespace tesselmark::distances
