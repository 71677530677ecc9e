/*
 * Checks the out-of-place transpose and the in-place copy of a square's upper triangle onto its
 * lower one. Both work on flat row-major arrays, and the sizes lie below, at and above 32 so that
 * full and partial blocks are covered.
 */
#include "common/transpose.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tesselmark::transpose {
namespace {

// Shapes around the block size, and thin ones, in every cell size.
template <class T>
void expect_transposed(std::size_t rows, std::size_t cols) {
  std::vector<T> in(rows * cols);
  // The values are distinct even in 16 bits: the largest shape has 6400 cells, so the last value
  // is 6399 * 7 + 1 = 44794.
  for (std::size_t k = 0; k < in.size(); ++k) in[k] = static_cast<T>(k * 7 + 1);
  std::vector<T> out(rows * cols, T{0});
  matrix(in.data(), rows, cols, out.data());
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < cols; ++j) {
      // The output has cols rows of rows cells, hence the stride of rows.
      ASSERT_EQ(out[j * rows + i], in[i * cols + j]) << rows << "x" << cols;
    }
  }
}

TEST(Transpose, EveryCellMovesAcrossTheDiagonal) {
  const std::size_t shapes[][2] = {{1, 1},   {1, 70},   {70, 1},   {32, 32},
                                   {33, 31}, {64, 100}, {100, 64}, {5, 3}};
  for (const auto& s : shapes) {
    expect_transposed<std::uint16_t>(s[0], s[1]);
    expect_transposed<std::uint32_t>(s[0], s[1]);
    expect_transposed<std::uint64_t>(s[0], s[1]);
  }
}

TEST(Transpose, MirrorCopiesTheUpperTriangleDown) {
  for (std::size_t n : {0, 1, 2, 3, 31, 32, 33, 70}) {
    std::vector<std::uint64_t> m(n * n, 0);
    for (std::size_t i = 0; i < n; ++i) {
      // Since j is at least 1 here, no value is 0, and a lower cell that was not copied shows up
      // as 0.
      for (std::size_t j = i + 1; j < n; ++j) m[i * n + j] = i * 1000 + j;
    }
    mirror_upper(n, m.data());
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(m[i * n + i], 0u);
      for (std::size_t j = i + 1; j < n; ++j) {
        ASSERT_EQ(m[j * n + i], i * 1000 + j) << n << ": " << i << "," << j;
      }
    }
  }
}

}  // namespace
}  // namespace tesselmark::transpose
