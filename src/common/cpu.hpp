// The one place that knows which instruction sets this CPU has, and how a
// kernel family picks among its variants.
//
//   a family's table, most portable first:
//     { "portable", 0 }  { "avx2", AVX2 }  { "avx512bw", AVX512F|AVX512BW }
//                                                    ▲
//     features detected once ─────────────── the last entry whose needs
//                                            are all present, unless a
//                                            name forces another one
//
// A variant is any struct with `const char* name` and `std::uint32_t needs`
// (a mask of Feature bits). Every variant of a family gives the same bits,
// so the choice only changes speed.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/fault.hpp"

namespace tesselmark::cpu {

enum Feature : std::uint32_t {
  AVX2 = 1u << 0,
  AVX512F = 1u << 1,
  AVX512BW = 1u << 2,
  AVX512VL = 1u << 3,
  AVX512DQ = 1u << 4,
  AVX512VPOPCNTDQ = 1u << 5,
  PCLMUL = 1u << 6,  // carry-less multiplication (with SSE4.1's extracts)
};

// The features of this CPU (and of the operating system's register
// saving), detected on first use.
std::uint32_t detected() noexcept;

inline bool has(std::uint32_t needs) noexcept {
  return (detected() & needs) == needs;
}

// The entry called `name`, or null if the table has none.
template <class Variant>
const Variant* find(std::span<const Variant> table, std::string_view name) {
  for (const Variant& v : table) {
    if (name == v.name) return &v;
  }
  return nullptr;
}

// The last entry this CPU can run; the first one must run anywhere.
template <class Variant>
const Variant& fastest(std::span<const Variant> table) {
  TM_CHECK(!table.empty() && table.front().needs == 0);
  const Variant* best = &table.front();
  for (const Variant& v : table) {
    if (has(v.needs)) best = &v;
  }
  return *best;
}

// `forced` when it names an entry (which the CPU must be able to run),
// else the fastest one. Callers check names from outside against `find`
// and `has` first: here an unknown or unsupported name is a fault.
template <class Variant>
const Variant& choose(std::span<const Variant> table, std::string_view forced) {
  if (forced.empty()) return fastest(table);
  const Variant* v = find(table, forced);
  TM_CHECK(v != nullptr && has(v->needs));
  return *v;
}

}  // namespace tesselmark::cpu
