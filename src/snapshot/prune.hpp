// Trees on different taxa: which taxa a read keeps, and the reads that
// cut every tree down to them.
//
//   same     every tree holds exactly the first tree's taxa (no pruning)
//   common   a survey finds the taxa every tree holds; a second read
//            prunes every tree to them
//   list     one read prunes every tree to the chosen taxa, which each
//            tree must hold
//
// A pruned read never stops at a tree that lacks taxa: it reads on, so
// that its error can name the chosen taxa no tree holds, or else the first
// tree that lacks some.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "snapshot/messages.hpp"
#include "snapshot/options.hpp"
#include "snapshot/snapshots.hpp"

namespace tesselmark::snapshot {

struct LeafChoice {
  enum class Rule : std::uint8_t { SAME, COMMON, LIST };
  Rule rule = Rule::SAME;
  std::vector<std::string> names;  // LIST: the chosen taxa, as given
};

// Fewer taxa than this leave no tree with an internal split to compare.
inline constexpr std::size_t MIN_KEPT_TAXA = 4;

// The chosen taxa sorted, or why they cannot be used (a repeat, too few).
Result<std::vector<std::string>> chosen_taxa(
    const std::vector<std::string>& names);

// The taxa a survey found in every tree, or why there are too few.
Result<std::vector<std::string>> common_taxa(const PruneRecord& survey);

// After a pruned read (not a survey): the chosen taxa no tree holds, else
// the first tree that lacks some, worded by the read's namer.
std::optional<Error> lacking_error(const PruneRecord& record,
                                   const TreeNamer& namer);

// Reads under `choice`; `run(options, record)` is one read from the start
// of the trees (a common read runs twice), which returns lacking_error's
// fault when it has one. `record` ends with the pruned read's account;
// with SAME it is left empty.
template <class Run>
Result<Snapshots> read_choosing(const LeafChoice& choice, ReadOptions options,
                                PruneRecord& record, Run&& run) {
  record = PruneRecord{};
  if (choice.rule == LeafChoice::Rule::SAME) return run(options, nullptr);
  std::vector<std::string> kept;
  if (choice.rule == LeafChoice::Rule::LIST) {
    Result<std::vector<std::string>> chosen = chosen_taxa(choice.names);
    if (!chosen) return std::move(chosen).error();
    kept = std::move(chosen).value();
  } else {
    ReadOptions survey = options;
    survey.survey = true;
    Result<Snapshots> surveyed = run(survey, &record);
    if (!surveyed) return std::move(surveyed).error();
    if (record.trees() == 0) return Snapshots{};
    Result<std::vector<std::string>> common = common_taxa(record);
    if (!common) return std::move(common).error();
    kept = std::move(common).value();
  }
  options.leaves = &kept;
  return run(options, &record);
}

}  // namespace tesselmark::snapshot
