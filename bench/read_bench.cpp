// Reading throughput: Newick bytes per second through `snapshot` on one
// thread, and through the whole ingestion driver (parse + intern) on the
// pool. Not part of the normal build:
//
//   g++ -std=c++20 -O2 -march=x86-64-v2 -ffp-contract=off -Isrc \
//       -I<tbb include> bench/read_bench.cpp <build>/libtesselmark_core.a \
//       -L<tbb lib> -ltbb -Wl,-rpath,<tbb lib> -o read_bench
//   ./read_bench trees.nwk [rounds]
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/pool.hpp"
#include "snapshot/fingerprint.hpp"
#include "snapshot/newick.hpp"
#include "snapshot/snapshots.hpp"

namespace {

using namespace tesselmark;
using Clock = std::chrono::steady_clock;

class VectorSource : public snapshot::TreeSource {
 public:
  explicit VectorSource(const std::vector<std::string>& texts)
      : texts_(texts) {}
  bool pull(Item& out) override {
    if (next_ >= texts_.size()) return false;
    out.text = texts_[next_++];
    out.map = nullptr;
    return true;
  }

 private:
  const std::vector<std::string>& texts_;
  std::size_t next_ = 0;
};

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// CPU seconds of the calling thread: the machine may be shared, and the
// per-thread rate is what the reader promises.
double thread_cpu() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) +
         static_cast<double>(ts.tv_nsec) * 1e-9;
}

double process_cpu() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) +
         static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s trees.nwk [rounds]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::ifstream in(argv[1]);
  std::vector<std::string> texts;
  std::size_t bytes = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    bytes += line.size();
    texts.push_back(std::move(line));
  }
  if (texts.empty()) return 2;

  auto names = snapshot::leaf_names(texts[0], {}).value();
  std::sort(names.begin(), names.end());
  snapshot::ParseContext ctx;
  ctx.fingerprints = snapshot::taxon_labels(names.size());
  ctx.full_key = snapshot::full_key_of(ctx.fingerprints);
  ctx.leaf_index = snapshot::build_leaf_index(names);

  const double mb = static_cast<double>(bytes) / 1e6;
  for (bool rooted : {false, true}) {
    ctx.rooted = rooted;
    double best = 1e30;
    double best_cpu = 1e30;
    std::size_t parts = 0;
    for (int r = 0; r < rounds; ++r) {
      const auto t0 = Clock::now();
      const double c0 = thread_cpu();
      for (std::size_t t = 0; t < texts.size(); ++t) {
        auto s = snapshot::snapshot(texts[t], {}, t, ctx);
        if (!s) return 1;
        parts += s.value().parts.size();
      }
      best_cpu = std::min(best_cpu, thread_cpu() - c0);
      best = std::min(best, seconds_since(t0));
    }
    std::printf(
        "snapshot, 1 thread, %-8s %7.1f MB/s per CPU second, %7.1f MB/s wall"
        "  (%.2f MB, %zu trees, %zu parts)\n",
        rooted ? "rooted" : "unrooted", mb / best_cpu, mb / best, mb,
        texts.size(), parts / static_cast<std::size_t>(rounds));
  }

  for (bool weighted : {false, true}) {
    ctx.rooted = false;
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
      std::vector<snapshot::Snapshot> snaps;
      for (std::size_t t = 0; t < texts.size(); ++t)
        snaps.push_back(snapshot::snapshot(texts[t], {}, t, ctx).value());
      snapshot::ReadOptions options;
      options.weighted = options.with_snapshots = weighted;
      snapshot::Interner interner(static_cast<std::uint32_t>(names.size()),
                                  options);
      const auto t0 = Clock::now();
      if (!interner.push_chunk(std::move(snaps), 0)) return 1;
      auto set = std::move(interner).finish(names);
      best = std::min(best, seconds_since(t0));
    }
    std::printf("interning alone, %zu threads, %-10s %8.1f ms\n",
                pool::thread_count(), weighted ? "weighted" : "rf", best * 1e3);
  }

  for (bool weighted : {false, true}) {
    double best = 1e30;
    double best_cpu = 1e30;
    for (int r = 0; r < rounds; ++r) {
      VectorSource src(texts);
      const auto t0 = Clock::now();
      const double c0 = process_cpu();
      auto set =
          snapshot::from_newick_iter_opts(src, false, weighted, weighted);
      best_cpu = std::min(best_cpu, process_cpu() - c0);
      best = std::min(best, seconds_since(t0));
      if (!set) return 1;
    }
    std::printf(
        "driver, %zu threads, %-8s %7.1f MB/s wall, %7.1f MB per CPU second"
        " (copying texts included)\n",
        pool::thread_count(), weighted ? "weighted" : "rf", mb / best,
        mb / best_cpu);
  }
  return 0;
}
