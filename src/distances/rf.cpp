// The RF kernel. For each row of a task, a sparse pass first counts, in the
// row's scratch cells, the sparse splits the row tree shares with each
// column tree (through the column layout's postings, restricted to the
// task's columns), then the dense pass adds the popcount of the AND of the
// two bit rows and turns the cell into the distance. All counting is in
// wrapping u32, which is exact for a consistent tree set.
#include "distances/rf.hpp"

#include <algorithm>
#include <bit>
#include <utility>


namespace tesselmark::distances {

BitRows BitRows::from_words(std::vector<std::uint64_t> words, std::size_t n,
                            std::size_t words_per_row) {
  TM_CHECK(words.size() == checked_mul(n, words_per_row));
  BitRows b;
  b.words = std::move(words);
  b.words_per_row = words_per_row;
  b.spans.resize(n);
  for (std::size_t t = 0; t < n; ++t) {
    const std::uint64_t* row = b.row(t);
    std::size_t end = words_per_row;
    while (end > 0 && row[end - 1] == 0) --end;
    if (end == 0) continue;  // no set bit: (0, 0)
    std::size_t first = 0;
    while (row[first] == 0) ++first;
    b.spans[t] = {first, end};
  }
  return b;
}

void detail::rf_tile(const RfDenseVariant& dense, const BlockSides& sides,
                     const TileRange& range,
                     const TileCells<std::uint32_t>& cells,
                     SparseCursor* cursors) {
  const Layout& a = *sides.rows;
  const Layout& b = *sides.cols;
  const RfPart& rows = a.rf();
  const RfPart& cols = b.rf();
  const std::size_t width = rows.width;
  TM_CHECK(cols.width == width);
  const Postings& own_index = a.postings();
  const Postings& posted = b.postings();
  const std::uint32_t* trees = posted.trees.data();

  thread_local std::vector<std::uint64_t> row_words;
  row_words.resize(width);

  // Scratch index of position p: p - base.
  const std::size_t base = sides.col_first + range.v0 - cells.lead;
  const std::size_t last = sides.col_first + range.v1;
  for (std::size_t u = range.u0; u < range.u1; ++u) {
    const std::size_t p = sides.row_position(u);
    const Postings::Own own = own_index.own(p);
    const std::size_t lo =
        sides.triangle ? std::max(range.v0, u + 1) : range.v0;
    if (lo >= range.v1) {
      cursors += own.end - own.begin;
      continue;
    }
    const std::size_t first = sides.col_first + lo;
    std::uint32_t* row = cells.data + (u - range.u0) * cells.stride;
    std::fill(row + (first - base), row + (last - base), 0u);

    for (const SparseCursor* stop = cursors + (own.end - own.begin);
         cursors != stop; ++cursors) {
      std::size_t q = cursors->next;
      for (; q < cursors->end && trees[q] < last; ++q) ++row[trees[q] - base];
      cursors->next = q;
    }

    const std::uint64_t* lanes = rows.group(p / GROUP_TREES) + p % GROUP_TREES;
    for (std::size_t w = 0; w < width; ++w) {
      row_words[w] = lanes[w * GROUP_TREES];
    }
    const RfRow tree{row_words.data(), rows.spans[p].first, rows.spans[p].end,
                     rows.sizes[p]};
    const std::size_t g0 = first / GROUP_TREES;
    const std::size_t g1 = last / GROUP_TREES + (last % GROUP_TREES != 0);
    dense.row(tree, cols, g0, g1, row + (g0 * GROUP_TREES - base));
  }
}

}  // namespace tesselmark::distances
