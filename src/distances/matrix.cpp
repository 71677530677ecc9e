// Progress arithmetic and the tiled mirror of the symmetric fill. The
// mirror walks 64 x 64 tiles so that both the rows it reads and the
// columns it writes stay in cache; a plain row-by-row transpose would
// touch a new cache line for every cell it writes.
#include "distances/matrix.hpp"

namespace tesselmark::distances {

namespace {

constexpr std::size_t TILE = 64;

template <class T>
void mirror_tiles(std::size_t n, std::span<T> cells) {
  TM_CHECK(cells.size() == matrix_cells(n, sizeof(T)));
  T* m = cells.data();
  for (std::size_t bi = 0; bi < n; bi += TILE) {
    const std::size_t i_end = bi + TILE < n ? bi + TILE : n;
    for (std::size_t bj = bi; bj < n; bj += TILE) {
      const std::size_t j_end = bj + TILE < n ? bj + TILE : n;
      for (std::size_t i = bi; i < i_end; ++i) {
        for (std::size_t j = bj > i + 1 ? bj : i + 1; j < j_end; ++j) {
          m[j * n + i] = m[i * n + j];
        }
      }
    }
  }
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

}  // namespace tesselmark::distances
