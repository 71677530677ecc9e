#include "reduce/nearest.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#if defined(__SSE4_1__)
#include <smmintrin.h>
#endif

#include "common/fault.hpp"

namespace tesselmark::reduce {

namespace {

// Cells looked at per cheap test: four 4-lane compares for each side.
constexpr std::size_t BLOCK = 16;
// Tree indices go through the gates in 32 bits, all ones meaning none.
constexpr std::int64_t MAX_TREES = (std::int64_t{1} << 32) - 1;
constexpr std::uint32_t NO_INDEX = 0xFFFFFFFFu;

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

// Puts (d, i) into the list at `dist`/`index` if it comes before the last
// entry.
template <class T>
inline void offer(T* dist, std::int64_t* index, std::size_t k, T d,
                  std::int64_t i) noexcept {
  if (!before(d, i, dist[k - 1], index[k - 1])) return;
  std::size_t at = k - 1;
  while (at > 0 && before(d, i, dist[at - 1], index[at - 1])) {
    dist[at] = dist[at - 1];
    index[at] = index[at - 1];
    --at;
  }
  dist[at] = d;
  index[at] = i;
}

inline std::uint32_t gate_index(std::int64_t i) noexcept {
  return i == EMPTY_INDEX ? NO_INDEX : static_cast<std::uint32_t>(i);
}

// The cheap test of a cell against a list's last entry (d, i): it lets
// through every cell that belongs in the list, in a form that compares 16
// cells at once.
//
// Integer distances are tested exactly, index included: RF distances tie
// all the time, and a tie with a larger index must not cost the exact
// path. Float distances are tested by distance alone (ties are rare): NaN
// and ties pass.
template <class T>
inline bool passes(T d, std::uint32_t i, T last_d,
                   std::uint32_t last_i) noexcept {
  if constexpr (std::is_integral_v<T>) {
    return d < last_d || (d == last_d && i < last_i);
  } else {
    (void)i, (void)last_i;
    return !(d > last_d);
  }
}

#if defined(__SSE4_1__)

// Lanes where (d, i) comes before (last_d, last_i), unsigned: d <= last_d,
// and not (d == last_d and i >= last_i).
inline __m128i before4(__m128i d, __m128i i, __m128i last_d,
                       __m128i last_i) noexcept {
  const __m128i d_le = _mm_cmpeq_epi32(_mm_min_epu32(d, last_d), d);
  const __m128i d_eq = _mm_cmpeq_epi32(d, last_d);
  const __m128i i_ge = _mm_cmpeq_epi32(_mm_max_epu32(i, last_i), i);
  return _mm_andnot_si128(_mm_and_si128(d_eq, i_ge), d_le);
}

inline __m128i load4(const std::uint32_t* p) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline __m128i broadcast(std::uint32_t v) noexcept {
  return _mm_set1_epi32(static_cast<int>(v));
}

// Whether any of BLOCK cells passes its row's gate (cells of columns first,
// first + 1, ...) or, with BOTH, its column's gate (the cell's index being
// the row's).
template <bool BOTH>
inline bool any_passes(const std::uint32_t* line, const std::uint32_t* col_d,
                       const std::uint32_t* col_i, std::uint32_t first,
                       std::uint32_t row, std::uint32_t row_d,
                       std::uint32_t row_i) noexcept {
  const __m128i last_d = broadcast(row_d);
  const __m128i last_i = broadcast(row_i);
  const __m128i rows = broadcast(row);
  __m128i cols = _mm_add_epi32(broadcast(first), _mm_setr_epi32(0, 1, 2, 3));
  __m128i hit = _mm_setzero_si128();
  for (std::size_t q = 0; q < BLOCK; q += 4) {
    const __m128i d = load4(line + q);
    hit = _mm_or_si128(hit, before4(d, cols, last_d, last_i));
    if constexpr (BOTH) {
      hit = _mm_or_si128(hit,
                         before4(d, rows, load4(col_d + q), load4(col_i + q)));
    }
    cols = _mm_add_epi32(cols, broadcast(4));
  }
  return !_mm_testz_si128(hit, hit);
}

template <bool BOTH>
inline bool any_passes(const double* line, const double* col_d,
                       const std::uint32_t*, std::uint32_t, std::uint32_t,
                       double row_d, std::uint32_t) noexcept {
  const __m128d last_d = _mm_set1_pd(row_d);
  __m128d hit = _mm_setzero_pd();
  for (std::size_t q = 0; q < BLOCK; q += 2) {
    const __m128d d = _mm_loadu_pd(line + q);
    hit = _mm_or_pd(hit, _mm_cmpngt_pd(d, last_d));
    if constexpr (BOTH) {
      hit = _mm_or_pd(hit, _mm_cmpngt_pd(d, _mm_loadu_pd(col_d + q)));
    }
  }
  return _mm_movemask_pd(hit) != 0;
}

#endif

// Any other cell type (and every type without SSE4.1), cell by cell.
template <bool BOTH, class T>
inline bool any_passes(const T* line, const T* col_d,
                       const std::uint32_t* col_i, std::uint32_t first,
                       std::uint32_t row, T row_d,
                       std::uint32_t row_i) noexcept {
  bool hit = false;
  for (std::size_t b = 0; b < BLOCK; ++b) {
    hit |= passes(line[b], first + static_cast<std::uint32_t>(b), row_d, row_i);
    if constexpr (BOTH) hit |= passes(line[b], row, col_d[b], col_i[b]);
  }
  return hit;
}

template <class T, bool BOTH>
void scan(const T* cells, const Tile& tile, Lists<T> rows, Lists<T> cols) {
  const std::size_t k = rows.k;
  // The column lists' last entries, kept beside the cells so the cheap
  // test reads them contiguously.
  std::vector<T> col_d;
  std::vector<std::uint32_t> col_i;
  if constexpr (BOTH) {
    col_d.resize(tile.cols);
    col_i.resize(tile.cols);
    for (std::size_t j = 0; j < tile.cols; ++j) {
      col_d[j] = cols.dist[j * k + k - 1];
      col_i[j] = gate_index(cols.index[j * k + k - 1]);
    }
  }
  for (std::size_t i = 0; i < tile.rows; ++i) {
    const T* line = cells + i * tile.stride;
    T* row_dist = rows.dist + i * k;
    std::int64_t* row_index = rows.index + i * k;
    T row_d = row_dist[k - 1];
    std::uint32_t row_i = gate_index(row_index[k - 1]);
    const std::int64_t row_tree = tile.row_first + static_cast<std::int64_t>(i);
    const auto row = static_cast<std::uint32_t>(row_tree);
    for (std::size_t j0 = tile.first_col(i); j0 < tile.cols; j0 += BLOCK) {
      const std::size_t len = std::min(BLOCK, tile.cols - j0);
      if (len == BLOCK) {
        const auto first = static_cast<std::uint32_t>(
            tile.col_first + static_cast<std::int64_t>(j0));
        if (!any_passes<BOTH>(line + j0, BOTH ? col_d.data() + j0 : nullptr,
                              BOTH ? col_i.data() + j0 : nullptr, first, row,
                              row_d, row_i)) {
          continue;
        }
      }
      for (std::size_t j = j0; j < j0 + len; ++j) {
        const T d = line[j];
        const std::int64_t col_tree =
            tile.col_first + static_cast<std::int64_t>(j);
        if (passes(d, static_cast<std::uint32_t>(col_tree), row_d, row_i)) {
          offer(row_dist, row_index, k, d, col_tree);
          row_d = row_dist[k - 1];
          row_i = gate_index(row_index[k - 1]);
        }
        if constexpr (BOTH) {
          if (passes(d, row, col_d[j], col_i[j])) {
            T* list_d = cols.dist + j * k;
            std::int64_t* list_i = cols.index + j * k;
            offer(list_d, list_i, k, d, row_tree);
            col_d[j] = list_d[k - 1];
            col_i[j] = gate_index(list_i[k - 1]);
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
  TM_CHECK(tile.row_first >= 0 && tile.col_first >= 0 &&
           tile.row_first + static_cast<std::int64_t>(tile.rows) <= MAX_TREES &&
           tile.col_first + static_cast<std::int64_t>(tile.cols) <= MAX_TREES);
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
template void clear(Lists<std::uint64_t>, std::size_t);
template void offer_tile(const std::uint64_t*, const Tile&,
                         Lists<std::uint64_t>, Lists<std::uint64_t>);
template void merge_lists(Lists<std::uint64_t>, const std::uint64_t*,
                          const std::int64_t*, std::size_t);

}  // namespace tesselmark::reduce
