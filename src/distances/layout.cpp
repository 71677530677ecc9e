// Column assignment and the tree-set view of the engine. The columns are
// ordered by descending frequency so that the dense columns are simply the
// first m, and so that the most frequent splits fill the low words of the
// RF bit rows, which keeps the rows' nonzero spans short.
#include "distances/layout.hpp"

#include <utility>

namespace tesselmark::distances {

ColumnPlan assign_columns(std::span<const std::uint32_t> freqs, std::size_t n,
                          Family family) {
  TM_CHECK(n <= UINT32_MAX);
  // Columns are u32 and the all-ones value means "none".
  TM_CHECK(freqs.size() < NO_COLUMN);
  const auto trees = static_cast<std::uint32_t>(n);

  // counter[f]: first the number of eligible splits of frequency f, then
  // (exclusive suffix sums) the number of those more frequent than f, which
  // is the column of the first split of frequency f.
  std::vector<std::uint32_t> counter(checked_add(n, 1), 0);
  for (std::uint32_t f : freqs) {
    TM_CHECK(f <= trees);
    if (eligible(family, f, trees)) ++counter[f];
  }
  std::uint32_t running = 0;
  for (std::size_t f = n + 1; f-- > 0;) {
    std::uint32_t here = counter[f];
    counter[f] = running;
    running += here;
  }

  ColumnPlan plan;
  plan.column_count = running;
  plan.column_of.resize(freqs.size());
  for (std::size_t s = 0; s < freqs.size(); ++s) {
    std::uint32_t f = freqs[s];
    plan.column_of[s] = eligible(family, f, trees) ? counter[f]++ : NO_COLUMN;
  }
  return plan;
}

DenseCount count_dense(std::span<const std::uint32_t> freqs, std::size_t n,
                       Family family, std::uint32_t threshold) {
  TM_CHECK(n <= UINT32_MAX);
  const auto trees = static_cast<std::uint32_t>(n);
  DenseCount count;
  for (std::uint32_t f : freqs) {
    if (eligible(family, f, trees) && f >= threshold) ++count.dense;
    if (f == trees) ++count.common;
  }
  return count;
}

ColumnPlan make_plan(std::span<const std::uint32_t> freqs, std::size_t n,
                     Family family, std::uint32_t threshold) {
  ColumnPlan plan = assign_columns(freqs, n, family);
  const DenseCount count = count_dense(freqs, n, family, threshold);
  plan.dense = count.dense;
  plan.common = family == Family::rf ? count.common : 0;
  return plan;
}

}  // namespace tesselmark::distances
