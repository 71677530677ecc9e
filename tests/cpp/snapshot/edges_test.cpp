// Trees from edge lists: the same sets as their Newick texts, whatever the
// order of the edge rows, and a message for everything that is not a tree.
#include "snapshot/edges.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "helpers.hpp"
#include "sets/tree_set.hpp"

namespace tesselmark::snapshot {
namespace {

// A tree as the edge matrix of a phylogenetics package: tips numbered 1..n
// in the order the text names them, internal nodes n+1.. in preorder, one
// edge row per node but the root, in preorder.
struct Drawn {
  // Row k is the edge from parents[k] to children[k] with length lengths[k], so the three must be
  // reordered together. labels[i] names tip i + 1.
  std::vector<std::int32_t> parents, children;
  std::vector<double> lengths;
  std::vector<std::string> labels;
  std::vector<std::string_view> views;
  bool with_lengths = true;

  EdgeTree tree() {
    // The returned EdgeTree only points into this object, so the Drawn must outlive it and stay
    // unchanged while it is used. The views are rebuilt at each call, which lets a test edit the
    // labels first.
    views.assign(labels.begin(), labels.end());
    return EdgeTree{parents, children,
                    with_lengths ? std::span<const double>(lengths)
                                 : std::span<const double>(),
                    views};
  }
};

// Draws a plain Newick text (names, lengths, groups; no quotes or
// comments) as edges.
Drawn draw(std::string_view text) {
  struct Node {
    std::vector<int> kids;
    std::string label;
    double length = 0.0;
  };
  // Node 0 is the root and is open from the start, because its '(' is skipped rather than read.
  // The text must therefore begin with a group.
  std::vector<Node> nodes(1);
  std::vector<int> open{0};
  std::size_t i = 1;  // past the root's '('
  // The node that a following ':' gives its length to.
  int cur = -1;
  while (text[i] != ';') {
    const char c = text[i];
    if (c == '(') {
      nodes.push_back({});
      nodes[open.back()].kids.push_back(static_cast<int>(nodes.size()) - 1);
      open.push_back(static_cast<int>(nodes.size()) - 1);
      ++i;
    } else if (c == ',' || c == ')') {
      // After ')' the current node is the group just closed, so a length behind the bracket goes
      // to that group. It has to be taken before the pop, which would expose the parent instead.
      cur = open.back();
      if (c == ')') open.pop_back();
      ++i;
    } else if (c == ':') {
      std::size_t used = 0;
      // stod stops at the first character that is not part of the number and reports how many it
      // used, so for "0.3,(C" the scan moves on by the colon and three characters.
      nodes[cur].length = std::stod(std::string(text.substr(i + 1)), &used);
      i += 1 + used;
    } else {
      const std::size_t end = text.find_first_of(",):;", i);
      // Skipping the name leaves cur on the closed group, so in ")x:0.4" the 0.4 still goes to
      // that group. Without this branch x would become an extra tip.
      if (text[i - 1] == ')') {  // an inner label: ignored, as readers do
        i = end;
        continue;
      }
      nodes.push_back({{}, std::string(text.substr(i, end - i)), 0.0});
      nodes[open.back()].kids.push_back(static_cast<int>(nodes.size()) - 1);
      cur = static_cast<int>(nodes.size()) - 1;
      i = end;
    }
  }
  // Numbers: tips in text order, then internal nodes in preorder.
  Drawn out;
  std::vector<int> number(nodes.size());
  std::vector<int> preorder;
  std::vector<int> todo{0};
  while (!todo.empty()) {
    const int v = todo.back();
    todo.pop_back();
    preorder.push_back(v);
    // Children go on the stack in reverse so that the first one is popped first. This keeps the
    // tips in text order.
    for (auto k = nodes[v].kids.rbegin(); k != nodes[v].kids.rend(); ++k)
      todo.push_back(*k);
  }
  int tips = 0;
  for (int v : preorder)
    if (nodes[v].kids.empty()) {
      number[v] = ++tips;
      out.labels.push_back(nodes[v].label);
    }
  // Internal numbers go on after the tips. The root comes first in preorder, so it gets tips + 1.
  int inner = tips;
  for (int v : preorder)
    if (!nodes[v].kids.empty()) number[v] = ++inner;
  // Rows are grouped by parent, with the parents in preorder. For ((A,B),C); the tips are 1 to 3,
  // the root 4 and the group 5, which gives the rows 4-5, 4-3, 5-1, 5-2. A length on the root,
  // such as the 9 in SHAPES, has no row and is dropped.
  for (int v : preorder) {
    for (int k : nodes[v].kids) {
      out.parents.push_back(number[v]);
      out.children.push_back(number[k]);
      out.lengths.push_back(nodes[k].length);
    }
  }
  return out;
}

ReadOptions set_options(bool rooted) {
  return sets::set_read_options(rooted, true);
}

// Takes the drawings by reference because the edge trees borrow their vectors; they must stay in
// place until read_edges returns.
Result<EdgeTrees> read(std::vector<Drawn>& drawn, EdgeOptions options) {
  std::vector<EdgeTree> trees;
  for (Drawn& d : drawn) trees.push_back(d.tree());
  return read_edges(trees, options);
}

// The reference side of the comparisons: the same trees read from text, with the same options and
// leaf choice. A failed read is reported here and yields an empty set, so the caller goes on to a
// tree count mismatch instead of reading a missing value.
Snapshots from_text(const std::vector<std::string>& texts,
                    const ReadOptions& options, const LeafChoice& leaves = {}) {
  PruneRecord record;
  Result<Snapshots> r = read_choosing(
      leaves, options, record,
      [&](const ReadOptions& o, PruneRecord* pruning) {
        // Each call gets a fresh source, so every pass over the texts starts at the first tree.
        testing::VectorSource src(testing::as_items(texts));
        return ingest(src, o, pruning);
      });
  EXPECT_TRUE(r.ok()) << r.error().text;
  return r.ok() ? std::move(r).value() : Snapshots{};
}

// Split IDs are compared as they stand, not up to renumbering, so both readers must meet the
// splits in the same order. The ASSERT lines guard the indexing below them, and they leave only
// this helper, not the calling test.
void expect_same(const Snapshots& a, const Snapshots& b) {
  ASSERT_EQ(a.tree_count(), b.tree_count());
  EXPECT_EQ(a.leaf_names, b.leaf_names);
  EXPECT_EQ(a.freqs, b.freqs);
  EXPECT_EQ(a.keys, b.keys);
  EXPECT_EQ(a.sides, b.sides);
  EXPECT_EQ(a.clades.members(), b.clades.members());
  EXPECT_EQ(a.clades.offsets(), b.clades.offsets());
  for (std::size_t t = 0; t < a.tree_count(); ++t) {
    EXPECT_EQ(a.snaps[t].ids, b.snaps[t].ids) << "tree " << t;
    ASSERT_EQ(a.snaps[t].lengths.size(), b.snaps[t].lengths.size());
    for (std::size_t k = 0; k < a.snaps[t].lengths.size(); ++k) {
      // Comparing bits is stricter than comparing values: 0.0 and -0.0 differ, and so do two sums
      // of the same lengths added in another order that round differently.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(a.snaps[t].lengths[k]),
                std::bit_cast<std::uint64_t>(b.snaps[t].lengths[k]))
          << "tree " << t << " length " << k;
    }
  }
}

// Shapes the split rules treat apart: polytomies, a bifurcating root (its
// two edges one split unrooted), chains of one child, an edge with all
// leaves but one below it, lengths that only sum in one order.
const std::vector<std::string> SHAPES = {
    "((A:0.1,B:0.2):0.3,(C:0.4,D:0.5):0.6,E:0.7);",
    "(((A:0.1,B:0.2):0.3,C:0.4):0.5,(D:0.6,E:0.7):0.8);",
    "((A:1e-3,B:0.3,C:0.7):0.1,D:0.2,E:0.3);",
    "((((A:0.1,B:0.2):0.3):0.25,C:0.4):0.1,D:0.2,E:0.3);",
    "((((A:0.1,B:0.2):0.3,C:0.4):0.5,D:0.6):0.7,E:0.8);",
    "(E:0.1,((D:0.2,C:0.3)x:0.4,(B:0.5,A:0.6)y:0.7)z:0.8)root:9;",
    "((A:0.1,B:0.2,C:0.3,D:0.4,E:0.5):0.6);",
};

TEST(ReadEdges, GivesTheSetsOfTheNewickTexts) {
  // A bifurcating root is where the two modes part, so every shape is read both ways.
  for (bool rooted : {false, true}) {
    std::vector<Drawn> drawn;
    for (const std::string& t : SHAPES) drawn.push_back(draw(t));
    Result<EdgeTrees> got = read(drawn, {set_options(rooted), {}, {}});
    ASSERT_TRUE(got.ok()) << got.error().text;
    expect_same(got.value().set, from_text(SHAPES, set_options(rooted)));
  }
}

TEST(ReadEdges, RowOrderMattersOnlyWithinANode) {
  // Rows in postorder (children before parents), each node's children in
  // their order, as packages reorder their edge matrices.
  std::vector<Drawn> preorder, postorder;
  for (const std::string& t : SHAPES) {
    preorder.push_back(draw(t));
    Drawn d = draw(t);
    std::vector<std::size_t> rows(d.parents.size());
    for (std::size_t k = 0; k < rows.size(); ++k) rows[k] = k;
    // An internal node has a higher number than its parent, so sorting by descending parent puts
    // the rows below a node ahead of the row that leads to it. The stable sort keeps siblings in
    // order. The rows 4-5, 4-3, 5-1, 5-2 become 5-1, 5-2, 4-5, 4-3.
    std::stable_sort(rows.begin(), rows.end(), [&](auto a, auto b) {
      return d.parents[a] > d.parents[b];
    });
    Drawn r = d;
    for (std::size_t k = 0; k < rows.size(); ++k) {
      r.parents[k] = d.parents[rows[k]];
      r.children[k] = d.children[rows[k]];
      r.lengths[k] = d.lengths[rows[k]];
    }
    postorder.push_back(std::move(r));
  }
  Result<EdgeTrees> a = read(preorder, {set_options(false), {}, {}});
  Result<EdgeTrees> b = read(postorder, {set_options(false), {}, {}});
  ASSERT_TRUE(a.ok() && b.ok());
  expect_same(a.value().set, b.value().set);
}

TEST(ReadEdges, WithoutLengthsEveryEdgeIsZero) {
  std::vector<Drawn> drawn{draw(SHAPES[0]), draw(SHAPES[1])};
  // tree() now passes an empty length span, although the drawings still hold their numbers. The
  // expected texts have the same shapes with no lengths written.
  for (Drawn& d : drawn) d.with_lengths = false;
  Result<EdgeTrees> got = read(drawn, {set_options(false), {}, {}});
  ASSERT_TRUE(got.ok());
  const std::vector<std::string> bare = {"((A,B),(C,D),E);",
                                         "(((A,B),C),(D,E));"};
  expect_same(got.value().set, from_text(bare, set_options(false)));
}

TEST(ReadEdges, PrunesAsTheTextReadersDo) {
  const std::vector<std::string> texts = {
      "((A:0.1,B:0.2):0.3,(C:0.4,D:0.5):0.6,(E:0.7,F:0.8):0.9);",
      "((A:0.1,X:0.2):0.3,(C:0.4,D:0.5):0.6,(E:0.7,B:0.8):0.9,F:1);",
      "(((A:0.1,C:0.2):0.3,(B:0.4,D:0.5):0.6):0.1,(F:0.7,E:0.8):0.9);",
  };
  LeafChoice common{LeafChoice::Rule::COMMON, {}};
  LeafChoice list{LeafChoice::Rule::LIST, {"F", "A", "D", "C"}};
  // X occurs in the second text alone, so the common taxa are A to F. The list leaves out B and E
  // as well, which empties some groups down to one leaf and joins their edges.
  for (const LeafChoice& choice : {common, list}) {
    std::vector<Drawn> drawn;
    for (const std::string& t : texts) drawn.push_back(draw(t));
    Result<EdgeTrees> got = read(drawn, {set_options(false), choice, {}});
    ASSERT_TRUE(got.ok()) << got.error().text;
    expect_same(got.value().set, from_text(texts, set_options(false), choice));
    // There is one pruning entry per tree, also for trees that lose no leaf.
    EXPECT_EQ(got.value().pruned.size(), texts.size());
  }
}

TEST(ReadEdges, OneTipIsATree) {
  // A lone tip has a label but no edge rows. It is built by hand because draw would skip the A of
  // "A;" as if it were the root's bracket and return an unnamed tip.
  Drawn one;
  one.labels = {"A"};
  std::vector<Drawn> drawn{one, one};
  Result<EdgeTrees> got = read(drawn, {set_options(false), {}, {}});
  ASSERT_TRUE(got.ok()) << got.error().text;
  expect_same(got.value().set, from_text({"A;", "A;"}, set_options(false)));
}

TEST(ReadEdges, SaysWhatIsNotATree) {
  const double NaN = std::numeric_limits<double>::quiet_NaN();
  const double INF = std::numeric_limits<double>::infinity();
  // Messages count edges from 1. A tree with m edges has m + 1 nodes, so three tips and three
  // edges allow the numbers 1 to 4 and node 9 is out of range. The two cases whose cycle runs
  // through node 4 differ by one row, 5-3: without it tip 3 has no parent and is reported as not
  // reached, with it every node has a parent and there is no root at all.
  struct Case {
    const char* what;
    std::vector<std::int32_t> parents, children;
    std::vector<double> lengths;
    std::vector<std::string> labels;
    std::string message;
  };
  // The first tree is always ((A,B),C); the second is the case.
  const std::vector<Case> cases = {
      {"no tips", {}, {}, {}, {}, "tree 2 ('second'): it has no tips"},
      {"two parents",
       {4, 4, 5, 5},
       {5, 3, 1, 1},
       {1, 1, 1, 1},
       {"A", "B", "C"},
       "tree 2 ('second'): node 1 has two parents (edges 3 and 4)"},
      {"a cycle beside the tree",
       {4, 4, 4, 5, 6},
       {1, 2, 3, 6, 5},
       {1, 1, 1, 1, 1},
       {"A", "B", "C"},
       "tree 2 ('second'): node 6 is not reached from the root: its edges "
       "form a cycle"},
      {"a cycle through the root",
       {4, 5, 4, 4},
       {5, 4, 1, 2},
       {1, 1, 1, 1},
       {"A", "B", "C"},
       "tree 2 ('second'): tip 3 ('C') is not reached from the root"},
      {"only a cycle",
       {4, 5, 4, 4, 5},
       {5, 4, 1, 2, 3},
       {1, 1, 1, 1, 1},
       {"A", "B", "C"},
       "tree 2 ('second'): it has no root: every node has a parent, so its "
       "edges form a cycle"},
      {"node out of range",
       {4, 4, 4},
       {1, 2, 9},
       {1, 1, 1},
       {"A", "B", "C"},
       "tree 2 ('second'): edge 3 joins node 4 to node 9, but the nodes of 3 "
       "tips and 3 edges are numbered 1 to 4"},
      {"missing node number",
       {4, 4, std::numeric_limits<std::int32_t>::min()},
       {1, 2, 3},
       {1, 1, 1},
       {"A", "B", "C"},
       "tree 2 ('second'): edge 3 joins node -2147483648 to node 3"},
      {"a tip with a child",
       {4, 4, 1},
       {3, 2, 1},
       {1, 1, 1},
       {"A", "B", "C"},
       "tree 2 ('second'): tip 1 ('A') has a child (edge 3); tips must be "
       "leaves"},
      {"NaN length",
       {4, 4, 4},
       {1, 2, 3},
       {1, NaN, 1},
       {"A", "B", "C"},
       "tree 2 ('second'): edge 2 has no branch length (NA or NaN); branch "
       "lengths must be finite numbers"},
      {"infinite length",
       {4, 4, 4},
       {1, 2, 3},
       {1, 1, -INF},
       {"A", "B", "C"},
       "tree 2 ('second'): edge 3 has an infinite branch length"},
      {"empty label",
       {4, 4, 4},
       {1, 2, 3},
       {1, 1, 1},
       {"A", "", "C"},
       "tree 2 ('second') has an unnamed leaf. All leaves must be named."},
      {"an internal node without children",
       {4, 4, 4, 4},
       {1, 2, 3, 5},
       {1, 1, 1, 1},
       {"A", "B", "C"},
       "tree 2 ('second') has an unnamed leaf. All leaves must be named."},
      {"repeated label",
       {4, 4, 4},
       {1, 2, 3},
       {1, 1, 1},
       {"A", "B", "A"},
       "tree 2 ('second') repeats the leaf name \"A\". All leaf names must be "
       "unique."},
      {"other taxa",
       {5, 5, 5, 5},
       {1, 2, 3, 4},
       {1, 1, 1, 1},
       {"A", "B", "D", "E"},
       "tree 2 ('second') has a different leaf set than tree 1 ('first'): 1 "
       "missing ('C'), 2 extra ('D', 'E'). All trees must share the same "
       "taxa."},
      {"fewer taxa",
       {3, 3},
       {1, 2},
       {1, 1},
       {"A", "B"},
       "tree 2 ('second') has a different leaf set than tree 1 ('first'): 1 "
       "missing ('C'). All trees must share the same taxa."},
  };
  const std::vector<std::string> names = {"first", "second"};
  for (const Case& c : cases) {
    // The good tree comes first because it fixes the taxa A, B and C that the last two cases are
    // measured against. It also shows that the error names the tree at fault, not just the first
    // one.
    std::vector<Drawn> drawn{draw("((A,B),C);"),
                             Drawn{c.parents, c.children, c.lengths, c.labels,
                                   {}, true}};
    Result<EdgeTrees> got = read(drawn, {set_options(false), {}, names});
    ASSERT_FALSE(got.ok()) << c.what;
    // Only the start of the message is compared, so a case may leave out the rest, as the one with
    // node -2147483648 does. substr shortens its count to the text, so a message that is too short
    // fails the comparison without throwing.
    EXPECT_EQ(got.error().text.substr(0, c.message.size()), c.message)
        << c.what;
  }
}

TEST(ReadEdges, TheFirstTreeIsCheckedToo) {
  // With a single tree there is no other leaf set to compare with, so the repeated name must be
  // found in the tree itself. No names are passed either, so the message has just the number.
  std::vector<Drawn> drawn{draw("((A,B),A);")};
  Result<EdgeTrees> got = read(drawn, {set_options(false), {}, {}});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text,
            "tree 1 repeats the leaf name \"A\". All leaf names must be "
            "unique.");
  std::vector<Drawn> unnamed{draw("((A,B),C);")};
  // The name is cleared after drawing, since draw makes no tip where a name is missing. read
  // builds the label views later and so picks up the change.
  unnamed[0].labels[1] = "";
  got = read(unnamed, {set_options(false), {}, {}});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text,
            "tree 1 has an unnamed leaf. All leaves must be named.");
}

TEST(ReadEdges, NamesTheTreeThatLacksChosenTaxa) {
  // Only D is reported. E is in both trees but was not chosen, so it plays no part in the message.
  std::vector<Drawn> drawn{draw("((A,B),(C,D),E);"), draw("((A,B),(C,E));")};
  LeafChoice list{LeafChoice::Rule::LIST, {"A", "B", "C", "D"}};
  Result<EdgeTrees> got = read(drawn, {set_options(false), list, {}});
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text,
            "tree 2 lacks 1 of the chosen taxa ('D'). Every tree must hold each "
            "chosen taxon.");
}

}  // namespace
}  // namespace tesselmark::snapshot
