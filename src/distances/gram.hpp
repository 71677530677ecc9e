// The products of every row vector with every column vector of a tile, in
// one variant per instruction set: dot products of integer vectors, the
// middle term of |a - b|^2 = |a|^2 + |b|^2 - 2 a.b, and for real vectors
// |a - b|^2 itself.
//
//   vectors: one per tree, `stride` bytes apart, zero-padded
//   ┌──── chunk 0 ────┬──── chunk 1 ────┬── ...      a pass takes one chunk
//   │ 4 KiB           │ 4 KiB           │            of every vector: the
//   └─────────────────┴─────────────────┴──          rows' chunks stay in
//   cells[r][c] = sum over chunks of (chunk of row r) . (chunk of col c)
//                                                    the second-level cache,
//                                                    four columns' in the first
//
// Integer entries (path lengths and depths in edges) give exact sums, so any
// variant and any order gives the same bits. Entries up to 127 go as bytes:
// the byte multiply-add sums two products into 16 bits, and several of
// those sums are added up in 16 bits before they are widened, as many as the
// largest entry allows. Larger entries (up to 32767) go as 16-bit words;
// anything larger only through the portable loop.
//
// Real vectors are compared directly, not through their dot product: trees
// of one posterior have vectors so alike that |a|^2 + |b|^2 - 2 a.b would
// cancel away most of the bits of their distance (for the Kendall-Colijn
// vectors of a 200-taxon MCMC sample, |a - b|^2 is under 2^-10 of
// |a|^2 + |b|^2 for nearly every pair). The squared differences are summed
// in one fixed order: per chunk of 512 entries, lane q takes entries q,
// q + 4, q + 8, ... in turn; the chunk's sum is (lane 0 + lane 1) +
// (lane 2 + lane 3), added to the cell chunk after chunk. (a - b)^2 and
// (b - a)^2 are the same number, so either tree may be the row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/cpu.hpp"

namespace tesselmark::distances::detail {

inline constexpr std::size_t GRAM_CHUNK_BYTES = 4096;
inline constexpr std::size_t GRAM_LANES = 4;
// Vectors are zero-padded to a multiple of this many bytes, and a vector's
// stride is a multiple of it.
inline constexpr std::size_t GRAM_PAD_BYTES = 64;
// The largest entry of each integer width the vector kernels take.
inline constexpr std::uint32_t GRAM_BYTE_MAX = 127;
inline constexpr std::uint32_t GRAM_WORD_MAX = 32767;

// The entries of a vector of `count` entries once padded.
inline std::size_t gram_padded(std::size_t count, std::size_t width) {
  const std::size_t per = GRAM_PAD_BYTES / width;
  return (count + per - 1) / per * per;
}

// The bytes per entry that integer vectors with entries up to `largest`
// take: 1, 2 or 4.
inline unsigned gram_width(std::uint32_t largest) {
  return largest <= GRAM_BYTE_MAX ? 1u : largest <= GRAM_WORD_MAX ? 2u : 4u;
}

// Row r is rows + r * stride bytes, column c likewise; `length` entries of
// `width` bytes each, `length * width` a multiple of GRAM_PAD_BYTES.
struct GramBlock {
  const void* rows = nullptr;
  std::size_t row_count = 0;
  const void* cols = nullptr;
  std::size_t col_count = 0;
  std::size_t stride = 0;  // bytes
  std::size_t length = 0;  // entries
  unsigned width = 8;      // bytes per entry; 8 for doubles
  // Integer blocks: no entry on either side exceeds it.
  std::uint32_t largest = 0;
};

// cells[r * cell_stride + c] = row r . column c (overwritten).
using GramInts = void (*)(const GramBlock& block, std::uint64_t* cells,
                          std::size_t cell_stride);
// cells[r * cell_stride + c] = |row r - column c|^2 (overwritten).
using GramGaps = void (*)(const GramBlock& block, double* cells,
                          std::size_t cell_stride);

// v . v of one vector (`stride` unused).
using SelfInts = std::uint64_t (*)(const GramBlock& block, const void* v);

struct GramVariant {
  const char* name;
  std::uint32_t needs;  // cpu::Feature bits
  GramInts ints;
  GramGaps gaps;
  SelfInts self_ints;

  bool supported() const noexcept { return cpu::has(needs); }
};

// From the most portable to the fastest.
std::span<const GramVariant> gram_variants();

// The fastest variant this CPU runs.
const GramVariant& gram_variant();

// |a - b|^2 of real vectors in the order every variant keeps.
double squared_gap(const double* a, const double* b, std::size_t length);

// One dot product of integer vectors (any width).
std::uint64_t dot_ints(const void* a, const void* b, std::size_t length,
                       unsigned width);

}  // namespace tesselmark::distances::detail
