// Every variant gives the portable variant's bits: exact dot products of
// integer vectors up to the largest entry each width allows (where the 16-
// and 32-bit lane sums are closest to overflowing), and the fixed summation
// order of the squared gaps of real ones, for blocks whose rows and columns
// do not fill the 2 x 4 groups and vectors over several chunks.
#include "distances/gram.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "distances/aligned.hpp"

namespace tesselmark::distances::detail {
namespace {

// The pointers refer to the elements of gram_variants() itself, not to copies, so they hold only
// as long as that storage does. A variant this CPU can't run is reported on stderr and left out,
// which means a passing run vouches only for the variants not listed as skipped.
std::vector<const GramVariant*> supported() {
  std::vector<const GramVariant*> out;
  for (const GramVariant& v : gram_variants()) {
    if (v.supported()) {
      out.push_back(&v);
    } else {
      std::cerr << "[ skipped  ] " << v.name << ": not on this CPU\n";
    }
  }
  return out;
}

// Equal-length vectors laid end to end in one buffer. The stride is in bytes, not entries, because
// at() steps over unsigned char whatever the entry type is.
struct Vectors {
  LineVector<unsigned char> data;
  std::size_t stride = 0;
  const void* at(std::size_t k) const { return data.data() + k * stride; }
};

// `count` vectors of `length` entries: random up to `largest`, or (with
// `full`) all equal to it.
template <class T>
Vectors make(std::size_t count, std::size_t length, T largest, bool full,
             std::mt19937_64& rng) {
  Vectors v;
  v.stride = length * sizeof(T);
  v.data.assign(count * v.stride, 0);
  // Draws in 64 bits for every T, since the standard distribution doesn't accept 8-bit types. Both
  // ends are included, so the cast back to T loses nothing and `largest` itself can turn up.
  std::uniform_int_distribution<std::uint64_t> pick(0, largest);
  for (std::size_t k = 0; k < count; ++k) {
    T* out = reinterpret_cast<T*>(v.data.data() + k * v.stride);
    for (std::size_t e = 0; e < length; ++e) {
      out[e] = full ? largest : static_cast<T>(pick(rng));
    }
  }
  return v;
}

Vectors make_reals(std::size_t count, std::size_t length,
                   std::mt19937_64& rng) {
  Vectors v;
  v.stride = length * sizeof(double);
  v.data.assign(count * v.stride, 0);
  std::uniform_real_distribution<double> unit(0.0, 3.0);
  for (std::size_t k = 0; k < count; ++k) {
    auto* out = reinterpret_cast<double*>(v.data.data() + k * v.stride);
    for (std::size_t e = 0; e < length; ++e) out[e] = unit(rng);
  }
  return v;
}

// `width` is the bytes per entry (1, 2 or 4) and picks the type in the test, so `largest` has to
// fit that type.
struct IntCase {
  unsigned width;
  std::uint32_t largest;
  bool full;
  std::size_t rows, cols, length;
};

class GramInts : public ::testing::TestWithParam<IntCase> {};

TEST_P(GramInts, EveryVariantIsExact) {
  const IntCase& c = GetParam();
  // The seed comes from the case alone, so a failure repeats with the same vectors.
  std::mt19937_64 rng(c.width * 1000 + c.largest);
  // Rows and columns share one buffer, rows first: with 5 rows and 9 columns, vectors 0 to 4 are
  // the rows and 5 to 13 the columns.
  const std::size_t count = c.rows + c.cols;
  Vectors v =
      c.width == 1 ? make<std::uint8_t>(count, c.length,
                                        static_cast<std::uint8_t>(c.largest),
                                        c.full, rng)
      : c.width == 2
          ? make<std::uint16_t>(count, c.length,
                                static_cast<std::uint16_t>(c.largest), c.full,
                                rng)
          : make<std::uint32_t>(count, c.length, c.largest, c.full, rng);
  GramBlock block;
  block.rows = v.at(0);
  block.row_count = c.rows;
  block.cols = v.at(c.rows);
  block.col_count = c.cols;
  block.stride = v.stride;
  block.length = c.length;
  block.width = c.width;
  block.largest = c.largest;
  for (const GramVariant* variant : supported()) {
    // Each row of cells has one spare column holding 77. For 5 x 9 the stride is 10, and cells 9,
    // 19 and so on must still be 77 after the call, which shows a write past the block's last
    // column.
    std::vector<std::uint64_t> cells(c.rows * (c.cols + 1), 77);
    variant->ints(block, cells.data(), c.cols + 1);
    for (std::size_t r = 0; r < c.rows; ++r) {
      for (std::size_t col = 0; col < c.cols; ++col) {
        const std::uint64_t want =
            dot_ints(v.at(r), v.at(c.rows + col), c.length, c.width);
        ASSERT_EQ(cells[r * (c.cols + 1) + col], want)
            << variant->name << " " << r << "," << col;
      }
      ASSERT_EQ(cells[r * (c.cols + 1) + c.cols], 77u) << "past the block";
      // self_ints has to equal the vector's dot product with itself, from the same reference as
      // the cells.
      ASSERT_EQ(variant->self_ints(block, v.at(r)),
                dot_ints(v.at(r), v.at(r), c.length, c.width))
          << variant->name;
    }
  }
  // With every entry equal to `largest`, the sum has a closed form that doesn't depend on
  // dot_ints: 127 * 127 * 4480 is 72257920.
  if (c.full) {  // the sum itself, not only agreement
    // Widened before multiplying: 70000 * 70000 is 4900000000, which would wrap in 32 bits.
    const std::uint64_t top = c.largest;
    EXPECT_EQ(dot_ints(v.at(0), v.at(1), c.length, c.width),
              top * top * c.length);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Widths, GramInts,
    ::testing::Values(IntCase{1, 127, true, 5, 9, 64 * 70},
                      IntCase{1, 127, false, 3, 4, 64},
                      IntCase{1, 9, false, 7, 13, 64 * 200},
                      IntCase{2, 32767, true, 2, 5, 32 * 300},
                      IntCase{2, 32767, false, 9, 3, 32 * 9},
                      IntCase{2, 300, false, 4, 8, 32 * 2000},
                      IntCase{4, 70000, true, 3, 3, 16 * 20},
                      IntCase{4, 70000, false, 1, 1, 16}));

TEST(GramGaps, EveryVariantKeepsTheOrder) {
  std::mt19937_64 rng(11);
  // Gives lengths 8, 504, 512 and 5600, all multiples of 8.
  for (std::size_t length : {8u, 8u * 63, 8u * 64, 8u * 700}) {
    const std::size_t rows = 5, cols = 7;
    Vectors v = make_reals(rows + cols, length, rng);
    GramBlock block;
    block.rows = v.at(0);
    block.row_count = rows;
    block.cols = v.at(rows);
    block.col_count = cols;
    block.stride = v.stride;
    block.length = length;
    // Bytes in a double, the entry type make_reals writes.
    block.width = 8;
    for (const GramVariant* variant : supported()) {
      std::vector<double> cells(rows * cols);
      variant->gaps(block, cells.data(), cols);
      for (std::size_t r = 0; r < rows; ++r) {
        const auto* a = static_cast<const double*>(v.at(r));
        for (std::size_t c = 0; c < cols; ++c) {
          const auto* b = static_cast<const double*>(v.at(rows + c));
          const double want = squared_gap(a, b, length);
          // Compares bytes rather than values, because a variant that added in another order could
          // differ in the last bits alone.
          ASSERT_EQ(std::memcmp(&cells[r * cols + c], &want, sizeof want), 0)
              << variant->name << " length " << length;
          // Either vector may be the row.
          const double swapped = squared_gap(b, a, length);
          ASSERT_EQ(std::memcmp(&swapped, &want, sizeof want), 0);
          long double exact = 0;
          for (std::size_t k = 0; k < length; ++k) {
            // The cast makes the subtraction run in long double, so this sum is a check on
            // squared_gap itself and not only on agreement between variants.
            const long double d = static_cast<long double>(a[k]) - b[k];
            exact += d * d;
          }
          // The tolerance scales with the result, as the sum grows with the length.
          ASSERT_NEAR(want, static_cast<double>(exact), 1e-13 * want);
        }
      }
    }
  }
}

}  // namespace
}  // namespace tesselmark::distances::detail
