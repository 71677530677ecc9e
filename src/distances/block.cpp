// The block driver: views resolved into layouts, repeated topologies folded
// away, the block cut into tasks, and each task's scratch cast into the
// caller's buffer.
//
// A task produces its cells in the metric's own type (u32 RF counts, f64
// weighted distances) into a scratch tile that stays in cache, and only then
// writes the caller's cells, each exactly once: the cast, the normalisation
// and, for a full square, the mirror image are all done on the way out, so
// the buffer is never read and no pass over it follows the tasks.
#include "distances/block.hpp"

#include <xmmintrin.h>

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "common/checked.hpp"
#include "common/cpu.hpp"
#include "common/pool.hpp"
#include "distances/aligned.hpp"
#include "distances/rf.hpp"
#include "distances/transpose.hpp"
#include "distances/weighted.hpp"
#include "distances/weighted_dense.hpp"

namespace tesselmark::distances {

namespace {

using detail::BlockSides;
using detail::TileCells;
using detail::TileRange;

enum class Shape { rectangle, full, upper, condensed };

// RF blocks over few distinct topologies: D holds the distances among one
// tree of each class, row class by column class.
struct Folded {
  std::vector<std::uint32_t> d;
  std::size_t d_cols = 0;
  std::vector<std::uint32_t> row_class;  // per block row, into D's rows
  std::vector<std::uint32_t> col_class;  // per block column
};

struct Job {
  BlockSides sides;
  std::size_t rows = 0;
  std::size_t cols = 0;
  Shape shape = Shape::rectangle;
  BlockOptions options;
  CellBuffer out;
  const detail::RfDenseVariant* rf = nullptr;
  const detail::WeightedDenseVariant* weighted = nullptr;
  const Folded* folded = nullptr;
  // Cells of two positions of one root tree are zero (beyond the diagonal
  // of a square, which is always zero).
  bool same_trees = false;
  std::size_t band = 0;   // rows per task
  std::size_t chunk = 0;  // columns per task
  std::size_t step = 0;   // columns per step of a task
  bool stream = false;    // streaming stores
};

std::size_t cell_size(CellType type) {
  switch (type) {
    case CellType::u16:
      return 2;
    case CellType::u32:
    case CellType::f32:
      return 4;
    case CellType::f64:
      break;
  }
  return 8;
}

// ---- scratch -----------------------------------------------------------

// One buffer per thread, type and use, kept from task to task.
template <class T, int USE>
T* scratch(std::size_t cells) {
  thread_local LineVector<T> buffer;
  if (buffer.size() < cells) buffer.resize(cells);
  return buffer.data();
}

constexpr int CELLS = 0;  // a producer's cells
constexpr int CAST = 1;   // the same in the caller's type

// A scratch row stride of at least `cells` cells: whole 16-byte blocks and
// one cache line more, so that the rows of a tile, read down a column, do
// not all fall into the same few sets of the first-level cache (as they
// would a power-of-two number of bytes apart).
template <class T>
std::size_t padded(std::size_t cells) {
  constexpr std::size_t BLOCK = 16 / sizeof(T);
  return (cells + BLOCK - 1) / BLOCK * BLOCK + 64 / sizeof(T);
}

// ---- storing -----------------------------------------------------------

// The cell value in the caller's type.
template <class Out, class Native>
struct Convert {
  static constexpr bool IDENTITY = std::is_same_v<Out, Native>;
  Out operator()(Native x, std::size_t, std::size_t) const {
    return static_cast<Out>(x);
  }
};

// RF / (s_row + s_col), 0.0 where both are 0, in double, then cast.
template <class Out>
struct Normalize {
  static constexpr bool IDENTITY = false;
  const Job* job;
  Out operator()(std::uint32_t x, std::size_t u, std::size_t v) const {
    const BlockSides& s = job->sides;
    const double both =
        static_cast<double>(s.rows->split_count(s.row_position(u))) +
        static_cast<double>(s.cols->split_count(s.col_first + v));
    return static_cast<Out>(both == 0.0 ? 0.0 : static_cast<double>(x) / both);
  }
};

// A tile in the caller's type: cell (u, v) at data[(u - u0) * stride + v -
// v0]; in a triangle only the cells v > u hold values.
template <class Out>
struct Typed {
  const Out* data;
  std::size_t stride;

  const Out* row(const TileRange& r, std::size_t u) const noexcept {
    return data + (u - r.u0) * stride;
  }
};

template <class Out, class Native, class Conv>
Typed<Out> cast_tile(const Job& job, const TileRange& r,
                     const TileCells<Native>& cells, Conv conv) {
  if constexpr (Conv::IDENTITY) {
    return {cells.data + cells.lead, cells.stride};
  } else {
    const std::size_t width = padded<Out>(r.v1 - r.v0);
    Out* out = scratch<Out, CAST>((r.u1 - r.u0) * width);
    for (std::size_t u = r.u0; u < r.u1; ++u) {
      const Native* from = cells.row(r, u);
      Out* to = out + (u - r.u0) * width;
      const std::size_t lo = job.sides.triangle ? std::max(r.v0, u + 1) : r.v0;
      for (std::size_t v = lo; v < r.v1; ++v) {
        to[v - r.v0] = conv(from[v - r.v0], u, v);
      }
    }
    return {out, width};
  }
}

// The cells (v, u), v > u, of a triangle's tile: blocks of 16 bytes a side
// above the diagonal are transposed in registers, left to right along each
// group of written rows so that their lines fill up in order.
template <bool STREAM, class Out, class Src>
void store_mirror(const Job& job, const TileRange& r, Typed<Src> t) {
  constexpr std::size_t B = detail::BLOCK_SIDE<Out>;
  Out* const base = static_cast<Out*>(job.out.base);
  const std::size_t stride = job.out.stride;
  const std::size_t u0 = r.u0, u1 = r.u1, v0 = r.v0, v1 = r.v1;
  const Src* const from = t.data;
  const std::size_t from_stride = t.stride;
  for (std::size_t vb = v0; vb < v1; vb += B) {
    const std::size_t ve = std::min(v1, vb + B);
    Out* const to = base + vb * stride;
    const Src* const column = from + (vb - v0);
    std::size_t ub = u0;
    if (ve - vb == B) {
      // Whole blocks strictly above the diagonal.
      const std::size_t full = std::min(u1, vb);
      for (; ub + B <= full; ub += B) {
        detail::transpose_block<STREAM>(column + (ub - u0) * from_stride,
                                        from_stride, to + ub, stride);
      }
    }
    for (; ub < u1 && ub + 1 < ve; ub += B) {
      const std::size_t ue = std::min(u1, ub + B);
      for (std::size_t v = vb; v < ve; ++v) {
        for (std::size_t u = ub; u < std::min(ue, v); ++u) {
          base[v * stride + u] =
              static_cast<Out>(from[(u - u0) * from_stride + (v - v0)]);
        }
      }
    }
  }
}

// `t` holds the caller's cell type, or u32 cells that narrow to u16.
template <bool STREAM, class Out, class Src>
void store_typed(const Job& job, const TileRange& r, Typed<Src> t) {
  Out* base = static_cast<Out*>(job.out.base);
  const std::size_t stride = job.out.stride;
  if (job.shape == Shape::rectangle) {
    for (std::size_t u = r.u0; u < r.u1; ++u) {
      detail::copy_cells<STREAM>(t.row(r, u), base + u * stride + r.v0,
                                 r.v1 - r.v0);
    }
    return;
  }
  const std::size_t n = job.rows;
  for (std::size_t u = r.u0; u < r.u1; ++u) {
    const std::size_t lo = std::max(r.v0, u + 1);
    const Src* from = t.row(r, u) + (lo - r.v0);
    if (job.shape == Shape::condensed) {
      // Row u's cells start at n*u - u(u+1)/2 for v = u + 1.
      if (lo < r.v1) {
        detail::copy_cells<STREAM>(
            from, base + (n * u - u * (u + 1) / 2 + (lo - u - 1)), r.v1 - lo);
      }
      continue;
    }
    Out* to = base + u * stride;
    if (r.v0 <= u && u < r.v1) to[u] = Out{};
    if (lo < r.v1) detail::copy_cells<STREAM>(from, to + lo, r.v1 - lo);
  }
  if (job.shape != Shape::full) return;
  // Transposed blocks stream only when every one of their rows starts on a
  // 16-byte boundary.
  const bool aligned = reinterpret_cast<std::uintptr_t>(base) % 16 == 0 &&
                       stride * sizeof(Out) % 16 == 0 &&
                       r.u0 * sizeof(Out) % 16 == 0;
  if (STREAM && aligned) {
    store_mirror<true, Out>(job, r, t);
  } else {
    store_mirror<false, Out>(job, r, t);
  }
}

template <class Out, class Native, class Conv>
void store(const Job& job, const TileRange& r, const TileCells<Native>& cells,
           Conv conv) {
  // RF counts narrow to u16 as they are copied and transposed.
  constexpr bool NARROW = std::is_same_v<Conv, Convert<Out, Native>> &&
                          std::is_same_v<Out, std::uint16_t> &&
                          std::is_same_v<Native, std::uint32_t>;
  if constexpr (NARROW) {
    const Typed<Native> t{cells.data + cells.lead, cells.stride};
    if (job.stream) {
      store_typed<true, Out>(job, r, t);
    } else {
      store_typed<false, Out>(job, r, t);
    }
  } else {
    const Typed<Out> t = cast_tile<Out>(job, r, cells, conv);
    if (job.stream) {
      store_typed<true, Out>(job, r, t);
    } else {
      store_typed<false, Out>(job, r, t);
    }
  }
}

template <class Native>
void store_cells(const Job& job, const TileRange& r,
                 const TileCells<Native>& cells) {
  if constexpr (std::is_same_v<Native, std::uint32_t>) {
    if (job.options.normalize) {
      if (job.out.type == CellType::f64) {
        store<double>(job, r, cells, Normalize<double>{&job});
      } else {
        store<float>(job, r, cells, Normalize<float>{&job});
      }
    } else if (job.out.type == CellType::u32) {
      store<std::uint32_t>(job, r, cells, Convert<std::uint32_t, Native>{});
    } else {
      store<std::uint16_t>(job, r, cells, Convert<std::uint16_t, Native>{});
    }
  } else {
    if (job.out.type == CellType::f64) {
      store<double>(job, r, cells, Convert<double, Native>{});
    } else {
      store<float>(job, r, cells, Convert<float, Native>{});
    }
  }
}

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
  } else if (job.options.metric == Metric::rf) {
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
  } else {
    TileCells<double> cells{nullptr, padded<double>(r.v1 - r.v0), 0};
    cells.data = scratch<double, CELLS>(rows * cells.stride);
    detail::weighted_tile(job.options.metric == Metric::kf
                              ? WeightedMetric::kf
                              : WeightedMetric::wrf,
                          *job.weighted, s, r, cells, cursors);
    if (job.same_trees) zero_same_trees(job, r, cells);
    store_cells(job, r, cells);
  }
}

// A task: a band of rows against a range of columns, in steps of columns
// whose cells stay in cache from the kernel to the store. The sparse
// cursors carry over from step to step.
void run_task(const Job& job, const TileRange& task) {
  thread_local std::vector<detail::SparseCursor> cursors;
  if (job.folded == nullptr) start_cursors(job.sides, task, cursors);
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
  if (job.options.metric == Metric::rf) {
    job.band = settings.rf_rows != 0 ? settings.rf_rows : RF_BAND;
    job.step = RF_STEP;
    job.chunk = RF_CHUNK;
  } else {
    job.band = settings.weighted_rows != 0
                   ? settings.weighted_rows
                   : weighted_band(extent, pool::thread_count());
    job.step = weighted_step(job.band);
    job.chunk = std::max(job.step, WEIGHTED_TASK_PAIRS / job.band);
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
  TM_CHECK(a.comparable(b));
  if (options.metric == Metric::rf) {
    TM_CHECK(a.family() == Family::rf);
    if (options.normalize) {
      TM_CHECK(out.type == CellType::f64 || out.type == CellType::f32);
    } else {
      TM_CHECK(out.type == CellType::u32 || out.type == CellType::u16);
    }
  } else {
    TM_CHECK(a.family() == Family::weighted && !options.normalize);
    TM_CHECK(out.type == CellType::f64 || out.type == CellType::f32);
  }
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
  if (job.options.metric == Metric::rf) {
    job.rf = &cpu::choose(detail::rf_dense_variants(), settings.rf_kernel);
  } else {
    job.weighted = &cpu::choose(detail::weighted_dense_variants(),
                                settings.weighted_kernel);
  }
}

// ---- folding repeated topologies ---------------------------------------

// The distinct classes of `count` positions, in order of first appearance:
// their first positions, and each position's index among them.
struct Classes {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> of;
};

template <class Position>
Classes distinct_classes(const RfPart& rf, std::size_t count,
                         Position&& position) {
  Classes c;
  c.of.resize(count);
  std::vector<std::uint32_t> index(rf.class_count, UINT32_MAX);
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t p = position(k);
    std::uint32_t& slot = index[rf.classes[p]];
    if (slot == UINT32_MAX) {
      slot = static_cast<std::uint32_t>(c.first.size());
      c.first.push_back(static_cast<std::uint32_t>(p));
    }
    c.of[k] = slot;
  }
  return c;
}

// Whether a block of `cells` cells is worth folding into `folded` cells:
// when it saves most of the work, and the distances among the distinct
// topologies take a small part of the block's memory (a sixteenth at most,
// and at most 64 MiB).
bool worth_folding(Dedupe mode, std::uint64_t folded, std::uint64_t cells) {
  constexpr std::uint64_t MOST_FOLDED = std::uint64_t{1} << 24;
  switch (mode) {
    case Dedupe::never:
      return false;
    case Dedupe::always:
      return folded < cells;
    case Dedupe::automatic:
      break;
  }
  return folded <= MOST_FOLDED && folded * 16 <= cells;
}

EngineSettings unfolded(const EngineSettings& settings) {
  EngineSettings inner = settings;
  inner.dedupe = Dedupe::never;
  return inner;
}

BlockOptions plain_rf() {
  BlockOptions options;
  options.metric = Metric::rf;
  return options;
}

}  // namespace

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
  job.out = out;
  job.same_trees = a.root() == b.root();
  choose_kernels(job, settings);
  shape_tasks(job, settings);

  Folded folded;
  if (options.metric == Metric::rf && settings.dedupe != Dedupe::never &&
      !(a.rf().distinct && b.rf().distinct)) {
    Classes r = distinct_classes(a.rf(), job.rows,
                                 [&](std::size_t u) { return rows.at(u); });
    Classes c = distinct_classes(b.rf(), job.cols,
                                 [&](std::size_t v) { return cols.first + v; });
    const std::uint64_t cells = rectangle_pairs(job.rows, job.cols);
    if (worth_folding(settings.dedupe,
                      rectangle_pairs(r.first.size(), c.first.size()), cells)) {
      folded.d_cols = c.first.size();
      folded.d.resize(checked_mul(r.first.size(), folded.d_cols));
      compute_rectangle(a, View::of(r.first), b, View::of(c.first),
                        {folded.d.data(), CellType::u32, folded.d_cols},
                        plain_rf(), unfolded(settings));
      folded.row_class = std::move(r.of);
      folded.col_class = std::move(c.of);
      job.folded = &folded;
    }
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
  job.out = out;
  job.same_trees = layout.has_repeats();
  choose_kernels(job, settings);
  shape_tasks(job, settings);

  Folded folded;
  if (options.metric == Metric::rf && settings.dedupe != Dedupe::never &&
      !layout.rf().distinct) {
    Classes c = distinct_classes(
        layout.rf(), n, [&](std::size_t u) { return positions.first + u; });
    const std::size_t k = c.first.size();
    if (worth_folding(settings.dedupe, rectangle_pairs(k, k),
                      rectangle_pairs(n, n))) {
      folded.d_cols = k;
      folded.d.resize(checked_mul(k, k));
      compute_square(layout, View::of(c.first), SquareForm::full,
                     {folded.d.data(), CellType::u32, k}, plain_rf(),
                     unfolded(settings));
      folded.col_class = c.of;
      folded.row_class = std::move(c.of);
      job.folded = &folded;
    }
  }
  run(job);
}

}  // namespace tesselmark::distances
