// Times the distance engine alone on a file of Newick trees (one per line).
// The trees are read and interned first, untimed; each job then lays them
// out (timed apart) and computes its block the best of --runs times.
// Built with -DTESSELMARK_BUILD_BENCH=ON; run without arguments for usage.
//
// A job is "metric[:variant][/option...]":
//   metric   rf, kf or wrf (a metric of the table read from split rows)
//   variant  a dense-pass variant by name (rf: portable, avx2, avx512bw,
//            avx512-vpopcntdq; kf, wrf: portable, avx2, avx512)
//   options  full (default), upper, condensed: the square of all trees
//            tile=N: rows [N, 2N) x columns [2N, 3N) (a Dask tile)
//            u32, u16, f64, f32: the cell type; norm: normalised RF
//            nodedupe: never fold repeated topologies
//            entry: the six functions' path, a fresh tree set's square
//            (layout included, u32/f64, small pages)
//            small: an output buffer of small pages (default: huge pages
//            asked for, as numpy does for large arrays)
//            rows=N, cols=N, step=N: rows and columns per task, columns
//            per step of a task
//            share=X: the dense share (default: the built-in one)
//            dup=K: positions k*K .. k*K+K-1 all hold tree k*K (a set of
//            n/K distinct trees, each K times)
//            watched: under an interrupt scope polled as often as the
//            calling thread can (its cost, and the longest gap between
//            two polls: how soon a stop would be seen)
#include <oneapi/tbb/global_control.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/cpu.hpp"
#include "common/pool.hpp"
#include "distances/block.hpp"
#include "distances/boundary.hpp"
#include "distances/rf.hpp"
#include "distances/weighted.hpp"
#include "distances/weighted_dense.hpp"
#include "sets/compute.hpp"
#include "snapshot/snapshots.hpp"

namespace {

using namespace tesselmark;
using namespace tesselmark::distances;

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

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
      .count();
}

// The output buffer, as numpy allocates a large array: from mmap, with
// transparent huge pages asked for (unless `small_pages`).
class Buffer {
 public:
  Buffer(std::size_t bytes, bool small_pages) : bytes_(bytes) {
    if (bytes_ == 0) return;
    void* p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    if (!small_pages) madvise(p, bytes_, MADV_HUGEPAGE);
    data_ = static_cast<unsigned char*>(p);
  }
  ~Buffer() {
    if (data_ != nullptr) munmap(data_, bytes_);
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  unsigned char* data() const { return data_; }
  std::size_t size() const { return bytes_; }

 private:
  unsigned char* data_ = nullptr;
  std::size_t bytes_ = 0;
};

// CPU time of all threads: less disturbed than wall time when the machine
// is shared.
double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) +
         1e-9 * static_cast<double>(ts.tv_nsec);
}

// Never stops; records the longest time between two polls.
class GapWatcher : public pool::Watcher {
 public:
  bool poll() override {
    const auto now = std::chrono::steady_clock::now();
    if (polls_++ > 0) {
      longest_ = std::max(longest_,
                          std::chrono::duration<double>(now - last_).count());
    }
    last_ = now;
    return false;
  }
  double longest() const { return longest_; }
  long polls() const { return polls_; }

 private:
  std::chrono::steady_clock::time_point last_;
  double longest_ = 0;
  long polls_ = 0;
};

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

struct Job {
  std::string text;
  const MetricInfo* metric = nullptr;
  std::string variant;
  SquareForm form = SquareForm::full;
  std::size_t tile = 0;
  CellType type = CellType::u32;
  bool type_given = false;
  bool normalize = false;
  bool dedupe = true;
  bool entry = false;
  bool small_pages = false;
  std::size_t rows = 0, columns = 0, step = 0;  // task shape, 0: default
  double share = -1;                            // dense share, < 0: default
  bool watched = false;  // under an interrupt scope that never stops
  std::size_t dup = 1;   // each tree k*dup stands for the next dup trees
};

bool parse_job(const std::string& text, Job& job) {
  job.text = text;
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (std::size_t slash; (slash = text.find('/', start)) != std::string::npos;
       start = slash + 1) {
    parts.push_back(text.substr(start, slash - start));
  }
  parts.push_back(text.substr(start));
  std::string head = parts[0];
  const std::size_t colon = head.find(':');
  if (colon != std::string::npos) {
    job.variant = head.substr(colon + 1);
    head = head.substr(0, colon);
  }
  job.metric = find_metric(head);
  if (job.metric == nullptr || job.metric->kernel.family == Family::forms) {
    return false;
  }
  for (std::size_t k = 1; k < parts.size(); ++k) {
    const std::string& p = parts[k];
    if (p == "full") {
      job.form = SquareForm::full;
    } else if (p == "upper") {
      job.form = SquareForm::upper;
    } else if (p == "condensed") {
      job.form = SquareForm::condensed;
    } else if (p.rfind("tile=", 0) == 0) {
      job.tile = std::strtoull(p.c_str() + 5, nullptr, 10);
    } else if (p == "u32" || p == "u16" || p == "f64" || p == "f32") {
      job.type = p == "u32"   ? CellType::u32
                 : p == "u16" ? CellType::u16
                 : p == "f64" ? CellType::f64
                              : CellType::f32;
      job.type_given = true;
    } else if (p == "norm") {
      job.normalize = true;
    } else if (p == "nodedupe") {
      job.dedupe = false;
    } else if (p == "entry") {
      job.entry = true;
    } else if (p == "small") {
      job.small_pages = true;
    } else if (p.rfind("dup=", 0) == 0) {
      job.dup =
          std::max<std::size_t>(1, std::strtoull(p.c_str() + 4, nullptr, 10));
    } else if (p == "watched") {
      job.watched = true;
    } else if (p.rfind("share=", 0) == 0) {
      job.share = std::strtod(p.c_str() + 6, nullptr);
    } else if (p.rfind("rows=", 0) == 0) {
      job.rows = std::strtoull(p.c_str() + 5, nullptr, 10);
    } else if (p.rfind("cols=", 0) == 0) {
      job.columns = std::strtoull(p.c_str() + 5, nullptr, 10);
    } else if (p.rfind("step=", 0) == 0) {
      job.step = std::strtoull(p.c_str() + 5, nullptr, 10);
    } else {
      return false;
    }
  }
  if (!job.type_given) {
    job.type = job.metric->native(job.normalize);
  }
  return true;
}

// A sum over the cells, as a check that runs agree.
double checksum(const Buffer& buffer, CellType type) {
  double sum = 0;
  const std::size_t cells = buffer.size() / cell_size(type);
  for (std::size_t k = 0; k < cells; ++k) {
    switch (type) {
      case CellType::u32:
        sum += reinterpret_cast<const std::uint32_t*>(buffer.data())[k];
        break;
      case CellType::u16:
        sum += reinterpret_cast<const std::uint16_t*>(buffer.data())[k];
        break;
      case CellType::u64:
        sum += static_cast<double>(
            reinterpret_cast<const std::uint64_t*>(buffer.data())[k]);
        break;
      case CellType::f64:
        sum += reinterpret_cast<const double*>(buffer.data())[k];
        break;
      case CellType::f32:
        sum += reinterpret_cast<const float*>(buffer.data())[k];
        break;
    }
  }
  return sum;
}

bool known_variant(const Job& job) {
  if (job.variant.empty()) return true;
  if (job.metric->kernel.family == Family::rf) {
    const auto* v = cpu::find(detail::rf_dense_variants(), job.variant);
    return v != nullptr && v->supported();
  }
  const auto* v = cpu::find(detail::weighted_dense_variants(), job.variant);
  return v != nullptr && v->supported();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s trees.nwk [--runs N] [--threads K] "
                 "[metric[:variant][/option...] ...]\n",
                 argv[0]);
    return 2;
  }
  int runs = 3;
  std::size_t threads = 0;
  std::vector<std::string> args(argv + 2, argv + argc);
  while (args.size() >= 2 && (args[0] == "--runs" || args[0] == "--threads")) {
    if (args[0] == "--runs") runs = std::max(1, std::atoi(args[1].c_str()));
    if (args[0] == "--threads")
      threads = std::strtoull(args[1].c_str(), nullptr, 10);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.empty()) args = {"rf", "kf", "wrf"};
  std::unique_ptr<tbb::global_control> limit;
  if (threads != 0) {
    limit = std::make_unique<tbb::global_control>(
        tbb::global_control::max_allowed_parallelism, threads);
  }
  std::vector<Job> jobs;
  for (const std::string& arg : args) {
    Job job;
    if (!parse_job(arg, job) || !known_variant(job)) {
      std::fprintf(stderr, "%s: not a job this CPU can run\n", arg.c_str());
      return 2;
    }
    jobs.push_back(job);
  }
  std::printf("threads: %zu (pool %zu)\n",
              threads != 0 ? threads : pool::thread_count(),
              pool::thread_count());

  bool weighted_read = false;
  std::unique_ptr<snapshot::Snapshots> set;
  for (const Job& job : jobs) {
    const bool weighted = job.metric->kernel.family == Family::weighted;
    if (!set || weighted != weighted_read) {
      set.reset();
      FileSource source(argv[1]);
      const auto start = std::chrono::steady_clock::now();
      auto read = snapshot::from_newick_iter_opts(source, /*rooted=*/false,
                                                  weighted, false);
      if (!read) {
        std::fprintf(stderr, "%s\n", read.error().text.c_str());
        return 1;
      }
      set = std::make_unique<snapshot::Snapshots>(std::move(read).value());
      weighted_read = weighted;
      std::printf("read %zu trees (%s) in %.2f s\n", set->tree_count(),
                  weighted ? "with lengths" : "topologies",
                  seconds_since(start));
    }
    const std::size_t n = set->tree_count();
    const Family family = weighted ? Family::weighted : Family::rf;
    const double share = job.share >= 0 ? job.share
                         : weighted     ? WEIGHTED_DENSE_SHARE_DEFAULT
                                        : RF_DENSE_SHARE_DEFAULT;
    EngineSettings settings =
        weighted ? weighted_settings(n, share, pool::thread_count())
                 : rf_settings(n, share, pool::thread_count());
    settings.rf_kernel = weighted ? "" : job.variant;
    settings.weighted_kernel = weighted ? job.variant : "";
    if (!job.dedupe) settings.dedupe = Dedupe::never;
    settings.rf_rows = settings.weighted_rows = job.rows;
    settings.task_columns = job.columns;
    settings.step_columns = job.step;

    std::size_t rows = n, cols = n, r0 = 0, c0 = 0;
    std::uint64_t pairs = square_pairs(n);
    if (job.tile != 0) {
      if (3 * job.tile > n) {
        std::fprintf(stderr, "%s: needs %zu trees\n", job.text.c_str(),
                     3 * job.tile);
        return 2;
      }
      rows = cols = job.tile;
      r0 = job.tile;
      c0 = 2 * job.tile;
      pairs = rectangle_pairs(rows, cols);
    }
    const std::size_t cells = job.tile == 0 && job.form == SquareForm::condensed
                                  ? static_cast<std::size_t>(square_pairs(n))
                                  : rows * cols;
    Buffer buffer(cells * cell_size(job.type), job.small_pages || job.entry);
    const std::string name =
        job.variant.empty()
            ? (weighted ? cpu::fastest(detail::weighted_dense_variants()).name
                        : cpu::fastest(detail::rf_dense_variants()).name)
            : job.variant;

    double best = 1e300, layout_best = 1e300, cpu_best = 1e300;
    std::size_t dense = 0;
    std::size_t classes = 0;
    for (int run = 0; run < runs; ++run) {
      if (job.entry) {
        // A fresh set each run: its layout is part of the path.
        const sets::TreeSet entry_set(snapshot::Snapshots(*set), false);
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = cpu_seconds();
        sets::Request request;
        request.metric = job.metric;
        sets::Tuning tuning;
        tuning.rf_share = tuning.weighted_share = share;
        tuning.threads = pool::thread_count();
        sets::compute_square(entry_set, sets::Rows{}, request,
                             {buffer.data(), job.type, n}, tuning);
        best = std::min(best, seconds_since(start));
        cpu_best = std::min(cpu_best, cpu_seconds() - cpu_start);
        continue;
      }
      auto start = std::chrono::steady_clock::now();
      const ColumnPlan plan =
          make_plan(set->freqs, n, family, settings.threshold);
      std::vector<std::uint32_t> order;
      if (job.dup > 1) {
        for (std::size_t k = 0; k < n; ++k) {
          order.push_back(static_cast<std::uint32_t>(k - k % job.dup));
        }
      }
      const Layout layout = Layout::build(LayoutSource{set->snaps, order, {}},
                                          plan, family, settings);
      layout_best = std::min(layout_best, seconds_since(start));
      dense = layout.dense_columns();
      classes = weighted ? 0 : layout.rf().class_count;
      BlockOptions options;
      options.metric = job.metric;
      options.params.normalize = job.normalize;
      const CellBuffer out{buffer.data(), job.type, cols};
      GapWatcher watcher;
      std::unique_ptr<pool::Scope> scope;
      if (job.watched) {
        scope = std::make_unique<pool::Scope>(watcher,
                                              std::chrono::milliseconds(0));
      }
      start = std::chrono::steady_clock::now();
      const double cpu_start = cpu_seconds();
      if (job.tile != 0) {
        compute_rectangle(layout, View::range(r0, rows), layout,
                          View::range(c0, cols), out, options, settings);
      } else {
        compute_square(layout, View::range(0, n), job.form, out, options,
                       settings);
      }
      best = std::min(best, seconds_since(start));
      cpu_best = std::min(cpu_best, cpu_seconds() - cpu_start);
      if (job.watched) {
        std::printf("  polls %ld, longest gap between two %.1f ms\n",
                    watcher.polls(), watcher.longest() * 1e3);
      }
    }
    std::printf(
        "%-24s n=%zu %s dense=%zu classes=%zu layout %.3f s, block %.3f s "
        "(cpu %.3f s): %.1f M pairs/s (%.1f per cpu s); matrix %.0f MiB, "
        "peak RSS %.0f MiB; sum=%.9g\n",
        job.text.c_str(), n, name.c_str(), dense, classes,
        job.entry ? 0.0 : layout_best, best, cpu_best,
        static_cast<double>(pairs) / best / 1e6,
        static_cast<double>(pairs) / cpu_best / 1e6,
        static_cast<double>(buffer.size()) / (1 << 20), peak_rss_mib(),
        checksum(buffer, job.type));
  }
  return 0;
}
