// How much two splits of n leaves agree, for each split-matching metric,
// from the four cells of their contingency table:
//
//                  S2 side A   S2 side B
//   S1 side A   │    c11     │    c12    │   a1 = c11 + c12
//   S1 side B   │    c21     │    c22    │   n - a1
//                    a2           n - a2
//
// Phylogenetic information (Smith 2020): h(a|b) = log2 of the unrooted
// binary trees on n leaves over those that hold the split, with R(k) =
// (2k - 3)!! the rooted binary trees on k leaves and U(n) = R(n - 1):
//   h(a|b) = log2 R(n - 1) - log2 R(a) - log2 R(b).
// Two compatible splits cut the leaves into three parts p | m | q (one
// cell is empty, m is the cell opposite it, p and q the other two), and
// R(p) R(m + 1) R(q) trees hold both; incompatible ones share nothing.
//
// Every score is symmetric to the bit: swapping the splits swaps c12 and
// c21, and each formula only adds those two (or pairs them) in an order
// that cannot tell them apart. Turning a split around (its other side as
// side A) swaps rows, which the formulas are blind to as well.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace tesselmark::distances {

// log2 (2k - 3)!! and x log2 x for a leaf count, each entry summed in
// extended precision and rounded once, so a table entry does not depend
// on how it is reached.
class InfoTables {
 public:
  explicit InfoTables(std::uint32_t leaves);

  std::uint32_t leaves() const noexcept { return leaves_; }
  // log2 R(k), for 1 <= k <= leaves.
  double rooted(std::uint32_t k) const noexcept { return rooted_[k]; }
  // x log2 x, for 0 <= x <= leaves (0 at 0).
  double xlogx(std::uint32_t x) const noexcept { return xlogx_[x]; }

  // log2 R(a) + log2 R(b) for a split of a | b leaves.
  double sides(std::uint32_t a) const noexcept {
    return rooted_[a] + rooted_[leaves_ - a];
  }
  // h(a | n - a), the split's phylogenetic information.
  double phylo(std::uint32_t a) const noexcept {
    return rooted_[leaves_ - 1] - sides(a);
  }
  // a log2 a + b log2 b: what the split's clustering entropy lacks of
  // n log2 n, times n.
  double spread(std::uint32_t a) const noexcept {
    return xlogx_[a] + xlogx_[leaves_ - a];
  }
  // The clustering entropy of a split, times n (in bits x leaves).
  double entropy_n(std::uint32_t a) const noexcept {
    return xlogx_[leaves_] - spread(a);
  }
  // h(x | y) of a split of x + y leaves; 0 unless both sides have two.
  double phylo_of(std::uint32_t x, std::uint32_t y) const noexcept {
    if (x < 2 || y < 2) return 0.0;
    return rooted_[x + y - 1] - (rooted_[x] + rooted_[y]);
  }

 private:
  std::uint32_t leaves_;
  std::vector<double> rooted_;
  std::vector<double> xlogx_;
};

// The contingency table of two splits, from |A1|, |A2| and |A1 & A2|.
struct Cells {
  std::uint32_t c11, c12, c21, c22;

  static Cells of(std::uint32_t n, std::uint32_t a1, std::uint32_t a2,
                  std::uint32_t both) noexcept {
    return {both, a1 - both, a2 - both, n - a1 - a2 + both};
  }
  bool same() const noexcept {
    return (c12 == 0 && c21 == 0) || (c11 == 0 && c22 == 0);
  }
};

// Mutual clustering information, times n: the mutual information of the
// two splits read as clusterings of the leaves. `spread1`, `spread2` are
// the splits' InfoTables::spread.
inline double mutual_clustering_n(const InfoTables& t, const Cells& c,
                                  double spread1, double spread2) noexcept {
  const double inner = t.xlogx(c.c11) + t.xlogx(c.c22);
  const double cross = t.xlogx(c.c12) + t.xlogx(c.c21);
  return (inner + cross) - (spread1 + spread2) + t.xlogx(t.leaves());
}

// Shared phylogenetic information; `sides1`, `sides2` are the splits'
// InfoTables::sides and `phylo` the information of the first (returned
// whole for the same split).
inline double shared_phylo(const InfoTables& t, const Cells& c, double sides1,
                           double sides2, double phylo) noexcept {
  if (c.same()) return phylo;
  std::uint32_t p, q, m;
  if (c.c12 == 0 || c.c21 == 0) {
    p = c.c11, q = c.c22, m = c.c12 + c.c21;
  } else if (c.c11 == 0 || c.c22 == 0) {
    p = c.c12, q = c.c21, m = c.c11 + c.c22;
  } else {
    return 0.0;
  }
  const double parts = (t.rooted(p) + t.rooted(q)) + t.rooted(m + 1);
  return (t.rooted(t.leaves() - 1) - (sides1 + sides2)) + parts;
}

// Matching split information: the information of the most informative
// split that both agree on once the leaves they disagree on are dropped.
inline double matching_split_info(const InfoTables& t,
                                  const Cells& c) noexcept {
  return std::max(t.phylo_of(c.c11, c.c22), t.phylo_of(c.c12, c.c21));
}

// Nye et al.'s similarity: pair the sides both ways, score a pairing by
// the smaller Jaccard index of its two pairs, keep the better pairing.
inline double nye_similarity(const Cells& c) noexcept {
  const double c11 = c.c11, c12 = c.c12, c21 = c.c21, c22 = c.c22;
  const double off = c12 + c21, on = c11 + c22;
  const double straight = std::min(c11 / (c11 + off), c22 / (c22 + off));
  const double crossed = std::min(c12 / (c12 + on), c21 / (c21 + on));
  return std::max(straight, crossed);
}

// Bogdanowicz and Giaro's cost: the leaves to move to turn one split into
// the other.
inline std::uint32_t matching_split_cost(const Cells& c) noexcept {
  return std::min(c.c12 + c.c21, c.c11 + c.c22);
}

}  // namespace tesselmark::distances
