// The Newick reader: one left-to-right, non-recursive pass over a tree text
// with a stack of open groups. `leaf_names` reads the first tree's names;
// `snapshot` reduces any tree to its splits. Both accept the same grammar
// and report the same syntax errors.
//
// Two families of entry points share the walk. The pairwise functions'
// ones take a translate map and word their errors by tree index; the tree
// files' ones take a block's Translation (labels resolved straight to leaf
// indices) and hand the fault back unworded, for the file reader to name
// by file, line and tree. The dialect (ParseContext::dialect, or the
// argument) decides how quotes read.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "snapshot/build.hpp"
#include "snapshot/labels.hpp"
#include "snapshot/messages.hpp"
#include "snapshot/quote.hpp"
#include "snapshot/translate.hpp"

namespace tesselmark::snapshot {

namespace newick {
struct Open;
}

// Working memory of one parsing thread, kept between its trees: with it
// (and a Snapshot whose memory is reused), a stream of trees allocates
// nothing per tree once the first few have been read. One tree at a time.
struct ParseScratch {
  ParseScratch();
  ~ParseScratch();
  ParseScratch(ParseScratch&&) noexcept;
  ParseScratch& operator=(ParseScratch&&) noexcept;

  std::vector<newick::Open> outer;  // the groups around the innermost one
  std::vector<std::uint8_t> seen;   // by leaf index
  std::string token;                // a token with blanks or quotes, cleaned
  std::string unquoted;             // a files-dialect label's taxon name
};

// Leaf names in text order, after translation. Errors name tree index 0.
Result<std::vector<std::string>> leaf_names(
    std::string_view text, const TranslateMap& map,
    Dialect dialect = Dialect::PAIRWISE);

// The tree's splits. Pure: may run on many threads at once.
Result<Snapshot> snapshot(std::string_view text, const TranslateMap& map,
                          std::uint64_t tree_index, const ParseContext& ctx);
// The same into `out`, whose memory is reused, as is the scratch's.
Status snapshot(std::string_view text, const TranslateMap& map,
                std::uint64_t tree_index, const ParseContext& ctx,
                Snapshot& out, ParseScratch& scratch);

// The same two for callers that word faults themselves: false with `fault`
// set (its tree left 0) on failure.
bool leaf_names(std::string_view text, const TranslateMap& map,
                Dialect dialect, std::vector<std::string>& names,
                TreeFault& fault);
bool snapshot(std::string_view text, const TranslateMap& map,
              const ParseContext& ctx, Snapshot& out, TreeFault& fault,
              ParseScratch& scratch);

// The leaf labels of a text as the pairwise functions read them without a
// translate map, in text order; on a fault, those read before it, and
// false.
bool written_labels(std::string_view text, std::vector<std::string>& labels);

// Tree files: a label is the taxon its block's translate table gives, else
// a taxon named directly. False with `fault` set (its tree left 0) on
// failure. `file_snapshot` needs the Translation resolved.
bool file_leaf_names(std::string_view text, const Translation& labels,
                     Dialect dialect, std::vector<std::string>& names,
                     TreeFault& fault);
// Reuses the memory of `out` and of the scratch.
bool file_snapshot(std::string_view text, const Translation& labels,
                   const ParseContext& ctx, Snapshot& out, TreeFault& fault,
                   ParseScratch& scratch);

namespace detail {

// One label or branch-length text in the pairwise dialect. `text` views
// the input when the token holds no blank and no quote; otherwise it views
// `scratch`, into which the token was copied without its blanks outside
// quoted runs.
struct Token {
  std::string_view text;
  std::size_t end;  // offset of the delimiter that stopped it, or the size
};
Token token(std::string_view text, std::size_t pos, std::string& scratch);

// Where the token at `pos` ends, without cleaning it.
std::size_t token_end(std::string_view text, std::size_t pos) noexcept;

// The taxon name a cleaned label of the files dialect stands for: the text
// inside when the label is one quoted run ('' in single quotes is one
// quote); otherwise the label with each single-quoted run written in
// double quotes, so that 'a b'c and "a b"c name one taxon. Views `label`
// when nothing changes, else `scratch`.
std::string_view file_label_name(std::string_view label, std::string& scratch);

}  // namespace detail

}  // namespace tesselmark::snapshot
