// Hand-built tree sets for the engine tests, and a brute-force reference.
// A tree is a map from split ID to branch length; the tree set built from
// it is what the interner would hand over (pendant IDs implicit, the other
// IDs in an arbitrary stored order, exact frequencies), so the engine is
// tested without the reader.
#pragma once

#include <algorithm>
#include <atomic>
#include <string_view>
#include <type_traits>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "distances/block.hpp"
#include "distances/layout.hpp"
#include "distances/tree_layout.hpp"
#include "snapshot/snapshots.hpp"

namespace tesselmark::distances::testing {

// All pairs of `set` by the metric called `metric`, through the block
// engine, laid out under `settings` (where a dense variant may be forced
// by name): n x n cells, or with SquareForm::upper only those with j >= i
// (the others keep `fill`).
template <class T>
std::vector<T> all_pairs(const snapshot::Snapshots& set,
                         std::string_view metric_name,
                         const EngineSettings& settings,
                         std::atomic<std::uint64_t>* progress = nullptr,
                         SquareForm form = SquareForm::full, T fill = T{}) {
  const MetricInfo& m = metric(metric_name);
  const std::size_t n = set.tree_count();
  std::vector<T> out(n * n, fill);
  if (n == 0) return out;
  const ColumnPlan plan =
      make_plan(set.freqs, n, m.kernel.family, settings.threshold);
  const Layout layout = Layout::build(LayoutSource{set.snaps, {}, {}}, plan,
                                      m.kernel.family, settings);
  BlockOptions options;
  options.metric = &m;
  options.progress = progress;
  const CellType type =
      std::is_same_v<T, double> ? CellType::f64 : CellType::u32;
  compute_square(layout, View::range(0, n), form, {out.data(), type, n},
                 options, settings);
  return out;
}

using Tree = std::map<std::uint32_t, double>;  // split ID -> branch length

// `leading` pendant IDs 0 .. leading-1 must be in every tree; lengths are
// stored when `weighted`. IDs go in shuffled order, as the interner stores
// them in part order, not sorted.
inline snapshot::Snapshots make_set(const std::vector<Tree>& trees,
                                    std::uint32_t leading, bool weighted,
                                    std::uint32_t split_count,
                                    std::uint64_t seed = 7) {
  std::mt19937_64 rng(seed);
  snapshot::Snapshots set;
  set.freqs.assign(split_count, 0);
  for (const Tree& tree : trees) {
    snapshot::InternSnap snap;
    snap.leading = leading;
    std::vector<std::pair<std::uint32_t, double>> rest;
    if (weighted) snap.lengths.resize(leading);
    for (auto [id, length] : tree) {
      ++set.freqs.at(id);
      if (id < leading) {
        if (weighted) snap.lengths[id] = length;
      } else {
        rest.emplace_back(id, length);
      }
    }
    std::shuffle(rest.begin(), rest.end(), rng);
    for (auto [id, length] : rest) {
      snap.ids.push_back(id);
      if (weighted) snap.lengths.push_back(length);
    }
    set.snaps.push_back(std::move(snap));
  }
  return set;
}

struct RandomSpec {
  std::size_t trees = 40;
  std::uint32_t leading = 0;  // pendant IDs, in every tree
  std::uint32_t splits = 60;  // further split IDs
  double negative = 0.0;      // share of negative branch lengths
  std::uint64_t seed = 1;
};

// Splits of every popularity: in all trees, most, some, two, one.
inline std::vector<Tree> random_trees(const RandomSpec& spec) {
  std::mt19937_64 rng(spec.seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto length = [&] {
    double b = unit(rng);
    if (unit(rng) < 0.05) b = 0.0;
    if (unit(rng) < spec.negative) b = -b;
    return b;
  };
  std::vector<Tree> trees(spec.trees);
  for (Tree& tree : trees) {
    for (std::uint32_t id = 0; id < spec.leading; ++id) tree[id] = length();
  }
  const double n = static_cast<double>(spec.trees);
  const double classes[] = {1.0, 0.8, 0.3, 0.05, 2.0 / n, 0.0};
  for (std::uint32_t k = 0; k < spec.splits; ++k) {
    const std::uint32_t id = spec.leading + k;
    const double p = classes[k % 6];
    bool any = false;
    for (Tree& tree : trees) {
      if (unit(rng) < p) tree[id] = length(), any = true;
    }
    // The last class is a split of exactly one tree.
    if (!any && p == 0.0) {
      trees[rng() % trees.size()][id] = length();
    }
  }
  return trees;
}

inline std::uint32_t split_count(const std::vector<Tree>& trees) {
  std::uint32_t count = 0;
  for (const Tree& t : trees) {
    if (!t.empty()) count = std::max(count, t.rbegin()->first + 1);
  }
  return count;
}

inline std::uint32_t reference_rf(const Tree& a, const Tree& b) {
  std::uint32_t d = 0;
  for (const auto& [id, _] : a) d += b.count(id) == 0;
  for (const auto& [id, _] : b) d += a.count(id) == 0;
  return d;
}

// Sum over all splits of |a - b| (wRF) or (a - b)^2 (KF, squared), a
// missing split counting 0.0.
inline long double reference_sum(const Tree& a, const Tree& b, bool squared) {
  std::map<std::uint32_t, std::pair<double, double>> all;
  for (auto [id, x] : a) all[id].first = x;
  for (auto [id, y] : b) all[id].second = y;
  long double sum = 0;
  for (auto& [id, xy] : all) {
    long double d = static_cast<long double>(xy.first) - xy.second;
    sum += squared ? d * d : std::fabs(d);
  }
  return sum;
}

// The magnitude that bounds a pair's rounding error: the self terms.
inline long double scale(const Tree& t, bool squared) {
  long double s = 0;
  for (auto [id, x] : t) s += squared ? static_cast<long double>(x) * x : std::fabs(x);
  return s;
}

}  // namespace tesselmark::distances::testing
