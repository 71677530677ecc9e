// The checks behind the ingestion fuzz target; see ingest_check.hpp.
//
// Faults are returned as text rather than aborting at once, so the corpus
// replay test can name the file and the check; the libFuzzer target aborts
// on a non-empty fault.
#include "ingest_check.hpp"

#include <oneapi/tbb/global_control.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <set>
#include <sstream>

#include "common/fault.hpp"
#include "common/pool.hpp"
#include "snapshot/snapshots.hpp"

namespace tesselmark::fuzz {

namespace {

using snapshot::Snapshots;
using snapshot::TranslateMap;
using snapshot::TreeSource;

constexpr std::size_t TEXT_FLOOR = std::size_t{1} << 24;

void parse_map(std::string_view line, TranslateMap& map) {
  while (!line.empty()) {
    const std::size_t bar = line.find('|');
    const std::string_view entry = line.substr(0, bar);
    const std::size_t eq = entry.find('=');
    if (eq != std::string_view::npos) {
      map.emplace(std::string(entry.substr(0, eq)),
                  std::string(entry.substr(eq + 1)));
    }
    if (bar == std::string_view::npos) break;
    line.remove_prefix(bar + 1);
  }
}

// Hands out the input's trees. With `cut` on it also answers "nothing" in
// the middle of a batch now and then, which the driver must treat as the
// end of that batch only. It never does so at the first pull of a batch
// (that would end the input), so it stops cutting once a batch may have
// ended by itself: `floor` is a lower bound on the driver's batch size, and
// no batch ends on its text bytes before TEXT_FLOOR.
class Source final : public TreeSource {
 public:
  Source(const Input& input, bool cut, std::size_t floor)
      : input_(input), cut_(cut), floor_(floor), rng_(input.seed | 1) {}

  bool pull(Item& out) override {
    if (next_ == input_.trees.size()) return false;
    if (cut_ && in_batch_ > 0 && in_batch_ < floor_ &&
        batch_bytes_ <= TEXT_FLOOR && coin()) {
      in_batch_ = 0;
      batch_bytes_ = 0;
      ++cuts_;
      return false;
    }
    out.text = input_.trees[next_].text;
    out.map = input_.trees[next_].map;
    if (next_ > 0) {  // tree 0 is read on its own
      ++in_batch_;
      batch_bytes_ += out.text.size();
    }
    ++next_;
    return true;
  }
  std::size_t length_hint() override { return input_.trees.size() - next_; }

  std::size_t cuts() const { return cuts_; }

 private:
  // xorshift64: one cut in four pulls.
  bool coin() {
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    return (rng_ & 3) == 0;
  }

  const Input& input_;
  bool cut_;
  std::size_t floor_;
  std::uint64_t rng_;
  std::size_t next_ = 0;
  std::size_t in_batch_ = 0;
  std::size_t batch_bytes_ = 0;
  std::size_t cuts_ = 0;
};

Result<Snapshots> ingest(const Input& input, Source& source) {
  return snapshot::from_newick_iter_opts(source, input.rooted, input.weighted,
                                         input.with_snapshots);
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() ||
          std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

}  // namespace

std::string set_fault(const Snapshots& set, std::size_t input_trees,
                      bool rooted, bool weighted, bool with_snapshots) {
  std::ostringstream out;
  const std::size_t trees = set.tree_count();
  if (trees != input_trees) {
    out << trees << " trees in the set for " << input_trees << " in the input";
    return out.str();
  }
  const std::size_t n = set.leaf_names.size();
  const std::size_t splits = set.split_count();
  if (trees == 0) {
    if (n != 0 || splits != 0 || set.clades.size() != 0)
      return "the empty input gave a non-empty set";
    return {};
  }
  if (n == 0) return "no leaf names";
  for (std::size_t i = 1; i < n; ++i) {
    if (!(set.leaf_names[i - 1] < set.leaf_names[i]))
      return "leaf names not strictly ascending";
  }
  const bool pendant = weighted || with_snapshots;
  const std::size_t leading = pendant ? n : 0;
  if (splits < leading) return "fewer split IDs than pendant IDs";

  std::vector<std::uint64_t> listed(splits, 0);
  std::vector<std::size_t> last(splits, SIZE_MAX);
  for (std::size_t t = 0; t < trees; ++t) {
    const auto& snap = set.snaps[t];
    if (snap.leading != leading) {
      out << "tree " << t << " has leading " << snap.leading;
      return out.str();
    }
    const std::size_t want_lengths = weighted ? leading + snap.ids.size() : 0;
    if (snap.lengths.size() != want_lengths) {
      out << "tree " << t << " has " << snap.lengths.size() << " lengths for "
          << want_lengths;
      return out.str();
    }
    for (std::uint32_t id : snap.ids) {
      if (id >= splits || id < leading) {
        out << "tree " << t << " lists split ID " << id << " of " << splits
            << " (" << leading << " pendant)";
        return out.str();
      }
      if (last[id] == t) {
        out << "tree " << t << " lists split ID " << id << " twice";
        return out.str();
      }
      last[id] = t;
      ++listed[id];
    }
  }
  for (std::size_t k = 0; k < splits; ++k) {
    const std::uint64_t want = k < leading ? trees : listed[k];
    if (set.freqs[k] != want || want == 0 || want > trees) {
      out << "freqs[" << k << "] = " << set.freqs[k] << " but " << want
          << " of " << trees << " trees hold it";
      return out.str();
    }
  }

  if (!with_snapshots) {
    if (set.clades.size() != 0) return "clades without exporting";
    return {};
  }
  if (set.clades.size() != splits) {
    out << set.clades.size() << " clades for " << splits << " split IDs";
    return out.str();
  }
  std::set<std::vector<std::uint32_t>> seen;
  for (std::size_t k = 0; k < splits; ++k) {
    const auto clade = set.clades.clade(k);
    const std::vector<std::uint32_t> members(clade.begin(), clade.end());
    bool fine = !members.empty() && members.back() < n &&
                std::adjacent_find(members.begin(), members.end(),
                                   std::greater_equal<>()) == members.end();
    if (k < leading) {
      fine = fine && members.size() == 1 && members[0] == k;
    } else if (rooted) {
      // A clade of one leaf is its pendant edge, and of all leaves no edge.
      fine = fine && members.size() >= 2 && members.size() < n;
    } else {
      // The exported side of a bipartition is the one without leaf 0, and
      // both sides hold two leaves or more.
      fine = fine && members.size() >= 2 && members.size() + 2 <= n &&
             members[0] != 0;
    }
    if (!fine) {
      out << "clade " << k << " is malformed (" << members.size()
          << " members)";
      return out.str();
    }
    if (!seen.insert(members).second) {
      out << "clade " << k << " repeats an earlier split ID's clade";
      return out.str();
    }
  }
  return {};
}

std::string difference(const Snapshots& a, const Snapshots& b) {
  if (a.tree_count() != b.tree_count()) return "tree counts differ";
  for (std::size_t t = 0; t < a.tree_count(); ++t) {
    const auto& x = a.snaps[t];
    const auto& y = b.snaps[t];
    if (x.ids != y.ids || x.leading != y.leading ||
        !same_bits(x.lengths, y.lengths))
      return "tree " + std::to_string(t) + " differs";
  }
  if (a.freqs != b.freqs) return "freqs differ";
  if (a.clades.members() != b.clades.members() ||
      a.clades.offsets() != b.clades.offsets())
    return "clades differ";
  if (a.leaf_names != b.leaf_names) return "leaf names differ";
  return {};
}

namespace {

// Sets `tree` to the tree an error message names, or SIZE_MAX for a
// set-wide error; false for a message of no known shape.
bool named_tree(const std::string& text, std::size_t& tree) {
  static constexpr std::string_view SYNTAX = "Failed to parse newick at index ";
  static constexpr std::string_view PER_TREE = "Tree ";
  std::string_view rest;
  if (text.starts_with(SYNTAX)) {
    rest = std::string_view(text).substr(SYNTAX.size());
  } else if (text.starts_with(PER_TREE)) {
    rest = std::string_view(text).substr(PER_TREE.size());
  } else {
    tree = SIZE_MAX;
    return text == "Too many distinct splits for 32-bit split IDs.";
  }
  std::size_t digits = 0;
  tree = 0;
  while (digits < rest.size() && digits < 19 && rest[digits] >= '0' &&
         rest[digits] <= '9') {
    tree = tree * 10 + static_cast<std::size_t>(rest[digits] - '0');
    ++digits;
  }
  return digits > 0 && digits < rest.size() &&
         (rest[digits] == ':' || rest[digits] == ' ');
}

std::string error_fault(const Input& input, const std::string& text) {
  std::size_t tree = 0;
  if (!named_tree(text, tree)) return "unexpected error text: " + text;
  if (tree != SIZE_MAX && tree >= input.trees.size())
    return "error names tree " + std::to_string(tree) + " of " +
           std::to_string(input.trees.size()) + ": " + text;
  return {};
}

Report run_both(const Input& input) {
  Report report;
  report.trees = input.trees.size();

  // One thread: the pool's arena gets no worker while this is alive.
  const auto on_one_thread = [](const Input& in) {
    Source alone(in, false, 0);
    tbb::global_control single(tbb::global_control::max_allowed_parallelism, 1);
    return ingest(in, alone);
  };
  Result<Snapshots> one = on_one_thread(input);
  // Without lengths their values are skipped, never their checks: the same
  // trees are refused alike, and with the same words, either way.
  Input flipped = input;
  flipped.weighted = !input.weighted;
  Result<Snapshots> other = on_one_thread(flipped);

  const std::size_t first_bytes =
      input.trees.empty() ? 0 : input.trees[0].text.size();
  // A tree has no more leaves or retained edges than bytes, and the batch
  // size only shrinks as either grows.
  const std::size_t floor = snapshot::batch_size(
      pool::thread_count(), first_bytes, first_bytes, first_bytes);
  Source cut(input, true, floor);
  Result<Snapshots> all = ingest(input, cut);
  report.cuts = cut.cuts();

  if (one.ok() != all.ok()) {
    report.fault = std::string("one thread ") +
                   (one.ok() ? "accepts" : "rejects") + ", the pool " +
                   (all.ok() ? "accepts" : "rejects") + ": " +
                   (one.ok() ? all.error().text : one.error().text);
    return report;
  }
  if (!one.ok()) {
    if (other.ok() || other.error().text != one.error().text) {
      report.fault = "lengths kept and dropped refuse differently: " +
                     one.error().text + " / " +
                     (other.ok() ? std::string("accepted")
                                 : other.error().text);
      return report;
    }
    report.fault = error_fault(input, one.error().text);
    if (report.fault.empty())
      report.fault = error_fault(input, all.error().text);
    // Which failing tree a batch reports may vary, but one tree always
    // fails the same way.
    std::size_t a = 0, b = 0;
    if (report.fault.empty() && named_tree(one.error().text, a) &&
        named_tree(all.error().text, b) && a == b &&
        one.error().text != all.error().text)
      report.fault = "one tree, two errors: " + one.error().text + " / " +
                     all.error().text;
    return report;
  }
  report.accepted = true;
  report.fault = set_fault(one.value(), input.trees.size(), input.rooted,
                           input.weighted, input.with_snapshots);
  if (!report.fault.empty()) return report;
  if (!other.ok())
    report.fault = std::string("refused only with lengths ") +
                   (flipped.weighted ? "kept: " : "dropped: ") +
                   other.error().text;
  if (!report.fault.empty()) return report;
  const std::string diff = difference(one.value(), all.value());
  if (!diff.empty()) report.fault = "one thread and the pool disagree: " + diff;
  return report;
}

}  // namespace

Input decode(std::string_view bytes) {
  Input input;
  std::size_t line = 0;
  const snapshot::TranslateMap* map = nullptr;
  while (true) {
    const std::size_t end = bytes.find('\n');
    const std::string_view text = bytes.substr(0, end);
    if (line++ == 0) {
      std::uint64_t h = 0xcbf29ce484222325ULL;
      for (char c : text) {
        input.rooted |= c == 'r';
        input.weighted |= c == 'w';
        input.with_snapshots |= c == 's';
        h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
      }
      input.seed = h;
    } else if (text.starts_with('#')) {
      parse_map(text.substr(1), input.maps.emplace_back());
      map = &input.maps.back();
    } else if (input.trees.size() < MAX_TREES) {
      std::string& tree =
          input.trees.emplace_back(Input::Tree{std::string(text), map}).text;
      std::replace(tree.begin(), tree.end(), '\x1f', '\n');
    }
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  return input;
}

Report check(std::string_view bytes) {
  const Input input = decode(bytes);
  try {
    return run_both(input);
  } catch (const InternalFault& e) {
    return Report{std::string("internal fault: ") + e.what()};
  } catch (const std::bad_alloc&) {
    return Report{"out of memory"};
  }
}

}  // namespace tesselmark::fuzz
