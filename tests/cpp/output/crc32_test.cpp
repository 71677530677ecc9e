/*
 * Checks the CRC code against a slow bit-by-bit computation. One test runs the variants this
 * processor supports over many lengths and start offsets; the other cuts a buffer into parts and
 * expects the joined result to equal that of the whole. The random data comes from fixed seeds, so
 * a failure repeats.
 */
#include "output/crc32.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "common/cpu.hpp"

namespace tesselmark::output {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

// Bit by bit, the definition: what every variant must agree with.
std::uint32_t reference(std::span<const std::uint8_t> bytes,
                        std::uint32_t crc = 0) {
  // Inverting on entry undoes the inversion on return, so an earlier result can be passed as `crc`
  // to continue it. With crc 0 the register starts as all ones, and empty input gives `crc` back.
  std::uint32_t c = ~crc;
  for (const std::uint8_t b : bytes) {
    c ^= b;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
  }
  return ~c;
}

TEST(Crc32, EveryVariantGivesTheCheckValueAndTheDefinitionAtEveryLength) {
  for (const Crc32Variant& variant : crc32_variants()) {
    // Running instructions the processor lacks would kill the test program.
    if (!cpu::has(variant.needs)) continue;
    SCOPED_TRACE(variant.name);
    EXPECT_EQ(variant.run(bytes_of("123456789"), 0), 0xCBF43926u);
    EXPECT_EQ(variant.run({}, 0), 0u);
    const std::vector<std::uint8_t> data = random_bytes(1100, 7);
    // Every way the folding's 64- and 16-byte steps and the byte tail meet,
    // from an unaligned start and continuing from an earlier value.
    for (std::size_t offset : {0, 1, 3}) {
      for (std::size_t n = 0; n + offset <= data.size(); n += n < 200 ? 1 : 37) {
        const std::span<const std::uint8_t> part(data.data() + offset, n);
        ASSERT_EQ(variant.run(part, 0x1234567u), reference(part, 0x1234567u))
            << "offset " << offset << ", " << n << " bytes";
      }
    }
  }
}

TEST(Crc32, PartsJoinToTheWholeWhateverTheCut) {
  const std::vector<std::uint8_t> data = random_bytes(100003, 11);
  const std::span<const std::uint8_t> all(data);
  const std::uint32_t whole = reference(all);
  // Cuts 0 and 100003 leave one side empty.
  for (std::size_t cut : {0, 1, 64, 50000, 100002, 100003}) {
    EXPECT_EQ(crc32_combine(crc32(all.first(cut)), crc32(all.subspan(cut)),
                            data.size() - cut),
              whole)
        << cut;
  }
  // Part 7 ends in a single byte, as 100003 = 7 * 14286 + 1; 1 << 20 is larger than the data.
  for (std::size_t part : {1, 7, 4096, 100003, 1 << 20}) {
    EXPECT_EQ(crc32_parallel(all, part), whole) << part;
  }
}

}  // namespace
}  // namespace tesselmark::output
