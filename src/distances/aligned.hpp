// Cache-line aligned vectors for the kernels' vector loads. A 64-byte load
// from a vector that malloc placed at a 16-byte boundary would straddle two
// cache lines three times out of four; aligned storage keeps every load of
// a 512-bit register within one line.
#pragma once

#include <cstddef>
#include <new>
#include <vector>

namespace tesselmark::distances {

inline constexpr std::size_t CACHE_LINE = 64;

template <class T>
struct LineAllocator {
  using value_type = T;

  LineAllocator() noexcept = default;
  template <class U>
  LineAllocator(const LineAllocator<U>&) noexcept {}

  T* allocate(std::size_t count) {
    if (count > static_cast<std::size_t>(-1) / sizeof(T)) {
      throw std::bad_alloc();
    }
    return static_cast<T*>(
        ::operator new (count * sizeof(T), std::align_val_t{CACHE_LINE}));
  }
  void deallocate(T* p, std::size_t) noexcept {
    ::operator delete (p, std::align_val_t{CACHE_LINE});
  }

  template <class U>
  bool operator==(const LineAllocator<U>&) const noexcept {
    return true;
  }
};

template <class T>
using LineVector = std::vector<T, LineAllocator<T>>;

}  // namespace tesselmark::distances
