// Random trees as Newick texts, read into tree sets as the files are, and
// the path and Kendall-Colijn vectors reckoned straight from each tree's
// splits (no tree is rebuilt): the path between two leaves crosses exactly
// the splits that separate them, and a pair's common ancestors are the
// clades that hold both.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "../snapshot/helpers.hpp"
#include "snapshot/snapshots.hpp"

namespace tesselmark::distances::testing {

struct NewickSpec {
  std::size_t leaves = 10;
  bool lengths = true;
  double polytomy = 0.0;  // chance that a join takes three subtrees
  bool caterpillar = false;
  bool rooted = false;  // joins down to two subtrees, not three
};

inline std::string leaf_name(std::size_t i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "t%03zu", i);
  return buf;
}

inline std::string random_newick(const NewickSpec& spec, std::mt19937_64& rng) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto length = [&] {
    if (!spec.lengths) return std::string();
    char buf[32];
    const double x = unit(rng) < 0.05 ? 0.0 : unit(rng);
    std::snprintf(buf, sizeof buf, ":%.4f", x);
    return std::string(buf);
  };
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < spec.leaves; ++i) parts.push_back(leaf_name(i));
  std::shuffle(parts.begin(), parts.end(), rng);
  const std::size_t last = spec.rooted ? 2 : 3;
  while (parts.size() > last) {
    std::size_t take = unit(rng) < spec.polytomy ? 3 : 2;
    take = std::min(take, parts.size() - last + 1);
    std::string joined = "(";
    for (std::size_t k = 0; k < take; ++k) {
      const std::size_t at = spec.caterpillar
                                 ? (k == 0 ? 0 : parts.size() - 1)
                                 : std::uniform_int_distribution<std::size_t>(
                                       0, parts.size() - 1)(rng);
      joined += (k ? "," : "") + parts[at] + length();
      parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(at));
    }
    parts.insert(parts.begin(), joined + ")");
  }
  std::string text = "(";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    text += (k ? "," : "") + parts[k] + length();
  }
  return text + ");";
}

inline std::vector<std::string> random_newicks(const NewickSpec& spec,
                                               std::size_t count,
                                               std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<std::string> out;
  for (std::size_t k = 0; k < count; ++k)
    out.push_back(random_newick(spec, rng));
  return out;
}

inline snapshot::Snapshots read_set(const std::vector<std::string>& texts,
                                    bool rooted, bool lengths) {
  snapshot::ReadOptions options =
      snapshot::testing::options(rooted, lengths, true);
  options.keys = true;
  snapshot::testing::VectorSource source(snapshot::testing::as_items(texts));
  Result<snapshot::Snapshots> set = snapshot::ingest(source, options);
  EXPECT_TRUE(set.ok()) << (set.ok() ? "" : set.error().text);
  return set.ok() ? std::move(set).value() : snapshot::Snapshots{};
}

// A tree's edges as leaf sets with their lengths (1 each without lengths).
// `as_unrooted` names each edge by its side without leaf 0 and sums the
// lengths of edges that then coincide: the two edges at a two-child root,
// or an edge above all leaves but one and that leaf's pendant edge.
struct Edge {
  std::vector<bool> side;
  long double length;
};

inline std::vector<Edge> edges_of(const snapshot::Snapshots& set, std::size_t t,
                                  bool as_unrooted) {
  const std::size_t n = set.leaf_names.size();
  const snapshot::InternSnap& snap = set.snaps[t];
  std::vector<Edge> edges;
  auto add = [&](std::vector<bool> side, std::size_t at) {
    const long double length = snap.lengths.empty()
                                   ? 1.0L
                                   : static_cast<long double>(snap.lengths[at]);
    edges.push_back({std::move(side), length});
  };
  for (std::size_t leaf = 0; leaf < n; ++leaf) {
    std::vector<bool> side(n, false);
    side[leaf] = true;
    add(std::move(side), leaf);
  }
  for (std::size_t k = 0; k < snap.ids.size(); ++k) {
    std::vector<bool> side(n, false);
    for (std::uint32_t leaf : set.clades.clade(snap.ids[k])) side[leaf] = true;
    add(std::move(side), n + k);
  }
  if (!as_unrooted) return edges;
  std::map<std::vector<bool>, long double> merged;
  for (Edge& e : edges) {
    if (e.side[0]) e.side.flip();
    merged[e.side] += e.length;
  }
  std::vector<Edge> out;
  for (auto& [side, length] : merged) out.push_back({side, length});
  return out;
}

// Path lengths over the pairs i < j in condensed order; counts ignore the
// lengths.
inline std::vector<long double> oracle_paths(const snapshot::Snapshots& set,
                                             std::size_t t, bool counts) {
  const std::size_t n = set.leaf_names.size();
  const std::vector<Edge> edges = edges_of(set, t, true);
  std::vector<long double> out;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      long double d = 0;
      for (const Edge& e : edges) {
        if (e.side[i] != e.side[j]) d += counts ? 1.0L : e.length;
      }
      out.push_back(d);
    }
  }
  return out;
}

// (1 - lam) m + lam M per pair, then per leaf (1 - lam) + lam * pendant.
// With lam = 0 and `pairs_only`, the pendant entries are left out.
inline std::vector<long double> oracle_kc(const snapshot::Snapshots& set,
                                          std::size_t t, long double lam,
                                          bool pairs_only) {
  const std::size_t n = set.leaf_names.size();
  const std::vector<Edge> edges = edges_of(set, t, false);
  std::vector<long double> out;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      long double m = 0, big_m = 0;
      for (std::size_t e = n; e < edges.size(); ++e) {
        if (edges[e].side[i] && edges[e].side[j]) {
          m += 1;
          big_m += edges[e].length;
        }
      }
      out.push_back((1 - lam) * m + lam * big_m);
    }
  }
  if (!pairs_only) {
    for (std::size_t leaf = 0; leaf < n; ++leaf) {
      out.push_back((1 - lam) + lam * edges[leaf].length);
    }
  }
  return out;
}

inline long double oracle_distance(const std::vector<long double>& a,
                                   const std::vector<long double>& b) {
  long double sum = 0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    sum += (a[k] - b[k]) * (a[k] - b[k]);
  }
  return std::sqrt(sum);
}

}  // namespace tesselmark::distances::testing
