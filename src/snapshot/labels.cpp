// Translate tables of tree files and their resolution to leaf indices.
#include "snapshot/labels.hpp"

namespace tesselmark::snapshot {

Translation::Added Translation::add(std::string_view label,
                                    std::string_view name) {
  has_table_ = true;
  if (names_.find(label) != names_.end()) return Added::LABEL_TWICE;
  if (taxa_.find(name) != taxa_.end()) return Added::NAME_TWICE;
  const auto added = names_.emplace(std::string(label), std::string(name));
  order_.push_back(&*added.first);
  taxa_.emplace(name);
  return Added::OK;
}

bool Translation::taxon(std::string_view label, std::string_view& name) const {
  name = label;
  if (!has_table_) return true;
  const auto hit = names_.find(label);
  if (hit != names_.end()) {
    name = hit->second;
    return true;
  }
  return taxa_.find(label) != taxa_.end();
}

void Translation::resolve(const LeafIndex& leaves) {
  resolved_ = true;
  numbered_.clear();
  others_.clear();
  // A direct table for the numbers a block uses, unless they are so sparse
  // that it would mostly hold gaps.
  numbered_limit_ = 4 * static_cast<std::uint64_t>(names_.size()) + 64;
  for (const auto& [label, name] : names_) {
    std::uint32_t at = leaves.find(name);
    if (at == LeafIndex::NOT_FOUND) at = FOREIGN;
    std::uint64_t v = 0;
    if (number(label, v) && v < numbered_limit_) {
      const auto slot = static_cast<std::size_t>(v);
      if (numbered_.size() <= slot) numbered_.resize(slot + 1, NOT_FOUND);
      numbered_[slot] = at;
    } else {
      others_.emplace(label, at);
    }
  }
}

}  // namespace tesselmark::snapshot
