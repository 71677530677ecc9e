// The quartet distance over every pair of a tree file, through the forms
// and tiles the block engine runs: preparing the forms, then the upper
// triangle in tasks of the metric's shape on the pool. Prints the best of
// `rounds` wall times and a checksum of the counts (their sum), or with
// --matrix the counts as rows of text for a cross-check.
//
//   ./build/tests/bench/quartet_bench trees.nwk [rounds] [--matrix]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "common/pool.hpp"
#include "distances/quartet.hpp"
#include "files/read.hpp"

namespace {

using namespace tesselmark;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s trees.nwk [rounds] [--matrix]\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  int rounds = 3;
  bool matrix = false;
  for (int a = 2; a < argc; ++a) {
    if (std::strcmp(argv[a], "--matrix") == 0) {
      matrix = true;
    } else {
      rounds = std::max(1, std::atoi(argv[a]));
    }
  }
  files::FileOptions options;
  options.read.with_snapshots = true;
  const files::FileInput input = files::posix_input(path);
  Result<files::FileTrees> read = files::read({&input, 1}, options);
  if (!read) {
    std::fprintf(stderr, "%s\n", read.error().text.c_str());
    return 1;
  }
  const snapshot::Snapshots& set = read.value().set;
  const std::size_t t = set.tree_count(), n = set.leaf_names.size();
  if (!distances::quartet_supports(n)) return 1;

  double best_prepare = 1e30, best_pairs = 1e30;
  std::vector<std::uint64_t> cells(t * t, 0);
  for (int round = 0; round < rounds; ++round) {
    auto t0 = Clock::now();
    const auto forms = distances::prepare_quartet_forms({set, false});
    best_prepare = std::min(best_prepare, seconds_since(t0));
    std::vector<std::uint32_t> ids(t);
    std::iota(ids.begin(), ids.end(), 0u);
    const distances::FormSides sides{forms.get(), forms.get(), ids, ids, true};
    const distances::FormShape shape = distances::quartet_shape(n);
    const std::size_t row_tasks = (t + shape.rows - 1) / shape.rows;
    const std::size_t col_tasks = (t + shape.columns - 1) / shape.columns;
    t0 = Clock::now();
    pool::for_each_index(row_tasks * col_tasks, [&](std::size_t task) {
      const std::size_t u0 = task / col_tasks * shape.rows;
      const std::size_t v0 = task % col_tasks * shape.columns;
      const distances::TileRange range{u0, std::min(t, u0 + shape.rows), v0,
                                       std::min(t, v0 + shape.columns)};
      if (range.v1 <= range.u0 + 1) return;  // below the diagonal
      distances::quartet_tile(sides, range, cells.data() + u0 * t + v0, t,
                              {});
    });
    best_pairs = std::min(best_pairs, seconds_since(t0));
  }
  if (matrix) {
    for (std::size_t u = 0; u < t; ++u) {
      for (std::size_t v = 0; v < t; ++v) {
        const std::uint64_t d = v > u ? cells[u * t + v] : cells[v * t + u];
        std::printf(v ? "\t%llu" : "%llu",
                    static_cast<unsigned long long>(u == v ? 0 : d));
      }
      std::printf("\n");
    }
    return 0;
  }
  unsigned long long sum = 0;
  for (std::size_t u = 0; u < t; ++u)
    for (std::size_t v = u + 1; v < t; ++v) sum += cells[u * t + v];
  const double pairs = static_cast<double>(t) * static_cast<double>(t - 1) / 2;
  std::printf(
      "trees %zu  leaves %zu  threads %zu  prepare %.4f s  pairs %.4f s  "
      "(%.2f us a pair)  sum %llu\n",
      t, n, pool::thread_count(), best_prepare, best_pairs,
      best_pairs / pairs * 1e6 * static_cast<double>(pool::thread_count()),
      sum);
  return 0;
}
