// How a leaf label becomes a leaf: the two label policies the walk's rules
// take. The pairwise functions look labels up in the tree's translate map;
// tree files in their block's Translation, resolved to leaf indices.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "snapshot/build.hpp"
#include "snapshot/labels.hpp"
#include "snapshot/messages.hpp"
#include "snapshot/translate.hpp"

namespace tesselmark::snapshot::newick {

using Kind = TreeFault::Kind;

// The pairwise functions' labels: through the tree's translate map when it
// has entries (a miss is an unnamed leaf), else names as written.
struct MapLabels {
  const TranslateMap& map;

  bool name(std::string_view label, std::string_view& out,
            TreeFault& fault) const {
    if (map.empty()) {
      out = label;
      return true;
    }
    const auto hit = map.find(label);
    if (hit == map.end()) [[unlikely]] {
      fault.kind = Kind::UNNAMED_LEAF;
      return false;
    }
    out = hit->second;
    return true;
  }

  bool index(std::string_view label, const ParseContext& ctx, std::uint32_t& at,
             TreeFault& fault) const {
    std::string_view name_;
    if (!name(label, name_, fault)) [[unlikely]]
      return false;
    at = ctx.leaf_index.find(name_);
    if (at == LeafIndex::NOT_FOUND) [[unlikely]] {
      fault.kind = Kind::FOREIGN_LEAF;
      fault.what = name_;
      return false;
    }
    return true;
  }

  bool index_numbered(std::string_view label, std::uint64_t,
                      const ParseContext& ctx, std::uint32_t& at,
                      TreeFault& fault) const {
    return index(label, ctx, at, fault);
  }

  [[gnu::cold]] std::string taxon(std::string_view label) const {
    const auto hit = map.find(label);
    return std::string(hit == map.end() ? label : hit->second);
  }
};

// Tree files' labels: a block's translate table first, then taxa named
// directly.
struct FileLabels {
  const Translation& table;

  bool name(std::string_view label, std::string_view& out,
            TreeFault& fault) const {
    if (!table.taxon(label, out)) [[unlikely]] {
      fault.kind = Kind::UNKNOWN_LABEL;
      fault.what = label;
      return false;
    }
    return true;
  }

  bool index(std::string_view label, const ParseContext& ctx, std::uint32_t& at,
             TreeFault& fault) const {
    return settle(table.index(label), label, ctx, at, fault);
  }

  bool index_numbered(std::string_view label, std::uint64_t value,
                      const ParseContext& ctx, std::uint32_t& at,
                      TreeFault& fault) const {
    return settle(table.index_number(label, value), label, ctx, at, fault);
  }

  // `found` is what the table says of `label`.
  bool settle(std::uint32_t found, std::string_view label,
              const ParseContext& ctx, std::uint32_t& at,
              TreeFault& fault) const {
    at = found;
    if (at < Translation::FOREIGN) [[likely]]
      return true;
    if (at == Translation::NOT_FOUND) {
      at = ctx.leaf_index.find(label);
      if (at != LeafIndex::NOT_FOUND) return true;
      if (table.has_table()) {
        fault.kind = Kind::UNKNOWN_LABEL;
        fault.what = label;
        return false;
      }
    }
    fault.kind = Kind::FOREIGN_LEAF;
    fault.what = taxon(label);
    return false;
  }

  [[gnu::cold]] std::string taxon(std::string_view label) const {
    std::string_view out;
    table.taxon(label, out);
    return std::string(out);
  }
};

}  // namespace tesselmark::snapshot::newick
