// Whole-matrix transposes on the register blocks of transpose.hpp.
//
// A cell-by-cell transpose of a 4096 x 4096 tile misses the cache on every
// write (rows 16 KB apart). In tiles of TILE x TILE cells the rows read and
// the rows written stay in cache, and inside a tile each register block
// moves 16 bytes per row visited:
//
//   in (rows x cols)              out (cols x rows)
//   ┌──┬──┬──┐                    ┌──┬──┐
//   │a │b │c │        ──▶         │aᵀ│dᵀ│
//   ├──┼──┼──┤                    ├──┼──┤
//   │d │e │f │                    │bᵀ│eᵀ│
//   └──┴──┴──┘                    ├──┼──┤
//                                 │cᵀ│fᵀ│
//                                 └──┴──┘
#include "common/transpose.hpp"

#include <algorithm>

#include "common/pool.hpp"

namespace tesselmark::transpose {

namespace {

// 32 x 32 cells: at 8 bytes a cell, 8 KB in and 8 KB out, inside the
// first-level cache, and 64 rows of pages, inside its address cache.
constexpr std::size_t TILE = 32;

// Cells (i, j) of the tile [i0, i1) x [j0, j1) to (j, i) of `out` (row
// stride `ts`): whole register blocks where they fit, cell by cell at the
// ragged edges. `lower` keeps only the cells j > i.
template <bool STREAM, class T>
void tile(const T* in, std::size_t fs, T* out, std::size_t ts, std::size_t i0,
          std::size_t i1, std::size_t j0, std::size_t j1, bool lower) {
  constexpr std::size_t B = BLOCK_SIDE<T>;
  for (std::size_t j = j0; j < j1; j += B) {
    for (std::size_t i = i0; i < i1; i += B) {
      if (lower && j + B <= i + 1) continue;  // wholly on or below the diagonal
      const bool whole = i + B <= i1 && j + B <= j1 && (!lower || j >= i + B);
      if (whole) {
        transpose_block<STREAM>(in + i * fs + j, fs, out + j * ts + i, ts);
        continue;
      }
      for (std::size_t r = i; r < std::min(i + B, i1); ++r) {
        for (std::size_t c = j; c < std::min(j + B, j1); ++c) {
          if (!lower || c > r) out[c * ts + r] = in[r * fs + c];
        }
      }
    }
  }
}

}  // namespace

template <class T>
void matrix(const T* in, std::size_t rows, std::size_t cols, T* out) {
  for (std::size_t i0 = 0; i0 < rows; i0 += TILE) {
    const std::size_t i1 = std::min(rows, i0 + TILE);
    for (std::size_t j0 = 0; j0 < cols; j0 += TILE) {
      tile<false>(in, cols, out, rows, i0, i1, j0, std::min(cols, j0 + TILE),
                  false);
    }
  }
}

template void matrix(const std::uint16_t*, std::size_t, std::size_t,
                     std::uint16_t*);
template void matrix(const std::uint32_t*, std::size_t, std::size_t,
                     std::uint32_t*);
template void matrix(const std::uint64_t*, std::size_t, std::size_t,
                     std::uint64_t*);

void mirror_upper(std::size_t n, std::uint64_t* m) {
  const std::size_t tile_rows = n / TILE + (n % TILE != 0);
  // Streaming stores need every block's rows on 16-byte boundaries.
  const bool aligned = reinterpret_cast<std::uintptr_t>(m) % 16 == 0 &&
                       n * sizeof(std::uint64_t) % 16 == 0;
  // Tile row k reads rows [kT, kT + T) and is the only writer of the
  // columns [kT, kT + T) below the diagonal.
  pool::for_each_index(tile_rows, [&](std::size_t k) {
    const std::size_t i0 = k * TILE, i1 = std::min(n, i0 + TILE);
    for (std::size_t j0 = i0; j0 < n; j0 += TILE) {
      const std::size_t j1 = std::min(n, j0 + TILE);
      if (aligned) {
        tile<true>(m, n, m, n, i0, i1, j0, j1, true);
      } else {
        tile<false>(m, n, m, n, i0, i1, j0, j1, true);
      }
    }
    // Streaming stores are weakly ordered: done before the loop's end
    // publishes the matrix.
    if (aligned) _mm_sfence();
  });
}

}  // namespace tesselmark::transpose
