// Times the split-matching kernels alone on a tree file (NEXUS or Newick):
// forms built once (timed apart), then all pairs of the trees through each
// metric's tile function, on one thread or the whole pool.
//
//   split_bench FILE [--burnin N] [--trees N] [--threads T]
//               [--metrics cid,pid,...]
//
// --burnin drops the file's first N trees (or a share, given below 1);
// --trees keeps the first N after that.
// Prints, per metric, wall and CPU microseconds per pair (CPU time is less
// disturbed when the machine is shared).
#include <oneapi/tbb/global_control.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "common/pool.hpp"
#include "files/read.hpp"
#include "distances/split_forms.hpp"
#include "distances/split_metrics.hpp"
#include "sets/tree_set.hpp"
#include "snapshot/snapshots.hpp"

namespace {

using namespace tesselmark;
using namespace tesselmark::distances;

double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

struct Timed {
  const char* name;
  FormTile tile;
  SplitMetric metric;
};

const Timed KERNELS[] = {
    {"cid", cid_tile, SplitMetric::cid},   {"pid", pid_tile, SplitMetric::pid},
    {"msid", msid_tile, SplitMetric::msid}, {"msd", msd_tile, SplitMetric::msd},
    {"nye", nye_tile, SplitMetric::nye},   {"irf", irf_tile, SplitMetric::irf},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: split_bench FILE [--trees N] [--threads T] [--metrics cid,pid,...]\n");
    return 2;
  }
  std::size_t trees = 1000, threads = 0;
  double burnin = 0;
  std::string metrics = "cid,pid,msid,msd,nye,irf";
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--trees") trees = std::strtoull(argv[i + 1], nullptr, 10);
    if (opt == "--threads") threads = std::strtoull(argv[i + 1], nullptr, 10);
    if (opt == "--metrics") metrics = argv[i + 1];
    if (opt == "--burnin") burnin = std::strtod(argv[i + 1], nullptr);
  }
  std::unique_ptr<tbb::global_control> limit;
  if (threads > 0) {
    limit = std::make_unique<tbb::global_control>(
        tbb::global_control::max_allowed_parallelism, threads);
  }
  files::FileOptions options;
  options.read = sets::set_read_options(false, false);
  options.burnin = burnin < 1 ? files::Burnin::share(burnin)
                              : files::Burnin::trees(static_cast<std::uint64_t>(burnin));
  const files::FileInput input = files::posix_input(argv[1]);
  Result<files::FileTrees> read = files::read({&input, 1}, options);
  if (!read.ok()) {
    std::fprintf(stderr, "%s\n", read.error().text.c_str());
    return 1;
  }
  snapshot::Snapshots& set = read.value().set;
  if (set.tree_count() > trees) set.snaps.resize(trees);
  const std::size_t n = set.tree_count();
  auto start = std::chrono::steady_clock::now();
  std::unique_ptr<const TreeForms> forms = prepare_split_forms({set, false});
  const auto& f = dynamic_cast<const SplitForms&>(*forms);
  std::printf("%zu trees, %zu leaves, %zu distinct splits; forms %.3f s\n", n,
              set.leaf_names.size(), f.side.size(), seconds_since(start));
  std::vector<std::uint32_t> all(n);
  std::iota(all.begin(), all.end(), 0u);
  std::vector<double> cells(n * n);
  const double pairs = static_cast<double>(n) * static_cast<double>(n - 1) / 2;
  std::printf("%-6s %12s %12s\n", "metric", "wall us/pair", "cpu us/pair");
  std::stringstream wanted(metrics);
  std::string name;
  while (std::getline(wanted, name, ',')) {
    for (const Timed& k : KERNELS) {
      if (name != k.name) continue;
      const FormShape shape = split_shape(k.metric);
      FormSides sides{forms.get(), forms.get(), all, all, true};
      const double cpu0 = cpu_seconds();
      start = std::chrono::steady_clock::now();
      const std::size_t bands = (n + shape.rows - 1) / shape.rows;
      pool::for_each_index(bands, [&](std::size_t b) {
        const std::size_t u0 = b * shape.rows, u1 = std::min(n, u0 + shape.rows);
        for (std::size_t v0 = u0; v0 < n; v0 += shape.columns) {
          const std::size_t v1 = std::min(n, v0 + shape.columns);
          k.tile(sides, {u0, u1, v0, v1}, cells.data() + u0 * n + v0, n, MetricParams{});
        }
      });
      const double wall = seconds_since(start), cpu = cpu_seconds() - cpu0;
      std::printf("%-6s %12.2f %12.2f\n", k.name, wall / pairs * 1e6, cpu / pairs * 1e6);
    }
  }
  return 0;
}
