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

}  // namespace tesselmark::snapshot
