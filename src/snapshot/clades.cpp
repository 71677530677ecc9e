// The flat clade table and the packed-word order of leaf lists.
//
// A clade is sorted as it is pushed, by marking its leaves in a bit set
// when they are few enough to mark on the stack.
//
// cmp_packed never builds a bit set: the first leaf in which two sorted
// lists differ names the first 64-bit word in which their bit sets differ,
// and only the leaves of that one word need comparing, from the top bit
// down.
#include "snapshot/clades.hpp"

#include <algorithm>
#include <array>
#include <bit>

#include "common/checked.hpp"
#include "common/fault.hpp"

namespace tesselmark::snapshot {

CladeTable CladeTable::with_capacity(std::size_t clades, std::size_t members) {
  CladeTable t;
  t.offsets_.reserve(checked_add(clades, 1));
  t.members_.reserve(members);
  return t;
}

CladeTable CladeTable::singletons(std::uint32_t n) {
  CladeTable t = with_capacity(n, n);
  for (std::uint32_t i = 0; i < n; ++i) {
    t.members_.push_back(i);
    t.offsets_.push_back(std::uint64_t{i} + 1);
  }
  return t;
}

CladeTable CladeTable::concat(std::vector<CladeTable> tables) {
  std::size_t clades = 0;
  std::size_t members = 0;
  for (const CladeTable& t : tables) {
    TM_CHECK(!t.offsets_.empty());
    clades = checked_add(clades, t.size());
    members = checked_add(members, t.members_.size());
  }
  CladeTable out = with_capacity(clades, members);
  for (CladeTable& t : tables) {
    const std::uint64_t base = out.members_.size();
    out.members_.insert(out.members_.end(), t.members_.begin(),
                        t.members_.end());
    for (std::size_t k = 1; k < t.offsets_.size(); ++k)
      out.offsets_.push_back(base + t.offsets_[k]);
    t = CladeTable();
  }
  return out;
}

namespace {

// Leaves below this are sorted through a bit set on the stack.
constexpr std::uint32_t MARKED_LEAVES = 4096;

// Writes the distinct leaves of `a` and `b` (all below MARKED_LEAVES) to
// `out` in ascending order: marking them in a bit set and reading it back
// sorts in linear time, where comparisons took most of a read's clade
// tables. False, writing nothing, when a leaf is listed twice.
bool sort_by_marks(std::span<const std::uint32_t> a,
                   std::span<const std::uint32_t> b, std::uint32_t top,
                   std::uint32_t* out) {
  std::array<std::uint64_t, MARKED_LEAVES / 64> bits;
  const std::size_t words = top / 64 + 1;
  std::fill_n(bits.begin(), words, 0);
  for (const std::span<const std::uint32_t> s : {a, b}) {
    for (const std::uint32_t x : s) bits[x >> 6] |= std::uint64_t{1} << (x & 63);
  }
  std::size_t marked = 0;
  for (std::size_t w = 0; w < words; ++w)
    marked += static_cast<std::size_t>(std::popcount(bits[w]));
  if (marked != a.size() + b.size()) return false;
  for (std::size_t w = 0; w < words; ++w) {
    for (std::uint64_t m = bits[w]; m != 0; m &= m - 1) {
      *out++ = static_cast<std::uint32_t>(w * 64) +
               static_cast<std::uint32_t>(std::countr_zero(m));
    }
  }
  return true;
}

}  // namespace

void CladeTable::push(std::span<const std::uint32_t> a,
                      std::span<const std::uint32_t> b) {
  const std::size_t start = members_.size();
  std::uint32_t top = 0;
  for (const std::span<const std::uint32_t> s : {a, b}) {
    for (const std::uint32_t x : s) top = std::max(top, x);
  }
  members_.resize(checked_add(start, checked_add(a.size(), b.size())));
  std::uint32_t* out = members_.data() + start;
  if (top >= MARKED_LEAVES || !sort_by_marks(a, b, top, out)) {
    std::copy(a.begin(), a.end(), out);
    std::copy(b.begin(), b.end(), out + a.size());
    std::sort(out, out + a.size() + b.size());
  }
  offsets_.push_back(members_.size());
}

std::strong_ordering cmp_packed(std::span<const std::uint32_t> a,
                                std::span<const std::uint32_t> b) noexcept {
  const std::size_t common = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < common && a[i] == b[i]) ++i;
  std::uint32_t d;
  if (i < common) {
    d = std::min(a[i], b[i]);
  } else if (a.size() != b.size()) {
    d = a.size() > common ? a[common] : b[common];
  } else {
    return std::strong_ordering::equal;
  }

  // The word holding d is the first word in which the two bit sets differ.
  const std::uint64_t lo = d & ~std::uint64_t{63};
  const std::uint64_t hi = lo + 64;
  auto window = [lo, hi](std::span<const std::uint32_t> s) {
    auto begin = std::lower_bound(
        s.begin(), s.end(), lo,
        [](std::uint32_t x, std::uint64_t v) { return std::uint64_t{x} < v; });
    auto end = std::lower_bound(
        begin, s.end(), hi,
        [](std::uint32_t x, std::uint64_t v) { return std::uint64_t{x} < v; });
    return std::span<const std::uint32_t>(begin, end);
  };
  std::span<const std::uint32_t> wa = window(a);
  std::span<const std::uint32_t> wb = window(b);

  // Compare the two words from their highest set bit down.
  std::size_t ia = wa.size();
  std::size_t ib = wb.size();
  while (ia > 0 && ib > 0) {
    std::uint32_t xa = wa[ia - 1];
    std::uint32_t xb = wb[ib - 1];
    if (xa != xb) {
      return xa > xb ? std::strong_ordering::greater
                     : std::strong_ordering::less;
    }
    --ia;
    --ib;
  }
  if (ia == 0 && ib == 0) return std::strong_ordering::equal;  // unreachable
  return ia == 0 ? std::strong_ordering::less : std::strong_ordering::greater;
}

}  // namespace tesselmark::snapshot
