// Tree files for the pairwise functions, which take Newick texts and
// translate maps rather than files: the first pass over one file finds
// where every tree's text lies and which map reads it, and every fault,
// before a single tree is handed out.
//
//   run1.t ──> Splitter ──> per tree   name, line, [start, end) in the file
//                      └──> per block  label -> taxon map, keyed by the
//                                      labels as the pairwise reader sees
//                                      them: 'Bee fly' is written "Bee fly"
//
// The pairwise reader takes only double quotes for quotes, so a text that
// single-quotes its labels is handed out rewritten (pairwise_text), and a
// block's map holds every label so rewritten. Burn-in is the caller's: it
// drops trees only after all of them were checked.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/source.hpp"

namespace tesselmark::files {

struct TextBlock {
  // Where its taxa are fixed: its translate command, else its first tree.
  std::uint64_t line = 0;
  // label -> taxon name; empty when every label is its taxon's name.
  std::vector<std::pair<std::string, std::string>> map;
  // The taxon names, sorted; none when the block has neither a translate
  // command nor a tree.
  std::optional<std::vector<std::string>> taxa;
};

struct FileTexts {
  std::vector<TextBlock> blocks;
  // Per tree, in file order: its name, its first line, where its text
  // lies in the file (through its ';') and the index of its block.
  std::vector<std::string> names;
  std::vector<std::uint64_t> lines;
  std::vector<std::uint64_t> starts;
  std::vector<std::uint64_t> ends;
  std::vector<std::uint32_t> block_of;
};

// A file that cannot be handed out: what is wrong, at which line if one.
struct TextFault {
  std::optional<std::uint64_t> line;
  std::string what;
};

// Reads the whole file once. `display` and `stem` as for the tree reader.
// False with `fault` set on any fault.
bool file_texts(ByteSource& source, const std::string& display,
                const std::string& stem, FileTexts& out, TextFault& fault);

// `text` with each single-quoted run outside comments and double quotes
// written in double quotes ('' inside standing for one quote). False for a
// run that holds a double quote, which double quotes cannot carry; `run`
// then views it.
bool pairwise_text(std::string_view text, std::string& out,
                   std::string_view& run);

}  // namespace tesselmark::files
