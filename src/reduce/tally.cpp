#include "reduce/tally.hpp"

#include <algorithm>

#include "common/fault.hpp"

namespace tesselmark::reduce {

namespace {

// Four lanes: cell j goes to lane j % 4, and the lanes are added as
// (l0 + l1) + (l2 + l3). The order is fixed here, not by the compiler, so
// float sums are the same on every build.
template <class T>
SumOf<T> row_sum(const T* line, std::size_t cols) noexcept {
  SumOf<T> lane[4] = {};
  std::size_t j = 0;
  for (; j + 4 <= cols; j += 4) {
    for (std::size_t l = 0; l < 4; ++l) lane[l] += line[j + l];
  }
  for (std::size_t l = 0; j < cols; ++j, ++l) lane[l] += line[j];
  return (lane[0] + lane[1]) + (lane[2] + lane[3]);
}

}  // namespace

template <class T>
void tile_sums(const T* cells, const Tile& tile, SumOf<T>* row_sums,
               SumOf<T>* col_sums) {
  TM_CHECK(tile.stride >= tile.cols);
  const bool columns = tile.kind == TileKind::block;
  if (columns) std::fill_n(col_sums, tile.cols, SumOf<T>{});
  for (std::size_t i = 0; i < tile.rows; ++i) {
    const T* line = cells + i * tile.stride;
    row_sums[i] = row_sum(line, tile.cols);
    if (columns) {
      for (std::size_t j = 0; j < tile.cols; ++j) col_sums[j] += line[j];
    }
  }
}

void count_values(const std::uint32_t* cells, const Tile& tile,
                  std::span<std::uint64_t> counts) {
  TM_CHECK(tile.stride >= tile.cols);
  for (std::size_t i = 0; i < tile.rows; ++i) {
    const std::uint32_t* line = cells + i * tile.stride;
    for (std::size_t j = tile.first_col(i); j < tile.cols; ++j) {
      TM_CHECK(line[j] < counts.size());
      ++counts[line[j]];
    }
  }
}

void count_bins(const double* cells, const Tile& tile,
                std::span<const double> edges,
                std::span<std::uint64_t> counts) {
  TM_CHECK(tile.stride >= tile.cols && edges.size() >= 2 &&
           counts.size() == edges.size() - 1);
  const std::size_t bins = counts.size();
  const double lo = edges.front();
  const double hi = edges.back();
  // Equal-width bins are the common case: the bin is guessed from the
  // width and checked against the edges; other edges are searched.
  const double per_unit = static_cast<double>(bins) / (hi - lo);
  for (std::size_t i = 0; i < tile.rows; ++i) {
    const double* line = cells + i * tile.stride;
    for (std::size_t j = tile.first_col(i); j < tile.cols; ++j) {
      const double d = line[j];
      if (!(d >= lo && d <= hi)) continue;  // outside, or NaN
      if (d == hi) {
        ++counts[bins - 1];
        continue;
      }
      const double guess = (d - lo) * per_unit;
      std::size_t b = guess < static_cast<double>(bins)
                          ? static_cast<std::size_t>(guess)
                          : bins - 1;
      if (!(edges[b] <= d && d < edges[b + 1])) {
        b = static_cast<std::size_t>(
                std::upper_bound(edges.begin(), edges.end(), d) -
                edges.begin()) -
            1;
      }
      ++counts[b];
    }
  }
}

template void tile_sums(const std::uint32_t*, const Tile&, std::uint64_t*,
                        std::uint64_t*);
template void tile_sums(const std::uint64_t*, const Tile&, std::uint64_t*,
                        std::uint64_t*);
template void tile_sums(const double*, const Tile&, double*, double*);

}  // namespace tesselmark::reduce
