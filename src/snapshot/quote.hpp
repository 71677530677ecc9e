// Texts from the input shown inside messages: a label, a branch length, a
// tree name. Whatever bytes they hold, the message stays one readable line.
#pragma once

#include <string>
#include <string_view>

namespace tesselmark::snapshot {

// `text` between `quote` characters, with backslash escapes for the quote,
// the backslash, tab, CR, LF and NUL, \u{hex} for other characters that
// show nothing, and U+FFFD for bytes that start no UTF-8 character.
std::string quote_for_message(std::string_view text, char quote = '"');

}  // namespace tesselmark::snapshot
