// Tree files to a tree set: NEXUS and plain Newick, several files in one
// read, each read once, in parallel, with no Python on the way.
//
//   files ──> ByteSource ──> Window ──> Splitter ──> pieces of tree texts
//                 (calling thread: reading and splitting)      │
//                                                              v
//   FileTrees <── interner <── Snapshots <── pool: parsing ───┘
//
// The first kept tree fixes the leaf set for all files, unless the options
// choose other leaves (snapshot/prune.hpp). Every fault comes
// back before any result exists, as an Error naming the file and the line,
// and the tree when there is one:
//
//   run1.t:57: tree 'gen.500': a '(' is never closed
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "files/source.hpp"
#include "snapshot/options.hpp"
#include "snapshot/prune.hpp"
#include "snapshot/snapshots.hpp"

namespace tesselmark::files {

struct FileInput {
  std::string display;  // how messages name the file: the path as given
  std::string stem;     // plain Newick trees are named "<stem>:<k>"
  // Opens the file's bytes: once, or twice when a fractional burn-in needs
  // the file's tree count before its first tree is kept.
  std::function<Result<std::unique_ptr<ByteSource>>()> open;
};

// The input for a plain file at `path`, read with POSIX calls.
FileInput posix_input(const std::string& path);

// The last component of `path` without its extension: "runs/run1.t" gives
// "run1", ".hidden" stays ".hidden".
std::string stem_of(std::string_view path);

// Trees dropped at the start of every file: a count, or a fraction of that
// file's trees rounded down.
struct Burnin {
  bool fractional = false;
  std::uint64_t count = 0;
  double fraction = 0.0;  // 0 <= fraction < 1

  static Burnin trees(std::uint64_t n) { return Burnin{false, n, 0.0}; }
  static Burnin share(double f) { return Burnin{true, 0, f}; }
};

struct FileOptions {
  snapshot::ReadOptions read;
  Burnin burnin;
  std::uint64_t thin = 1;  // after burn-in, every thin-th tree is kept
  snapshot::LeafChoice leaves;
};

struct FileTrees {
  snapshot::Snapshots set;
  // Per kept tree, in order: its name as its file gives it, the index of
  // its file among the inputs, and the line its text starts on.
  std::vector<std::string> names;
  std::vector<std::uint32_t> files;
  std::vector<std::uint64_t> lines;
  // Per input: its tree statements, kept or not, so that a caller can say
  // how much burn-in and thinning left of each file.
  std::vector<std::uint64_t> totals;
  // Pruned reads only: per kept tree, the leaves cut away.
  std::vector<std::uint32_t> pruned;
};

Result<FileTrees> read(std::span<const FileInput> inputs,
                       const FileOptions& options);

}  // namespace tesselmark::files
