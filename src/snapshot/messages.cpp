// The sentences of tree faults. All of them are cold: the readers only
// carry a TreeFault out of the hot loop, and words are made here.
#include "snapshot/messages.hpp"

#include <algorithm>
#include <iterator>

#include "snapshot/quote.hpp"

namespace tesselmark::snapshot {

namespace sentences {

[[gnu::cold]] Error unnamed_leaf(std::string_view subject) {
  std::string msg(subject);
  msg += " has an unnamed leaf. All leaves must be named.";
  return Error{std::move(msg)};
}

[[gnu::cold]] Error different_leaf_set(std::string_view subject,
                                       std::string_view first,
                                       std::string_view detail) {
  std::string msg(subject);
  msg += " has a different leaf set than ";
  msg += first;
  msg += detail;
  msg += ". All trees must share the same taxa.";
  return Error{std::move(msg)};
}

[[gnu::cold]] Error repeated_leaf(std::string_view subject,
                                  std::string_view name) {
  std::string msg(subject);
  msg += " repeats the leaf name ";
  msg += quote_for_message(name);
  msg += ". All leaf names must be unique.";
  return Error{std::move(msg)};
}

[[gnu::cold]] Error same_key(std::string_view subject) {
  std::string msg(subject);
  msg +=
      " has two different splits with the same split key. The leaf names "
      "collide; rename a taxon.";
  return Error{std::move(msg)};
}

[[gnu::cold]] Error lacks_leaves(std::string_view subject,
                                 std::string_view which) {
  std::string msg(subject);
  msg += " lacks ";
  msg += which;
  msg += ". Every tree must hold each chosen taxon.";
  return Error{std::move(msg)};
}

namespace {

// "2 missing ('A', 'B')"
[[gnu::cold]] std::string some(const std::vector<std::string>& names,
                               const char* what) {
  std::string out = std::to_string(names.size()) + " " + what + " (";
  for (std::size_t i = 0; i < names.size() && i < 3; ++i) {
    if (i > 0) out += ", ";
    out += quote_for_message(names[i], '\'');
  }
  return out + (names.size() > 3 ? ", ...)" : ")");
}

}  // namespace

[[gnu::cold]] std::string taxa_difference(std::span<const std::string> first,
                                          std::span<const std::string> own) {
  std::vector<std::string> missing, extra;
  std::set_difference(first.begin(), first.end(), own.begin(), own.end(),
                      std::back_inserter(missing));
  std::set_difference(own.begin(), own.end(), first.begin(), first.end(),
                      std::back_inserter(extra));
  std::string out;
  if (!missing.empty()) out = some(missing, "missing");
  if (!extra.empty()) {
    if (!out.empty()) out += ", ";
    out += some(extra, "extra");
  }
  return out.empty() ? out : ": " + out;
}

}  // namespace sentences

namespace {

class IndexNamer final : public TreeNamer {
 public:
  [[gnu::cold]] Error name(const TreeFault& fault) const override {
    using Kind = TreeFault::Kind;
    const std::string subject = "Tree " + std::to_string(fault.tree);
    switch (fault.kind) {
      case Kind::SYNTAX:
        return Error{"Failed to parse newick at index " +
                     std::to_string(fault.tree) + ": " + fault.what};
      case Kind::UNNAMED_LEAF:
      case Kind::UNKNOWN_LABEL:  // a translate miss is an unnamed leaf here
        return sentences::unnamed_leaf(subject);
      case Kind::FOREIGN_LEAF:
      case Kind::MISSING_LEAVES:
        return sentences::different_leaf_set(subject, "tree 0", "");
      case Kind::REPEATED_LEAF:
        return sentences::repeated_leaf(subject, fault.what);
      case Kind::SAME_KEY:
        return sentences::same_key(subject);
      case Kind::LACKS_LEAVES:
        return sentences::lacks_leaves(subject, fault.what);
      case Kind::DUPLICATE_NAME:
        break;
    }
    return Error{subject +
                 " has duplicate leaf names. All leaf names must be unique."};
  }
};

}  // namespace

const TreeNamer& by_index() {
  static const IndexNamer NAMER;
  return NAMER;
}

}  // namespace tesselmark::snapshot
