// The RF kernel. A row task first counts, in its own output cells, the
// sparse splits tree i shares with each later tree (through the postings),
// then the dense pass adds the popcount of the AND of the two bit rows and
// turns the cell into the distance. All counting is in wrapping u32, which
// is exact for a consistent tree set.
#include "distances/rf.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#include "distances/boundary.hpp"
#include "distances/matrix.hpp"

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

namespace {

// Tree size: the tree's splits minus those all trees share.
std::uint32_t fill_rf_row(const ColumnPlan& plan, std::size_t split_count,
                          std::uint32_t common, std::span<std::uint64_t> row,
                          const InternSnap& snap,
                          std::vector<SparseEntry>& sparse) {
  const std::uint32_t* column_of = plan.column_of.data();
  const std::size_t m = plan.dense;
  for_each_split(snap, split_count, [&](std::uint32_t id) {
    const std::uint32_t col = column_of[id];
    if (col == NO_COLUMN) return;
    if (col >= m) {
      sparse.push_back({static_cast<std::uint32_t>(col - m), 0.0});
    } else {
      row[col >> 6] |= std::uint64_t{1} << (col & 63);
    }
  });
  std::sort(sparse.begin(), sparse.end(),
            [](const SparseEntry& x, const SparseEntry& y) {
              return x.column < y.column;
            });
  return snap.leading + static_cast<std::uint32_t>(snap.ids.size()) - common;
}

}  // namespace

void distance_rf(Input input, std::span<std::uint32_t> out,
                 std::atomic<std::uint64_t>* progress) {
  const std::size_t n = input.tree_count();
  TM_CHECK(out.size() == matrix_cells(n, sizeof(std::uint32_t)));
  if (n == 0) return;  // the share is not read
  EngineSettings settings;
  settings.threshold = rf_threshold(n);
  settings.shift = block_shift(pool::thread_count());
  distance_rf_split(std::move(input), settings, out, progress);
}

void distance_rf_split(Input input, const EngineSettings& settings,
                       std::span<std::uint32_t> out,
                       std::atomic<std::uint64_t>* progress) {
  detail::distance_rf_with(detail::rf_dense_variant(), std::move(input),
                           settings, out, progress);
}

void detail::distance_rf_with(const RfDenseVariant& dense, Input input,
                              const EngineSettings& settings,
                              std::span<std::uint32_t> out,
                              std::atomic<std::uint64_t>* progress) {
  const std::size_t n = input.tree_count();
  TM_CHECK(out.size() == matrix_cells(n, sizeof(std::uint32_t)));
  if (n == 0) return;
  TM_CHECK(n < UINT32_MAX);

  const std::span<const std::uint32_t> freqs = input.freqs();
  const std::size_t split_count = freqs.size();
  ColumnPlan plan = assign_columns(freqs, n, Family::rf);
  const DenseCount count =
      count_dense(freqs, n, Family::rf, settings.threshold);
  plan.dense = count.dense;
  const std::size_t m = plan.dense;
  const std::size_t width = m / 64 + (m % 64 != 0);
  const auto common = static_cast<std::uint32_t>(count.common);

  PostingsBuilder builder =
      Postings::builder(freqs, plan.column_of, m, plan.column_count, n,
                        settings.shift, /*weighted=*/false);
  LaidOut<std::uint64_t, std::uint32_t> laid =
      lay_out<std::uint64_t, std::uint32_t>(
          input, settings.shift, width, builder,
          [&](std::span<std::uint64_t> row, const InternSnap& snap,
              std::vector<SparseEntry>& sparse) {
            return fill_rf_row(plan, split_count, common, row, snap, sparse);
          });
  const Postings postings = std::move(builder).finish();
  std::vector<std::uint32_t>().swap(plan.column_of);

  // One flat array of rows: the dense pass indexes rows by tree directly.
  std::vector<std::uint64_t> words(checked_mul(n, width));
  if (width > 0) {
    std::size_t at = 0;
    for (std::vector<std::uint64_t>& block : laid.rows.blocks) {
      std::copy(block.begin(), block.end(), words.begin() + static_cast<std::ptrdiff_t>(at));
      at += block.size();
      std::vector<std::uint64_t>().swap(block);
    }
    TM_CHECK(at == words.size());
  }
  laid.rows.blocks.clear();
  const BitRows bits = BitRows::from_words(std::move(words), n, width);

  detail::BitGroups groups;
  if (dense.grouped) {
    groups = detail::BitGroups::from_rows(bits, laid.self_terms);
  }
  const detail::RfRowView view{&bits, laid.self_terms.data(), n,
                               dense.grouped ? &groups : nullptr};
  const detail::RfDenseRow dense_row = dense.row;
  fill_symmetric(n, 1, out, progress,
                 [&](std::size_t i, std::span<std::uint32_t> cells) {
                   std::uint32_t* row = cells.data();
                   const std::uint32_t* posted = postings.trees.data();
                   const Postings::Own own = postings.own(i);
                   for (std::size_t e = own.begin; e < own.end; ++e) {
                     const std::uint32_t s = own.block->columns[e];
                     const std::size_t end = postings.column_end(s);
                     for (std::size_t q = postings.later_own(own, e); q < end;
                          ++q) {
                       ++row[posted[q]];
                     }
                   }
                   dense_row(view, i, row);
                 });
}

}  // namespace tesselmark::distances
