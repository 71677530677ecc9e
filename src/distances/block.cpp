// The block driver: views resolved into layouts, repeated topologies folded
// away (fold.cpp), the block cut into tasks, each task's steps computed by
// the metric's kernel into scratch and stored into the caller's buffer
// (store.cpp).
//
// Which kernel runs is the metric's row (metric.hpp): its family says how
// the layouts hold the trees, and with it which pass fills a step.
#include "distances/block.hpp"

#include <xmmintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/checked.hpp"
#include "common/cpu.hpp"
#include "common/pool.hpp"
#include "distances/block_job.hpp"

namespace tesselmark::distances {

namespace {

using detail::BlockSides;
using detail::CELLS;
using detail::Folded;
using detail::Job;
using detail::padded;
using detail::scratch;
using detail::Shape;
using detail::store_cells;
using detail::TileCells;

// Zero in the cells of two positions of the same root tree.
template <class Native>
void zero_same_trees(const Job& job, const TileRange& r,
                     const TileCells<Native>& cells) {
  const BlockSides& s = job.sides;
  const std::size_t first = s.col_first + r.v0;
  const std::size_t last = s.col_first + r.v1;
  for (std::size_t u = r.u0; u < r.u1; ++u) {
    const std::uint32_t o = s.rows->origin(s.row_position(u));
    Native* row = cells.row(r, u);
    s.cols->for_each_position_of(o, [&](std::size_t p) {
      if (p < first || p >= last) return;
      const std::size_t v = p - s.col_first;
      if (s.triangle && v <= u) return;
      row[v - r.v0] = Native{};
    });
  }
}

std::uint64_t tile_pairs(const Job& job, const TileRange& r) {
  if (!job.sides.triangle) {
    return rectangle_pairs(r.u1 - r.u0, r.v1 - r.v0);
  }
  std::uint64_t pairs = 0;
  for (std::size_t u = r.u0; u < r.u1; ++u) {
    const std::size_t lo = std::max(r.v0, u + 1);
    if (lo < r.v1) pairs += r.v1 - lo;
  }
  return pairs;
}

// ---- one task ----------------------------------------------------------

// Per own sparse entry of the task's rows, in row and entry order: the
// postings of its column from the row's first column on.
void start_cursors(const BlockSides& s, const TileRange& task,
                   std::vector<detail::SparseCursor>& cursors) {
  const Postings& own_index = s.rows->postings();
  const Postings& posted = s.cols->postings();
  const std::uint32_t* trees = posted.trees.data();
  // The rank recorded with a row's own entry finds the postings after it
  // without a search, when the row's own postings are the columns'.
  const bool ranked = s.triangle && s.rows == s.cols;
  cursors.clear();
  for (std::size_t u = task.u0; u < task.u1; ++u) {
    const std::size_t p = s.row_position(u);
    const std::size_t first =
        s.col_first + (s.triangle ? std::max(task.v0, u + 1) : task.v0);
    const Postings::Own own = own_index.own(p);
    const bool weighted = !own.block->lengths.empty();
    for (std::size_t e = own.begin; e < own.end; ++e) {
      const std::uint32_t c = own.block->columns[e];
      const std::size_t end = posted.column_end(c);
      std::size_t next;
      if (ranked && first == p + 1) {
        next = own_index.later_own(own, e);
      } else {
        next = static_cast<std::size_t>(
            std::lower_bound(trees + posted.offsets[c], trees + end,
                             static_cast<std::uint32_t>(
                                 std::min<std::size_t>(first, UINT32_MAX))) -
            trees);
      }
      cursors.push_back({next, end, weighted ? own.block->lengths[e] : 0.0});
    }
  }
}

// The forms family: cell (u, v) of the step at cells[(u - u0) * stride +
// v - v0], 8 bytes each.
template <class Native>
void form_step(const Job& job, const TileRange& r) {
  const Kernel& kernel = job.metric->kernel;
  TileCells<Native> cells{nullptr, padded<Native>(r.v1 - r.v0), 0};
  cells.data = scratch<Native, CELLS>((r.u1 - r.u0) * cells.stride);
  const BlockSides& s = job.sides;
  const FormSides sides{&s.rows->forms(), &s.cols->forms(), job.row_trees,
                        job.col_trees, s.triangle};
  kernel.tile(sides, r, cells.data, cells.stride, job.options.params);
  if (job.same_trees) zero_same_trees(job, r, cells);
  store_cells(job, r, cells);
}

void run_step(const Job& job, const TileRange& r,
              detail::SparseCursor* cursors) {
  const BlockSides& s = job.sides;
  const std::size_t rows = r.u1 - r.u0;
  if (job.folded != nullptr) {
    const Folded& f = *job.folded;
    TileCells<std::uint32_t> cells{nullptr, padded<std::uint32_t>(r.v1 - r.v0),
                                   0};
    cells.data = scratch<std::uint32_t, CELLS>(rows * cells.stride);
    for (std::size_t u = r.u0; u < r.u1; ++u) {
      const std::uint32_t* d = f.d.data() + f.row_class[u] * f.d_cols;
      std::uint32_t* row = cells.row(r, u);
      const std::size_t lo = s.triangle ? std::max(r.v0, u + 1) : r.v0;
      for (std::size_t v = lo; v < r.v1; ++v) {
        row[v - r.v0] = d[f.col_class[v]];
      }
    }
    store_cells(job, r, cells);
    return;
  }
  switch (job.metric->kernel.family) {
    case Family::rf: {
      const std::size_t first = s.col_first + r.v0;
      const std::size_t last = s.col_first + r.v1;
      const std::size_t g0 = first / GROUP_TREES;
      const std::size_t g1 = last / GROUP_TREES + (last % GROUP_TREES != 0);
      TileCells<std::uint32_t> cells{
          nullptr, padded<std::uint32_t>((g1 - g0) * GROUP_TREES),
          first % GROUP_TREES};
      cells.data = scratch<std::uint32_t, CELLS>(rows * cells.stride);
      detail::rf_tile(*job.rf, s, r, cells, cursors);
      if (job.same_trees) zero_same_trees(job, r, cells);
      store_cells(job, r, cells);
      return;
    }
    case Family::weighted: {
      TileCells<double> cells{nullptr, padded<double>(r.v1 - r.v0), 0};
      cells.data = scratch<double, CELLS>(rows * cells.stride);
      detail::weighted_tile(job.metric->kernel.weighted, *job.weighted, s, r,
                            cells, cursors);
      if (job.same_trees) zero_same_trees(job, r, cells);
      store_cells(job, r, cells);
      return;
    }
    case Family::forms:
      if (job.metric->native(job.options.params.normalize) == CellType::u64) {
        form_step<std::uint64_t>(job, r);
      } else {
        form_step<double>(job, r);
      }
      return;
  }
}

// A task: a band of rows against a range of columns, in steps of columns
// whose cells stay in cache from the kernel to the store. The sparse
// cursors carry over from step to step.
void run_task(const Job& job, const TileRange& task) {
  thread_local std::vector<detail::SparseCursor> cursors;
  cursors.clear();
  if (job.folded == nullptr && job.metric->kernel.family != Family::forms) {
    start_cursors(job.sides, task, cursors);
  }
  for (std::size_t s0 = task.v0; s0 < task.v1; s0 += job.step) {
    run_step(job, {task.u0, task.u1, s0, std::min(task.v1, s0 + job.step)},
             cursors.data());
  }
  // Streaming stores are weakly ordered: done before the loop's end
  // publishes the cells.
  if (job.stream) _mm_sfence();
  if (job.options.progress != nullptr) {
    job.options.progress->fetch_add(tile_pairs(job, task),
                                    std::memory_order_relaxed);
  }
}

// Writes one cell in every page of the block's cells (which all get their
// values later), in parallel pieces of a few MiB. A fresh buffer's pages
// are then cleared by the kernel here, piece by piece, rather than all at
// once inside the first tasks that reach them: those would run for long,
// and a stop would wait for them.
void touch_pages(const Job& job) {
  constexpr std::size_t PAGE = 4096;
  constexpr std::size_t PIECE_BYTES = std::size_t{4} << 20;
  const std::size_t size = cell_size(job.out.type);
  auto* base = static_cast<unsigned char*>(job.out.base);
  auto touch = [&](std::size_t first, std::size_t cells) {
    unsigned char* at = base + first * size;
    for (std::size_t k = 0; k < cells * size; k += PAGE) {
      std::memset(at + k, 0, size);
    }
  };
  if (job.shape == Shape::condensed) {
    const std::size_t cells = static_cast<std::size_t>(square_pairs(job.rows));
    const std::size_t piece = PIECE_BYTES / size;
    pool::for_each_index(cells / piece + (cells % piece != 0),
                         [&](std::size_t k) {
                           touch(k * piece, std::min(piece, cells - k * piece));
                         });
    return;
  }
  const std::size_t row_bytes = std::max<std::size_t>(1, job.cols * size);
  const std::size_t rows = std::max<std::size_t>(1, PIECE_BYTES / row_bytes);
  pool::for_each_range(job.rows, rows, [&](std::size_t begin, std::size_t end) {
    for (std::size_t u = begin; u < end; ++u) {
      const std::size_t first = job.shape == Shape::upper ? u : 0;
      touch(u * job.out.stride + first, job.cols - first);
    }
  });
}

void run(const Job& job) {
  touch_pages(job);
  std::vector<TileRange> tasks;
  for (std::size_t u0 = 0; u0 < job.rows; u0 += job.band) {
    const std::size_t u1 = std::min(job.rows, u0 + job.band);
    // A square's tasks start on the diagonal: the first writes its zeros.
    for (std::size_t v0 = job.sides.triangle ? u0 : 0; v0 < job.cols;
         v0 += job.chunk) {
      tasks.push_back({u0, u1, v0, std::min(job.cols, v0 + job.chunk)});
    }
  }
  pool::for_each_index(tasks.size(),
                       [&](std::size_t k) { run_task(job, tasks[k]); });
}

// ---- task shapes -------------------------------------------------------

// RF: 32 rows per task, columns in steps of 512, whose bit rows (some
// 40 KiB) and cells (64 KiB) stay in cache from the kernel to the store
// (larger steps measured slower, smaller ones no faster); a task takes up
// to 32768 columns.
constexpr std::size_t RF_BAND = 32;
constexpr std::size_t RF_STEP = 512;
constexpr std::size_t RF_CHUNK = 32768;

// A weighted task of several bands of 8 rows reads its columns' rows from
// memory once for all its bands: up to 8 bands, as long as every thread
// still gets 16 tasks' worth of rows to balance the unequal rows.
std::size_t weighted_band(std::size_t n, std::size_t threads) {
  std::size_t rows = 8 * detail::TASK_ROWS;
  while (rows > detail::TASK_ROWS && n / rows < 16 * threads) rows /= 2;
  return rows;
}

// Columns per weighted step: the step's cells take about 512 KiB, a
// quarter of a typical second-level cache.
std::size_t weighted_step(std::size_t band) {
  constexpr std::size_t STEP_BYTES = std::size_t{1} << 19;
  return std::max<std::size_t>(64, STEP_BYTES / (band * sizeof(double)));
}

// A weighted task takes about 130,000 pairs (some 5 ms).
constexpr std::size_t WEIGHTED_TASK_PAIRS = std::size_t{1} << 17;

// Outputs this large go out with streaming stores: they would not stay in
// the cache anyway.
constexpr std::size_t STREAM_BYTES = std::size_t{16} << 20;

void shape_tasks(Job& job, const EngineSettings& settings) {
  const std::size_t extent = std::max(job.rows, job.cols);
  const Kernel& kernel = job.metric->kernel;
  switch (kernel.family) {
    case Family::rf:
      job.band = settings.rf_rows != 0 ? settings.rf_rows : RF_BAND;
      job.step = RF_STEP;
      job.chunk = RF_CHUNK;
      break;
    case Family::weighted:
      job.band = settings.weighted_rows != 0
                     ? settings.weighted_rows
                     : weighted_band(extent, pool::thread_count());
      job.step = weighted_step(job.band);
      job.chunk = std::max(job.step, WEIGHTED_TASK_PAIRS / job.band);
      break;
    case Family::forms:
      job.band = std::max<std::size_t>(1, kernel.shape.rows);
      job.step = std::max<std::size_t>(1, kernel.shape.step);
      job.chunk = std::max(job.step, kernel.shape.columns);
      break;
  }
  if (settings.task_columns != 0) job.chunk = settings.task_columns;
  if (settings.step_columns != 0) job.step = settings.step_columns;
  job.step = std::min(job.step, job.chunk);
  // The first step of a square's task holds the band's diagonal.
  job.step = std::max(job.step, job.band);
  job.chunk = std::max(job.chunk, job.step);
  const std::uint64_t cells = job.shape == Shape::rectangle
                                  ? rectangle_pairs(job.rows, job.cols)
                                  : rectangle_pairs(job.rows, job.rows);
  job.stream = cells * cell_size(job.out.type) >= STREAM_BYTES;
}

// ---- checks ------------------------------------------------------------

void check_cells(const Layout& a, const Layout& b, const BlockOptions& options,
                 const CellBuffer& out) {
  TM_CHECK(options.metric != nullptr);
  const MetricInfo& metric = *options.metric;
  TM_CHECK(a.comparable(b) && a.family() == metric.kernel.family);
  if (metric.kernel.family == Family::forms) {
    TM_CHECK(a.form_kind() == metric.kernel.form);
  }
  TM_CHECK(!options.params.normalize || metric.normalizable());
  TM_CHECK(writes(metric, options.params.normalize, out.type));
}

void check_view(const Layout& layout, View view) {
  if (view.list.empty()) {
    TM_CHECK(view.first <= layout.size() &&
             view.count <= layout.size() - view.first);
    return;
  }
  TM_CHECK(view.count == view.list.size());
  for (std::uint32_t p : view.list) TM_CHECK(p < layout.size());
}

void choose_kernels(Job& job, const EngineSettings& settings) {
  switch (job.metric->kernel.family) {
    case Family::rf:
      job.rf = &cpu::choose(detail::rf_dense_variants(), settings.rf_kernel);
      break;
    case Family::weighted:
      job.weighted = &cpu::choose(detail::weighted_dense_variants(),
                                  settings.weighted_kernel);
      break;
    case Family::forms:
      TM_CHECK(job.metric->kernel.tile != nullptr);
      break;
  }
}

// The forms family reads the tree of every block row and column.
void find_trees(Job& job) {
  if (job.metric->kernel.family != Family::forms) return;
  const BlockSides& s = job.sides;
  job.row_trees.resize(job.rows);
  for (std::size_t u = 0; u < job.rows; ++u) {
    job.row_trees[u] = s.rows->origin(s.row_position(u));
  }
  job.col_trees.resize(job.cols);
  for (std::size_t v = 0; v < job.cols; ++v) {
    job.col_trees[v] = s.cols->origin(s.col_first + v);
  }
}

}  // namespace

bool writes(const MetricInfo& metric, bool normalize, CellType type) {
  switch (metric.native(normalize)) {
    case CellType::u32:
      return type == CellType::u32 || type == CellType::u16;
    case CellType::u64:
      // Counts are exact in doubles up to 2^53.
      return type == CellType::u64 || is_float(type);
    default:
      return is_float(type);
  }
}

std::uint64_t rectangle_pairs(std::size_t rows, std::size_t cols) {
  return static_cast<std::uint64_t>(rows) * cols;
}

std::uint64_t square_pairs(std::size_t n) {
  const std::uint64_t count = n;
  return n == 0 ? 0 : count * (count - 1) / 2;
}

void compute_rectangle(const Layout& a, View rows, const Layout& b, View cols,
                       const CellBuffer& out, const BlockOptions& options,
                       const EngineSettings& settings) {
  check_cells(a, b, options, out);
  check_view(a, rows);
  check_view(b, cols);
  if (rows.size() == 0 || cols.size() == 0) return;
  TM_CHECK(out.base != nullptr && out.stride >= cols.size());
  if (!cols.list.empty()) {
    const Layout selected = b.select(cols.list);
    compute_rectangle(a, rows, selected, View::range(0, cols.size()), out,
                      options, settings);
    return;
  }

  Job job;
  job.sides = {&a, rows, &b, cols.first, false};
  job.rows = rows.size();
  job.cols = cols.size();
  job.shape = Shape::rectangle;
  job.options = options;
  job.metric = options.metric;
  job.out = out;
  job.same_trees = a.root() == b.root();
  choose_kernels(job, settings);
  shape_tasks(job, settings);
  find_trees(job);

  Folded folded;
  if (a.family() == Family::rf &&
      detail::fold_rectangle(a, rows, b, cols, settings, folded)) {
    job.folded = &folded;
  }
  run(job);
}

void compute_square(const Layout& layout, View positions, SquareForm form,
                    const CellBuffer& out, const BlockOptions& options,
                    const EngineSettings& settings) {
  check_cells(layout, layout, options, out);
  check_view(layout, positions);
  const std::size_t n = positions.size();
  if (n == 0 || (n == 1 && form == SquareForm::condensed)) return;
  TM_CHECK(out.base != nullptr);
  TM_CHECK(form == SquareForm::condensed || out.stride >= n);
  if (!positions.list.empty()) {
    const Layout selected = layout.select(positions.list);
    compute_square(selected, View::range(0, n), form, out, options, settings);
    return;
  }

  Job job;
  job.sides = {&layout, positions, &layout, positions.first, true};
  job.rows = n;
  job.cols = n;
  job.shape = form == SquareForm::full    ? Shape::full
              : form == SquareForm::upper ? Shape::upper
                                          : Shape::condensed;
  job.options = options;
  job.metric = options.metric;
  job.out = out;
  job.same_trees = layout.has_repeats();
  choose_kernels(job, settings);
  shape_tasks(job, settings);
  find_trees(job);

  Folded folded;
  if (layout.family() == Family::rf &&
      detail::fold_square(layout, positions, settings, folded)) {
    job.folded = &folded;
  }
  run(job);
}

}  // namespace tesselmark::distances
