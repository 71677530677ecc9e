// Building the postings index. The column-major arrays are allocated at
// their final size from the frequencies and filled through one cursor per
// column as blocks arrive in tree order, so every column's trees come out
// ascending without a sort. Positions are checked against the column's
// bounds: a tree list that disagrees with the frequencies faults instead
// of writing into the neighbouring column.
#include "distances/postings.hpp"

#include <utility>

#include "common/checked.hpp"
#include "common/fault.hpp"

namespace tesselmark::distances {

PostingsBuilder Postings::builder(std::span<const std::uint32_t> freqs,
                                  std::span<const std::uint32_t> column_of,
                                  std::size_t m, std::size_t k, std::size_t n,
                                  std::uint32_t shift, bool weighted) {
  TM_CHECK(freqs.size() == column_of.size());
  TM_CHECK(m <= k);
  std::vector<std::uint64_t> counts(k - m, 0);
  for (std::size_t i = 0; i < column_of.size(); ++i) {
    std::uint32_t c = column_of[i];
    if (c == UINT32_MAX || c < m) continue;
    TM_CHECK(c < k && freqs[i] <= n);
    counts[c - m] = freqs[i];
  }
  return builder(counts, n, shift, weighted);
}

PostingsBuilder Postings::builder(std::span<const std::uint64_t> counts,
                                  std::size_t n, std::uint32_t shift,
                                  bool weighted) {
  TM_CHECK(shift < 32);
  PostingsBuilder b;
  Postings& index = b.index_;
  index.offsets.resize(checked_add(counts.size(), 1));
  std::uint64_t running = 0;
  for (std::size_t s = 0; s < counts.size(); ++s) {
    TM_CHECK(counts[s] <= n);
    index.offsets[s] = running;
    running += counts[s];
  }
  index.offsets.back() = running;
  b.cursor_.assign(index.offsets.begin(), index.offsets.end() - 1);
  index.trees.assign(running, 0);
  if (weighted) index.lengths.assign(running, 0.0);
  const std::size_t block = std::size_t{1} << shift;
  index.blocks.reserve(n / block + (n % block != 0));
  index.shift = shift;
  b.weighted_ = weighted;
  return b;
}

void PostingsBuilder::push_block(
    std::span<const std::vector<SparseEntry>> lists) {
  std::size_t entries = 0;
  for (const auto& list : lists) entries = checked_add(entries, list.size());

  OwnPosted own;
  own.offsets.reserve(lists.size() + 1);
  own.offsets.push_back(0);
  own.columns.reserve(entries);
  own.ranks.reserve(entries);
  if (weighted_) own.lengths.reserve(entries);

  const std::size_t sparse = cursor_.size();
  for (std::size_t j = 0; j < lists.size(); ++j) {
    TM_CHECK(next_tree_ + j < UINT32_MAX);
    const auto t = static_cast<std::uint32_t>(next_tree_ + j);
    for (const SparseEntry& e : lists[j]) {
      TM_CHECK(e.column < sparse);
      std::uint64_t p = cursor_[e.column]++;
      TM_CHECK(p < index_.offsets[e.column + 1]);
      index_.trees[p] = t;
      if (weighted_) index_.lengths[p] = e.length;
      own.columns.push_back(e.column);
      // A column holds at most n < 2^32 trees.
      own.ranks.push_back(
          static_cast<std::uint32_t>(p - index_.offsets[e.column]));
      if (weighted_) own.lengths.push_back(e.length);
    }
    own.offsets.push_back(own.columns.size());
  }
  next_tree_ += lists.size();
  index_.blocks.push_back(std::move(own));
}

Postings PostingsBuilder::finish() && {
  for (std::size_t s = 0; s < cursor_.size(); ++s) {
    TM_CHECK(cursor_[s] == index_.offsets[s + 1]);
  }
  return std::move(index_);
}

}  // namespace tesselmark::distances
