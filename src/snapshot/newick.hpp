// The Newick reader: one left-to-right, non-recursive pass over a tree text
// with a stack of open groups. `leaf_names` reads the first tree's names;
// `snapshot` reduces any tree to its splits. Both accept the same grammar
// and report the same syntax errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "snapshot/build.hpp"
#include "snapshot/translate.hpp"

namespace tesselmark::snapshot {

// Leaf names in text order, after translation. Errors name tree index 0.
Result<std::vector<std::string>> leaf_names(std::string_view text,
                                            const TranslateMap& map);

// The tree's splits. Pure: may run on many threads at once.
Result<Snapshot> snapshot(std::string_view text, const TranslateMap& map,
                          std::uint64_t tree_index, const ParseContext& ctx);

// A text for messages: between double quotes, with backslash escapes.
std::string quote_for_message(std::string_view text);

namespace detail {

// One label or branch-length text. `text` views the input when the token
// holds no blank and no quote; otherwise it views `scratch`, into which the
// token was copied without its blanks outside quoted runs.
struct Token {
  std::string_view text;
  std::size_t end;  // offset of the delimiter that stopped it, or the size
};
Token token(std::string_view text, std::size_t pos, std::string& scratch);

// Where the token at `pos` ends, without cleaning it.
std::size_t token_end(std::string_view text, std::size_t pos) noexcept;

// A branch length in the accepted decimal syntax, rounded to nearest;
// false for any other text.
bool parse_length(std::string_view text, double& out) noexcept;

}  // namespace detail

}  // namespace tesselmark::snapshot
