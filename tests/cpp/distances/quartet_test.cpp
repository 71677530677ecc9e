// The quartet distance against a brute-force count over every four-leaf
// set, with polytomies, rooted and unrooted reads, sets read apart,
// every binary-pair variant, and closed forms on trees whose counts pass
// 2^32.
#include "distances/quartet.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "distances/quartet_form.hpp"
#include "snapshot/helpers.hpp"

namespace tesselmark::distances {
namespace {

using snapshot::Snapshots;
using snapshot::testing::VectorSource;

// A failed read marks the test as failed but does not stop it: the caller goes on with an empty
// set.
Snapshots read_set(const std::vector<std::string>& texts, bool rooted) {
  VectorSource source({texts.begin(), texts.end()});
  Result<Snapshots> r =
      snapshot::from_newick_iter_opts(source, rooted, false, true);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text);
  return r.ok() ? std::move(r).value() : Snapshots{};
}

std::unique_ptr<const TreeForms> forms_of(const Snapshots& set, bool rooted) {
  return prepare_quartet_forms(FormSource{set, rooted});
}

// ---- the oracle ------------------------------------------------------

// Per tree, its splits as leaf masks (up to 64 leaves), from the clade
// table alone: a quartet is ab|cd when some split holds exactly a, b or
// exactly c, d of it.
std::vector<std::vector<std::uint64_t>> split_masks(const Snapshots& set) {
  // Bit a of a mask stands for leaf a, so masks of different trees can be compared only where both
  // number the leaves alike. A leaf number of 64 or more would shift past the word.
  std::vector<std::vector<std::uint64_t>> out;
  for (const auto& snap : set.snaps) {
    std::vector<std::uint64_t> masks;
    for (const std::uint32_t id : snap.ids) {
      std::uint64_t m = 0;
      for (const std::uint32_t a : set.clades.clade(id)) m |= 1ull << a;
      masks.push_back(m);
    }
    out.push_back(std::move(masks));
  }
  return out;
}

// 0 for a star, else 1 + which of ab|cd, ac|bd, ad|bc.
int topology(const std::vector<std::uint64_t>& masks, int a, int b, int c,
             int d) {
  // The first split that cuts the four leaves two against two decides. The splits of one tree
  // never contradict each other, so no later one could give another pairing. With leaves 0 to 3,
  // mask 0011 gives 1, 0101 gives 2 and 1001 gives 3. A mask and its complement give the same
  // answer, so it does not matter which side of a split is stored.
  for (const std::uint64_t m : masks) {
    const auto in = [&](int x) { return (m >> x) & 1; };
    if (in(a) + in(b) + in(c) + in(d) != 2) continue;
    if (in(a) == in(b)) return 1;
    if (in(a) == in(c)) return 2;
    return 3;
  }
  return 0;
}

// Counts the four-leaf sets on which the trees disagree. A set resolved in one tree and a star in
// the other counts as one difference, the same as two conflicting pairings. With n below 4 the
// loops find no set and the result is 0.
std::uint64_t brute_force(const std::vector<std::uint64_t>& x,
                          const std::vector<std::uint64_t>& y, int n) {
  std::uint64_t d = 0;
  for (int a = 0; a < n; ++a)
    for (int b = a + 1; b < n; ++b)
      for (int c = b + 1; c < n; ++c)
        for (int e = c + 1; e < n; ++e)
          d += topology(x, a, b, c, e) != topology(y, a, b, c, e);
  return d;
}

// ---- random trees ----------------------------------------------------

struct TreeSpec {
  int leaves;
  // At 0 the tree stays binary; values near 1 leave almost a star.
  double collapse;  // chance that an internal edge is contracted
};

// A random rooted binary tree by joining random pairs, some internal
// edges contracted, children in random order.
std::string random_tree(const TreeSpec& spec, std::mt19937_64& rng) {
  // Starts with one list per leaf and joins two random lists per round, so n leaves take n - 1
  // rounds. Each list holds the children of a node whose bracket is not yet written, which lets a
  // contracted edge simply pass its children up.
  std::vector<std::string> parts;
  std::vector<bool> leafy;
  for (int i = 0; i < spec.leaves; ++i) {
    parts.push_back("t" + std::to_string(i));
    leafy.push_back(true);
  }
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Children lists kept open so that a contracted edge merges lists.
  std::vector<std::vector<std::string>> open(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) open[i] = {parts[i]};
  while (open.size() > 1) {
    std::shuffle(open.begin(), open.end(), rng);
    std::vector<std::string> a = std::move(open.back());
    open.pop_back();
    std::vector<std::string> b = std::move(open.back());
    open.pop_back();
    // Turns an open list into the text of one subtree. A list of one is a bare leaf, which must
    // not get brackets of its own.
    auto close = [&](std::vector<std::string>& kids) {
      if (kids.size() == 1) return kids.front();
      std::shuffle(kids.begin(), kids.end(), rng);
      std::string s = "(";
      for (std::size_t k = 0; k < kids.size(); ++k) {
        s += (k ? "," : "") + kids[k];
      }
      return s + ")";
    };
    std::vector<std::string> merged;
    for (auto* side : {&a, &b}) {
      // Only a list of two or more has an internal edge above it; the edge to a leaf is never
      // contracted. Joining {t0,t1} with {t2} gives the children (t0,t1) and t2 if the edge stays,
      // or t0, t1 and t2 if it goes.
      if (side->size() > 1 && unit(rng) < spec.collapse) {
        merged.insert(merged.end(), side->begin(), side->end());
      } else {
        merged.push_back(close(*side));
      }
    }
    open.push_back(std::move(merged));
  }
  std::vector<std::string>& root = open.front();
  std::string s = "(";
  for (std::size_t k = 0; k < root.size(); ++k) s += (k ? "," : "") + root[k];
  return root.size() == 1 ? root.front() + ";" : s + ");";
}

std::vector<std::string> random_trees(const TreeSpec& spec, int count,
                                      std::uint64_t seed) {
  // One generator runs through all the trees, so they differ from each other while the seed still
  // fixes the whole list.
  std::mt19937_64 rng(seed);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(random_tree(spec, rng));
  return out;
}

std::vector<const detail::QuartetBinaryVariant*> supported_variants() {
  // Keeps the order of the variant table, which a later test relies on to find the portable
  // variant in front. The pointers refer to the table's own entries, so these must outlive the
  // loop.
  std::vector<const detail::QuartetBinaryVariant*> out;
  for (const auto& v : detail::quartet_binary_variants()) {
    if (v.supported()) out.push_back(&v);
  }
  return out;
}

// Every cell of rows x cols through one tile (or the triangle above the
// diagonal when `triangle`), as counts.
std::vector<std::uint64_t> tile_all(const detail::QuartetBinaryVariant& variant,
                                    const TreeForms& rows,
                                    const TreeForms& cols, bool triangle,
                                    std::size_t tile = SIZE_MAX) {
  const std::size_t nr = rows.size(), nc = cols.size();
  std::vector<std::uint32_t> rt(nr), ct(nc);
  std::iota(rt.begin(), rt.end(), 0u);
  std::iota(ct.begin(), ct.end(), 0u);
  FormSides sides{&rows, &cols, rt, ct, triangle};
  std::vector<std::uint64_t> out(nr * nc, 0);
  // The default tile size is cut down to the longer side, which makes a single tile. With 9 trees
  // and a tile of 2, the last tile in each direction is one cell wide.
  const std::size_t step = std::min(tile, std::max(nr, nc));
  for (std::size_t u0 = 0; u0 < nr; u0 += step) {
    for (std::size_t v0 = 0; v0 < nc; v0 += step) {
      TileRange r{u0, std::min(nr, u0 + step), v0, std::min(nc, v0 + step)};
      std::vector<std::uint64_t> cells((r.u1 - r.u0) * (r.v1 - r.v0), 0);
      // Each tile gets its own zeroed buffer whose row stride is the tile's width. With
      // `triangle`, tiles wholly below the diagonal are passed too, so the kernel must cope with
      // those.
      quartet_tile_with(variant, sides, r, cells.data(), r.v1 - r.v0, {});
      for (std::size_t u = r.u0; u < r.u1; ++u)
        for (std::size_t v = r.v0; v < r.v1; ++v)
          out[u * nc + v] = cells[(u - r.u0) * (r.v1 - r.v0) + v - r.v0];
    }
  }
  return out;
}

// ---- against brute force ---------------------------------------------

struct Case {
  TreeSpec spec;
  bool rooted;
};

TEST(QuartetDistance, EveryCellMatchesTheBruteForceCount) {
  const Case cases[] = {
      {{4, 0.0}, false},   {{5, 0.5}, false},  {{9, 0.0}, false},
      {{9, 0.0}, true},    {{11, 0.3}, false}, {{11, 0.3}, true},
      {{13, 0.6}, false},  {{14, 0.9}, true},  {{16, 0.15}, false},
      {{24, 0.95}, false},
  };
  // Each case has its own seed, 11 to 20, so adding a case at the end leaves the trees of the
  // earlier ones as they are.
  std::uint64_t seed = 11;
  for (const Case& c : cases) {
    const auto texts = random_trees(c.spec, 9, seed++);
    const Snapshots set = read_set(texts, c.rooted);
    const auto forms = forms_of(set, c.rooted);
    const auto masks = split_masks(set);
    const std::size_t t = texts.size();
    for (const auto* variant : supported_variants()) {
      // Small tiles in a triangle, one tile over the square.
      const auto tri = tile_all(*variant, *forms, *forms, true, 2);
      const auto square = tile_all(*variant, *forms, *forms, false);
      for (std::size_t i = 0; i < t; ++i) {
        for (std::size_t j = 0; j < t; ++j) {
          const std::uint64_t want =
              brute_force(masks[i], masks[j], c.spec.leaves);
          ASSERT_EQ(square[i * t + j], want)
              << variant->name << " " << texts[i] << " " << texts[j];
          // Only cells above the diagonal are compared for the triangle; the others are not part
          // of what it is asked for.
          if (j > i) {
            ASSERT_EQ(tri[i * t + j], want);
          }
        }
      }
    }
  }
}

TEST(QuartetDistance, SetsReadApartCompareAsOne) {
  const TreeSpec spec{12, 0.3};
  const auto a = random_trees(spec, 5, 3), b = random_trees(spec, 7, 4);
  for (const bool rooted : {false, true}) {
    // Each set has its own clade table, so a clade ID of one means nothing in the other. The
    // comparison has to go by leaves, and the oracle also needs both reads to number the leaves
    // alike.
    const Snapshots sa = read_set(a, rooted), sb = read_set(b, rooted);
    const auto fa = forms_of(sa, rooted), fb = forms_of(sb, rooted);
    const auto ma = split_masks(sa), mb = split_masks(sb);
    const auto& variant = detail::quartet_binary_variant();
    const auto ab = tile_all(variant, *fa, *fb, false);
    // Swapping rows and columns must give the transpose: 5 x 7 cells one way, 7 x 5 the other,
    // hence the swapped index below.
    const auto ba = tile_all(variant, *fb, *fa, false);
    for (std::size_t i = 0; i < a.size(); ++i) {
      for (std::size_t j = 0; j < b.size(); ++j) {
        EXPECT_EQ(ab[i * b.size() + j], brute_force(ma[i], mb[j], 12));
        EXPECT_EQ(ab[i * b.size() + j], ba[j * a.size() + i]);
      }
    }
  }
}

TEST(QuartetDistance, RootedAndUnrootedReadsAgree) {
  // A rooted read keeps both clades at the root; compared unrooted they
  // are one bipartition, so the counts are those of the unrooted read.
  const auto texts = random_trees({10, 0.2}, 6, 21);
  const auto& variant = detail::quartet_binary_variant();
  const Snapshots ru = read_set(texts, false), rr = read_set(texts, true);
  const auto fu = forms_of(ru, false), fr = forms_of(rr, true);
  EXPECT_EQ(tile_all(variant, *fu, *fu, false),
            tile_all(variant, *fr, *fr, false));
}

TEST(QuartetDistance, NormalisedCellsAreCountsOverAllFourLeafSets) {
  const auto texts = random_trees({10, 0.3}, 4, 5);
  const Snapshots set = read_set(texts, false);
  const auto forms = forms_of(set, false);
  std::vector<std::uint32_t> ids = {0, 1, 2, 3};
  FormSides sides{forms.get(), forms.get(), ids, ids, false};
  std::vector<double> normal(16);
  std::vector<std::uint64_t> counts(16);
  MetricParams params;
  params.normalize = true;
  quartet_tile(sides, {0, 4, 0, 4}, normal.data(), 4, params);
  quartet_tile(sides, {0, 4, 0, 4}, counts.data(), 4, {});
  for (std::size_t k = 0; k < 16; ++k) {
    // C(10, 4) = 210. The comparison is exact, so the normalised value has to equal a single
    // division of the count; multiplying by a rounded 1/210 could differ in the last bit.
    EXPECT_EQ(normal[k], static_cast<double>(counts[k]) / 210.0);
  }
}

TEST(QuartetDistance, FewerThanFourLeavesHaveNothingToDiffer) {
  for (const char* text : {"(a,b,c);", "(a,b);"}) {
    const Snapshots set = read_set({text, text}, false);
    const auto forms = forms_of(set, false);
    std::vector<std::uint32_t> ids = {0, 1};
    FormSides sides{forms.get(), forms.get(), ids, ids, false};
    // Filled with 7 so that a cell the tile leaves unwritten fails the test.
    std::vector<std::uint64_t> counts(4, 7);
    std::vector<double> normal(4, 7.0);
    MetricParams params;
    params.normalize = true;
    quartet_tile(sides, {0, 2, 0, 2}, counts.data(), 2, {});
    quartet_tile(sides, {0, 2, 0, 2}, normal.data(), 2, params);
    EXPECT_EQ(counts, std::vector<std::uint64_t>(4, 0)) << text;
    // There are no four-leaf sets here, so a plain division of 0 by 0 would give NaN; the cell has
    // to be 0 instead.
    EXPECT_EQ(normal, std::vector<double>(4, 0.0)) << text;
  }
}

// ---- variants and large counts ---------------------------------------

// Both lane widths of every variant (up to 181 leaves and above), on
// mostly binary trees with a few polytomies.
TEST(QuartetBinaryVariants, EverySupportedVariantMatchesThePortableOne) {
  const auto variants = supported_variants();
  // The portable variant is the reference below, so it must come first. Brute force cannot take
  // its place: the masks end at 64 leaves, and 300 leaves have 330,791,175 four-leaf sets.
  ASSERT_STREQ(variants.front()->name, "portable");
  for (const TreeSpec spec : {TreeSpec{60, 0.02}, TreeSpec{181, 0.0},
                              TreeSpec{182, 0.0}, TreeSpec{300, 0.05}}) {
    const auto texts = random_trees(spec, 4, 100 + spec.leaves);
    const Snapshots set = read_set(texts, false);
    const auto forms = forms_of(set, false);
    // An unchecked downcast: it holds only as long as prepare_quartet_forms builds QuartetForms.
    const auto& q = static_cast<const QuartetForms&>(*forms);
    for (std::size_t i = 0; i < 4; ++i) {
      for (std::size_t j = 0; j < 4; ++j) {
        const std::uint64_t want = quartet_pair(q, i, q, j, *variants.front());
        for (const auto* variant : variants) {
          EXPECT_EQ(quartet_pair(q, i, q, j, *variant), want)
              << variant->name << " " << spec.leaves << " leaves";
        }
      }
    }
  }
}

// Builds the text from the innermost leaf outwards: order 0, 1, 2, 3 gives (t0,(t1,(t2,t3))). The
// order must not be empty, since its last leaf starts the text.
std::string caterpillar(const std::vector<int>& order) {
  std::string s = "t" + std::to_string(order.back());
  for (std::size_t k = order.size() - 1; k-- > 0;) {
    s = "(t" + std::to_string(order[k]) + "," + s + ")";
  }
  return s + ";";
}

std::string star(int n) {
  std::string s = "(";
  for (int i = 0; i < n; ++i) s += (i ? ",t" : "t") + std::to_string(i);
  return s + ");";
}

// C(1100, 4) = 60,671,970,975 four-leaf sets: every sum passes 2^32.
TEST(QuartetDistance, CountsAboveTwoToThe32AreExact) {
  const int n = 1100;
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  // Read unrooted, a caterpillar has no first end, so the reversed order is the same tree and its
  // distance is 0.
  std::vector<int> reversed(order.rbegin(), order.rend());
  // The first leaf moved to the far end: exactly the sets holding it
  // change, C(n - 1, 3) of them.
  std::vector<int> moved(order.begin() + 1, order.end());
  // For leaves a < b < c, the set with leaf 0 changes from 0a|bc to ab|c0, while sets without leaf
  // 0 keep their order and pairing.
  moved.push_back(0);
  const Snapshots set = read_set(
      {caterpillar(order), caterpillar(reversed), star(n), caterpillar(moved)},
      false);
  const auto forms = forms_of(set, false);
  const auto& q = static_cast<const QuartetForms&>(*forms);
  const std::uint64_t all = quartet_count(n);
  // Ties quartet_count to a written-out number, so that the checks below do not rest on the
  // function alone.
  ASSERT_EQ(all, 60671970975u);
  const std::uint64_t moved_sets = std::uint64_t{n - 1} * (n - 2) * (n - 3) / 6;
  for (const auto* variant : supported_variants()) {
    // Trees 0 and 1 are the caterpillar and its reverse, 2 is the star and 3 has the moved leaf.
    // The star resolves no set and a caterpillar resolves each one, so that pair differs
    // everywhere, whichever side the star is on.
    EXPECT_EQ(quartet_pair(q, 0, q, 1, *variant), 0u) << variant->name;
    EXPECT_EQ(quartet_pair(q, 0, q, 2, *variant), all) << variant->name;
    EXPECT_EQ(quartet_pair(q, 2, q, 1, *variant), all) << variant->name;
    EXPECT_EQ(quartet_pair(q, 2, q, 2, *variant), 0u) << variant->name;
    // C(1099, 3) = 220,625,349 sets differ. The result itself fits in 32 bits, but it has to come
    // out exact on trees with over 60 billion sets.
    EXPECT_EQ(quartet_pair(q, 0, q, 3, *variant), moved_sets) << variant->name;
    EXPECT_EQ(quartet_pair(q, 3, q, 1, *variant), moved_sets) << variant->name;
  }
}

}  // namespace
}  // namespace tesselmark::distances
