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

#include "distances/aligned.hpp"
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

// The bit rows regrouped for the vector variants of the dense pass: trees
// in groups of GROUP_TREES, and within a group word w of its trees side by
// side, so that one load fetches word w of several later trees at once.
//
//   group g:  w=0: [t=8g .. 8g+7]  w=1: [t=8g .. 8g+7]  ...  w=W-1: [...]
//
// Trees past n (padding of the last group) have all-zero words and size 0.
inline constexpr std::size_t GROUP_TREES = 8;

struct BitGroups {
  LineVector<std::uint64_t> words;  // group g, word w, tree k at (g*W+w)*8+k
  std::vector<std::uint32_t> sizes;  // per tree, padded to whole groups

  static BitGroups from_rows(const BitRows& bits,
                             std::span<const std::uint32_t> sizes);
};

// What the dense pass of one row reads.
struct RfRowView {
  const BitRows* bits;
  const std::uint32_t* sizes;
  std::size_t n;
  const BitGroups* groups;  // null unless the variant reads groups
};

// Finishes row i: for every j > i, cell[j] (holding the sparse shared
// count) becomes size_i + size_j - 2 * (dense shared + sparse shared).
// Cells j <= i are neither read nor written.
using RfDenseRow = void (*)(const RfRowView& view, std::size_t i,
                            std::uint32_t* cells);

// One instruction-set variant of the dense pass. All give the same cells;
// the last supported one of the table is the one a process uses.
struct RfDenseVariant {
  const char* name;
  bool (*supported)();
  RfDenseRow row;
  bool grouped;  // reads BitGroups (besides row i of the BitRows)
};

std::span<const RfDenseVariant> rf_dense_variants();

// The variant this process uses, chosen once from the CPU's features.
const RfDenseVariant& rf_dense_variant();

// distance_rf_split with the given dense pass.
void distance_rf_with(const RfDenseVariant& dense, Input input,
                      const EngineSettings& settings,
                      std::span<std::uint32_t> out,
                      std::atomic<std::uint64_t>* progress);

}  // namespace detail

}  // namespace tesselmark::distances
