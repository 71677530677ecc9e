#include "distances/lap.hpp"

#include <algorithm>
#include <limits>

#include "common/fault.hpp"

namespace tesselmark::distances {

namespace {
constexpr double INF = std::numeric_limits<double>::infinity();
}  // namespace

double* LapSolver::reset(std::size_t rows, std::size_t cols) {
  size_ = std::max(rows, cols);
  cost_.assign(size_ * size_, 0.0);
  return cost_.data();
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
  // The free list is copied: augment() needs none of it, and the rows are
  // taken in a fixed order so the assignment is reproducible.
  order_.resize(k);
  pred_.resize(k);
  dist_.resize(k);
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
      double low = INF;
      for (std::size_t j = 0; j < k; ++j) {
        if (j != own) low = std::min(low, c[i * k + j] - col_price_[j]);
      }
      col_price_[own] -= low;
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
      const double* row = c + i * k;
      double first = row[0] - col_price_[0], second = INF;
      std::uint32_t j1 = 0, j2 = NONE;
      for (std::uint32_t j = 1; j < k; ++j) {
        const double h = row[j] - col_price_[j];
        if (h < second) {
          if (h >= first) {
            second = h, j2 = j;
          } else {
            second = first, j2 = j1;
            first = h, j1 = j;
          }
        }
      }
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
// costs): columns are settled in rounds of equal distance until one is
// unassigned; the settled ones are repriced and the path is flipped.
void LapSolver::augment(std::uint32_t free_row) {
  const std::size_t k = size_;
  const double* c = cost_.data();
  const double* row = c + free_row * k;
  for (std::uint32_t j = 0; j < k; ++j) {
    dist_[j] = row[j] - col_price_[j];
    pred_[j] = free_row;
    order_[j] = j;
  }
  // order_[0, low) settled, [low, up) at the current minimum, rest unseen.
  std::size_t low = 0, up = 0, last = 0;
  std::uint32_t end = NONE;
  double low_dist = 0.0;
  while (end == NONE) {
    if (up == low) {
      last = low;
      low_dist = dist_[order_[up++]];
      for (std::size_t q = up; q < k; ++q) {
        const std::uint32_t j = order_[q];
        const double d = dist_[j];
        if (d <= low_dist) {
          if (d < low_dist) up = low, low_dist = d;
          order_[q] = order_[up];
          order_[up++] = j;
        }
      }
      for (std::size_t q = low; q < up; ++q) {
        if (col_to_row_[order_[q]] == NONE) {
          end = order_[q];
          break;
        }
      }
      if (end != NONE) break;
    }
    const std::uint32_t j1 = order_[low++];
    const std::uint32_t i = col_to_row_[j1];
    const double* ri = c + i * k;
    const double shift = ri[j1] - col_price_[j1] - low_dist;
    for (std::size_t q = up; q < k; ++q) {
      const std::uint32_t j = order_[q];
      const double d = ri[j] - col_price_[j] - shift;
      if (d < dist_[j]) {
        dist_[j] = d;
        pred_[j] = i;
        if (d <= low_dist) {
          if (col_to_row_[j] == NONE) {
            end = j;
            break;
          }
          order_[q] = order_[up];
          order_[up++] = j;
        }
      }
    }
  }
  for (std::size_t q = 0; q < last; ++q) {
    const std::uint32_t j = order_[q];
    col_price_[j] += dist_[j] - low_dist;
  }
  for (;;) {
    const std::uint32_t i = pred_[end];
    col_to_row_[end] = i;
    const std::uint32_t next = row_to_col_[i];
    row_to_col_[i] = end;
    if (i == free_row) break;
    end = next;
  }
}

}  // namespace tesselmark::distances
