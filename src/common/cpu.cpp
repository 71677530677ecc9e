// Feature detection through the compiler's CPU model, which also checks
// that the operating system saves the wider registers.
#include "common/cpu.hpp"

namespace tesselmark::cpu {

namespace {

std::uint32_t probe() noexcept {
  __builtin_cpu_init();
  std::uint32_t f = 0;
  if (__builtin_cpu_supports("avx2")) f |= AVX2;
  if (__builtin_cpu_supports("avx512f")) f |= AVX512F;
  if (__builtin_cpu_supports("avx512bw")) f |= AVX512BW;
  if (__builtin_cpu_supports("avx512vl")) f |= AVX512VL;
  if (__builtin_cpu_supports("avx512dq")) f |= AVX512DQ;
  if (__builtin_cpu_supports("avx512vpopcntdq")) f |= AVX512VPOPCNTDQ;
  if (__builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1")) {
    f |= PCLMUL;
  }
  return f;
}

}  // namespace

std::uint32_t detected() noexcept {
  static const std::uint32_t FEATURES = probe();
  return FEATURES;
}

}  // namespace tesselmark::cpu
