// The Newick reader's entry points: the first tree's leaf names, and any
// tree's splits, for the pairwise functions' translate maps and for tree
// files' Translations. The pieces live beside this file, one concern each:
//
//   newick_tokens   byte classes and tokens     newick_labels  label policies
//   newick_lengths  branch lengths              newick_splits  edges -> splits
//   newick_walk     the grammar                 newick_survey  labels only
#include "snapshot/newick.hpp"

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/fault.hpp"
#include "snapshot/newick_labels.hpp"
#include "snapshot/newick_splits.hpp"
#include "snapshot/newick_survey.hpp"
#include "snapshot/newick_walk.hpp"

namespace tesselmark::snapshot {

namespace {

using newick::FileLabels;
using newick::MapLabels;
using newick::WalkEnd;

// The rule set that makes a walk collect leaf names and nothing else: it stores each name it is
// told of and ignores edges and lengths. `labels` is held by reference and must outlive the walk.
// Callers take the reason of a failed walk from `fault`.
template <class Labels>
struct NameRules {
  const Labels& labels;
  std::vector<std::string> names;
  TreeFault fault;

  bool leaf(std::string_view label, std::size_t at, u128& key) {
    // No split keys are built in this pass, but the walk's output argument still gets a defined
    // value.
    key = 0;
    std::string_view name;
    // The label policy receives the fault to fill in; it is not told the offset, so that is added
    // here.
    if (!labels.name(label, name, fault)) [[unlikely]] {
      fault.at = at;
      return false;
    }
    // `name` is only a view; the copy frees the list from the lifetime of the text and the table.
    names.emplace_back(name);
    return true;
  }
  bool numbered_leaf(std::string_view label, std::uint64_t, std::size_t at,
                     u128& key) {
    // The number's value is of use for a direct table lookup of an index; a name is found from the
    // label's text, so both kinds of leaf share one path.
    return leaf(label, at, key);
  }
  void edge(const newick::Subtree&, std::size_t, std::uint32_t) noexcept {}
  bool wants_lengths() const noexcept { return false; }
};

// `names` is replaced only on success and `fault` only on failure; the other one stays as the
// caller passed it.
template <Dialect D, class Labels>
bool read_names(std::string_view text, const Labels& labels,
                std::vector<std::string>& names, TreeFault& fault) {
  NameRules<Labels> rules{labels, {}, {}};
  WalkEnd end;
  if (!newick::walk<D>(text, rules, end)) {
    fault = std::move(rules.fault);
    return false;
  }
  names = std::move(rules.names);
  return true;
}

template <Dialect D, class Labels>
bool read_snapshot(std::string_view text, const Labels& labels,
                   const ParseContext& ctx, Snapshot& out, TreeFault& fault,
                   ParseScratch& memory) {
  // The survey takes no fault argument, so its false is not an error: the full walk then reads the
  // text from the start and alone decides whether the tree is bad and why.
  if (ctx.survey && newick::survey_snapshot<D>(text, labels, ctx, out, memory))
    return true;
  newick::SnapshotRules<Labels> rules(ctx, labels, out, memory);
  WalkEnd end;
  // finish() runs only after a completed walk, and its failure is also read from rules.fault.
  if (!newick::walk<D>(text, rules, end, memory) || !rules.finish(end, out)) {
    fault = std::move(rules.fault);
    return false;
  }
  return true;
}

// Calls f with the dialect as a compile-time constant.
template <class F>
decltype(auto) in_dialect(Dialect dialect, F&& f) {
  // The dialect is tested once per call here, and `f` is instantiated for both constants, so the
  // walk itself carries it as a template argument. The two instantiations must return the same
  // type.
  if (dialect == Dialect::FILES)
    return f(std::integral_constant<Dialect, Dialect::FILES>{});
  return f(std::integral_constant<Dialect, Dialect::PAIRWISE>{});
}

}  // namespace

ParseScratch::ParseScratch() = default;
ParseScratch::~ParseScratch() = default;
ParseScratch::ParseScratch(ParseScratch&&) noexcept = default;
ParseScratch& ParseScratch::operator=(ParseScratch&&) noexcept = default;

namespace detail {

Token token(std::string_view text, std::size_t pos, std::string& scratch) {
  return newick::token<Dialect::PAIRWISE>(text, pos, scratch);
}

std::size_t token_end(std::string_view text, std::size_t pos) noexcept {
  return newick::token_end<Dialect::PAIRWISE>(text, pos);
}

// Returns a view of either `label` or `scratch`, so it is valid only while both stay unchanged,
// and `label` must not point into `scratch`. A label that is one quoted run loses its quotes:
// 'it''s' gives it's. In a mixed label single-quoted runs are rewritten with double quotes: a'b
// c'd gives a"b c"d.
std::string_view file_label_name(std::string_view label, std::string& scratch) {
  const std::size_t n = label.size();
  const auto closing = [&](std::size_t i) {
    // One past the run opening at label[i]; '' continues a single run.
    const char q = label[i];
    std::size_t j = i + 1;
    for (;;) {
      while (j < n && label[j] != q) ++j;
      // A run that is never closed reaches to the end of the label.
      if (j >= n) return n;
      // Doubling continues only single-quoted runs; in a double-quoted one the second quote opens
      // a new run.
      if (q == '\'' && j + 1 < n && label[j + 1] == '\'') {
        j += 2;
        continue;
      }
      return j + 1;
    }
  };
  const auto is_quote = [](char c) { return c == '\'' || c == '"'; };
  const auto append_inner = [&](std::size_t i, std::size_t end) {
    // The run's text without its quotes, a '' standing for one quote.
    const bool single = label[i] == '\'';
    // Drops the closing quote if there is one. The test end > i + 1 keeps a lone opening quote
    // from being taken for its own closing one, which leaves empty text.
    const std::size_t stop =
        end > i + 1 && label[end - 1] == label[i] ? end - 1 : end;
    for (std::size_t j = i + 1; j < stop; ++j) {
      scratch.push_back(label[j]);
      // Steps over the second quote of a pair, so that '' yields one character.
      if (single && label[j] == '\'') ++j;
    }
  };
  if (n == 0 || label.find_first_of("'\"") == std::string_view::npos)
    return label;
  scratch.clear();
  if (is_quote(label[0]) && closing(0) == n) {
    append_inner(0, n);
    return scratch;
  }
  // Only double quotes are left in this case, as in "a"b, and such a label keeps its text as
  // written.
  if (label.find('\'') == std::string_view::npos) return label;
  for (std::size_t i = 0; i < n;) {
    if (!is_quote(label[i])) {
      scratch.push_back(label[i++]);
      continue;
    }
    const std::size_t end = closing(i);
    if (label[i] == '"') {
      scratch.append(label.substr(i, end - i));
    } else {
      scratch.push_back('"');
      append_inner(i, end);
      scratch.push_back('"');
    }
    // closing() returns at least i + 1, so the loop always advances.
    i = end;
  }
  return scratch;
}

}  // namespace detail

bool leaf_names(std::string_view text, const TranslateMap& map,
                Dialect dialect, std::vector<std::string>& names,
                TreeFault& fault) {
  const MapLabels labels{map};
  return in_dialect(dialect, [&](auto d) {
    return read_names<decltype(d)::value>(text, labels, names, fault);
  });
}

bool snapshot(std::string_view text, const TranslateMap& map,
              const ParseContext& ctx, Snapshot& out, TreeFault& fault,
              ParseScratch& scratch) {
  const MapLabels labels{map};
  return in_dialect(ctx.dialect, [&](auto d) {
    return read_snapshot<decltype(d)::value>(text, labels, ctx, out, fault,
                                             scratch);
  });
}

Result<std::vector<std::string>> leaf_names(std::string_view text,
                                            const TranslateMap& map,
                                            Dialect dialect) {
  std::vector<std::string> names;
  TreeFault fault;
  // fault.tree keeps its default 0, so the message speaks of tree 0.
  if (!leaf_names(text, map, dialect, names, fault))
    return by_index().name(fault);
  return names;
}

// Sets up fresh scratch memory for each call; a loop over many trees can use the overload that
// takes `out` and `scratch` and reuse both.
Result<Snapshot> snapshot(std::string_view text, const TranslateMap& map,
                          std::uint64_t tree_index, const ParseContext& ctx) {
  Snapshot out;
  ParseScratch memory;
  Status read = snapshot(text, map, tree_index, ctx, out, memory);
  if (!read) return std::move(read).error();
  return out;
}

Status snapshot(std::string_view text, const TranslateMap& map,
                std::uint64_t tree_index, const ParseContext& ctx,
                Snapshot& out, ParseScratch& scratch) {
  TreeFault fault;
  if (!snapshot(text, map, ctx, out, fault, scratch)) {
    // The reader does not know which tree it was given, so the index must be set before the fault
    // is put into words.
    fault.tree = tree_index;
    return by_index().name(fault);
  }
  return {};
}

// The empty map means no label is translated. `labels` is overwritten even on failure, then with
// the leaves collected before the walk stopped, and the reason is dropped.
bool written_labels(std::string_view text, std::vector<std::string>& labels) {
  const TranslateMap none;
  const MapLabels as_written{none};
  NameRules<MapLabels> rules{as_written, {}, {}};
  WalkEnd end;
  const bool ok = newick::walk<Dialect::PAIRWISE>(text, rules, end);
  labels = std::move(rules.names);
  return ok;
}

// Works from names, not leaf indices, so unlike file_snapshot it does not ask for a resolved
// table.
bool file_leaf_names(std::string_view text, const Translation& labels,
                     Dialect dialect, std::vector<std::string>& names,
                     TreeFault& fault) {
  const FileLabels file{labels};
  return in_dialect(dialect, [&](auto d) {
    return read_names<decltype(d)::value>(text, file, names, fault);
  });
}

bool file_snapshot(std::string_view text, const Translation& labels,
                   const ParseContext& ctx, Snapshot& out, TreeFault& fault,
                   ParseScratch& scratch) {
  // Before resolve(), index() answers NOT_FOUND for every label, so a valid translated leaf would
  // look unknown. Without a table there is nothing to resolve.
  TM_CHECK(!labels.has_table() || labels.resolved());
  const FileLabels file{labels};
  return in_dialect(ctx.dialect, [&](auto d) {
    return read_snapshot<decltype(d)::value>(text, file, ctx, out, fault,
                                             scratch);
  });
}

}  // namespace tesselmark::snapshot
