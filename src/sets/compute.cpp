#include "sets/compute.hpp"

#include <cstring>
#include <vector>

#include "common/checked.hpp"
#include "common/fault.hpp"
#include "distances/boundary.hpp"
#include "distances/rf.hpp"
#include "distances/weighted.hpp"
#include "sets/joint.hpp"
#include "sets/subset.hpp"

namespace tesselmark::sets {

namespace {

// The trees of one or two lists as one engine input: `first` rows of `a`,
// then the rows of `b` with their IDs mapped into a's space.
snapshot::Snapshots combined(const TreeSet& a, const Rows& first,
                             const TreeSet* b, const Rows* second,
                             const JointIds* joint) {
  const snapshot::Snapshots& ta = a.trees();
  snapshot::Snapshots out;
  const std::size_t n1 = first.size(a);
  const std::size_t n2 = b ? second->size(*b) : 0;
  out.freqs.assign(joint ? joint->count : ta.split_count(), 0);
  out.snaps.reserve(n1 + n2);
  auto add = [&](const snapshot::InternSnap& snap,
                 const std::vector<std::uint32_t>* map) {
    snapshot::InternSnap copy;
    copy.leading = snap.leading;
    copy.lengths = snap.lengths;
    copy.ids.reserve(snap.ids.size());
    for (std::uint32_t id : snap.ids) {
      const std::uint32_t mapped = map ? (*map)[id] : id;
      copy.ids.push_back(mapped);
      ++out.freqs[mapped];
    }
    out.snaps.push_back(std::move(copy));
  };
  for (std::size_t k = 0; k < n1; ++k) add(ta.snaps[first.at(k)], nullptr);
  for (std::size_t k = 0; k < n2; ++k) {
    add(b->trees().snaps[second->at(k)], joint ? &joint->b_to_joint : nullptr);
  }
  const auto total = static_cast<std::uint32_t>(n1 + n2);
  for (std::size_t id = 0; id < a.leaf_count(); ++id) out.freqs[id] = total;
  return out;
}

// The full square of `set` into `cells` (u32 for RF, f64 otherwise).
std::vector<std::uint8_t> full_square(snapshot::Snapshots set, Metric metric) {
  const std::size_t n = set.tree_count();
  const std::size_t size = metric == Metric::rf ? 4 : 8;
  std::vector<std::uint8_t> cells(matrix_cells(n, size) * size);
  distances::Input input = distances::Input::from(std::move(set));
  if (metric == Metric::rf) {
    distances::distance_rf(
        std::move(input),
        {reinterpret_cast<std::uint32_t*>(cells.data()), n * n}, nullptr);
  } else {
    std::span<double> out(reinterpret_cast<double*>(cells.data()), n * n);
    if (metric == Metric::kf) {
      distances::distance_kf(std::move(input), out, nullptr);
    } else {
      distances::distance_wrf(std::move(input), out, nullptr);
    }
  }
  return cells;
}

template <class T>
void put(const Output& out, std::size_t at, T value) {
  switch (out.cell) {
    case CellType::u16:
      static_cast<std::uint16_t*>(out.data)[at] =
          static_cast<std::uint16_t>(value);
      break;
    case CellType::u32:
      static_cast<std::uint32_t*>(out.data)[at] =
          static_cast<std::uint32_t>(value);
      break;
    case CellType::f32:
      static_cast<float*>(out.data)[at] = static_cast<float>(value);
      break;
    case CellType::f64:
      static_cast<double*>(out.data)[at] = static_cast<double>(value);
      break;
  }
}

// Copies cell (i, j) of the square `cells` of side `n` to `at`.
void copy_cell(const std::vector<std::uint8_t>& cells, std::size_t n,
               std::size_t i, std::size_t j, const Request& request,
               std::uint32_t si, std::uint32_t sj, const Output& out,
               std::size_t at) {
  if (request.metric == Metric::rf) {
    std::uint32_t rf;
    std::memcpy(&rf, cells.data() + (i * n + j) * 4, 4);
    if (request.normalize) {
      const double both = double(si) + double(sj);
      put(out, at, both == 0.0 ? 0.0 : double(rf) / both);
    } else {
      put(out, at, rf);
    }
  } else {
    double d;
    std::memcpy(&d, cells.data() + (i * n + j) * 8, 8);
    put(out, at, d);
  }
}

std::uint32_t nontrivial(const TreeSet& set, std::uint32_t t) {
  return static_cast<std::uint32_t>(set.trees().snaps[t].ids.size());
}

}  // namespace

std::uint64_t square_pairs(std::size_t n) {
  return n < 2 ? 0 : std::uint64_t{n} * (n - 1) / 2;
}

void compute_square(const TreeSet& set, const Rows& rows,
                    const Request& request, const Output& out) {
  const std::size_t n = rows.size(set);
  if (n == 0) return;
  const std::vector<std::uint8_t> cells = full_square(
      combined(set, rows, nullptr, nullptr, nullptr), request.metric);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t si = nontrivial(set, rows.at(i));
    if (!out.condensed) put(out, i * out.stride + i, 0);
    for (std::size_t j = i + 1; j < n; ++j) {
      const std::uint32_t sj = nontrivial(set, rows.at(j));
      if (out.condensed) {
        copy_cell(cells, n, i, j, request, si, sj, out,
                  n * i - i * (i + 1) / 2 + (j - i - 1));
      } else {
        copy_cell(cells, n, i, j, request, si, sj, out, i * out.stride + j);
        copy_cell(cells, n, j, i, request, sj, si, out, j * out.stride + i);
      }
    }
  }
  if (request.progress) request.progress->fetch_add(square_pairs(n));
}

void compute_rectangle(const TreeSet& a, const Rows& rows, const TreeSet& b,
                       const Rows& cols, const Request& request,
                       const Output& out) {
  const std::size_t n1 = rows.size(a);
  const std::size_t n2 = cols.size(b);
  if (n1 == 0 || n2 == 0) return;
  JointIds joint;
  const bool same = &a == &b;
  if (!same) joint = match_splits(a, b);
  const std::vector<std::uint8_t> cells = full_square(
      combined(a, rows, &b, &cols, same ? nullptr : &joint), request.metric);
  const std::size_t n = n1 + n2;
  for (std::size_t i = 0; i < n1; ++i) {
    const std::uint32_t si = nontrivial(a, rows.at(i));
    for (std::size_t j = 0; j < n2; ++j) {
      copy_cell(cells, n, i, n1 + j, request, si, nontrivial(b, cols.at(j)),
                out, i * out.stride + j);
    }
  }
  if (request.progress) request.progress->fetch_add(std::uint64_t{n1} * n2);
}

}  // namespace tesselmark::sets
