// The count over pairs of binary nodes, in one variant per instruction set.
//
// A binary node x of the row tree (children x1, x2) meets every binary
// node y of the column tree (children y1, y2) in a 3 x 3 direction matrix
// built from four intersections and the sizes:
//
//          y1          y2          up
//   x1  [ a           b           s1-a-b                    ]
//   x2  [ c           d           s2-c-d                    ]
//   up  [ t1-a-c      t2-b-d      n-s1-s2-t1-t2+a+b+c+d     ]
//
// with a = |x1 ∩ y1| at column y of x1's row, b at column L + y, and so
// on (quartet_form.hpp). The node pair's share of the shared butterflies,
// doubled, is
//   sum over the six permutations s of (M[0][s0] M[1][s1] M[2][s2]) *
//                                       (M[0][s0] + M[1][s1] + M[2][s2] - 3)
// (a butterfly end is a cell holding the two leaves that go on together,
// times one leaf in each of the other rows and columns). It is an integer
// identity, so every variant gives the same sum however it splits the
// products; each reduces modulo a power of two no smaller than the true
// sum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/cpu.hpp"

namespace tesselmark::distances::detail {

// A run of the column tree's binary nodes, from a whole vector on:
// pointers at its first node.
struct BinaryRun {
  const std::uint16_t* a = nullptr;  // x1's row at the first children
  const std::uint16_t* b = nullptr;  // x1's row at the second children
  const std::uint16_t* c = nullptr;  // x2's row at the first children
  const std::uint16_t* d = nullptr;  // x2's row at the second children
  std::uint32_t first_size = 0, second_size = 0;  // s1, s2
  const std::uint16_t* first_sizes = nullptr;     // t1
  const std::uint16_t* second_sizes = nullptr;    // t2
  // Nodes, a whole number of BINARY_LANES (quartet_form.hpp): the rows
  // and sizes are zero past the column tree's last binary node.
  std::size_t count = 0;
  std::uint32_t leaves = 0;
};

// Twice the shared butterfly ends of x against the run's nodes y.
using QuartetBinary = std::uint64_t (*)(const BinaryRun& run);

struct QuartetBinaryVariant {
  const char* name;
  std::uint32_t needs;  // cpu::Feature bits
  QuartetBinary run;

  bool supported() const noexcept { return cpu::has(needs); }
};

// From the most portable to the fastest; the portable one comes first.
std::span<const QuartetBinaryVariant> quartet_binary_variants();

// The fastest variant this CPU runs.
const QuartetBinaryVariant& quartet_binary_variant();

}  // namespace tesselmark::distances::detail
