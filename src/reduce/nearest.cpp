#include "reduce/nearest.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "common/fault.hpp"

namespace tesselmark::reduce {

namespace {

// Cells looked at per cheap test: enough for the compiler to vectorise the
// test, few enough that a hit costs little to resolve.
constexpr std::size_t BLOCK = 16;

template <class T>
inline bool less(T a, T b) noexcept {
  if constexpr (std::numeric_limits<T>::has_quiet_NaN) {
    return a < b || (std::isnan(b) && !std::isnan(a));
  } else {
    return a < b;
  }
}

template <class T>
inline bool before(T d, std::int64_t i, T e, std::int64_t j) noexcept {
  if (less(d, e)) return true;
  if (less(e, d)) return false;
  return i < j;
}

// True for every cell not worse than `worst` by distance (and for NaN), so
// no cell that belongs in a list is ever skipped.
template <class T>
inline bool may_enter(T d, T worst) noexcept {
  return !(d > worst);
}

// Puts (d, i) into the list at `dist`/`index` if it comes before the last
// entry; returns the list's new last distance.
template <class T>
inline T offer(T* dist, std::int64_t* index, std::size_t k, T d,
               std::int64_t i) noexcept {
  if (!before(d, i, dist[k - 1], index[k - 1])) return dist[k - 1];
  std::size_t at = k - 1;
  while (at > 0 && before(d, i, dist[at - 1], index[at - 1])) {
    dist[at] = dist[at - 1];
    index[at] = index[at - 1];
    --at;
  }
  dist[at] = d;
  index[at] = i;
  return dist[k - 1];
}

// Whether any of `len` cells may enter the row list (worst `row_worst`)
// or, with BOTH, its column's list.
template <class T, bool BOTH>
inline bool any_may_enter(const T* line, const T* col_worst, std::size_t len,
                          T row_worst) noexcept {
  unsigned hit = 0;
  for (std::size_t b = 0; b < len; ++b) {
    hit |= may_enter(line[b], row_worst);
    if constexpr (BOTH) hit |= may_enter(line[b], col_worst[b]);
  }
  return hit != 0;
}

template <class T, bool BOTH>
void scan(const T* cells, const Tile& tile, Lists<T> rows, Lists<T> cols) {
  const std::size_t k = rows.k;
  // The column lists' last distances, kept beside the cells so the cheap
  // test reads them contiguously.
  std::vector<T> col_worst;
  if constexpr (BOTH) {
    col_worst.resize(tile.cols);
    for (std::size_t j = 0; j < tile.cols; ++j) {
      col_worst[j] = cols.dist[j * k + k - 1];
    }
  }
  for (std::size_t i = 0; i < tile.rows; ++i) {
    const T* line = cells + i * tile.stride;
    T* row_dist = rows.dist + i * k;
    std::int64_t* row_index = rows.index + i * k;
    T row_worst = row_dist[k - 1];
    const std::int64_t row_tree = tile.row_first + static_cast<std::int64_t>(i);
    for (std::size_t j0 = tile.first_col(i); j0 < tile.cols; j0 += BLOCK) {
      const std::size_t len = std::min(BLOCK, tile.cols - j0);
      const T* worst_here = BOTH ? col_worst.data() + j0 : nullptr;
      if (!any_may_enter<T, BOTH>(line + j0, worst_here, len, row_worst)) {
        continue;
      }
      for (std::size_t j = j0; j < j0 + len; ++j) {
        const T d = line[j];
        if (may_enter(d, row_worst)) {
          row_worst = offer(row_dist, row_index, k, d,
                            tile.col_first + static_cast<std::int64_t>(j));
        }
        if constexpr (BOTH) {
          if (may_enter(d, col_worst[j])) {
            col_worst[j] =
                offer(cols.dist + j * k, cols.index + j * k, k, d, row_tree);
          }
        }
      }
    }
  }
}

}  // namespace

template <class T>
void clear(Lists<T> lists, std::size_t trees) {
  std::fill_n(lists.dist, trees * lists.k, empty_distance<T>());
  std::fill_n(lists.index, trees * lists.k, EMPTY_INDEX);
}

template <class T>
void offer_tile(const T* cells, const Tile& tile, Lists<T> rows,
                Lists<T> cols) {
  TM_CHECK(rows.k > 0 && tile.stride >= tile.cols);
  if (tile.both_sides()) {
    TM_CHECK(cols.k == rows.k);
    TM_CHECK(tile.kind != TileKind::diagonal || tile.rows == tile.cols);
    scan<T, true>(cells, tile, rows, cols);
  } else {
    scan<T, false>(cells, tile, rows, cols);
  }
}

template <class T>
void merge_lists(Lists<T> into, const T* dist, const std::int64_t* index,
                 std::size_t trees) {
  const std::size_t k = into.k;
  for (std::size_t t = 0; t < trees; ++t) {
    T* to_dist = into.dist + t * k;
    std::int64_t* to_index = into.index + t * k;
    for (std::size_t e = 0; e < k; ++e) {
      const T d = dist[t * k + e];
      const std::int64_t i = index[t * k + e];
      // The incoming list is ordered too: once an entry stays out, the
      // rest do.
      if (!before(d, i, to_dist[k - 1], to_index[k - 1])) break;
      offer(to_dist, to_index, k, d, i);
    }
  }
}

template void clear(Lists<std::uint32_t>, std::size_t);
template void clear(Lists<double>, std::size_t);
template void offer_tile(const std::uint32_t*, const Tile&,
                         Lists<std::uint32_t>, Lists<std::uint32_t>);
template void offer_tile(const double*, const Tile&, Lists<double>,
                         Lists<double>);
template void merge_lists(Lists<std::uint32_t>, const std::uint32_t*,
                          const std::int64_t*, std::size_t);
template void merge_lists(Lists<double>, const double*, const std::int64_t*,
                          std::size_t);

}  // namespace tesselmark::reduce
