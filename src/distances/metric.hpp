// The metric table: every distance the engine computes is one row here,
// and everything above the kernels (the block engine, the tree sets, the
// Python and R bindings, the command line) learns what a metric is from
// its row alone.
//
//   row: name ─ label ─ description ─ unit            what users see
//        cells (u32 | u64 | f64) ─ lengths ─ rooting   what it can read
//        normalizing ─ params                          what it can be asked
//        kernel: family rf       bit rows + postings (RF)
//                family weighted dense rows + postings, kf | wrf expansion
//                family forms    per-tree forms (built once per set) and a
//                                tile function over two trees' forms
//
// A new metric is a kernel file (its forms and its tile function) and a
// row in metrics.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string_view>

#include "common/cells.hpp"
#include "distances/forms.hpp"
#include "distances/layout.hpp"

namespace tesselmark::distances {

// The two branch-length metrics of the weighted family (weighted_ops.hpp).
enum class WeightedMetric { kf, wrf };

// Which tree sets a metric reads: any, or only those whose splits are
// bipartitions (read unrooted), or only clades (read rooted).
enum class Rooting { either, unrooted, rooted };

// The rule's name where a binding shows it ("either", "unrooted",
// "rooted"); a string literal, so also a C string.
constexpr std::string_view rooting_name(Rooting rooting) noexcept {
  switch (rooting) {
    case Rooting::either:
      return "either";
    case Rooting::unrooted:
      return "unrooted";
    case Rooting::rooted:
      break;
  }
  return "rooted";
}

// How a metric's normalised form comes about, if it has one.
enum class Normalizing {
  none,
  // RF / (s_i + s_j) over the trees' non-trivial split counts, 0 where
  // both have none: done as the cells are stored.
  by_splits,
  // The kernel computes it when MetricParams::normalize is set.
  in_kernel,
};

// A number the caller may set, checked to lie in [low, high].
struct ParamInfo {
  std::string_view name;    // keyword argument: "lam"
  std::string_view option;  // command-line option without dashes: "lambda"
  double low = 0.0;
  double high = 0.0;
  double fallback = 0.0;  // when not given
  std::string_view help;
  double MetricParams::*field = nullptr;
};

// Per-tree data built once per set and shared by the metrics that read it.
struct FormKind {
  std::string_view name;
  PrepareForms prepare = nullptr;
};

struct Kernel {
  Family family = Family::rf;
  WeightedMetric weighted = WeightedMetric::kf;  // family weighted
  const FormKind* form = nullptr;                // family forms
  FormTile tile = nullptr;                       // family forms
  FormShape shape{};                             // family forms
  // Family forms whose tasks cost more or less with the trees (their
  // leaves) or the parameters: the shape for the forms of a block's rows,
  // in place of `shape`.
  FormShape (*shape_for)(const TreeForms& forms,
                         const MetricParams& params) = nullptr;
};

struct MetricInfo {
  std::string_view name;         // as users type it: "rf"
  std::string_view label;        // as tables and plots show it: "RF"
  std::string_view description;  // one line
  std::string_view unit;         // of one distance
  // The cells of a distance not normalised: u32 and u64 counts, or f64;
  // normalised distances are f64.
  CellType cells = CellType::f64;
  bool lengths = false;  // needs branch lengths
  // Needs branch lengths also whenever this parameter is not 0.
  double MetricParams::*lengths_with = nullptr;
  Rooting rooting = Rooting::either;
  Normalizing normalizing = Normalizing::none;
  std::span<const ParamInfo> params;
  Kernel kernel;
  // The most taxa its kernel takes.
  std::size_t max_leaves = std::numeric_limits<std::size_t>::max();

  bool integer() const noexcept { return !is_float(cells); }
  bool needs_lengths(const MetricParams& given) const noexcept {
    return lengths || (lengths_with != nullptr && given.*lengths_with != 0.0);
  }
  bool normalizable() const noexcept {
    return normalizing != Normalizing::none;
  }
  // The engine's cells for a request: f64 when normalised.
  CellType native(bool normalize) const noexcept {
    return normalize ? CellType::f64 : cells;
  }
};

// Every metric, in the order users are shown them.
std::span<const MetricInfo> metrics() noexcept;

// The row called `name`, or null.
const MetricInfo* find_metric(std::string_view name) noexcept;

// The row of a name known to be in the table (a fault otherwise).
const MetricInfo& metric(std::string_view name);

}  // namespace tesselmark::distances
