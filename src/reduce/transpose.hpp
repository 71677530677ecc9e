// A tile's transpose: the lower half of a stored square is the upper
// half's tiles transposed, and a plain element-by-element transpose of a
// 4096 x 4096 tile misses the cache on every write (rows 16 KB apart). In
// blocks of BLOCK x BLOCK cells both the reads and the writes stay within
// a few cache lines per row:
//
//   in (rows x cols)              out (cols x rows)
//   ┌──┬──┬──┐                    ┌──┬──┐
//   │a │b │c │        ──▶         │aᵀ│dᵀ│
//   ├──┼──┼──┤                    ├──┼──┤
//   │d │e │f │                    │bᵀ│eᵀ│
//   └──┴──┴──┘                    ├──┼──┤
//                                 │cᵀ│fᵀ│
//                                 └──┴──┘
//
// Cells are copied as bits, so any element type of one size works alike.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tesselmark::reduce {

// out[j * rows + i] = in[i * cols + j] for every cell; `in` and `out` must
// not overlap. T is an unsigned integer of the cells' size.
template <class T>
void transpose(const T* in, std::size_t rows, std::size_t cols, T* out);

}  // namespace tesselmark::reduce
