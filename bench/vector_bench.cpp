// Times the path and Kendall-Colijn kernels alone on a file of Newick trees
// (one per line): the trees are read and interned first, untimed; then the
// forms are built (timed apart) and the square of all trees is filled in
// tasks as the block engine cuts them, the best of --runs times.
// Built with -DTESSELMARK_BUILD_BENCH=ON; run without arguments for usage.
//
//   vector_bench FILE METRIC [--rooted] [--lam X] [--variant NAME]
//                [--rows N] [--step N] [--columns N] [--runs N] [--trees N]
//   METRIC: path, wpath or kc
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/cpu.hpp"
#include "common/pool.hpp"
#include "distances/gram.hpp"
#include "distances/kc.hpp"
#include "distances/path.hpp"
#include "snapshot/snapshots.hpp"

namespace {

using namespace tesselmark;
using namespace tesselmark::distances;

class FileSource : public snapshot::TreeSource {
 public:
  FileSource(const char* path, std::size_t limit) : in_(path), limit_(limit) {}
  bool pull(Item& out) override {
    std::string line;
    // The limit counts trees handed out, not lines read. Lines without a semicolon are skipped, so
    // each tree must stand on one line, and a blank line between two trees costs nothing of a
    // limit of 2.
    while (pulled_ < limit_ && std::getline(in_, line)) {
      if (line.find(';') == std::string::npos) continue;
      out.text = std::move(line);
      // Points into this object, so the source has to outlive the use of the items it fills.
      out.map = &empty_;
      ++pulled_;
      return true;
    }
    return false;
  }

 private:
  std::ifstream in_;
  std::size_t limit_;
  std::size_t pulled_ = 0;
  snapshot::TranslateMap empty_;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

int usage() {
  std::fprintf(stderr,
               "usage: vector_bench FILE path|wpath|kc [--rooted] [--lam X] "
               "[--variant NAME] [--rows N] [--step N] [--columns N] "
               "[--runs N] [--trees N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string metric = argv[2];
  // kc starts out rooted and --rooted can only switch the flag on, so kc never runs unrooted.
  bool rooted = metric == "kc";
  double lam = 0.0;
  std::string variant_name;
  std::size_t rows = 0, step = 0, columns = 0, runs = 3, limit = SIZE_MAX;
  for (int k = 3; k < argc; ++k) {
    const std::string a = argv[k];
    // Takes the value of an option and moves k past it, so the loop does not read the value as an
    // option itself. A missing value ends the program with the usage text.
    auto next = [&]() -> const char* {
      if (k + 1 >= argc) std::exit(usage());
      return argv[++k];
    };
    if (a == "--rooted")
      rooted = true;
    else if (a == "--lam")
      lam = std::atof(next());
    else if (a == "--variant")
      variant_name = next();
    else if (a == "--rows")
      rows = std::strtoul(next(), nullptr, 10);
    else if (a == "--step")
      step = std::strtoul(next(), nullptr, 10);
    else if (a == "--columns")
      columns = std::strtoul(next(), nullptr, 10);
    else if (a == "--runs")
      runs = std::strtoul(next(), nullptr, 10);
    else if (a == "--trees")
      limit = std::strtoul(next(), nullptr, 10);
    else
      return usage();
  }
  // At lam 0 the kind chosen below for kc is ancestor_depths, so the trees are then ingested
  // without asking for weights.
  const bool lengths = metric == "wpath" || (metric == "kc" && lam != 0.0);
  snapshot::ReadOptions options;
  options.rooted = rooted;
  options.weighted = lengths;
  options.with_snapshots = true;
  options.keys = true;
  FileSource source(argv[1], limit);
  auto start = std::chrono::steady_clock::now();
  Result<snapshot::Snapshots> read = snapshot::ingest(source, options);
  if (!read.ok()) {
    std::fprintf(stderr, "%s\n", read.error().text.c_str());
    return 1;
  }
  const snapshot::Snapshots& set = read.value();
  const double read_s = seconds_since(start);
  const std::size_t n = set.tree_count();
  const auto leaves = static_cast<std::uint32_t>(set.leaf_names.size());

  VectorKernels kernels = VectorKernels::fastest();
  // A named variant must be in both tables, since the two kernels are replaced together; a name
  // that either table lacks ends in the usage text.
  if (!variant_name.empty()) {
    kernels.gram = cpu::find(detail::gram_variants(), variant_name);
    kernels.pairs = cpu::find(pair_vector_variants(), variant_name);
    if (kernels.gram == nullptr || kernels.pairs == nullptr) return usage();
  }
  PairVector kind = PairVector::path_counts;
  PrepareForms prepare = UNROOTED_NODES.prepare;
  if (metric == "wpath") {
    kind = PairVector::path_lengths;
  } else if (metric == "kc") {
    prepare = ROOTED_NODES.prepare;
    kind =
        lam == 0.0 ? PairVector::ancestor_depths : PairVector::kendall_colijn;
  } else if (metric != "path") {
    return usage();
  }

  start = std::chrono::steady_clock::now();
  const std::unique_ptr<const TreeForms> forms = prepare({set, rooted});
  const double prepare_s = seconds_since(start);
  // The cast is unchecked: whichever prepare was picked above has to return NodeForms.
  const auto& nodes = static_cast<const NodeForms&>(*forms);
  double mean_reach = 0;
  for (std::size_t t = 0; t < n; ++t) mean_reach += nodes.reach(t);
  mean_reach /= static_cast<double>(std::max<std::size_t>(1, n));
  FormShape shape = euclidean_shape(kind, nodes);
  // Zero stands for "not given", so an option of 0 keeps the shape chosen by euclidean_shape.
  if (rows) shape.rows = rows;
  if (step) shape.step = step;
  if (columns) shape.columns = columns;
  // Forces rows <= step <= columns. Each row block starts on the diagonal at v0 = u0, so with step
  // at least rows its first piece holds every column that meets the diagonal, and later pieces lie
  // wholly above it. Rows 64, step 16, columns 32 give step max(min(16, 32), 64) = 64 and then
  // columns max(32, 64) = 64.
  shape.step = std::max(std::min(shape.step, shape.columns), shape.rows);
  shape.columns = std::max(shape.columns, shape.step);

  std::vector<std::uint32_t> trees(n);
  for (std::size_t k = 0; k < n; ++k) trees[k] = static_cast<std::uint32_t>(k);
  std::vector<double> matrix(n * n, 0.0);
  const FormSides sides{forms.get(), forms.get(), trees, trees, true};
  MetricParams params;
  params.lam = lam;
  std::vector<TileRange> tasks;
  // Cuts the upper triangle into tasks that do not overlap. For n = 10 with rows and columns 4,
  // the row blocks at 0, 4 and 8 get 3, 2 and 1 tasks, the last of each cut off at 10.
  for (std::size_t u0 = 0; u0 < n; u0 += shape.rows) {
    for (std::size_t v0 = u0; v0 < n; v0 += shape.columns) {
      tasks.push_back({u0, std::min(n, u0 + shape.rows), v0,
                       std::min(n, v0 + shape.columns)});
    }
  }
  double best = 1e300, longest = 0;
  for (std::size_t run = 0; run < runs; ++run) {
    std::atomic<std::int64_t> slowest{0};
    start = std::chrono::steady_clock::now();
    pool::for_each_index(tasks.size(), [&](std::size_t k) {
      const auto begun = std::chrono::steady_clock::now();
      const TileRange& t = tasks[k];
      for (std::size_t s0 = t.v0; s0 < t.v1; s0 += shape.step) {
        const TileRange r{t.u0, t.u1, s0, std::min(t.v1, s0 + shape.step)};
        euclidean_tile(kind, kernels, sides, r, matrix.data() + r.u0 * n + r.v0,
                       n, params);
      }
      const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - begun)
                            .count();
      // Keeps the maximum over the tasks without a lock: a failed exchange loads the current value
      // into seen, so the loop ends once another thread has stored a time at least as long.
      std::int64_t seen = slowest.load();
      while (took > seen && !slowest.compare_exchange_weak(seen, took)) {
      }
    });
    best = std::min(best, seconds_since(start));
    longest = static_cast<double>(slowest.load()) / 1e6;
  }
  // Adds each pair once, from above the diagonal, in a fixed order that does not depend on how the
  // tasks were scheduled. Printed with 17 digits, which tell any two doubles apart, the sum lets
  // runs with different variants or shapes be compared.
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) sum += matrix[i * n + j];
  }
  const double pairs = static_cast<double>(n) * static_cast<double>(n - 1) / 2;
  std::printf(
      "%s%s lam=%g variant=%s: %zu trees x %u leaves, threads %zu, tasks %zu "
      "(%zu rows, step %zu, %zu columns), reach mean %.1f max %u\n"
      "  read %.3f s, forms %.3f s, compute %.3f s (best of %zu), %.3g "
      "pairs/s, longest task %.1f ms, sum of distances %.17g\n",
      metric.c_str(), rooted ? " rooted" : "", lam, kernels.gram->name, n,
      leaves, pool::thread_count(), tasks.size(), shape.rows, shape.step,
      shape.columns, mean_reach, nodes.max_reach(), read_s, prepare_s, best,
      runs, pairs / best, longest * 1e3, sum);
  return 0;
}
