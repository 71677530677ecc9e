#include "common/checked.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>

namespace tesselmark {
namespace {

TEST(Checked, MatrixCellsRejectsSizesPastTheAddressSpace) {
  EXPECT_EQ(matrix_cells(3, 8), 9u);
  EXPECT_EQ(matrix_cells(0, 8), 0u);
  // 2^32 trees: n*n wraps a 64-bit word.
  EXPECT_THROW(matrix_cells(std::size_t{1} << 32, 4), std::bad_alloc);
  // n*n fits, the byte count does not.
  EXPECT_THROW(matrix_cells(std::size_t{1} << 31, 8), std::bad_alloc);
  EXPECT_THROW(checked_add(SIZE_MAX, 1), std::bad_alloc);
  EXPECT_THROW(checked_mul(SIZE_MAX / 2 + 1, 2), std::bad_alloc);
}

}  // namespace
}  // namespace tesselmark
