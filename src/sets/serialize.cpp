/*
 * Writes a complete tree set as one flat run of bytes and rebuilds it from such bytes. serialize
 * appends the sections through Writer and deserialize takes them back through Reader in the same
 * order, so the two must change together. Sizes come before the data they govern: the header
 * bounds the arrays, a tree's ID count fixes how many lengths it has, and the last offset gives
 * the number of clade members. Content is checked as it arrives, and the TreeSet is made only at
 * the end.
 */
#include "sets/serialize.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string_view>

#include "common/checked.hpp"
#include "common/utf8.hpp"
#include "snapshot/fingerprint.hpp"

namespace tesselmark::sets {

namespace {

static_assert(std::endian::native == std::endian::little,
              "the binary form is written in native order");

constexpr char MAGIC[6] = {'T', 'M', 'S', 'E', 'T', '\0'};
constexpr std::uint16_t VERSION = 1;
constexpr std::uint32_t ROOTED = 1;
constexpr std::uint32_t LENGTHS = 2;

[[gnu::cold, gnu::noinline]] Error corrupt(std::string_view what) {
  std::string text = "not a tree set's binary form: ";
  text += what;
  return Error{std::move(text)};
}

// Appends values as their raw object bytes, with no padding between them. The width in the form is
// the width of T, which is why callers spell out the integer type instead of passing a size_t.
class Writer {
 public:
  template <class T>
  void put(const T& value) {
    const auto* p = reinterpret_cast<const char*>(&value);
    out_.append(p, sizeof value);
  }
  template <class T>
  void put_all(std::span<const T> values) {
    out_.append(reinterpret_cast<const char*>(values.data()),
                values.size_bytes());
  }
  void put_text(std::string_view text) {
    put(static_cast<std::uint32_t>(text.size()));
    out_.append(text);
  }
  std::string take() && { return std::move(out_); }
  void reserve(std::size_t bytes) { out_.reserve(bytes); }

 private:
  std::string out_;
};

// Moves a cursor over borrowed bytes, which must outlive it. at_ never passes the end, so left()
// cannot wrap. get_text may already have consumed the length when it fails, so a false should end
// the reading.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t left() const noexcept { return bytes_.size() - at_; }

  template <class T>
  bool get(T& value) {
    if (left() < sizeof value) return false;
    // memcpy because the value may sit at any alignment: leaf names of arbitrary length shift what
    // follows them.
    std::memcpy(&value, bytes_.data() + at_, sizeof value);
    at_ += sizeof value;
    return true;
  }
  // `count` values; false when the bytes end first (checked before any
  // allocation, so a huge count cannot ask for memory).
  template <class T>
  bool get_all(std::vector<T>& out, std::uint64_t count) {
    // Dividing avoids the overflow that count * sizeof(T) could have: with 10 bytes left and
    // 4-byte values, 2 fit and a count of 3 fails.
    if (count > left() / sizeof(T)) return false;
    out.resize(static_cast<std::size_t>(count));
    // An empty vector may have no storage at all: memcpy wants a pointer.
    if (out.empty()) return true;
    std::memcpy(out.data(), bytes_.data() + at_, out.size() * sizeof(T));
    at_ += out.size() * sizeof(T);
    return true;
  }
  bool get_text(std::string& out) {
    std::uint32_t size = 0;
    if (!get(size) || size > left()) return false;
    out.assign(reinterpret_cast<const char*>(bytes_.data() + at_), size);
    at_ += size;
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

}  // namespace

std::string serialize(const TreeSet& set) {
  // Keys, sides and clades are indexed by split ID below, and a set that is not complete may lack
  // them.
  TM_CHECK(set.complete());

  const snapshot::Snapshots& t = set.trees();
  Writer w;
  std::size_t ids = 0;
  for (const snapshot::InternSnap& snap : t.snaps) ids += snap.ids.size();
  w.reserve(
      64 + ids * 4 + t.split_count() * 36 + t.clades.members().size() * 4 +
      (set.has_lengths() ? (ids + t.tree_count() * set.leaf_count()) * 8 : 0));
  for (char c : MAGIC) w.put(c);
  w.put(VERSION);
  w.put((set.rooted() ? ROOTED : 0u) | (set.has_lengths() ? LENGTHS : 0u));
  w.put(std::uint64_t{t.tree_count()});
  w.put(std::uint64_t{set.leaf_count()});
  w.put(std::uint64_t{t.split_count()});
  for (const std::string& name : t.leaf_names) w.put_text(name);
  for (const snapshot::InternSnap& snap : t.snaps) {
    w.put(static_cast<std::uint32_t>(snap.ids.size()));
    w.put_all(std::span<const std::uint32_t>(snap.ids));
  }
  if (set.has_lengths()) {
    for (const snapshot::InternSnap& snap : t.snaps) {
      w.put_all(std::span<const double>(snap.lengths));
    }
  }
  for (std::size_t id = 0; id < t.split_count(); ++id) {
    w.put(static_cast<std::uint64_t>(t.keys[id]));
    w.put(static_cast<std::uint64_t>(t.keys[id] >> 64));
    w.put(t.sides[id]);
  }
  w.put_all(std::span<const std::uint64_t>(t.clades.offsets()));
  w.put_all(std::span<const std::uint32_t>(t.clades.members()));
  return std::move(w).take();
}

Result<SharedSet> deserialize(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  char magic[sizeof MAGIC];
  for (char& c : magic) {
    if (!r.get(c)) return corrupt("it is too short");
  }
  if (std::memcmp(magic, MAGIC, sizeof MAGIC) != 0) {
    return corrupt("it does not start as one");
  }
  std::uint16_t version = 0;
  std::uint32_t flags = 0;
  std::uint64_t trees = 0, leaves = 0, splits = 0;
  if (!r.get(version) || !r.get(flags) || !r.get(trees) || !r.get(leaves) ||
      !r.get(splits)) {
    return corrupt("it is truncated");
  }
  if (version != VERSION) return corrupt("it is of an unknown version");
  if ((flags & ~(ROOTED | LENGTHS)) != 0) return corrupt("unknown flags");
  // Every tree and split takes bytes of its own, so counts beyond the bytes
  // there are cannot be right; checking first keeps allocations bounded.
  if (trees == 0 || trees > r.left() / 4 || leaves > r.left() / 4 ||
      splits > r.left() / 20 || leaves > splits || leaves < 1 ||
      splits >= UINT32_MAX - 1) {
    // For example, 100 bytes left allow at most 25 trees or names (a 4-byte count or length each)
    // and 5 splits (a 16-byte key and a 4-byte side). Leaves cannot outnumber splits, since each
    // leaf has its pendant split.
    return corrupt("its sizes are out of range");
  }
  const bool lengths = (flags & LENGTHS) != 0;

  snapshot::Snapshots t;
  t.leaf_names.resize(static_cast<std::size_t>(leaves));
  for (std::string& name : t.leaf_names) {
    if (!r.get_text(name)) return corrupt("it is truncated");
    if (utf8::valid_prefix(name) != name.size()) return corrupt("a leaf name is not UTF-8");
  }
  for (std::size_t i = 1; i < t.leaf_names.size(); ++i) {
    if (!(t.leaf_names[i - 1] < t.leaf_names[i])) {
      return corrupt("its leaf names are not sorted and distinct");
    }
  }

  const auto n = static_cast<std::uint32_t>(leaves);
  t.freqs.assign(static_cast<std::size_t>(splits), 0);
  // IDs below n are the pendant splits, which belong to every tree and are not listed among its
  // IDs, so their frequency is the tree count. The others start at 0 and are counted as the IDs
  // are read.
  std::fill_n(t.freqs.begin(), n, static_cast<std::uint32_t>(trees));
  // last[id]: 1 + the last tree holding it, to catch an ID twice in a tree.
  std::vector<std::uint32_t> last(static_cast<std::size_t>(splits), 0);
  if (trees >= UINT32_MAX) return corrupt("its sizes are out of range");
  t.snaps.resize(static_cast<std::size_t>(trees));
  for (std::size_t k = 0; k < t.snaps.size(); ++k) {
    snapshot::InternSnap& snap = t.snaps[k];
    snap.leading = n;
    std::uint32_t count = 0;
    if (!r.get(count) || !r.get_all(snap.ids, count)) {
      return corrupt("it is truncated");
    }
    // Stamps start at 1 because 0 in `last` means not seen yet. With n = 4 and 8 splits, a first
    // tree listing 5, 6, 5 finds last[5] == 1 at its third ID and is refused; the second tree may
    // hold 5 again, under stamp 2.
    const auto stamp = static_cast<std::uint32_t>(k + 1);
    for (std::uint32_t id : snap.ids) {
      if (id < n || id >= splits) return corrupt("a split ID is out of range");
      if (last[id] == stamp) return corrupt("a tree holds a split twice");
      last[id] = stamp;
      ++t.freqs[id];
    }
  }
  if (lengths) {
    for (snapshot::InternSnap& snap : t.snaps) {
      if (!r.get_all(snap.lengths, std::uint64_t{n} + snap.ids.size())) {
        return corrupt("it is truncated");
      }
    }
  }
  t.keys.resize(static_cast<std::size_t>(splits));
  t.sides.resize(static_cast<std::size_t>(splits));
  const std::vector<u128> pendant = snapshot::taxon_labels(n);
  for (std::size_t id = 0; id < t.keys.size(); ++id) {
    std::uint64_t low = 0, high = 0;
    if (!r.get(low) || !r.get(high) || !r.get(t.sides[id])) {
      return corrupt("it is truncated");
    }
    t.keys[id] = (u128{high} << 64) | low;
    // Pendant keys depend on n alone, so they are compared with fresh labels. Other sides must lie
    // in 1 to n / 2: for n = 7, 3 passes and 4 does not.
    if (id < n ? (t.keys[id] != pendant[id] || t.sides[id] != 1)
               : (t.sides[id] < 1 || t.sides[id] > n / 2)) {
      return corrupt("a split key does not fit its leaves");
    }
  }

  std::vector<std::uint64_t> offsets;
  std::vector<std::uint32_t> members;
  if (!r.get_all(offsets, splits + 1)) return corrupt("it is truncated");
  if (offsets.front() != 0) return corrupt("its clades are malformed");
  // Offsets that never fall keep the differences from wrapping and put each clade inside
  // `members`, whose size is the last offset: 0, 1, 2, 5 give clades of 1, 1 and 3 taxa.
  for (std::size_t id = 0; id < splits; ++id) {
    if (offsets[id + 1] < offsets[id] || offsets[id + 1] - offsets[id] > n) {
      return corrupt("its clades are malformed");
    }
  }
  if (!r.get_all(members, offsets.back())) return corrupt("it is truncated");
  if (r.left() != 0) return corrupt("bytes follow its end");
  snapshot::CladeTable clades =
      snapshot::CladeTable::with_capacity(splits, members.size());
  for (std::size_t id = 0; id < splits; ++id) {
    const std::span<const std::uint32_t> clade(
        members.data() + offsets[id],
        static_cast<std::size_t>(offsets[id + 1] - offsets[id]));
    for (std::size_t i = 0; i < clade.size(); ++i) {
      if (clade[i] >= n || (i > 0 && clade[i] <= clade[i - 1])) {
        return corrupt("its clades are malformed");
      }
    }
    if (id < n && (clade.size() != 1 || clade[0] != id)) {
      return corrupt("its clades are malformed");
    }
    clades.push(clade);
  }
  t.clades = std::move(clades);
  // The constructor's checks hold by now: each tree has `leading` n, and lengths were read for all
  // trees or for none. As n is at least 1, a tree read with lengths never has an empty array of
  // them.
  return SharedSet(
      std::make_shared<TreeSet>(std::move(t), (flags & ROOTED) != 0));
}

}  // namespace tesselmark::sets
