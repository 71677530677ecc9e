// Times the distance engine alone on a file of Newick trees (one per line):
// the trees are read and interned first, untimed, then each metric runs on
// a borrowed tree set so that every run sees the same input. Not part of
// the normal build:
//
//   g++ -std=c++20 -O2 -march=x86-64-v2 -ffp-contract=off -Isrc
//       -I<tbb include> bench/engine_bench.cpp <build>/libtesselmark_core.a
//       -L<tbb lib> -ltbb -Wl,-rpath,<tbb lib> -o engine_bench
//   (one command line)
//   ./engine_bench trees.nwk [--runs N] [rf|kf|wrf[:variant] ...]
//
// A variant name after the metric (rf:portable, kf:avx2, ...) picks that
// instruction-set path of the dense pass instead of the one this CPU gets.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "common/pool.hpp"
#include "distances/boundary.hpp"
#include "distances/rf.hpp"
#include "distances/weighted.hpp"
#include "distances/weighted_dense.hpp"
#include "snapshot/snapshots.hpp"

namespace {

using namespace tesselmark;

class FileSource : public snapshot::TreeSource {
 public:
  explicit FileSource(const char* path) : in_(path) {}
  bool pull(Item& out) override {
    std::string line;
    while (std::getline(in_, line)) {
      if (line.find(';') == std::string::npos) continue;
      out.text = std::move(line);
      out.map = &empty_;
      return true;
    }
    return false;
  }

 private:
  std::ifstream in_;
  snapshot::TranslateMap empty_;
};

// CPU time of all threads: less disturbed than wall time when the machine
// is shared.
double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() -
                                       start)
      .count();
}

// "rf", "kf" or "wrf", optionally followed by ":" and the name of a
// dense-pass variant (default: the one this CPU gets).
struct Job {
  std::string metric;
  std::string variant;
};

Job parse_job(const std::string& text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return {text, ""};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

const distances::detail::RfDenseVariant* rf_variant(const std::string& name) {
  if (name.empty()) return &distances::detail::rf_dense_variant();
  for (const auto& v : distances::detail::rf_dense_variants()) {
    if (name == v.name) return v.supported() ? &v : nullptr;
  }
  return nullptr;
}

const distances::detail::WeightedDenseVariant* weighted_variant(
    const std::string& name) {
  if (name.empty()) return &distances::detail::weighted_dense_variant();
  for (const auto& v : distances::detail::weighted_dense_variants()) {
    if (name == v.name) return v.supported() ? &v : nullptr;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s trees.nwk [--runs N] [rf|kf|wrf[:variant] ...]\n",
                 argv[0]);
    return 2;
  }
  int runs = 5;
  std::vector<std::string> args(argv + 2, argv + argc);
  if (args.size() >= 2 && args[0] == "--runs") {
    runs = std::max(1, std::atoi(args[1].c_str()));
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) args = {"rf", "kf", "wrf"};
  std::printf("threads: %zu\n", pool::thread_count());
  for (const std::string& arg : args) {
    const Job job = parse_job(arg);
    const std::string& metric = job.metric;
    const bool weighted = metric != "rf";
    const distances::detail::RfDenseVariant* rf_dense =
        weighted ? nullptr : rf_variant(job.variant);
    const distances::detail::WeightedDenseVariant* weighted_dense =
        weighted ? weighted_variant(job.variant) : nullptr;
    if (rf_dense == nullptr && weighted_dense == nullptr) {
      std::fprintf(stderr, "%s: no such variant on this CPU\n", arg.c_str());
      return 2;
    }
    FileSource source(argv[1]);
    auto set = snapshot::from_newick_iter_opts(source, /*rooted=*/false,
                                               weighted, false);
    if (!set) {
      std::fprintf(stderr, "%s\n", set.error().text.c_str());
      return 1;
    }
    const std::size_t n = set.value().tree_count();
    const std::uint32_t threshold =
        weighted ? distances::dense_threshold(distances::weighted_dense_share(), n)
                 : distances::rf_threshold(n);
    const distances::EngineSettings settings{
        threshold, distances::block_shift(pool::thread_count())};
    // The machine may be shared: the best of a few runs is the figure.
    double s = 1e300, cpu = 1e300;
    double check = 0;
    std::vector<std::uint32_t> rf_out(weighted ? 0 : n * n);
    std::vector<double> out(weighted ? n * n : 0);
    for (int run = 0; run < runs; ++run) {
      const auto start = std::chrono::steady_clock::now();
      const double cpu_start = cpu_seconds();
      if (!weighted) {
        distances::detail::distance_rf_with(
            *rf_dense, distances::Input::borrow(set.value()), settings,
            rf_out, nullptr);
      } else {
        distances::detail::weighted_distances_with(
            *weighted_dense,
            metric == "kf" ? distances::WeightedMetric::kf
                           : distances::WeightedMetric::wrf,
            distances::Input::borrow(set.value()), settings, out, nullptr);
      }
      s = std::min(s, seconds_since(start));
      cpu = std::min(cpu, cpu_seconds() - cpu_start);
    }
    for (std::uint32_t v : rf_out) check += v;
    for (double v : out) check += v;
    const std::size_t dense =
        distances::count_dense(set.value().freqs, n,
                               weighted ? distances::Family::weighted
                                        : distances::Family::rf,
                               threshold)
            .dense;
    std::printf(
        "%-22s n=%zu splits=%zu dense=%zu: %.3f s wall, %.3f s cpu (%.1f M "
        "pairs/s) sum=%.6g\n",
        arg.c_str(), n, set.value().split_count(), dense, s, cpu,
        static_cast<double>(n) * static_cast<double>(n - 1) / 2 / s / 1e6,
        check);
  }
  return 0;
}
