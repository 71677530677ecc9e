// The first pass for the pairwise functions. The splitter's faults are put
// in this reader's own words (it names statements, not trees), and each
// tree's leaf labels are read by the pairwise reader itself from the text
// as it will be handed out, so that a map key is exactly what that reader
// will look up.
#include "files/texts.hpp"

#include <algorithm>
#include <deque>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "files/split.hpp"
#include "snapshot/labels.hpp"
#include "snapshot/newick.hpp"
#include "snapshot/translate.hpp"

namespace tesselmark::files {

namespace {

using snapshot::StringHash;
using LabelSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;
using LabelMap = std::unordered_map<std::string, std::string, StringHash,
                                    std::equal_to<>>;

// A label that is one double-quoted run names the text inside.
bool is_quoted(std::string_view label) {
  return label.size() >= 2 && label.front() == '"' && label.back() == '"' &&
         label.find('"', 1) == label.size() - 1;
}

std::string_view label_name(std::string_view label) {
  return is_quoted(label) ? label.substr(1, label.size() - 2) : label;
}

std::string shown(std::string_view text) {
  std::string out = "'";
  out += text;
  out += '\'';
  return out;
}

// One block's trees as they are met.
struct Block {
  const snapshot::Translation* table = nullptr;
  std::uint64_t line = 0;
  bool has_tree = false;
  // With a translate command: the map so far, its taxa, and the keys in
  // the order they were added (the table's, then labels met in trees).
  LabelMap map;
  LabelSet taxa;
  std::vector<std::string> order;
  // Without one: the first tree's labels, and every label met.
  std::vector<std::string> first;
  LabelSet seen;

  void open_table() {
    table->for_each([&](std::string_view label, std::string_view name) {
      map.emplace(label, name);
      taxa.emplace(name);
      order.emplace_back(label);
    });
    line = table->line();
  }

  // Admits the labels of a tree named `tree` at `at`; a label that is not
  // in the table may name a translated taxon by its quoted key or by the
  // taxon's own name, as NEXUS allows.
  bool admit(const std::vector<std::string>& labels, std::string_view tree,
             std::uint64_t at, TextFault& fault) {
    if (!table->has_table()) {
      if (!has_tree) {
        first = labels;
        line = at;
      }
      seen.insert(labels.begin(), labels.end());
      has_tree = true;
      return true;
    }
    has_tree = true;
    for (const std::string& label : labels) {
      if (map.find(label) != map.end()) continue;
      const std::string_view inner = label_name(label);
      std::string name;
      const auto keyed = map.find(inner);
      if (is_quoted(label) && keyed != map.end()) {
        name = keyed->second;
      } else if (taxa.find(inner) != taxa.end()) {
        name = inner;
      } else {
        fault = TextFault{at, "leaf label " + shown(label) + " of tree " +
                                  shown(tree) +
                                  " is not in the translate block"};
        return false;
      }
      map.emplace(label, std::move(name));
      order.push_back(label);
    }
    return true;
  }

  TextBlock finish() const {
    TextBlock out;
    out.line = line;
    if (table->has_table()) {
      for (const std::string& label : order)
        out.map.emplace_back(label, map.at(label));
      out.taxa.emplace(taxa.begin(), taxa.end());
    } else {
      // Labels are names unless one is quoted; then every label needs an
      // entry, since the name of "C c" is not its label.
      if (std::any_of(seen.begin(), seen.end(),
                      [](const std::string& l) { return is_quoted(l); })) {
        std::vector<std::string> labels(seen.begin(), seen.end());
        std::sort(labels.begin(), labels.end());
        for (const std::string& label : labels)
          out.map.emplace_back(label, label_name(label));
      }
      if (has_tree) {
        std::vector<std::string> names;
        for (const std::string& label : first)
          names.emplace_back(label_name(label));
        out.taxa.emplace(std::move(names));
      }
    }
    if (out.taxa) {
      std::sort(out.taxa->begin(), out.taxa->end());
      out.taxa->erase(std::unique(out.taxa->begin(), out.taxa->end()),
                      out.taxa->end());
    }
    return out;
  }
};

// The splitter's fault in this reader's words; false when it is none here.
bool worded(const Splitter& splitter, TextFault& fault) {
  const SplitFault& f = splitter.fault();
  switch (f.kind) {
    case SplitFault::Kind::NO_TREES:
      return false;  // an empty file hands out no trees
    case SplitFault::Kind::CUT_SHORT:
      fault = splitter.nexus()
                  ? TextFault{f.command_line, "tree statement without ';'"}
                  : TextFault{f.line, "tree without ';' at the end of the file"};
      return true;
    case SplitFault::Kind::NO_TREE:
      fault = TextFault{f.line, "tree statement without a tree after '='"};
      return true;
    case SplitFault::Kind::OTHER:
      break;
  }
  fault = TextFault{f.line, f.what};
  return true;
}

}  // namespace

bool pairwise_text(std::string_view text, std::string& out,
                   std::string_view& run) {
  out.clear();
  out.reserve(text.size());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '[' || c == '"') {
      // Comments and double-quoted runs pass whole; one never closed is
      // an ordinary byte.
      const std::size_t close = text.find(c == '[' ? ']' : '"', i + 1);
      const std::size_t end = close == std::string_view::npos ? i + 1 : close + 1;
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    if (c != '\'') {
      out.push_back(c);
      ++i;
      continue;
    }
    // The run closes at the first quote not doubled; should the text end
    // first, at the last doubled one.
    std::size_t j = i + 1;
    std::size_t last_pair = std::string_view::npos;
    std::size_t close = std::string_view::npos;
    while (j < n) {
      if (text[j] != '\'') {
        ++j;
      } else if (j + 1 < n && text[j + 1] == '\'') {
        last_pair = j;
        j += 2;
      } else {
        close = j;
        break;
      }
    }
    if (close == std::string_view::npos) close = last_pair;
    if (close == std::string_view::npos) {
      out.push_back(c);
      ++i;
      continue;
    }
    const std::string_view inner = text.substr(i + 1, close - i - 1);
    if (inner.find('"') != std::string_view::npos) {
      run = text.substr(i, close + 1 - i);
      return false;
    }
    out.push_back('"');
    for (std::size_t k = 0; k < inner.size(); ++k) {
      out.push_back(inner[k]);
      if (inner[k] == '\'') ++k;  // '' stands for one quote
    }
    out.push_back('"');
    i = close + 1;
  }
  return true;
}

bool file_texts(ByteSource& source, const std::string& display,
                const std::string& stem, FileTexts& out, TextFault& fault) {
  out = FileTexts{};
  std::deque<snapshot::Translation> tables;
  Splitter splitter(source, SplitOptions{display, stem, 0, 1}, tables);
  std::deque<Block> blocks;
  std::string text;
  std::vector<std::string> labels;
  // Blocks without trees are passed on the way; each still has its map.
  const auto catch_up = [&] {
    while (blocks.size() < tables.size()) {
      Block& block = blocks.emplace_back();
      block.table = &tables[blocks.size() - 1];
      if (block.table->has_table()) block.open_table();
    }
  };
  TreeText tree;
  while (splitter.next(tree)) {
    catch_up();
    Block& block = blocks.back();
    std::string_view run;
    if (!pairwise_text(tree.text, text, run)) {
      fault = TextFault{tree.line, "the quoted label " + std::string(run) +
                                       " holds a double quote"};
      return false;
    }
    // A tree the pairwise reader refuses goes on to it: its labels up to
    // the fault are all that can be checked here.
    snapshot::written_labels(text, labels);
    if (!block.admit(labels, tree.name, tree.line, fault)) return false;
    out.names.push_back(std::move(tree.name));
    out.lines.push_back(tree.line);
    out.starts.push_back(tree.offset);
    out.ends.push_back(tree.offset + tree.text.size());
    out.block_of.push_back(static_cast<std::uint32_t>(blocks.size() - 1));
  }
  if (!splitter.status() && worded(splitter, fault)) return false;
  catch_up();
  if (blocks.empty() && !splitter.nexus()) {
    // An empty plain file still has its (empty) map.
    out.blocks.emplace_back();
    return true;
  }
  for (const Block& block : blocks) out.blocks.push_back(block.finish());
  return true;
}

}  // namespace tesselmark::files
