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
// with a = |x1 ∩ y1| at column y of x1's row, b at column B + y, and so
// on. The node pair's share of the shared butterflies, doubled, is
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

struct BinaryRun {
  const std::uint16_t* first = nullptr;           // x1's row: |x1 ∩ column|
  const std::uint16_t* second = nullptr;          // x2's row
  std::uint32_t first_size = 0, second_size = 0;  // s1, s2
  // The column tree's binary nodes: their children's sizes (t1, t2).
  const std::uint16_t* first_sizes = nullptr;
  const std::uint16_t* second_sizes = nullptr;
  std::size_t count = 0;  // B, the column tree's binary nodes
  std::uint32_t leaves = 0;
};

// Twice the shared butterfly ends of x against every binary y.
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
