// Progress arithmetic and the tiled mirror of the symmetric fill.
//
// The mirror walks 64 x 64 tiles so that the rows it reads and the rows it
// writes stay in cache, and inside a tile 4 x 4 blocks, transposed in
// registers: a cell-by-cell copy writes one cell per row it visits and
// spends its time on address translation (the 64 rows of a tile are 64
// different pages), a block moves 16 bytes per row visited, with streaming
// stores where the rows are 16-byte aligned. The tile rows
// go to the pool: tile row b reads rows [b, b+64) and writes the tiles
// below the diagonal in columns [b, b+64), so no lower tile has two
// writers.
#include "distances/matrix.hpp"

#include <xmmintrin.h>

#include <cstdint>

#include "distances/transpose.hpp"

namespace tesselmark::distances {

namespace {

constexpr std::size_t TILE = 64;
constexpr std::size_t BLOCK = 4;

// Cells (i, j) with i in [i0, i1), j in [j0, j1) and j > i, one by one.
template <class T>
void mirror_cells(T* m, std::size_t n, std::size_t i0, std::size_t i1,
                  std::size_t j0, std::size_t j1) {
  for (std::size_t i = i0; i < i1; ++i) {
    for (std::size_t j = j0 > i + 1 ? j0 : i + 1; j < j1; ++j) {
      m[j * n + i] = m[i * n + j];
    }
  }
}

// The 4 x 4 block at `from` (row stride n) written transposed at `to`.
template <bool STREAM, class T>
inline void transpose4(const T* from, T* to, std::size_t n) {
  constexpr std::size_t SIDE = detail::BLOCK_SIDE<T>;
  for (std::size_t r = 0; r < BLOCK; r += SIDE) {
    for (std::size_t c = 0; c < BLOCK; c += SIDE) {
      detail::transpose_block<STREAM>(from + r * n + c, n, to + c * n + r, n);
    }
  }
}

template <bool STREAM, class T>
void mirror_tile_row(std::size_t n, T* m, std::size_t bi) {
  const std::size_t i_end = bi + TILE < n ? bi + TILE : n;
  for (std::size_t bj = bi; bj < n; bj += TILE) {
    const std::size_t j_end = bj + TILE < n ? bj + TILE : n;
    // Four written rows at a time, filled left to right: each of their
    // cache lines is completed by consecutive blocks.
    for (std::size_t j = bj; j < j_end; j += BLOCK) {
      const std::size_t j_stop = j + BLOCK < j_end ? j + BLOCK : j_end;
      for (std::size_t i = bi; i < i_end; i += BLOCK) {
        const std::size_t i_stop = i + BLOCK < i_end ? i + BLOCK : i_end;
        if (j_stop <= i + 1) break;  // on or below the diagonal from here
        if (j >= i + BLOCK && i_stop - i == BLOCK && j_stop - j == BLOCK) {
          transpose4<STREAM>(m + i * n + j, m + j * n + i, n);
        } else {
          mirror_cells(m, n, i, i_stop, j, j_stop);
        }
      }
    }
  }
  // Streaming stores are weakly ordered: they must be done before the
  // pool's end of the loop publishes the matrix.
  if constexpr (STREAM) _mm_sfence();
}

template <class T>
void mirror_tiles(std::size_t n, std::span<T> cells) {
  TM_CHECK(cells.size() == matrix_cells(n, sizeof(T)));
  T* m = cells.data();
  const std::size_t tile_rows = n / TILE + (n % TILE != 0);
  // Every block store lands on a 16-byte boundary when the matrix and its
  // rows do.
  const bool aligned =
      reinterpret_cast<std::uintptr_t>(m) % 16 == 0 && n * sizeof(T) % 16 == 0;
  pool::for_each_index(tile_rows, [&](std::size_t k) {
    if (aligned) {
      mirror_tile_row<true>(n, m, k * TILE);
    } else {
      mirror_tile_row<false>(n, m, k * TILE);
    }
  });
}

}  // namespace

std::uint64_t task_pairs(std::size_t n, std::size_t f, std::size_t t) {
  TM_CHECK(f < n && t <= n - f);
  const std::uint64_t rows = t;
  return rows * (n - 1 - f) - rows * (rows - 1) / 2;
}

void mirror_upper(std::size_t n, std::span<std::uint32_t> cells) {
  mirror_tiles(n, cells);
}

void mirror_upper(std::size_t n, std::span<double> cells) {
  mirror_tiles(n, cells);
}

void mirror_upper(std::size_t n, std::span<std::uint64_t> cells) {
  mirror_tiles(n, cells);
}

}  // namespace tesselmark::distances
