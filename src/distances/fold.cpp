// Folding repeated topologies: an RF block whose trees repeat few distinct
// topologies is computed among one tree of each (a small block D, through
// the same engine, never folded again) and its cells are copied out of D
// by class. RF depends on topology alone, so the copies are exact.
#include <vector>

#include "common/checked.hpp"
#include "distances/block_job.hpp"

namespace tesselmark::distances::detail {

namespace {

// The distinct classes of `count` positions, in order of first appearance:
// their first positions, and each position's index among them.
struct Classes {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> of;
};

template <class Position>
Classes distinct_classes(const RfPart& rf, std::size_t count,
                         Position&& position) {
  Classes c;
  c.of.resize(count);
  std::vector<std::uint32_t> index(rf.class_count, UINT32_MAX);
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t p = position(k);
    std::uint32_t& slot = index[rf.classes[p]];
    if (slot == UINT32_MAX) {
      slot = static_cast<std::uint32_t>(c.first.size());
      c.first.push_back(static_cast<std::uint32_t>(p));
    }
    c.of[k] = slot;
  }
  return c;
}

// Whether a block of `cells` cells is worth folding into `folded` cells:
// when it saves most of the work, and the distances among the distinct
// topologies take a small part of the block's memory (a sixteenth at most,
// and at most 64 MiB).
bool worth_folding(Dedupe mode, std::uint64_t folded, std::uint64_t cells) {
  constexpr std::uint64_t MOST_FOLDED = std::uint64_t{1} << 24;
  switch (mode) {
    case Dedupe::never:
      return false;
    case Dedupe::always:
      return folded < cells;
    case Dedupe::automatic:
      break;
  }
  return folded <= MOST_FOLDED && folded * 16 <= cells;
}

EngineSettings unfolded(const EngineSettings& settings) {
  EngineSettings inner = settings;
  inner.dedupe = Dedupe::never;
  return inner;
}

BlockOptions plain_rf() {
  BlockOptions options;
  options.metric = &metric("rf");
  return options;
}

}  // namespace

bool fold_rectangle(const Layout& a, View rows, const Layout& b, View cols,
                    const EngineSettings& settings, Folded& folded) {
  if (settings.dedupe == Dedupe::never ||
      (a.rf().distinct && b.rf().distinct)) {
    return false;
  }
  Classes r = distinct_classes(a.rf(), rows.size(),
                               [&](std::size_t u) { return rows.at(u); });
  Classes c = distinct_classes(b.rf(), cols.size(),
                               [&](std::size_t v) { return cols.at(v); });
  if (!worth_folding(settings.dedupe,
                     rectangle_pairs(r.first.size(), c.first.size()),
                     rectangle_pairs(rows.size(), cols.size()))) {
    return false;
  }
  folded.d_cols = c.first.size();
  folded.d.resize(checked_mul(r.first.size(), folded.d_cols));
  compute_rectangle(a, View::of(r.first), b, View::of(c.first),
                    {folded.d.data(), CellType::u32, folded.d_cols},
                    plain_rf(), unfolded(settings));
  folded.row_class = std::move(r.of);
  folded.col_class = std::move(c.of);
  return true;
}

bool fold_square(const Layout& layout, View positions,
                 const EngineSettings& settings, Folded& folded) {
  if (settings.dedupe == Dedupe::never || layout.rf().distinct) return false;
  const std::size_t n = positions.size();
  Classes c = distinct_classes(layout.rf(), n,
                               [&](std::size_t u) { return positions.at(u); });
  const std::size_t k = c.first.size();
  if (!worth_folding(settings.dedupe, rectangle_pairs(k, k),
                     rectangle_pairs(n, n))) {
    return false;
  }
  folded.d_cols = k;
  folded.d.resize(checked_mul(k, k));
  compute_square(layout, View::of(c.first), SquareForm::full,
                 {folded.d.data(), CellType::u32, k}, plain_rf(),
                 unfolded(settings));
  folded.col_class = c.of;
  folded.row_class = std::move(c.of);
  return true;
}

}  // namespace tesselmark::distances::detail
