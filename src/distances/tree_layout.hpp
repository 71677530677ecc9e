// A list of trees laid out once for any number of blocks of distances.
//
//   positions 0 .. n-1  (the list's trees, in the list's order)
//   ├─ RF        bit rows in groups of 8 positions, word-interleaved:
//   │              group g: w=0 [p=8g .. 8g+7]  w=1 [8g .. 8g+7] ...
//   │            size (splits minus the common ones), nonzero word span,
//   │            topology class (equal split sets, equal class)
//   ├─ weighted  one dense row of m doubles per position, zero-padded to
//   │            a cache line (storage shared with selections), self terms
//   │            of KF and of wRF, clean flags
//   ├─ both      postings: per sparse column the positions that have it,
//   │            ascending, and per position its own sparse entries;
//   │            non-trivial split count per position (normalised RF)
//   ├─ forms     the per-tree forms of a tree-form metric (forms.hpp),
//   │            shared by every selection; a position reads the form of
//   │            its origin
//   └─ origin    the tree of the root layout each position came from (its
//                position, or its index in the source's tree list), and
//                the root's identity: two positions of one tree are 0 apart
//                like the diagonal of the square, whatever the views
//
// A layout never changes once built, so any number of threads and calls
// may read it at once. Two layouts can be compared when they were built
// under the same column plan (checked by its fingerprint): a set read
// apart is brought into the ID space of the plan by an ID map. Forms need
// no plan: those of one kind compare whatever set they were built from.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "distances/aligned.hpp"
#include "distances/forms.hpp"
#include "distances/layout.hpp"
#include "distances/postings.hpp"
#include "distances/settings.hpp"

namespace tesselmark::distances {

// The trees a layout is built from.
struct LayoutSource {
  std::span<const InternSnap> trees;
  // The tree at each position, repeats allowed; empty: every tree in order.
  std::span<const std::uint32_t> order;
  // Per split ID of `trees`, its ID in the plan's ID space; empty: the
  // IDs are the plan's own.
  std::span<const std::uint32_t> id_map;
};

inline constexpr std::size_t GROUP_TREES = 8;

// The nonzero words of an RF bit row: [first, end), (0, 0) if none.
struct WordSpan {
  std::uint32_t first = 0;
  std::uint32_t end = 0;
};

struct RfPart {
  // Group g, word w, lane k at (g * width + w) * 8 + k; lanes past the last
  // position are zero.
  LineVector<std::uint64_t> words;
  std::size_t width = 0;               // words per row
  std::vector<WordSpan> spans;         // per position
  std::vector<std::uint32_t> sizes;    // per position, then 0 to whole groups
  std::vector<std::uint32_t> classes;  // topology class per position
  std::size_t class_count = 0;         // classes are 0 .. class_count - 1
  bool distinct = false;               // no two positions share a class

  const std::uint64_t* group(std::size_t g) const noexcept {
    return words.data() + g * width * GROUP_TREES;
  }
};

struct WeightedPart {
  std::shared_ptr<const Rows<double>> storage;
  std::vector<const double*> rows;  // per position, into `storage`
  std::size_t width = 0;            // m
  // m rounded up to whole cache lines: a row's doubles past m are zero and
  // every row starts on a line.
  std::size_t stride = 0;
  std::vector<double> self_kf;
  std::vector<double> self_wrf;
  // Rows free of NaN and negative lengths; a pair of clean rows may take
  // the metric's shortcut in the dense pass.
  std::vector<std::uint8_t> clean;
};

struct FormKind;

class Layout {
 public:
  // Every tree of `forms` in order, as a layout of the forms family.
  static Layout of_forms(std::shared_ptr<const TreeForms> forms,
                         const FormKind* kind);
  // Lays the source's trees out under `plan` (made for `family`).
  static Layout build(const LayoutSource& source, const ColumnPlan& plan,
                      Family family, const EngineSettings& settings);

  // The listed positions (any order, repeats allowed) as a layout of their
  // own, of the same root: its position k is this layout's positions[k].
  // Weighted rows are shared, not copied.
  Layout select(std::span<const std::uint32_t> positions) const;

  std::size_t size() const noexcept { return n_; }
  Family family() const noexcept { return family_; }
  std::size_t dense_columns() const noexcept { return dense_; }
  std::uint64_t plan_fingerprint() const noexcept { return plan_; }
  // Whether positions of `other` and this one can be compared.
  bool comparable(const Layout& other) const noexcept {
    return family_ == other.family_ && plan_ == other.plan_ &&
           dense_ == other.dense_ && form_kind_ == other.form_kind_;
  }

  const Postings& postings() const noexcept { return postings_; }
  const RfPart& rf() const noexcept { return rf_; }
  const WeightedPart& weighted() const noexcept { return weighted_; }
  // The forms family: the forms of the root's trees; position p reads
  // form origin(p).
  const TreeForms& forms() const noexcept { return *forms_; }
  const FormKind* form_kind() const noexcept { return form_kind_; }
  // Non-trivial splits of the tree at position p.
  std::uint32_t split_count(std::size_t p) const noexcept {
    return split_counts_[p];
  }

  // The identity of the root layout, shared by its selections, and the
  // tree each position holds: the root's position, or, when the root was
  // built from an order, the index in its source's tree list.
  std::uint64_t root() const noexcept { return root_; }
  std::uint32_t origin(std::size_t p) const noexcept {
    return origins_.empty() ? static_cast<std::uint32_t>(p) : origins_[p];
  }
  // Whether two positions hold the same tree.
  bool has_repeats() const noexcept { return repeats_; }
  // Calls visit(p) for the positions p of this layout that hold tree `o`,
  // ascending.
  template <class Visit>
  void for_each_position_of(std::uint32_t o, Visit&& visit) const {
    if (origins_.empty()) {
      if (o < n_) visit(static_cast<std::size_t>(o));
      return;
    }
    const auto keys = by_origin_keys_.begin();
    auto at = std::lower_bound(keys, by_origin_keys_.end(), o);
    for (; at != by_origin_keys_.end() && *at == o; ++at) {
      visit(static_cast<std::size_t>(by_origin_positions_[at - keys]));
    }
  }

  Layout(Layout&&) noexcept = default;
  Layout& operator=(Layout&&) noexcept = default;
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;

 private:
  Layout() = default;
  template <class TreeAt, class Release>
  static Layout build_trees(std::size_t n, TreeAt&& tree_at, Release&& release,
                            std::span<const std::uint32_t> origins,
                            std::span<const std::uint32_t> id_map,
                            std::span<const std::uint64_t> counts,
                            const ColumnPlan& plan, Family family,
                            const EngineSettings& settings);
  void build_rf(LaidOut<std::uint64_t, std::uint32_t>&& laid);
  void find_classes();
  void index_origins();

  std::size_t n_ = 0;
  Family family_ = Family::rf;
  std::size_t dense_ = 0;
  std::uint64_t plan_ = 0;
  std::uint64_t root_ = 0;
  Postings postings_;
  RfPart rf_;
  WeightedPart weighted_;
  std::shared_ptr<const TreeForms> forms_;
  const FormKind* form_kind_ = nullptr;
  std::vector<std::uint32_t> split_counts_;
  std::vector<std::uint32_t> origins_;  // empty: position p holds tree p
  // For selections: (origin, position) pairs sorted, and the positions in
  // that order, so that positions_of is a binary search.
  std::vector<std::uint32_t> by_origin_keys_;
  std::vector<std::uint32_t> by_origin_positions_;
  bool repeats_ = false;
};

}  // namespace tesselmark::distances
