// Robinson-Foulds distances of all pairs of a tree set:
// |A| + |B| - 2|A ∩ B| for the split sets A and B of two trees.
//
// Splits of all trees cancel out and splits of one tree are never shared,
// so both enter only the per-tree sizes. The others are either dense, one
// bit per tree in a row, intersected with AND + popcount over the overlap
// of two rows' nonzero spans, or sparse, counted through the postings.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "distances/layout.hpp"

namespace tesselmark::distances {

// Writes the symmetric n x n matrix (zero diagonal) into `out`, which holds
// exactly n*n cells (their prior content is ignored). `progress`, when not
// null, is increased by n*(n-1)/2 over the call.
void distance_rf(Input input, std::span<std::uint32_t> out,
                 std::atomic<std::uint64_t>* progress);

// The same once the boundary is fixed: the RF share is not consulted.
void distance_rf_split(Input input, const EngineSettings& settings,
                       std::span<std::uint32_t> out,
                       std::atomic<std::uint64_t>* progress);

// All dense bit rows in tree order, with each row's nonzero word span.
struct BitRows {
  struct Span {
    std::size_t first = 0;  // first nonzero word
    std::size_t end = 0;    // one past the last nonzero word; (0, 0) if none
  };
  std::vector<std::uint64_t> words;  // row t at [t*W, (t+1)*W)
  std::vector<Span> spans;
  std::size_t words_per_row = 0;  // W

  static BitRows from_words(std::vector<std::uint64_t> words, std::size_t n,
                            std::size_t words_per_row);
  const std::uint64_t* row(std::size_t t) const noexcept {
    return words.data() + t * words_per_row;
  }
};

namespace detail {

// What the dense pass of one row reads.
struct RfRowView {
  const BitRows* bits;
  const std::uint32_t* sizes;
  std::size_t n;
};

// Finishes row i: for every j > i, cell[j] (holding the sparse shared
// count) becomes size_i + size_j - 2 * (dense shared + sparse shared).
// Instruction-set variants share this signature; one is chosen per process.
using RfDenseRow = void (*)(const RfRowView& view, std::size_t i,
                            std::uint32_t* cells);

void rf_dense_row_baseline(const RfRowView& view, std::size_t i,
                           std::uint32_t* cells);

// The variant this process uses.
RfDenseRow rf_dense_row();

}  // namespace detail

}  // namespace tesselmark::distances
