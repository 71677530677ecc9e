// Distances between the trees of tree sets, into memory the caller owns:
// all pairs of one list of trees (the full square, or scipy's condensed
// upper triangle), or the rectangle of one list against another, from the
// same set or from two sets read apart on the same leaves.
//
//   square, full        cell (i, j) at data[i * stride + j], zero diagonal
//   square, condensed   cell (i, j), i < j, at data[n*i - i*(i+1)/2 + j-i-1]
//   rectangle           cell (i, j) at data[i * stride + j]
#pragma once

#include <atomic>
#include <cstdint>

#include "sets/tree_set.hpp"

namespace tesselmark::sets {

enum class Metric { rf, kf, wrf };
enum class CellType { u16, u32, f32, f64 };

struct Output {
  void* data = nullptr;
  CellType cell = CellType::u32;
  std::size_t stride = 0;  // cells from one row to the next
  bool condensed = false;  // squares only
};

struct Request {
  Metric metric = Metric::rf;
  // RF over the non-trivial splits of both trees (s_i + s_j), 0 where both
  // have none; float cells only.
  bool normalize = false;
  // Finished pairs are added here when not null.
  std::atomic<std::uint64_t>* progress = nullptr;
};

// Pairs a request finishes: n(n-1)/2 for a square, n*m for a rectangle.
std::uint64_t square_pairs(std::size_t n);

void compute_square(const TreeSet& set, const Rows& rows,
                    const Request& request, const Output& out);

// `a` and `b` must have the same leaf names and rootedness.
void compute_rectangle(const TreeSet& a, const Rows& rows, const TreeSet& b,
                       const Rows& cols, const Request& request,
                       const Output& out);

}  // namespace tesselmark::sets
