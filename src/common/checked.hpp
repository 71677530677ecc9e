// Size arithmetic that cannot wrap. Every size derived from a tree count,
// leaf count or split count goes through these, so a size that does not fit
// the address space becomes std::bad_alloc (MemoryError in Python) instead
// of a short buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace tesselmark {

[[noreturn, gnu::cold]] inline void size_overflow() { throw std::bad_alloc(); }

inline std::size_t checked_mul(std::size_t a, std::size_t b) {
  std::size_t r;
  if (__builtin_mul_overflow(a, b, &r)) size_overflow();
  return r;
}

inline std::size_t checked_add(std::size_t a, std::size_t b) {
  std::size_t r;
  if (__builtin_add_overflow(a, b, &r)) size_overflow();
  return r;
}

// n*n cells of `cell_size` bytes each; throws std::bad_alloc if the byte
// count does not fit in a signed machine word (the largest object size).
inline std::size_t matrix_cells(std::size_t n, std::size_t cell_size) {
  std::size_t cells = checked_mul(n, n);
  std::size_t bytes = checked_mul(cells, cell_size);
  if (bytes > static_cast<std::size_t>(PTRDIFF_MAX)) size_overflow();
  return cells;
}

}  // namespace tesselmark
