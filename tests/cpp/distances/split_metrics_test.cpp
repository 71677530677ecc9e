#include "distances/split_metrics.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "../snapshot/helpers.hpp"
#include "distances/split_forms.hpp"
#include "sets/tree_set.hpp"
#include "snapshot/snapshots.hpp"

namespace tesselmark::distances {
namespace {

using M = SplitMetric;

snapshot::Snapshots read(const std::vector<std::string>& trees) {
  snapshot::testing::VectorSource source(snapshot::testing::as_items(trees));
  Result<snapshot::Snapshots> set =
      snapshot::ingest(source, sets::set_read_options(false, false));
  EXPECT_TRUE(set.ok()) << (set.ok() ? "" : set.error().text);
  return set.ok() ? std::move(set).value() : snapshot::Snapshots{};
}

std::unique_ptr<const SplitForms> forms_of(const snapshot::Snapshots& set) {
  std::unique_ptr<const TreeForms> f = prepare_split_forms({set, false});
  return std::unique_ptr<const SplitForms>(
      dynamic_cast<const SplitForms*>(f.release()));
}

SplitDistance pair(M metric, const std::vector<std::string>& trees,
                   std::uint32_t x = 0, std::uint32_t y = 1) {
  const snapshot::Snapshots set = read(trees);
  auto forms = forms_of(set);
  PairScratch scratch;
  return split_distance(metric, *forms, x, *forms, y, scratch);
}

const double L3 = std::log2(3.0), L11 = std::log2(11.0);

// Values worked out by hand from the definitions.
//  ab|cdefgh against cd|abefgh (8 leaves): each split holds h = log2 11
//  (11!! / 9!! trees); they are compatible with parts 2 | 4 | 2, which
//  105 of the 10395 trees hold, so they share log2(11/9). Matched
//  clustering: cells 0 2 2 4 share 1/2 log2(32/27) bits of entropies
//  2 - 3/4 log2 3. Restricted to the leaves they agree on they are ab|cd,
//  log2 3. Jaccard: the crossed pairing, 2/6 both ways.
struct Case {
  M metric;
  const char* a;
  const char* b;
  double want;
};

TEST(SplitMetrics, HandWorkedValues) {
  const char* ab = "((a,b),(c,d,e,f,g,h));";
  const char* cd = "((c,d),(a,b,e,f,g,h));";
  const char* star = "(a,b,c,d,e,f,g,h);";
  const char* sym = "((e,(f,(g,h))),(((a,b),c),d));";
  const Case cases[] = {
      {M::pid, ab, cd, 2 * std::log2(9.0)},
      {M::msid, ab, cd, 2 * (L11 - L3)},
      {M::cid, ab, cd, 1.5 * L3 - 1},
      {M::nye, ab, cd, 2 - 2.0 / 3},
      {M::msd, ab, cd, 4},
      {M::irf, ab, cd, 2 * L11},
      // No splits on one side: nothing matched, nothing moved.
      {M::nye, sym, star, 5},
      {M::msd, sym, star, 0},
      {M::pid, ab, star, L11},
      // 4|4 against its interleaving: 2|2 on either pairing of the sides.
      {M::msid, "((a,b,c,d),(e,f,g,h));", "((a,c,e,g),(b,d,f,h));",
       2 * (std::log2(10395.0 / 225) - L3)},
      {M::cid, "((a,b,c,d),(e,f,g,h));", "((a,c,e,g),(b,d,f,h));", 2},
      // One leaf moved: ab|c..i against ai|b..h.
      {M::msd, "((a,b),(c,d,e,f,g,h,i));", "((a,i),(b,c,d,e,f,g,h));", 2},
  };
  for (const Case& c : cases) {
    const SplitDistance d = pair(c.metric, {c.a, c.b});
    EXPECT_NEAR(d.distance, c.want, 1e-12)
        << static_cast<int>(c.metric) << " " << c.a << " " << c.b;
  }
}

TEST(SplitMetrics, NormalisedByOwnInformation) {
  const char* sym = "((e,(f,(g,h))),(((a,b),c),d));";
  const SplitDistance nye = pair(M::nye, {sym, "((a,b,c,d),(e,f,g,h));"});
  EXPECT_EQ(nye.own, 6.0);  // 5 splits + 1
  EXPECT_NEAR(nye.distance / nye.own, 2.0 / 3, 1e-15);
  const SplitDistance none = pair(M::cid, {"(a,b,c,d,e);", "(a,b,c,d,e);"});
  EXPECT_EQ(none.own, 0.0);
  EXPECT_EQ(none.distance, 0.0);
}

// Random trees on n leaves by stepwise addition, some with polytomies.
std::vector<std::string> random_newick(std::size_t count, std::size_t n,
                                       double collapse, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> out;
  for (std::size_t t = 0; t < count; ++t) {
    std::vector<std::string> parts;
    for (std::size_t i = 0; i < n; ++i) {
      parts.emplace_back(1, 't');
      parts.back() += std::to_string(i);
    }
    std::shuffle(parts.begin(), parts.end(), rng);
    while (parts.size() > 3) {
      const std::size_t i = rng() % parts.size();
      std::size_t j = rng() % (parts.size() - 1);
      if (j >= i) ++j;
      // Joining into an open group of i flattens the new node into it.
      const bool flat = std::uniform_real_distribution<double>(0, 1)(rng) < collapse &&
                        parts[i].front() == '(';
      std::string joined;
      if (flat) {
        joined.append(parts[i], 0, parts[i].size() - 1);
      } else {
        joined += '(';
        joined += parts[i];
      }
      joined += ',';
      joined += parts[j];
      joined += ')';
      parts[std::min(i, j)] = joined;
      parts.erase(parts.begin() + static_cast<long>(std::max(i, j)));
    }
    out.push_back("(" + parts[0] + "," + parts[1] + "," + parts[2] + ");");
  }
  return out;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Many ties (few leaves, shared splits, polytomies): d(x, y) and d(y, x)
// are the same bits, a tree is 0 from itself, and a set read apart gives
// the same bits as the set read together.
TEST(SplitMetrics, SymmetricAndContentOnlyToTheBit) {
  std::vector<std::string> trees = random_newick(30, 9, 0.3, 4);
  const std::vector<std::string> more = random_newick(10, 9, 0.0, 5);
  trees.insert(trees.end(), more.begin(), more.end());
  trees.push_back(trees[3]);
  const snapshot::Snapshots set = read(trees);
  const std::vector<std::string> half(trees.begin() + 20, trees.end());
  const snapshot::Snapshots apart = read(half);
  auto forms = forms_of(set);
  auto other = forms_of(apart);
  PairScratch scratch;
  for (M metric : {M::cid, M::pid, M::msid, M::msd, M::nye, M::irf}) {
    for (std::uint32_t x = 0; x < trees.size(); ++x) {
      EXPECT_EQ(split_distance(metric, *forms, x, *forms, x, scratch).distance, 0.0);
      for (std::uint32_t y = 0; y < trees.size(); ++y) {
        const double d = split_distance(metric, *forms, x, *forms, y, scratch).distance;
        const double e = split_distance(metric, *forms, y, *forms, x, scratch).distance;
        ASSERT_TRUE(same_bits(d, e)) << static_cast<int>(metric) << " " << x << " " << y;
        EXPECT_GE(d, 0.0);
        if (y >= 20) {
          const double f = split_distance(metric, *forms, x, *other, y - 20, scratch).distance;
          ASSERT_TRUE(same_bits(d, f)) << static_cast<int>(metric) << " " << x << " " << y;
        }
      }
    }
    const std::size_t last = trees.size() - 1;
    EXPECT_EQ(split_distance(metric, *forms, 3, *forms, static_cast<std::uint32_t>(last), scratch).distance, 0.0);
  }
  EXPECT_EQ(forms->topology[trees.size() - 1], forms->topology[3]);
}

// Tiles of any shape, triangle or rectangle, give the pair function's
// cells.
TEST(SplitMetrics, TilesAgreeWithPairs) {
  const std::vector<std::string> trees = random_newick(12, 14, 0.2, 9);
  const snapshot::Snapshots set = read(trees);
  auto forms = forms_of(set);
  std::vector<std::uint32_t> all(trees.size());
  std::iota(all.begin(), all.end(), 0u);
  PairScratch scratch;
  const std::size_t n = trees.size();
  for (bool normalize : {false, true}) {
    MetricParams params;
    params.normalize = normalize;
    FormSides sides{forms.get(), forms.get(), all, all, true};
    std::vector<double> cells(n * n, -1.0);
    cid_tile(sides, {2, 9, 3, 12}, cells.data() + 2 * n + 3, n, params);
    for (std::size_t u = 2; u < 9; ++u) {
      for (std::size_t v = 3; v < 12; ++v) {
        const SplitDistance d = split_distance(M::cid, *forms, static_cast<std::uint32_t>(u), *forms, static_cast<std::uint32_t>(v), scratch);
        const double want = normalize ? d.distance / d.own : d.distance;
        if (v > u) {
          EXPECT_TRUE(same_bits(cells[u * n + v], want)) << u << " " << v;
        } else {
          EXPECT_EQ(cells[u * n + v], -1.0);
        }
      }
    }
  }
  FormSides rect{forms.get(), forms.get(), all, all, false};
  std::vector<std::uint64_t> moved(n * n, 7);
  msd_tile(rect, {0, n, 0, n}, moved.data(), n, MetricParams{});
  for (std::size_t u = 0; u < n; ++u) {
    for (std::size_t v = 0; v < n; ++v) {
      const SplitDistance d = split_distance(M::msd, *forms, static_cast<std::uint32_t>(u), *forms, static_cast<std::uint32_t>(v), scratch);
      EXPECT_EQ(moved[u * n + v], static_cast<std::uint64_t>(d.distance));
    }
  }
}

}  // namespace
}  // namespace tesselmark::distances

namespace tesselmark::distances {
namespace {

// The best total over every assignment of a's splits to b's (padding
// free), from the bare scores; with `forced`, shared splits may only go to
// themselves.
double brute_optimum(M metric, const SplitForms& f, std::uint32_t ta,
                     std::uint32_t tb, bool forced) {
  const auto la = f.tree(ta), lb = f.tree(tb);
  const std::size_t k = std::max(la.size(), lb.size());
  const std::uint32_t n = f.leaves();
  auto weight = [&](std::size_t r, std::size_t c) -> double {
    if (r >= la.size() || c >= lb.size()) return 0.0;
    const std::uint32_t x = la[r], y = lb[c];
    std::uint32_t both = 0;
    for (std::size_t w = 0; w < f.words; ++w) {
      both += static_cast<std::uint32_t>(std::popcount(f.split_bits(x)[w] & f.split_bits(y)[w]));
    }
    const Cells cells = Cells::of(n, f.side[x], f.side[y], both);
    switch (metric) {
      case M::cid: return mutual_clustering_n(f.info, cells, f.spread[x], f.spread[y]);
      case M::pid: return shared_phylo(f.info, cells, f.sides[x], f.sides[y], f.phylo[x]);
      case M::msid: return matching_split_info(f.info, cells);
      case M::nye: return nye_similarity(cells);
      default: return -static_cast<double>(matching_split_cost(cells));
    }
  };
  std::vector<std::size_t> perm(k);
  std::iota(perm.begin(), perm.end(), 0);
  double best = -INFINITY;
  do {
    bool allowed = true;
    double sum = 0;
    for (std::size_t r = 0; r < k && allowed; ++r) {
      const std::size_t c = perm[r];
      const bool shared_r = r < la.size() && std::find(lb.begin(), lb.end(), la[r]) != lb.end();
      const bool shared_c = c < lb.size() && std::find(la.begin(), la.end(), lb[c]) != la.end();
      if (forced && (shared_r || shared_c) && !(r < la.size() && c < lb.size() && la[r] == lb[c])) {
        allowed = false;
      }
      sum += weight(r, c);
    }
    if (allowed) best = std::max(best, sum);
  } while (std::next_permutation(perm.begin(), perm.end()));
  return best;
}

double own_total(M metric, const SplitForms& f, std::uint32_t t) {
  if (metric == M::cid) return f.self_entropy_n[t];
  if (metric == M::nye) return static_cast<double>(f.tree(t).size());
  return f.self_phylo[t];
}

// Matching shared splits to themselves first is exact for cid, msd and
// nye: their split distances (variation of information, moved leaves, one
// less the Jaccard score) obey the triangle inequality, so swapping
// S->Y, X->S for S->S, X->Y never loses. For pid and msid it is not, and
// random pairs on 7 and 8 leaves show it; the driver must still return
// the true optimum there.
TEST(SplitMetrics, SharedSplitShortcutExactOnlyWhereProved) {
  for (M metric : {M::cid, M::msd, M::nye, M::pid, M::msid}) {
    int shortcut_short = 0;
    for (std::size_t leaves : {7, 8}) {
      const std::vector<std::string> trees = random_newick(160, leaves, 0.0, 20 + leaves);
      const snapshot::Snapshots set = read(trees);
      auto forms = forms_of(set);
      PairScratch scratch;
      for (std::uint32_t x = 0; x + 1 < trees.size(); x += 2) {
        const std::uint32_t y = x + 1;
        const double full = brute_optimum(metric, *forms, x, y, false);
        const double forced = brute_optimum(metric, *forms, x, y, true);
        shortcut_short += forced < full - 1e-9;
        const double got = split_distance(metric, *forms, x, *forms, y, scratch).distance;
        double want;
        if (metric == M::msd) {
          want = -full;
        } else {
          want = own_total(metric, *forms, x) + own_total(metric, *forms, y) - 2 * full;
          if (metric == M::cid) want /= static_cast<double>(leaves);
        }
        EXPECT_NEAR(got, want, 1e-9) << static_cast<int>(metric) << " " << trees[x] << " " << trees[y];
      }
    }
    if (metric == M::pid || metric == M::msid) {
      EXPECT_GT(shortcut_short, 0) << static_cast<int>(metric);
    } else {
      EXPECT_EQ(shortcut_short, 0) << static_cast<int>(metric);
    }
  }
}

}  // namespace
}  // namespace tesselmark::distances
