// A translate map: taxon label (as written in a tree) to taxon name. Lookups
// take a string_view straight from the tree text, so the map hashes
// heterogeneously and no key string is built per leaf.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tesselmark::snapshot {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

using TranslateMap =
    std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>;

}  // namespace tesselmark::snapshot
