// The linear assignment solver of the split-matching metrics: a dense
// Jonker-Volgenant solver (column reduction, reduction transfer, two
// rounds of augmenting row reduction, then one shortest augmenting path
// per row still free) that keeps its scratch between calls.
//
//   cost (K x K, row-major, K = max(rows, columns))
//            columns 0 .. cols-1   cols .. K-1
//   rows   ┌─────────────────────┬────────────┐
//   0 ..   │ written by caller   │ 0 (padding)│   a missing row or column
//   rows-1 ├─────────────────────┴────────────┤   costs nothing wherever it
//   ..K-1  │ 0 (padding)                      │   goes: a rectangle's extra
//          └──────────────────────────────────┘   splits stay unmatched
//
// The result is a minimum-cost assignment and dual prices (row_price +
// col_price <= cost everywhere, equal on the assignment) that prove it
// optimal. The solver is deterministic: the same matrix gives the same
// assignment, whatever the thread or the call before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tesselmark::distances {

namespace detail {
struct LapScanVariant;
}  // namespace detail

class LapSolver {
 public:
  // The path search's passes in the fastest variant this CPU runs, or in
  // `scan` (tests compare the variants).
  LapSolver();
  explicit LapSolver(const detail::LapScanVariant& scan) : scan_(&scan) {}

  // A K x K matrix for `rows` x `cols` costs, its padding zeroed; the
  // caller fills the top-left rows x cols corner, all of it (row r at
  // cost() + r * size()).
  double* reset(std::size_t rows, std::size_t cols);

  std::size_t size() const noexcept { return size_; }
  double* cost() noexcept { return cost_.data(); }

  // Solves the matrix of the last reset. Afterwards row_to_col()[r] is the
  // column of row r and col_to_row()[c] the row of column c (both < K; an
  // index past the caller's rows or columns is padding).
  void solve();

  // Solves the matrix of the last reset from part of an assignment,
  // seed[r] the column of row r or NONE for a free row, and column prices
  // under which every seeded row's column is one of its cheapest (cost
  // minus price), as a finished solve leaves them for its own rows. Only
  // the free rows are searched: growing a solved matrix by a few rows and
  // columns costs a few paths, not a new solve.
  void solve_from(std::span<const std::uint32_t> seed,
                  std::span<const double> prices);

  static constexpr std::uint32_t NONE = UINT32_MAX;

  const std::vector<std::uint32_t>& row_to_col() const noexcept {
    return row_to_col_;
  }
  const std::vector<std::uint32_t>& col_to_row() const noexcept {
    return col_to_row_;
  }
  const std::vector<double>& row_price() const noexcept { return row_price_; }
  const std::vector<double>& col_price() const noexcept { return col_price_; }

  // The sum of the assigned costs, rows in order.
  double total() const noexcept;

 private:
  void reduce_columns();
  void reduce_rows();
  void augment(std::uint32_t free_row);
  void finish();

  const detail::LapScanVariant* scan_;
  std::size_t size_ = 0;
  std::vector<double> cost_;
  std::vector<std::uint32_t> row_to_col_, col_to_row_;
  std::vector<double> row_price_, col_price_;
  // Scratch of the path search.
  std::vector<std::uint32_t> free_, order_, pred_, matches_;
  std::vector<double> dist_, open_, reached_;
};

}  // namespace tesselmark::distances
