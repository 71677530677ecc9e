// Leaf fingerprints (SplitMix64 from a fixed seed) and the open-addressing
// name -> leaf index table that every tree parse probes once per leaf.
//
// The index table is sized to at least twice the leaf count, so a probe run
// stays short and the table never rehashes; each slot keeps the name's hash
// beside the view so that a mismatch rarely touches the name bytes.
#include "snapshot/fingerprint.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "common/checked.hpp"

namespace tesselmark::snapshot {

namespace {

struct SplitMix64 {
  std::uint64_t state;

  std::uint64_t next() noexcept {
    state += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
};

}  // namespace

std::vector<u128> taxon_labels(std::size_t n) {
  std::vector<u128> out;
  out.reserve(n);
  SplitMix64 gen{FINGERPRINT_SEED};
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t hi = gen.next();
    std::uint64_t lo = gen.next();
    out.push_back(make_u128(hi, lo));
  }
  return out;
}

u128 full_key_of(std::span<const u128> fingerprints) {
  u128 key = 0;
  for (u128 f : fingerprints) key ^= f;
  return key;
}

namespace {

inline std::uint64_t load64(const char* p) noexcept {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
inline std::uint64_t load32(const char* p) noexcept {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

inline std::uint64_t fold(std::uint64_t a, std::uint64_t b) noexcept {
  const unsigned __int128 m = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(m) ^ static_cast<std::uint64_t>(m >> 64);
}

// Byte equality for names, with fixed-size loads for the short ones.
inline bool same_bytes(const char* a, const char* b, std::size_t n) noexcept {
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 <= n; i += 8) {
      if (load64(a + i) != load64(b + i)) return false;
    }
    return load64(a + n - 8) == load64(b + n - 8);
  }
  if (n >= 4) {
    return load32(a) == load32(b) && load32(a + n - 4) == load32(b + n - 4);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

namespace detail {

// Words of eight bytes, each folded in with one 64x64->128 multiply; the
// tail is read as overlapping fixed-size loads rather than byte by byte.
std::uint64_t name_hash(std::string_view s) noexcept {
  constexpr std::uint64_t K0 = 0x9e3779b97f4a7c15ULL;
  constexpr std::uint64_t K1 = 0xbf58476d1ce4e5b9ULL;
  const char* p = s.data();
  const std::size_t n = s.size();
  std::uint64_t h = K0 ^ (static_cast<std::uint64_t>(n) * K1);
  std::uint64_t a;
  std::uint64_t b;
  if (n >= 8) {
    std::size_t i = 0;
    for (; i + 8 < n; i += 8) h = fold(h ^ load64(p + i), K1);
    a = load64(p + n - 8);
    b = n;
  } else if (n >= 4) {
    a = load32(p);
    b = load32(p + n - 4);
  } else if (n > 0) {
    const auto c0 = static_cast<unsigned char>(p[0]);
    const auto c1 = static_cast<unsigned char>(p[n / 2]);
    const auto c2 = static_cast<unsigned char>(p[n - 1]);
    a = (std::uint64_t{c0} << 16) | (std::uint64_t{c1} << 8) | c2;
    b = 0;
  } else {
    a = 0;
    b = 0;
  }
  h = fold(h ^ a, K1 ^ b);
  return fold(h, K0);
}

}  // namespace detail

LeafIndex::LeafIndex(std::span<const std::string> sorted_names) {
  // Indices are u32 and NOT_FOUND is reserved.
  if (sorted_names.size() >= NOT_FOUND) size_overflow();
  std::size_t want =
      checked_mul(std::max<std::size_t>(sorted_names.size(), 4), 2);
  std::size_t cap = std::bit_ceil(want);
  if (cap < want) size_overflow();
  slots_.resize(cap);
  mask_ = cap - 1;
  for (std::size_t i = 0; i < sorted_names.size(); ++i) {
    std::string_view name = sorted_names[i];
    std::uint64_t h = detail::name_hash(name);
    std::size_t at = static_cast<std::size_t>(h) & mask_;
    while (slots_[at].index != NOT_FOUND) at = (at + 1) & mask_;
    slots_[at] = Slot{name, h, static_cast<std::uint32_t>(i)};
  }
  count_ = sorted_names.size();
}

std::uint32_t LeafIndex::find(std::string_view name) const noexcept {
  if (slots_.empty()) return NOT_FOUND;
  std::uint64_t h = detail::name_hash(name);
  std::size_t at = static_cast<std::size_t>(h) & mask_;
  for (;;) {
    const Slot& slot = slots_[at];
    if (slot.index == NOT_FOUND) return NOT_FOUND;
    if (slot.hash == h && slot.name.size() == name.size() &&
        same_bytes(slot.name.data(), name.data(), name.size())) {
      return slot.index;
    }
    at = (at + 1) & mask_;
  }
}

LeafIndex build_leaf_index(std::span<const std::string> sorted_names) {
  return LeafIndex(sorted_names);
}

}  // namespace tesselmark::snapshot
