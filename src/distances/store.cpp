// Storing a step's cells: the metric's own cells (u32 or u64 counts, or
// doubles), computed into scratch that stays in cache, go into the caller's
// buffer exactly once each. The cast, RF's normalisation and, for a full
// square, the mirror image are all done on the way out, so the buffer is
// never read and no pass over it follows the tasks.
#include <algorithm>
#include <type_traits>

#include "distances/block_job.hpp"
#include "common/transpose.hpp"

namespace tesselmark::distances::detail {

namespace {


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
  constexpr std::size_t B = transpose::BLOCK_SIDE<Out>;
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
        transpose::transpose_block<STREAM>(column + (ub - u0) * from_stride,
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
      transpose::copy_cells<STREAM>(t.row(r, u), base + u * stride + r.v0,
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
        transpose::copy_cells<STREAM>(
            from, base + (n * u - u * (u + 1) / 2 + (lo - u - 1)), r.v1 - lo);
      }
      continue;
    }
    Out* to = base + u * stride;
    if (r.v0 <= u && u < r.v1) to[u] = Out{};
    if (lo < r.v1) transpose::copy_cells<STREAM>(from, to + lo, r.v1 - lo);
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


}  // namespace

void store_cells(const Job& job, const TileRange& r,
                 const TileCells<std::uint32_t>& cells) {
  using Native = std::uint32_t;
  if (job.options.params.normalize) {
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
}

void store_cells(const Job& job, const TileRange& r,
                 const TileCells<std::uint64_t>& cells) {
  using Native = std::uint64_t;
  switch (job.out.type) {
    case CellType::u64:
      store<std::uint64_t>(job, r, cells, Convert<std::uint64_t, Native>{});
      break;
    case CellType::f64:
      store<double>(job, r, cells, Convert<double, Native>{});
      break;
    default:
      store<float>(job, r, cells, Convert<float, Native>{});
      break;
  }
}

void store_cells(const Job& job, const TileRange& r,
                 const TileCells<double>& cells) {
  if (job.out.type == CellType::f64) {
    store<double>(job, r, cells, Convert<double, double>{});
  } else {
    store<float>(job, r, cells, Convert<float, double>{});
  }
}

}  // namespace tesselmark::distances::detail
