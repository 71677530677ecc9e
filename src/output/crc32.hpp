// CRC-32 as zip and gzip check their members: the reflected polynomial
// 0xEDB88320, the value zlib's crc32 gives. Fast enough to check a matrix
// of gigabytes as it is written: 64 bytes a step folded by carry-less
// multiplication where the CPU has it (sixteen bytes a step through
// sixteen tables where not), and a long buffer cut into parts that the
// pool checks at once and that are then joined, since the CRC of two
// parts follows from theirs:
//
//   crc(A ‖ B) = crc(A) · x^(8·|B|)  ⊕  crc(B)        (mod P)
//
// so the value does not depend on the number of parts or threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tesselmark::output {

// One way of computing the CRC; every variant gives the same value.
struct Crc32Variant {
  const char* name;
  std::uint32_t needs;  // cpu::Feature bits
  std::uint32_t (*run)(std::span<const std::uint8_t> bytes,
                       std::uint32_t crc) noexcept;
};

// From the most portable to the fastest; crc32 uses the fastest this CPU
// runs.
std::span<const Crc32Variant> crc32_variants();

// The CRC of `bytes` continuing from `crc`, the CRC of what came before
// (0 for nothing), on the calling thread.
std::uint32_t crc32(std::span<const std::uint8_t> bytes,
                    std::uint32_t crc = 0) noexcept;

// The CRC of A ‖ B from crc(A), crc(B) and |B|.
std::uint32_t crc32_combine(std::uint32_t first, std::uint32_t second,
                            std::uint64_t second_size) noexcept;

// crc32(bytes) computed on the pool, in parts of `part` bytes at least.
std::uint32_t crc32_parallel(std::span<const std::uint8_t> bytes,
                             std::size_t part = std::size_t{1} << 22);

}  // namespace tesselmark::output
