// The sentences of tree faults. All of them are cold: the readers only
// carry a TreeFault out of the hot loop, and words are made here.
#include "snapshot/messages.hpp"

#include <algorithm>
#include <iterator>

#include "common/fault.hpp"
#include "snapshot/quote.hpp"

namespace tesselmark::snapshot {

namespace sentences {

[[gnu::cold]] Error unnamed_leaf(std::string_view subject) {
  std::string msg(subject);
  msg += " has an unnamed leaf. All leaves must be named.";
  return Error{std::move(msg)};
}

// `detail` is glued straight onto `first`, so it must bring its own leading ": ", as
// taxa_difference supplies; an empty one leaves a complete sentence.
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

// "3 missing ('A', 'B', 'C')", up to three names and then how many more.
[[gnu::cold]] std::string counted(const std::vector<std::string>& names,
                                  std::string_view what) {
  std::string out = std::to_string(names.size());
  out += ' ';
  out += what;
  out += " (";
  for (std::size_t i = 0; i < names.size() && i < 3; ++i) {
    if (i > 0) out += ", ";
    out += quote_for_message(names[i], '\'');
  }
  // With five names A to E the loop writes three and this adds " and 2 more"; with exactly three
  // nothing is added.
  if (names.size() > 3) {
    out += " and " + std::to_string(names.size() - 3) + " more";
  }
  out += ')';
  return out;
}

}  // namespace

[[gnu::cold]] std::string taxa_difference(
    const std::vector<std::string>& missing,
    const std::vector<std::string>& extra) {
  std::string out;
  if (!missing.empty()) out = counted(missing, "missing");
  if (!extra.empty()) {
    // The comma is needed only when the missing part was written; an extra part alone starts the
    // text.
    if (!out.empty()) out += ", ";
    out += counted(extra, "extra");
  }
  return out.empty() ? out : ": " + out;
}

// Reads only the kind and `what` of the fault; the tree's index must already be part of `subject`.
// `first` and `detail` matter just for the two leaf set kinds and are ignored otherwise.
[[gnu::cold]] Error tree_fault(const TreeFault& fault, std::string_view subject,
                              std::string_view first,
                              std::string_view detail) {
  using Kind = TreeFault::Kind;
  switch (fault.kind) {
    case Kind::SYNTAX:
      return Error{std::string(subject) + ": " + fault.what};
    case Kind::UNNAMED_LEAF:
    case Kind::UNKNOWN_LABEL:
      return unnamed_leaf(subject);
    case Kind::FOREIGN_LEAF:
    case Kind::MISSING_LEAVES:
      return different_leaf_set(subject, first, detail);
    case Kind::REPEATED_LEAF:
    case Kind::DUPLICATE_NAME:
      return repeated_leaf(subject, fault.what);
    case Kind::LACKS_LEAVES:
      return lacks_leaves(subject, fault.what);
    // Leaves the switch for the return below it, so the function also ends in a return when no
    // case matches.
    case Kind::SAME_KEY:
      break;
  }
  return same_key(subject);
}

}  // namespace sentences

// `first_sorted` must be in ascending std::string order, because set_difference walks both ranges
// in step. With first taxa A, B, C and names C, D, A, A the names become A, C, D, giving missing B
// and extra D. Results are appended, so a fault whose lists are already filled keeps the old
// entries.
[[gnu::cold]] void list_differing_taxa(
    std::span<const std::string> first_sorted, std::vector<std::string> names,
    TreeFault& fault) {
  std::sort(names.begin(), names.end());
  // set_difference counts repeats: without this step a second A in the tree would be reported as
  // an extra taxon although the first tree has A.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::set_difference(first_sorted.begin(), first_sorted.end(), names.begin(),
                      names.end(), std::back_inserter(fault.missing));
  std::set_difference(names.begin(), names.end(), first_sorted.begin(),
                      first_sorted.end(), std::back_inserter(fault.extra));
}

// Indexes names_ without a check; name() tests the range before it calls this.
[[gnu::cold]] std::string CallNamer::subject(std::uint64_t tree) const {
  if (names_.empty()) return "Tree " + std::to_string(tree);
  return "tree " + quote_for_message(names_[tree], '\'');
}

[[gnu::cold]] Error CallNamer::name(const TreeFault& fault) const {
  using Kind = TreeFault::Kind;
  // Guards names_[fault.tree] in subject(). The later subject(0) needs no check of its own, as it
  // is reached only when names_ is not empty.
  TM_CHECK(names_.empty() || fault.tree < names_.size());
  const std::string who = subject(fault.tree);
  if (fault.kind == Kind::SYNTAX && names_.empty()) {
    return Error{"Failed to parse newick at index " +
                 std::to_string(fault.tree) + ": " + fault.what};
  }
  // By position the repeated name itself is not quoted; with caller's names the same kind goes on
  // to repeated_leaf, which quotes it.
  if (fault.kind == Kind::DUPLICATE_NAME && names_.empty()) {
    return Error{who +
                 " has duplicate leaf names. All leaf names must be unique."};
  }
  // The first tree is mentioned in mid-sentence, hence the lower case "tree 0" where subject(0)
  // would give "Tree 0". Under Taxa::UNSAID the detail stays empty even if the fault carries
  // lists.
  return sentences::tree_fault(
      fault, who, names_.empty() ? std::string("tree 0") : subject(0),
      taxa_ == Taxa::LISTED
          ? sentences::taxa_difference(fault.missing, fault.extra)
          : std::string());
}

const TreeNamer& by_index() {
  // A function-local static is initialised once, even with threads racing to the first call, and
  // lives until the program exits, so holders of the reference, such as an Interner using it by
  // default, cannot outlast it.
  static const CallNamer NAMER({}, CallNamer::Taxa::UNSAID);
  return NAMER;
}

}  // namespace tesselmark::snapshot
