// Reading tree files: every accepted form gives the tree set that the
// pairwise functions' driver gives for the same trees, with the names,
// files and lines the files give; every refused form has its message.
#include "files/read.hpp"

#include <gtest/gtest.h>

#include <iterator>
#include <sstream>

#include "helpers.hpp"
#include "snapshot/snapshots.hpp"

namespace tesselmark::files {
namespace {

using testing::MemoryFile;

// The same trees as the pairwise functions take them: texts, each with a
// translate map (empty: labels are names).
struct PairwiseTree {
  std::string text;
  snapshot::TranslateMap map;
};

// Hands the items to snapshot::ingest one at a time, in order. It keeps a reference to the vector
// and gives out pointers to the maps inside it, so the vector must outlive the source and stay
// unchanged while it is read.
class ItemSource final : public snapshot::TreeSource {
 public:
  explicit ItemSource(const std::vector<PairwiseTree>& items) : items_(items) {}
  bool pull(snapshot::TreeSource::Item& out) override {
    if (next_ == items_.size()) return false;
    out.text = items_[next_].text;
    out.map = &items_[next_].map;
    ++next_;
    return true;
  }

 private:
  const std::vector<PairwiseTree>& items_;
  std::size_t next_ = 0;
};

// The expected side of the comparisons: the same trees through snapshot::ingest, with no file
// parsing involved. A failure is reported by EXPECT_TRUE, which does not leave the function, so an
// empty set is returned instead of taking the value of an error; the caller's tree count check
// then fails too.
snapshot::Snapshots pairwise(const std::vector<PairwiseTree>& items,
                             const snapshot::ReadOptions& options) {
  ItemSource source(items);
  Result<snapshot::Snapshots> set = snapshot::ingest(source, options);
  EXPECT_TRUE(set.ok()) << (set.ok() ? "" : set.error().text);
  return set.ok() ? std::move(set).value() : snapshot::Snapshots{};
}

// Reads files held in memory through the same read() that takes files on disk. `step` caps the
// bytes of each read, 0 meaning no cap, so one text can be cut at different places without
// changing what is expected of it.
Result<FileTrees> read_memory(const std::vector<MemoryFile>& files,
                              const FileOptions& options,
                              std::size_t step = 0) {
  const std::vector<FileInput> in = testing::inputs(files, step);
  return read(in, options);
}

// This map and the texts below are copied into GOOD when the program starts. Objects at namespace
// scope in one source file are built in the order they are defined, so they must stay above the
// table; the same holds for HEAD and BAD.
const snapshot::TranslateMap ABCD{
    {"1", "A"}, {"2", "B"}, {"3", "C"}, {"4", "D"}};

// One accepted input and what must come of it. The vectors tree_names, tree_files, lines and
// same_as run in parallel, with one entry per tree kept after burn-in and thinning, not per tree
// in the files.
struct GoodCase {
  std::string name;
  std::vector<MemoryFile> files;
  std::vector<std::string> tree_names;
  // Index into `files` of the file each kept tree came from, counted from 0.
  std::vector<std::uint32_t> tree_files;
  // Line on which each kept tree starts, counted from 1 and afresh in each file.
  std::vector<std::uint64_t> lines;
  std::vector<PairwiseTree> same_as;
  // The defaults drop nothing and keep each tree, so most cases leave both out.
  Burnin burnin = Burnin::trees(0);
  std::uint64_t thin = 1;
};

// GoogleTest prints the parameter of a failing test with this operator; without it the message
// would show the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const GoodCase& c) {
  return os << c.name;
}

const std::string NEXUS_QUOTED =
    "#NEXUS\n"
    "[ID: 123; a comment with a ';' and a 'quote]\n"
    "begin taxa; dimensions ntax=4; taxlabels Ant 'Bee fly' \"Cat's\" Dog; "
    "end;\n"
    "BEGIN TREES; [comments may hold 'quotes', \"doubles\" and ;]\n"
    "  translate\n"
    "    1 Ant,\n"
    "    2 'Bee fly',  [a quoted name keeps its blank]\n"
    "    3 \"Cat's\",\n"
    "    4 Dog\n"
    "  ;\n"
    "  tree gen.0 = [&U] ((1:0.1,2:0.2):0.3,3:0.1,4:0.2);\n"
    "  Tree * 'gen 50' = [&R] ((1[&rate=1,height=2]:0.1, 3:0.2):0.3,2:0.1,"
    "4:0.2);\n"
    "  utree gen.100 = ('2':0.1,(Ant:0.2,\"3\":0.3):0.1,4:0.2);\n"
    "end;\n";

// The names as they must come out, without the quotes the file puts round two of them.
const snapshot::TranslateMap ANIMALS{
    {"1", "Ant"}, {"2", "Bee fly"}, {"3", "Cat's"}, {"4", "Dog"}};

const std::string SKIPPED_BLOCKS =
    "#nexus\n"
    "begin data; [a ; in a comment] format missing='?' gap=\"-\";\n"
    "  matrix A 'x;y' B \"end;\" [end;] C 'it''s;' D x;\n"
    "end;\n"
    "begin trees;\n"
    "  translate 1 A, 2 B, 3 C, 4 D,;\n"
    "  tree one = ((1,2),(3,4));\n"
    "endblock;\n"
    "begin assumptions; charset x = 1-3; end;\n"
    "BEGIN Trees;\n"
    "  TRANSLATE a D, b C, c B, d A;\n"
    "  TREE two = ((a,b),(c,d));\n"
    "  title other; TREE three = ((a,c),b,d);\n"
    "END;\n";

std::string numbered_trees(const std::string& head, int count) {
  std::string out = head;
  for (int k = 1; k <= count; ++k)
    out += "tree t" + std::to_string(k) + " = ((1,2),(3,4));\n";
  return out + "end;\n";
}

// Burn-in and thinning start afresh in each file. Burn-in 1 with thin 2 leaves trees 2 to 5 of
// f.nwk and keeps 2 and 4; of the four in g.t it keeps t2 and t4. A share of 0.5 drops two of five
// trees, 2.5 rounded down, and two of four. Trees without a name are called by stem and place in
// the file, counted before any are dropped, hence f:2 and f:4. A tree over several lines has the
// line it starts on: boot:3 is at 3 though it ends on 4.
const GoodCase GOOD[] = {
    {"NexusTranslateQuotesComments",
     {{"run.t", NEXUS_QUOTED}},
     {"gen.0", "gen 50", "gen.100"},
     {0, 0, 0},
     {11, 12, 13},
     {{"((1:0.1,2:0.2):0.3,3:0.1,4:0.2);", ANIMALS},
      {"((1:0.1,3:0.2):0.3,2:0.1,4:0.2);", ANIMALS},
      {"(2:0.1,(1:0.2,3:0.3):0.1,4:0.2);", ANIMALS}}},
    {"PlainNewickBomCrlfCommentsSeveralPerLine",
     {{"boot.nwk",
       "\xEF\xBB\xBF(A,B,(C,D));(A,C,(B,D));\r\n"
       "[a comment; with a semicolon]\r\n"
       "(A,\r\n D,(B,\tC)); [&U] ((A,B),C,D)\r\n;\r\n"
       "[trailing comment]\r\n"}},
     {"boot:1", "boot:2", "boot:3", "boot:4"},
     {0, 0, 0, 0},
     {1, 1, 3, 4},
     {{"(A,B,(C,D));", {}},
      {"(A,C,(B,D));", {}},
      {"(A,D,(B,C));", {}},
      {"((A,B),C,D);", {}}}},
    {"QuotedLabelsOfBothKinds",
     {{"q.tree", "(A,B,'C c','O''Brien');\n(A,\"C c\",(B,'O''Brien':1));"}},
     {"q:1", "q:2"},
     {0, 0},
     {1, 2},
     {{"(a,b,c,o);", {{"a", "A"}, {"b", "B"}, {"c", "C c"}, {"o", "O'Brien"}}},
      {"(a,c,(b,o:1));",
       {{"a", "A"}, {"b", "B"}, {"c", "C c"}, {"o", "O'Brien"}}}}},
    {"NonAsciiNamesCutByShortReads",
     {{"u.nwk",
       "(Ant,'B\u00e9e',\u4e2d,Dog);\n(Ant,\u4e2d,('B\u00e9e',Dog));"}},
     {"u:1", "u:2"},
     {0, 0},
     {1, 2},
     {{"(a,b,c,d);",
       {{"a", "Ant"}, {"b", "B\u00e9e"}, {"c", "\u4e2d"}, {"d", "Dog"}}},
      {"(a,c,(b,d));",
       {{"a", "Ant"}, {"b", "B\u00e9e"}, {"c", "\u4e2d"}, {"d", "Dog"}}}}},
    {"TwoTreesBlocksAndSkippedBlocks",
     {{"blocks.nex", SKIPPED_BLOCKS}},
     {"one", "two", "three"},
     {0, 0, 0},
     {7, 12, 13},
     {{"((1,2),(3,4));", ABCD},
      {"((a,b),(c,d));", {{"a", "D"}, {"b", "C"}, {"c", "B"}, {"d", "A"}}},
      {"((a,c),b,d);", {{"a", "D"}, {"b", "C"}, {"c", "B"}, {"d", "A"}}}}},
    {"NexusWithoutTranslateAndQuotedTreeNames",
     {{"plain.t",
       "#NEXUS begin trees; tree 'it''s' = ((A,B),C,D);\n"
       "tree \"x y\" = ((A,C),'B',D); end;"}},
     {"it's", "x y"},
     {0, 0},
     {1, 2},
     {{"((A,B),C,D);", {}}, {"((A,C),B,D);", {}}}},
    {"TwoFilesNumberedApart",
     {{"run1.t",
       "#NEXUS\nbegin trees;\n translate 1 A, 2 B, 3 C, 4 D;\n"
       " tree r1.0 = [&U] ((1,2),3,4);\n tree r1.1 = [&U] ((1,3),2,4);\n"
       "end;\n"},
      {"run2.t",
       "#NEXUS\nbegin trees;\n translate 1 D, 2 C, 3 B, 4 A;\n"
       " tree r2.0 = [&U] ((4,3),2,1);\n tree r2.1 = [&U] ((4,2),3,1);\n"
       "end;\n"}},
     {"r1.0", "r1.1", "r2.0", "r2.1"},
     {0, 0, 1, 1},
     {4, 5, 4, 5},
     {{"((1,2),3,4);", ABCD},
      {"((1,3),2,4);", ABCD},
      {"((A,B),C,D);", {}},
      {"((A,C),B,D);", {}}}},
    {"BurninCountAndThinPerFile",
     {{"f.nwk",
       "(A,B,(C,D));\n(A,C,(B,D));\n(A,D,(B,C));\n(A,B,(C,D));\n"
       "(A,C,(B,D));\n"},
      {"g.t",
       numbered_trees("#NEXUS begin trees; translate 1 A,2 B,3 C,4 D;\n", 4)}},
     {"f:2", "f:4", "t2", "t4"},
     {0, 0, 1, 1},
     {2, 4, 3, 5},
     {{"(A,C,(B,D));", {}},
      {"(A,B,(C,D));", {}},
      {"((1,2),(3,4));", ABCD},
      {"((1,2),(3,4));", ABCD}},
     Burnin::trees(1),
     2},
    {"BurninFractionOfEachFile",
     {{"f.nwk",
       "(A,B,(C,D));\n(A,C,(B,D));\n(A,D,(B,C));\n(A,B,(C,D));\n"
       "(A,C,(B,D));\n"},
      {"g.t",
       numbered_trees("#NEXUS begin trees; translate 1 A,2 B,3 C,4 D;\n", 4)}},
     {"f:3", "f:4", "f:5", "t3", "t4"},
     {0, 0, 0, 1, 1},
     {3, 4, 5, 4, 5},
     {{"(A,D,(B,C));", {}},
      {"(A,B,(C,D));", {}},
      {"(A,C,(B,D));", {}},
      {"((1,2),(3,4));", ABCD},
      {"((1,2),(3,4));", ABCD}},
     Burnin::share(0.5)},
    {"AFileWhoseTreesAreAllBurnedIn",
     {{"a.nwk", "((A,B),C,D);"}, {"b.nwk", "((A,B),C,D);\n((A,C),B,D);"}},
     {"b:2"},
     {1},
     {2},
     {{"((A,C),B,D);", {}}},
     Burnin::trees(1)},
};

class Good : public ::testing::TestWithParam<GoodCase> {};

TEST_P(Good, SameSetAsThePairwiseDriverWithNamesFilesAndLines) {
  const GoodCase& c = GetParam();
  for (bool rooted : {false, true}) {
    FileOptions options = testing::full_options(rooted);
    options.burnin = c.burnin;
    options.thin = c.thin;
    // Built once per rooting, outside the loop over read sizes, because the way the bytes arrive
    // must not change the result.
    const snapshot::Snapshots want = pairwise(c.same_as, options.read);
    // Reads of any size: whole chunks, single bytes, a few bytes.
    for (std::size_t step : {0, 1, 7}) {
      // Step 1 puts a read boundary between any two neighbouring bytes: inside the byte order
      // mark, a multi-byte character, a doubled quote, a CRLF or a keyword. Step 7 moves the cuts
      // elsewhere, so state carried from one read to the next is tried at several places.
      Result<FileTrees> got = read_memory(c.files, options, step);
      ASSERT_TRUE(got.ok()) << got.error().text;
      const FileTrees& trees = got.value();
      EXPECT_EQ(trees.names, c.tree_names);
      EXPECT_EQ(trees.files, c.tree_files);
      EXPECT_EQ(trees.lines, c.lines);
      // A strict comparison: branch lengths are compared byte by byte, and the clade ids and
      // tables must agree as well. The file reader therefore has to number clades in the same
      // order as the pairwise driver, not just find the same ones.
      testing::expect_same_set(trees.set, want,
                               c.name + " step " + std::to_string(step));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, Good, ::testing::ValuesIn(GOOD),
                         [](const ::testing::TestParamInfo<GoodCase>& i) {
                           // GoogleTest makes this part of the test's name, so each case name must
                           // be unique and hold only letters, digits and underscores.
                           return i.param.name;
                         });

// One refused input and the whole text of its error, compared exactly. A change of wording in the
// reader has to be made here too.
struct BadCase {
  std::string name;
  std::vector<MemoryFile> files;
  std::string error;
};

std::ostream& operator<<(std::ostream& os, const BadCase& c) {
  return os << c.name;
}

const std::string HEAD = "#NEXUS\nbegin trees;\n";

const BadCase BAD[] = {
    // The file's structure.
    {"EmptyFile", {{"f.nwk", ""}}, "f.nwk: the file is empty"},
    {"NoTreeInAPlainFile",
     {{"f.nwk", " [only a comment]\n"}},
     "f.nwk: the file holds no trees"},
    {"NoTreesBlock",
     {{"f.t", "#nexus\nbegin taxa; end;\n"}},
     "f.t: a NEXUS file without a trees block"},
    {"EmptyTreesBlock",
     {{"f.t", HEAD + "end;\n"}},
     "f.t: the file holds no trees"},
    {"BlockWithoutEnd",
     {{"f.t", HEAD + "tree a = (A,B,C);\n"}},
     "f.t:2: 'begin trees;' has no 'end;' (the file ends inside the block)"},
    {"OtherBlockWithoutEnd",
     {{"f.t", "#NEXUS\nbegin data;\n dimensions ntax=3;\n"}},
     "f.t:2: 'begin data;' has no 'end;' (the file ends inside the block)"},
    {"StatementCutShort",
     {{"f.t", "#NEXUS\nbegin data;\n dimensions\n ntax=3"}},
     "f.t:3: 'dimensions' statement without ';'"},
    {"NexusTreeCutShort",
     {{"f.t", HEAD + "tree a = (A,B,C);\ntree b = (A,\n(B,C)"}},
     "f.t:4: tree 'b': the file ends before the tree's ';'"},
    {"PlainTreeCutShort",
     {{"f.nwk", "(A,B,C);\n(A,\n(B,C)"}},
     "f.nwk:2: tree 'f:2': the file ends before the tree's ';'"},
    {"PlainEmptyTree",
     {{"f.nwk", "(A,B,C);\n [x] ;\n"}},
     "f.nwk:2: ';' with no tree before it"},
    {"CommentNeverClosedInATree",
     {{"f.nwk", "(A,B,C);\n(A,\n[B,C);\n"}},
     "f.nwk:3: tree 'f:2': a '[' comment is never closed"},
    {"CommentNeverClosedOutside",
     {{"f.t", "#NEXUS\n[ID: 1\nbegin trees; tree a = (A,B); end;\n"}},
     "f.t:2: a '[' comment is never closed"},
    {"QuoteNeverClosedInATree",
     {{"f.nwk", "(A,B,C);\n\n('A,B,C);\n"}},
     "f.nwk:3: tree 'f:2': a ' quote is never closed"},
    {"QuoteNeverClosedInAName",
     {{"f.t", HEAD + "tree \"a = (A,B);\nend;\n"}},
     "f.t:3: a \" quote is never closed"},
    {"QuoteNeverClosedInASkippedBlock",
     {{"f.t", "#NEXUS\nbegin data;\n\n matrix 'A ;\nend;\n"}},
     "f.t:4: a ' quote is never closed"},
    {"NotUtf8InATree",
     {{"f.nwk", "(A,B,C);\n(A,B,\n\xE9);\n"}},
     "f.nwk:3: tree 'f:2': the text is not valid UTF-8"},
    {"NotUtf8InAComment",
     {{"f.t", "#NEXUS\n[caf\xE9]\nbegin trees; tree a = (A,B); end;\n"}},
     "f.t:2: the text is not valid UTF-8"},
    {"Utf8CutShortAtTheEnd",
     {{"f.nwk", "(A,B,C);\n[\xC3"}},
     "f.nwk:2: the text is not valid UTF-8"},
    // NEXUS commands.
    {"TreeWithoutName",
     {{"f.t", HEAD + "tree = (A,B);\nend;\n"}},
     "f.t:3: tree statement without a name"},
    {"TreeWithoutEquals",
     {{"f.t", HEAD + "tree a (A,B);\nend;\n"}},
     "f.t:3: tree statement without '=' after its name"},
    {"TreeWithoutTree",
     {{"f.t", HEAD + "tree a = [&U] ;\nend;\n"}},
     "f.t:3: tree 'a': no tree after '='"},
    {"BareNewickInATreesBlock",
     {{"f.t", HEAD + "tree a = (A,B);\n(A,B);\nend;\n"}},
     "f.t:4: expected a 'tree NAME = ...;' statement"},
    {"TranslateEntryWithoutName",
     {{"f.t", HEAD + "translate\n 1 A,\n 2;\nend;\n"}},
     "f.t:5: translate entry '2' is not a label followed by a name"},
    {"TranslateEntryWithThreeWords",
     {{"f.t", HEAD + "translate 1 A B, 2 C;\nend;\n"}},
     "f.t:3: translate entry '1 A B' is not a label followed by a name"},
    {"TranslateLabelTwice",
     {{"f.t", HEAD + "translate 1 A,\n1 B;\nend;\n"}},
     "f.t:4: translate label '1' is given twice"},
    {"TaxonTranslatedTwice",
     {{"f.t", HEAD + "translate 1 A,\n2 'A';\nend;\n"}},
     "f.t:4: taxon 'A' is translated twice"},
    {"TwoTranslates",
     {{"f.t", HEAD + "translate 1 A;\ntranslate 2 B;\nend;\n"}},
     "f.t:4: a second translate command in one trees block"},
    {"TranslateAfterATree",
     {{"f.t", HEAD + "tree a = (A,B);\ntranslate 1 A;\nend;\n"}},
     "f.t:4: translate command after the first tree of its block"},
    {"TranslateCutShort",
     {{"f.t", HEAD + "translate 1 A,\n 2 B"}},
     "f.t:3: 'translate' statement without ';'"},
    // The trees themselves, at the line of the fault.
    {"LabelNotTranslated",
     {{"f.t", HEAD + "translate 1 A, 2 B, 3 C;\ntree a = (1,2,3);\n"
                     "tree b = (1,[x,4]2,\n(3,4));\nend;\n"}},
     "f.t:6: tree 'b': leaf label '4' is not in the translate block"},
    {"SyntaxOnALaterLine",
     {{"f.nwk", "((A,B),(C,D));\n((A,B),\n(C,D);\n"}},
     "f.nwk:3: tree 'f:2': a '(' is never closed"},
    {"InvalidBranchLength",
     {{"f.nwk", "((A,B),(C,D));\n((A:x,B),(C,D));"}},
     "f.nwk:2: tree 'f:2': invalid branch length \"x\": invalid float "
     "literal"},
    {"QuotedBranchLength",
     {{"f.nwk", "((A:'1',B),(C,D));"}},
     "f.nwk:1: tree 'f:1': invalid branch length \"'1'\": invalid float "
     "literal"},
    {"UnnamedLeaf",
     {{"f.nwk", "((A,B),(C,D));\n\n((A,,B),(C,D));"}},
     "f.nwk:3: tree 'f:2' has an unnamed leaf. All leaves must be named."},
    {"DuplicateLeafInTheFirstTree",
     {{"f.nwk", "((A,B),(C,A));"}},
     "f.nwk:1: tree 'f:1' repeats the leaf name \"A\". All leaf names must be "
     "unique."},
    {"RepeatedTranslatedLeaf",
     {{"f.t", HEAD + "translate 1 A, 2 B, 3 C, 4 D;\ntree a = ((1,2),(3,4));\n"
                     "tree b = ((1,2),\n(3,2));\nend;\n"}},
     "f.t:6: tree 'b' repeats the leaf name \"B\". All leaf names must be "
     "unique."},
    {"MissingLeaf",
     {{"a.t", HEAD + "translate 1 A, 2 B, 3 C, 4 D;\ntree r = ((1,2),(3,4));\n"
                     "end;\n"},
      {"b.nwk", "((A,B),C);\n"}},
     "b.nwk:1: tree 'b:1' has a different leaf set than tree 'r' (a.t:4): 1 "
     "missing ('D'). All trees must share the same taxa."},
    {"OtherLeaves",
     {{"a.nwk", "((A,B),(C,D));\n"},
      {"b.t", HEAD + "translate 1 A, 2 B, 3 C, 4 E;\n"
                     "tree x = (1,\n(2,(3,4)));\nend;\n"}},
     "b.t:4: tree 'x' has a different leaf set than tree 'a:1' (a.nwk:1): 1 "
     "missing ('D'), 1 extra ('E'). All trees must share the same taxa."},
    {"ManyOtherLeaves",
     {{"a.nwk", "((A,B),(C,D),(E,F));\n((A,B),(C,D),(G,H,I,J,K));\n"}},
     "a.nwk:2: tree 'a:2' has a different leaf set than tree 'a:1' "
     "(a.nwk:1): 2 missing ('E', 'F'), 5 extra ('G', 'H', 'I' and 2 more). All "
     "trees must share the same taxa."},
};

class Bad : public ::testing::TestWithParam<BadCase> {};

TEST_P(Bad, MessageNamesFileLineAndTree) {
  const BadCase& c = GetParam();
  // Whole reads, then three bytes at a time: the message and its line must not depend on where a
  // read happens to end.
  for (std::size_t step : {0, 3}) {
    Result<FileTrees> got = read_memory(c.files, FileOptions{}, step);
    ASSERT_FALSE(got.ok()) << "step " << step;
    EXPECT_EQ(got.error().text, c.error) << "step " << step;
  }
}

INSTANTIATE_TEST_SUITE_P(Files, Bad, ::testing::ValuesIn(BAD),
                         [](const ::testing::TestParamInfo<BadCase>& i) {
                           return i.param.name;
                         });

TEST(Read, FailuresOfTheBytesAndOfTheOptions) {
  // Making the input does not fail for a missing path; the error comes from read(), which puts the
  // path before it.
  const FileInput absent = posix_input("/nonexistent/run1.t");
  Result<FileTrees> r = read({&absent, 1}, FileOptions{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text,
            "/nonexistent/run1.t: cannot be opened: No such file or directory");

  FileInput failing;
  failing.display = "f.t";
  failing.stem = "f";
  failing.open = []() -> Result<std::unique_ptr<ByteSource>> {
    // The first tree and its newline take 15 bytes, so the failure at 20 comes after "((A,C" of
    // the second. It must be reported as a read error, not as a file that ends before the tree's
    // ';', and the first tree must not be returned as a partial result.
    return std::unique_ptr<ByteSource>(std::make_unique<testing::StringSource>(
        "((A,B),(C,D));\n((A,C),(B,D));\n", 0, 20));
  };
  r = read({&failing, 1}, FileOptions{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text, "f.t: cannot be read: Input/output error");

  const std::vector<FileInput> good =
      testing::inputs({{"f.nwk", "((A,B),(C,D));"}});
  FileOptions options;
  options.thin = 0;
  EXPECT_EQ(read(good, options).error().text, "thin must be at least 1, got 0");
  // Back to a valid value, so that the burn-in is the only thing left to refuse.
  options.thin = 1;
  // The range is half open: a share of 1 would drop all trees and is refused, while a count larger
  // than the file is accepted, as the next test shows.
  options.burnin = Burnin::share(1.0);
  EXPECT_EQ(read(good, options).error().text,
            "a fractional burnin must be at least 0 and below 1, got 1");
}

TEST(Read, NothingKeptIsTheEmptySet) {
  // No files at all is a success with an empty set, not an error.
  Result<FileTrees> r = read({}, FileOptions{});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().set.tree_count(), 0u);
  FileOptions options;
  // More than any file here holds. The burn-in then takes what there is, without an error.
  options.burnin = Burnin::trees(5);
  r = read_memory({{"f.nwk", "((A,B),(C,D));"}}, options);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r.value().set.tree_count(), 0u);
  EXPECT_TRUE(r.value().names.empty());
  // Totals count the trees of a file before burn-in and thinning, so the one dropped tree is still
  // counted.
  EXPECT_EQ(r.value().totals, (std::vector<std::uint64_t>{1}));
  // Each file's tree count stays known, to say what the burn-in left.
  r = read_memory({{"f.nwk", "((A,B),(C,D));"},
                   {"g.t", numbered_trees("#NEXUS begin trees;\n", 3)}},
                  options);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r.value().set.tree_count(), 0u);
  // The two files have different leaves, A to D in one and 1 to 4 in the other, as the second has
  // no translate command. The read still succeeds, so trees dropped by the burn-in are not held to
  // a common leaf set.
  EXPECT_EQ(r.value().totals, (std::vector<std::uint64_t>{1, 3}));
}

// Statements longer than a chunk: a tree with a comment of a few MiB, and
// a skipped block whose one statement is larger still.
TEST(Read, StatementsLongerThanAChunk) {
  const std::string big(3 * ByteSource::CHUNK, 'x');
  // In the skipped block a ';' stands just after the opening quote and another just after the
  // opening '[', each followed by three chunks of filler. The reader must still know, chunks
  // later, that it is inside a quote or a comment, or it would end the statement too early.
  const std::string text = "#NEXUS\nbegin data; matrix 'a;" + big + "' [;" +
                           big +
                           "]\n;\nend;\nbegin trees;\n"
                           "tree a = ((A,B),[" +
                           big +
                           "\n](C,D));\n"
                           "tree b = ((A,C),(B,D));\nend;\n";
  for (std::size_t step : {0, 100000}) {
    Result<FileTrees> r = read_memory({{"big.t", text}}, FileOptions{}, step);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r.value().names, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(r.value().lines, (std::vector<std::uint64_t>{6, 8}));
    // One split from each tree, AB|CD and AC|BD; the long comment in the first must leave its
    // shape alone.
    EXPECT_EQ(r.value().set.split_count(), 2u);
  }
}

// The MrBayes sample (15 MB, 4001 trees: many batches and buffers) read
// from disk gives what its trees give through the pairwise driver, and a
// tree that fails in a later batch is named by its line.
TEST(Read, MrBayesFileAgainstThePairwiseDriver) {
  // The expected trees are picked out of the file line by line, without the reader under test, so
  // a mistake in its parsing cannot appear on both sides. This relies on the sample's layout: one
  // tree or one translate entry per line.
  const std::string path = testing::mrbayes_path();
  const std::string bytes = testing::file_bytes(path);
  ASSERT_FALSE(bytes.empty());
  std::vector<PairwiseTree> items;
  snapshot::TranslateMap map;
  std::vector<std::string> names;
  std::istringstream lines(bytes);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string a, b;
    words >> a >> b;
    if (a == "tree") {
      names.push_back(b);
      // The tree's text begins after the "[&U] " mark, which is 5 characters long.
      items.push_back({line.substr(line.find("[&U] ") + 5), map});
    } else if (!b.empty() &&
               a.find_first_not_of("0123456789") == std::string::npos) {
      // A translate entry: a number, then a name with ',' or ';' stuck to it. The check for an
      // empty second word is needed because a blank line also passes the digits test, and back()
      // must not be called on an empty string.
      if (b.back() == ',' || b.back() == ';') b.pop_back();
      map[a] = b;
    }
  }
  // Guards the simple line parser: if it missed a tree or a taxon, the comparison below would fail
  // for a reason that has nothing to do with the reader.
  ASSERT_EQ(items.size(), 4001u);
  ASSERT_EQ(map.size(), 123u);
  // Gives each tree the finished map, whatever had been collected when its line was met.
  for (PairwiseTree& item : items) item.map = map;

  FileOptions options = testing::full_options();
  const FileInput input = posix_input(path);
  Result<FileTrees> got = read({&input, 1}, options);
  ASSERT_TRUE(got.ok()) << got.error().text;
  EXPECT_EQ(got.value().names, names);
  EXPECT_EQ(got.value().lines.front(), 129u);
  EXPECT_EQ(got.value().lines.back(), 4129u);
  testing::expect_same_set(got.value().set, pairwise(items, options.read),
                           "mb_sceloporus");

  // Tree 3500 loses a ')'.
  std::string broken = bytes;
  // The blank after the number ends the name, so a longer number with the same first digits cannot
  // match.
  const std::size_t at = broken.find("tree gen.175000 ");
  ASSERT_NE(at, std::string::npos);
  broken.erase(broken.find("):", at), 1);
  Result<FileTrees> bad = read_memory({{"run1.t", broken}}, FileOptions{});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text,
            "run1.t:3629: tree 'gen.175000': a '(' is never closed");
}

TEST(Read, StemsAsPathsGiveThem) {
  // Only the last extension goes, and only from the last part of the path: the dot in "dir.d" does
  // not count. A dot that begins the name starts no extension, so ".hidden" stays whole, while a
  // dot at the very end is dropped.
  const std::pair<const char*, const char*> cases[] = {
      {"runs/run1.t", "run1"},
      {"a.b.nwk", "a.b"},
      {"plain", "plain"},
      {".hidden", ".hidden"},
      {"..x.t", "..x"},
      {"dir.d/file", "file"},
      {"a.", "a"},
  };
  for (const auto& [path, stem] : cases) EXPECT_EQ(stem_of(path), stem) << path;
}

}  // namespace
}  // namespace tesselmark::files
