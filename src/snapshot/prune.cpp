/*
 * Settles which taxa a pruned read keeps, and words the error when there is no usable set. A
 * chosen list is checked before any tree is read, while a common set comes out of a finished
 * survey's record; both must reach MIN_KEPT_TAXA. After the pruned read, its record yields at most
 * one error, with taxa absent everywhere taking precedence over the first tree that lacks some.
 */
#include "snapshot/prune.hpp"

#include <algorithm>

#include "snapshot/quote.hpp"

namespace tesselmark::snapshot {

namespace {

// "('A', 'B', 'C', ...)", naming up to three.
[[gnu::cold]] std::string listed(const std::vector<std::string>& names) {
  std::string out = "(";
  for (std::size_t i = 0; i < names.size() && i < 3; ++i) {
    if (i > 0) out += ", ";
    out += quote_for_message(names[i], '\'');
  }
  if (names.size() > 3) out += ", ...";
  out += ')';
  return out;
}

// "3 taxa ('A', 'B', 'C')"
[[gnu::cold]] std::string counted(const std::vector<std::string>& names) {
  return std::to_string(names.size()) +
         (names.size() == 1 ? " taxon " : " taxa ") + listed(names);
}

}  // namespace

Result<std::vector<std::string>> chosen_taxa(
    const std::vector<std::string>& names) {
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> twice;
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    // Sorting puts equal names side by side, so comparing neighbours finds every repeat. The test
    // on twice.back() lists a name once however often it recurs: A, A, A, B gives just A.
    if (sorted[i] == sorted[i - 1] &&
        (twice.empty() || twice.back() != sorted[i]))
      twice.push_back(sorted[i]);
  }
  if (!twice.empty()) {
    return Error{"the chosen taxa repeat " + counted(twice)};
  }
  if (sorted.size() < MIN_KEPT_TAXA) {
    return Error{"only " + counted(sorted) + " are chosen; at least " +
                 std::to_string(MIN_KEPT_TAXA) + " are needed"};
  }
  return sorted;
}

Result<std::vector<std::string>> common_taxa(const PruneRecord& survey) {
  std::vector<std::string> kept;
  for (std::size_t p = 0; p < survey.leaves.size(); ++p) {
    // lacking[p] counts the trees without leaf p, so a single such tree drops it. The kept names
    // stay in the order of survey.leaves.
    if (survey.lacking[p] == 0) kept.push_back(survey.leaves[p]);
  }
  if (kept.size() < MIN_KEPT_TAXA) {
    return Error{"the " + std::to_string(survey.trees()) + " trees have " +
                 (kept.empty() ? std::string("no taxon") : "only " + counted(kept)) +
                 " in common; at least " + std::to_string(MIN_KEPT_TAXA) +
                 " are needed"};
  }
  return kept;
}

std::optional<Error> lacking_error(const PruneRecord& record,
                                   const TreeNamer& namer) {
  if (record.first_lacking == PruneRecord::NONE) return std::nullopt;
  std::vector<std::string> nowhere;
  for (std::size_t p = 0; p < record.leaves.size(); ++p) {
    // A count equal to the number of trees means none held the taxon: of 5 trees, a count of 5 is
    // listed and 4 is not.
    if (record.lacking[p] == record.trees()) nowhere.push_back(record.leaves[p]);
  }
  if (!nowhere.empty()) {
    return Error{"no tree has " + std::to_string(nowhere.size()) +
                 " of the chosen taxa " + listed(nowhere)};
  }
  std::vector<std::string> missing;
  // first_missing holds positions in record.leaves, turned into names here for the message.
  for (const std::uint32_t p : record.first_missing)
    missing.push_back(record.leaves[p]);
  TreeFault fault;
  fault.kind = TreeFault::Kind::LACKS_LEAVES;
  fault.tree = record.first_lacking;
  fault.what = std::to_string(missing.size()) + " of the chosen taxa " +
               listed(missing);
  return namer.name(fault);
}

}  // namespace tesselmark::snapshot
