// How the Newick reader records what stopped it. Cold and out of line: the
// hot path carries only a call, and the words are the callers' to choose.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "snapshot/messages.hpp"
#include "snapshot/quote.hpp"

namespace tesselmark::snapshot::newick {

using Kind = TreeFault::Kind;

[[gnu::cold, gnu::noinline]] void fail(TreeFault& fault, Kind kind,
                                       std::size_t at, std::string what = {}) {
  fault.kind = kind;
  fault.at = at;
  fault.what = std::move(what);
}

[[gnu::cold, gnu::noinline]] void fail_outside(TreeFault& fault, std::size_t at,
                                               char c) {
  std::string what = "'";
  what += c;
  what += "' outside any subtree";
  fail(fault, Kind::SYNTAX, at, std::move(what));
}

[[gnu::cold, gnu::noinline]] void fail_length(TreeFault& fault, std::size_t at,
                                              std::string_view text) {
  std::string what = "invalid branch length ";
  what += quote_for_message(text);
  what += ": invalid float literal";
  fail(fault, Kind::SYNTAX, at, std::move(what));
}

}  // namespace tesselmark::snapshot::newick
