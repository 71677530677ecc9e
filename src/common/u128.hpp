// 128-bit split keys. The compiler's unsigned __int128 compares as the
// unsigned 128-bit number, that is high halves first, then low halves.
#pragma once

#include <cstdint>

namespace tesselmark {

using u128 = unsigned __int128;

constexpr u128 make_u128(std::uint64_t hi, std::uint64_t lo) {
  return (static_cast<u128>(hi) << 64) | lo;
}
constexpr std::uint64_t hi64(u128 v) { return static_cast<std::uint64_t>(v >> 64); }
constexpr std::uint64_t lo64(u128 v) { return static_cast<std::uint64_t>(v); }

}  // namespace tesselmark
