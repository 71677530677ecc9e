// Reading throughput, in MB of tree text per second:
//
//   split   the calling thread's share of reading a file: bytes to tree
//           texts (format, statements, translate, quotes, comments)
//   parse   tree texts to Snapshots on one thread, per CPU second
//   read    a whole file to the interned tree set (split, parse, intern)
//           on the pool, wall time and per CPU second
//   pairwise  the same trees through the pairwise functions' driver, fed
//           from strings in memory (no file reading), for comparison
//
// The pool takes one thread per CPU of the process's affinity mask, so
// run it under `taskset -c 0` for one thread. Built with
// -DTESSELMARK_BUILD_BENCH=ON:
//
//   ./build/bench/bench/read_bench trees.t [rounds] [set|set-nolengths]
//
// `set` runs only the read a tree set makes (`tesselkit.read`: lengths,
// clades and keys), `set-nolengths` the same without lengths: a fixed job
// to profile or to count instructions of, with nothing else in the way.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <vector>

#include "common/pool.hpp"
#include "files/read.hpp"
#include "files/split.hpp"
#include "sets/tree_set.hpp"
#include "snapshot/fingerprint.hpp"
#include "snapshot/newick.hpp"
#include "snapshot/snapshots.hpp"

namespace {

using namespace tesselmark;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double cpu(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) +
         static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Best {
  double wall = 1e30;
  double cpu = 1e30;
  void take(double w, double c) {
    wall = std::min(wall, w);
    cpu = std::min(cpu, c);
  }
};

// The trees of a file as the splitter hands them out, copied.
struct Texts {
  std::vector<std::string> texts;
  std::vector<const snapshot::Translation*> labels;
  std::deque<snapshot::Translation> blocks;
  std::uint64_t file_bytes = 0;
};

bool split_all(const std::string& path, Texts* keep, std::uint64_t& bytes) {
  Result<files::PosixFile> file = files::PosixFile::open(path);
  if (!file) return false;
  bytes = file.value().size_hint();
  std::deque<snapshot::Translation> scratch;
  files::Splitter splitter(file.value(), files::SplitOptions{path, "t", 0, 1},
                           keep ? keep->blocks : scratch);
  files::TreeText tree;
  while (splitter.next(tree)) {
    if (keep) {
      keep->texts.emplace_back(tree.text);
      keep->labels.push_back(tree.labels);
    }
  }
  return splitter.status().ok();
}

struct PairwiseSource final : snapshot::TreeSource {
  const std::vector<std::string>& texts;
  std::size_t next = 0;
  explicit PairwiseSource(const std::vector<std::string>& t) : texts(t) {}
  bool pull(Item& out) override {
    if (next == texts.size()) return false;
    out.text = texts[next++];
    out.map = nullptr;
    return true;
  }
};

void report(const char* what, double mb, const Best& b, bool per_cpu) {
  std::printf("%-34s %8.1f MB/s wall", what, mb / b.wall);
  if (per_cpu) std::printf("  %8.1f MB/s per CPU second", mb / b.cpu);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s trees-file [rounds]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string only = argc > 3 ? argv[3] : "";
  if (only == "set" || only == "set-nolengths") {
    files::FileOptions options;
    options.read = sets::set_read_options(false, only == "set");
    const files::FileInput input = files::posix_input(path);
    Best best;
    std::size_t trees = 0;
    for (int r = 0; r < rounds; ++r) {
      auto t0 = Clock::now();
      double c0 = cpu(CLOCK_PROCESS_CPUTIME_ID);
      Result<files::FileTrees> set = files::read({&input, 1}, options);
      best.take(seconds_since(t0), cpu(CLOCK_PROCESS_CPUTIME_ID) - c0);
      if (!set) {
        std::fprintf(stderr, "%s\n", set.error().text.c_str());
        return 1;
      }
      trees = set.value().set.tree_count();
    }
    Result<files::PosixFile> file = files::PosixFile::open(path);
    const double mb =
        file ? static_cast<double>(file.value().size_hint()) / 1e6 : 0.0;
    std::printf("%s: %zu trees, %zu threads\n", path.c_str(), trees,
                pool::thread_count());
    report(only.c_str(), mb, best, true);
    return 0;
  }
  Texts texts;
  std::uint64_t bytes = 0;
  if (!split_all(path, &texts, bytes) || texts.texts.empty()) {
    std::fprintf(stderr, "%s: cannot be read\n", path.c_str());
    return 1;
  }
  std::size_t text_bytes = 0;
  for (const std::string& t : texts.texts) text_bytes += t.size();
  const double file_mb = static_cast<double>(bytes) / 1e6;
  const double text_mb = static_cast<double>(text_bytes) / 1e6;
  std::printf("%s: %.2f MB, %zu trees (%.2f MB of tree text), %zu threads\n",
              path.c_str(), file_mb, texts.texts.size(), text_mb,
              pool::thread_count());

  // The leaf set of the first tree, as the reader fixes it.
  std::vector<std::string> names;
  snapshot::TreeFault fault;
  if (!snapshot::file_leaf_names(texts.texts[0], *texts.labels[0],
                                 snapshot::Dialect::FILES, names, fault))
    return 1;
  std::sort(names.begin(), names.end());
  snapshot::ParseContext ctx;
  ctx.fingerprints = snapshot::taxon_labels(names.size());
  ctx.full_key = snapshot::full_key_of(ctx.fingerprints);
  ctx.leaf_index = snapshot::build_leaf_index(names);
  ctx.dialect = snapshot::Dialect::FILES;
  for (snapshot::Translation& block : texts.blocks)
    block.resolve(ctx.leaf_index);
  const bool plain = !texts.labels[0]->has_table();

  // Alternating rounds, best of each.
  Best split, parse, parse_pairwise, read[2], pairwise[2];
  for (int r = 0; r < rounds; ++r) {
    {
      auto t0 = Clock::now();
      double c0 = cpu(CLOCK_THREAD_CPUTIME_ID);
      std::uint64_t ignored = 0;
      if (!split_all(path, nullptr, ignored)) return 1;
      split.take(seconds_since(t0), cpu(CLOCK_THREAD_CPUTIME_ID) - c0);
    }
    {
      auto t0 = Clock::now();
      double c0 = cpu(CLOCK_THREAD_CPUTIME_ID);
      // Memory reused tree after tree, as the reader's pieces do.
      snapshot::Snapshot snap;
      snapshot::ParseScratch scratch;
      for (std::size_t t = 0; t < texts.texts.size(); ++t) {
        if (!snapshot::file_snapshot(texts.texts[t], *texts.labels[t], ctx,
                                     snap, fault, scratch))
          return 1;
      }
      parse.take(seconds_since(t0), cpu(CLOCK_THREAD_CPUTIME_ID) - c0);
    }
    if (plain) {
      snapshot::ParseContext pairwise_ctx = ctx;
      pairwise_ctx.leaf_index = snapshot::build_leaf_index(names);
      pairwise_ctx.dialect = snapshot::Dialect::PAIRWISE;
      auto t0 = Clock::now();
      double c0 = cpu(CLOCK_THREAD_CPUTIME_ID);
      for (std::size_t t = 0; t < texts.texts.size(); ++t) {
        if (!snapshot::snapshot(texts.texts[t], {}, t, pairwise_ctx)) return 1;
      }
      parse_pairwise.take(seconds_since(t0), cpu(CLOCK_THREAD_CPUTIME_ID) - c0);
    }
    for (int weighted = 0; weighted < 2; ++weighted) {
      files::FileOptions options;
      options.read.weighted = options.read.with_snapshots = weighted != 0;
      const files::FileInput input = files::posix_input(path);
      auto t0 = Clock::now();
      double c0 = cpu(CLOCK_PROCESS_CPUTIME_ID);
      Result<files::FileTrees> set = files::read({&input, 1}, options);
      read[weighted].take(seconds_since(t0),
                          cpu(CLOCK_PROCESS_CPUTIME_ID) - c0);
      if (!set) {
        std::fprintf(stderr, "%s\n", set.error().text.c_str());
        return 1;
      }
      if (!plain) continue;
      PairwiseSource source(texts.texts);
      t0 = Clock::now();
      c0 = cpu(CLOCK_PROCESS_CPUTIME_ID);
      Result<snapshot::Snapshots> old = snapshot::from_newick_iter_opts(
          source, false, weighted != 0, weighted != 0);
      pairwise[weighted].take(seconds_since(t0),
                              cpu(CLOCK_PROCESS_CPUTIME_ID) - c0);
      if (!old) return 1;
    }
  }
  report("split (calling thread)", file_mb, split, true);
  report("parse, 1 thread", text_mb, parse, true);
  if (plain)
    report("parse, pairwise dialect, 1 thread", text_mb, parse_pairwise, true);
  report("read, rf", file_mb, read[0], true);
  report("read, weighted + clades", file_mb, read[1], true);
  if (plain) {
    report("pairwise driver, rf", text_mb, pairwise[0], true);
    report("pairwise driver, weighted + clades", text_mb, pairwise[1], true);
  }
  return 0;
}
