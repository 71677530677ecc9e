#include "distances/lap.hpp"

#include <algorithm>
#include <limits>

#include "common/fault.hpp"
#include "distances/lap_scan.hpp"

namespace tesselmark::distances {

namespace {
constexpr double INF = std::numeric_limits<double>::infinity();
}  // namespace

LapSolver::LapSolver() : scan_(&detail::lap_scan_variant()) {}

double* LapSolver::reset(std::size_t rows, std::size_t cols) {
  size_ = std::max(rows, cols);
  // Only the padding is zeroed: the caller writes the whole corner, and a
  // square (the common case) has no padding at all.
  cost_.resize(size_ * size_);
  double* c = cost_.data();
  for (std::size_t r = 0; r < rows; ++r) {
    std::fill(c + r * size_ + cols, c + (r + 1) * size_, 0.0);
  }
  std::fill(c + rows * size_, c + size_ * size_, 0.0);
  return c;
}

double LapSolver::total() const noexcept {
  double sum = 0.0;
  for (std::size_t r = 0; r < size_; ++r) {
    sum += cost_[r * size_ + row_to_col_[r]];
  }
  return sum;
}

void LapSolver::solve() {
  const std::size_t k = size_;
  row_to_col_.assign(k, NONE);
  col_to_row_.assign(k, NONE);
  col_price_.assign(k, 0.0);
  row_price_.assign(k, 0.0);
  if (k == 0) return;
  if (k == 1) {
    row_to_col_[0] = col_to_row_[0] = 0;
    col_price_[0] = cost_[0];
    return;
  }
  reduce_columns();
  reduce_rows();
  finish();
}

void LapSolver::solve_from(std::span<const std::uint32_t> seed,
                           std::span<const double> prices) {
  const std::size_t k = size_;
  TM_CHECK(seed.size() == k && prices.size() == k);
  row_to_col_.assign(seed.begin(), seed.end());
  col_to_row_.assign(k, NONE);
  col_price_.assign(prices.begin(), prices.end());
  row_price_.assign(k, 0.0);
  free_.clear();
  for (std::uint32_t r = 0; r < k; ++r) {
    if (seed[r] == NONE) {
      free_.push_back(r);
    } else {
      TM_CHECK(seed[r] < k && col_to_row_[seed[r]] == NONE);
      col_to_row_[seed[r]] = r;
    }
  }
  finish();
}

// One path search per free row, then the row prices.
void LapSolver::finish() {
  const std::size_t k = size_;
  // The free list is copied: augment() needs none of it, and the rows are
  // taken in a fixed order so the assignment is reproducible.
  order_.resize(k);
  pred_.resize(k);
  dist_.resize(k);
  open_.resize(k);
  reached_.resize(k);
  const std::vector<std::uint32_t> still_free(free_);
  for (std::uint32_t row : still_free) augment(row);
  for (std::size_t r = 0; r < k; ++r) {
    const std::uint32_t c = row_to_col_[r];
    TM_CHECK(c < k);
    row_price_[r] = cost_[r * k + c] - col_price_[c];
  }
}

// Column reduction, then reduction transfer. Afterwards every assigned
// row's column has the smallest reduced cost of its row, which the later
// steps keep.
void LapSolver::reduce_columns() {
  const std::size_t k = size_;
  const double* c = cost_.data();
  matches_.assign(k, 0);
  for (std::size_t j = k; j-- > 0;) {
    std::size_t best = 0;
    double low = c[j];
    for (std::size_t i = 1; i < k; ++i) {
      if (c[i * k + j] < low) low = c[i * k + j], best = i;
    }
    col_price_[j] = low;
    if (++matches_[best] == 1) {
      row_to_col_[best] = static_cast<std::uint32_t>(j);
      col_to_row_[j] = static_cast<std::uint32_t>(best);
    }
  }
  free_.clear();
  for (std::size_t i = 0; i < k; ++i) {
    if (matches_[i] == 0) {
      free_.push_back(static_cast<std::uint32_t>(i));
    } else if (matches_[i] == 1) {
      const std::uint32_t own = row_to_col_[i];
      const detail::TwoLowest t = scan_->two_lowest(c + i * k, col_price_.data(), k);
      col_price_[own] -= t.j1 == own ? t.second : t.first;
    }
  }
}

// Augmenting row reduction, twice. A free row takes the column of its
// smallest reduced cost, pricing it down to the second smallest; the row
// it displaces is retried at once when the price moved, else next round.
// Ties (and rounding, which can make a price step vanish) let rows trade
// columns back and forth at length, so the steps are capped at a few per
// row: rows left over go to the path search, which is never worse.
void LapSolver::reduce_rows() {
  const std::size_t k = size_;
  const double* c = cost_.data();
  const std::size_t cap = 4 * k;
  for (int round = 0; round < 2 && !free_.empty(); ++round) {
    const std::size_t before = free_.size();
    std::size_t next = 0, at = 0, steps = 0;
    while (at < before) {
      if (++steps > cap) {
        while (at < before) free_[next++] = free_[at++];
        break;
      }
      const std::uint32_t i = free_[at++];
      const detail::TwoLowest t = scan_->two_lowest(c + i * k, col_price_.data(), k);
      const double first = t.first, second = t.second;
      std::uint32_t j1 = t.j1;
      const std::uint32_t j2 = t.j2;
      std::uint32_t displaced = col_to_row_[j1];
      const bool lowered = first < second;
      if (lowered) {
        col_price_[j1] -= second - first;
      } else if (displaced != NONE) {
        j1 = j2;
        displaced = col_to_row_[j2];
      }
      if (displaced != NONE) row_to_col_[displaced] = NONE;
      row_to_col_[i] = j1;
      col_to_row_[j1] = i;
      if (displaced != NONE) {
        if (lowered) {
          free_[--at] = displaced;
        } else {
          free_[next++] = displaced;
        }
      }
    }
    free_.resize(next);
  }
}

// One shortest augmenting path from `free_row` (Dijkstra over reduced
// costs): the nearest open column is settled, one at a time, until it is
// unassigned; the settled ones are repriced and the path is flipped. Ties
// go to the lowest column, so the path does not depend on the variant.
void LapSolver::augment(std::uint32_t free_row) {
  const std::size_t k = size_;
  const double* c = cost_.data();
  double* key = dist_.data();
  double* open = open_.data();
  std::uint32_t* pred = pred_.data();
  for (std::size_t q = 0; q < k; ++q) {
    key[q] = INF;
    open[q] = col_price_[q];
  }
  std::uint32_t j = scan_->relax_min(c + free_row * k, open, 0.0, key, pred,
                                     free_row, k);
  std::size_t settled = 0;
  std::uint32_t end = NONE;
  double end_dist = 0.0;
  for (;;) {
    const double d = key[j];
    if (col_to_row_[j] == NONE) {
      end = j, end_dist = d;
      break;
    }
    order_[settled] = j;
    reached_[settled++] = d;
    key[j] = INF;
    open[j] = -INF;
    const std::uint32_t i = col_to_row_[j];
    const double* ri = c + i * k;
    j = scan_->relax_min(ri, open, ri[j] - col_price_[j] - d, key, pred, i, k);
  }
  for (std::size_t q = 0; q < settled; ++q) {
    col_price_[order_[q]] += reached_[q] - end_dist;
  }
  for (;;) {
    const std::uint32_t i = pred[end];
    col_to_row_[end] = i;
    const std::uint32_t next = row_to_col_[i];
    row_to_col_[i] = end;
    if (i == free_row) break;
    end = next;
  }
}

}  // namespace tesselmark::distances
