// The leaf labels of tree files: one trees block's translate table, and the
// same table resolved to leaf indices once the read's leaf set is fixed, so
// that a tree's leaf costs one lookup, not label -> name -> index.
//
//   translate 1 Ant, 2 'Bee fly', 3 Cat;      label -> taxon name
//
//   numbered  [ -, i(Ant), i(Bee fly), i(Cat) ]   NEXUS files number their
//                                                 taxa 1..N: such labels
//                                                 index a table directly
//   others    any other label -> leaf index       hashed
//
// A label not in the table may still name a taxon directly. A block with
// no translate command has an empty Translation: labels are names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "snapshot/fingerprint.hpp"
#include "snapshot/translate.hpp"

namespace tesselmark::snapshot {

class Translation {
 public:
  static constexpr std::uint32_t NOT_FOUND = LeafIndex::NOT_FOUND;
  // The label is translated, to a taxon outside the read's leaf set.
  static constexpr std::uint32_t FOREIGN = NOT_FOUND - 1;

  enum class Added : std::uint8_t { OK, LABEL_TWICE, NAME_TWICE };

  // Marks the block as having a translate command (possibly empty), given
  // on `line` of its file.
  void open(std::uint64_t line) noexcept {
    has_table_ = true;
    line_ = line;
  }
  Added add(std::string_view label, std::string_view name);

  bool has_table() const noexcept { return has_table_; }
  std::size_t size() const noexcept { return names_.size(); }
  std::uint64_t line() const noexcept { return line_; }

  // Calls f(label, name) for each entry, in the table's order.
  template <class F>
  void for_each(F&& f) const {
    for (const auto* entry : order_) f(entry->first, entry->second);
  }

  // The taxon a label names: its translation, else the label itself when
  // there is no table or the label is one of the table's taxon names. False
  // for a label the table does not know.
  bool taxon(std::string_view label, std::string_view& name) const;

  // Fixes the leaf indices against the read's leaf set. Before this,
  // index() finds nothing.
  void resolve(const LeafIndex& leaves);
  bool resolved() const noexcept { return resolved_; }

  // The leaf index of a translated label, FOREIGN, or NOT_FOUND for a
  // label that is not in the table.
  std::uint32_t index(std::string_view label) const noexcept {
    if (!has_table_) return NOT_FOUND;
    std::uint64_t v = 0;
    if (number(label, v)) return index_number(label, v);
    return other(label);
  }

  // The same for a label of digits only, whose value is `v`.
  std::uint32_t index_number(std::string_view label,
                             std::uint64_t v) const noexcept {
    if (!has_table_) return NOT_FOUND;
    if (label[0] == '0' || v >= numbered_limit_) return other(label);
    return v < numbered_.size() ? numbered_[static_cast<std::size_t>(v)]
                                : NOT_FOUND;
  }

 private:
  std::uint32_t other(std::string_view label) const noexcept {
    const auto hit = others_.find(label);
    return hit == others_.end() ? NOT_FOUND : hit->second;
  }

  // A label written as a number without leading zeros.
  static bool number(std::string_view label, std::uint64_t& v) noexcept {
    if (label.empty() || label.size() > 9 || label[0] == '0') return false;
    for (char c : label) {
      const auto d = static_cast<unsigned>(static_cast<unsigned char>(c) - '0');
      if (d > 9) return false;
      v = v * 10 + d;
    }
    return true;
  }

  bool has_table_ = false;
  bool resolved_ = false;
  std::uint64_t line_ = 0;
  TranslateMap names_;
  // The entries of names_ (whose nodes never move) as the table lists them.
  std::vector<const TranslateMap::value_type*> order_;
  std::unordered_set<std::string, StringHash, std::equal_to<>> taxa_;
  std::vector<std::uint32_t> numbered_;
  std::uint64_t numbered_limit_ = 0;  // numbers below it live in numbered_
  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>
      others_;
};

}  // namespace tesselmark::snapshot
