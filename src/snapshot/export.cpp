// The export buffers. Columns are sorted once by membership (cmp_packed),
// so neither the split IDs nor the order in which splits first appeared
// leak into the output; the per-tree rows are then filled in parallel,
// each task owning whole rows, and the membership bits on the calling
// thread. Every byte of a caller's buffer is written, zeros included, so
// the caller may hand over uninitialised memory.
#include "snapshot/export.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>

#include "common/checked.hpp"
#include "common/fault.hpp"
#include "common/pool.hpp"

namespace tesselmark::snapshot {

namespace {

static_assert(std::endian::native == std::endian::little,
              "branch lengths are exported as little-endian doubles");

std::size_t byte_size(std::size_t rows, std::size_t row_bytes) {
  const std::size_t bytes = checked_mul(rows, row_bytes);
  if (bytes > static_cast<std::size_t>(PTRDIFF_MAX)) size_overflow();
  return bytes;
}

// Every split ID is one column; a tree set built without memberships has
// no columns to show.
std::size_t column_count(const Snapshots& set) {
  const std::size_t columns = set.clades.size();
  TM_CHECK(columns == set.split_count());
  return columns;
}

// Rows per task: enough bytes per task to outweigh handing it out.
std::size_t row_grain(std::size_t row_bytes) {
  constexpr std::size_t TASK_BYTES = 64 * 1024;
  return row_bytes >= TASK_BYTES ? 1 : TASK_BYTES / (row_bytes + 1) + 1;
}

// Visits tree t's split IDs with their index in `lengths`: the pendant IDs
// 0 .. leading-1, then `ids`.
template <class Visit>
void for_each_id(const InternSnap& snap, std::size_t columns, Visit&& visit) {
  TM_CHECK(snap.leading <= columns);
  for (std::uint32_t k = 0; k < snap.leading; ++k) visit(k, std::size_t{k});
  for (std::size_t i = 0; i < snap.ids.size(); ++i) {
    TM_CHECK(snap.ids[i] < columns);
    visit(snap.ids[i], snap.leading + i);
  }
}

}  // namespace

ColumnOrder column_order(const Snapshots& set) {
  const std::size_t columns = column_count(set);
  TM_CHECK(columns <= UINT32_MAX);
  ColumnOrder order;
  order.id_of_column.resize(columns);
  std::iota(order.id_of_column.begin(), order.id_of_column.end(),
            std::uint32_t{0});
  const CladeTable& clades = set.clades;
  // Memberships are distinct barring a key collision; the ID only breaks
  // such a tie, so that the order stays deterministic even then.
  std::sort(order.id_of_column.begin(), order.id_of_column.end(),
            [&](std::uint32_t a, std::uint32_t b) {
              const std::strong_ordering c =
                  cmp_packed(clades.clade(a), clades.clade(b));
              return c < 0 || (c == 0 && a < b);
            });
  order.column_of_id.resize(columns);
  for (std::size_t c = 0; c < columns; ++c) {
    order.column_of_id[order.id_of_column[c]] = static_cast<std::uint32_t>(c);
  }
  return order;
}

std::size_t presence_bytes(const Snapshots& set) {
  return byte_size(set.tree_count(), column_count(set));
}

void build_presence_matrix(const Snapshots& set, const ColumnOrder& order,
                           std::span<std::uint8_t> out) {
  const std::size_t columns = column_count(set);
  TM_CHECK(order.column_of_id.size() == columns);
  TM_CHECK(out.size() == presence_bytes(set));
  if (columns == 0) return;
  pool::for_each_range(set.tree_count(), row_grain(columns),
                       [&](std::size_t begin, std::size_t end) {
                         for (std::size_t t = begin; t < end; ++t) {
                           std::uint8_t* row = out.data() + t * columns;
                           std::memset(row, 0, columns);
                           for_each_id(set.snaps[t], columns,
                                       [&](std::uint32_t id, std::size_t) {
                                         row[order.column_of_id[id]] = 1;
                                       });
                         }
                       });
}

std::size_t branch_length_bytes(const Snapshots& set) {
  return byte_size(set.tree_count(),
                   checked_mul(column_count(set), sizeof(double)));
}

void build_branch_length_matrix(const Snapshots& set, const ColumnOrder& order,
                                std::span<std::uint8_t> out) {
  const std::size_t columns = column_count(set);
  TM_CHECK(order.column_of_id.size() == columns);
  TM_CHECK(out.size() == branch_length_bytes(set));
  if (columns == 0) return;
  const std::size_t row_bytes = columns * sizeof(double);
  pool::for_each_range(
      set.tree_count(), row_grain(row_bytes),
      [&](std::size_t begin, std::size_t end) {
        for (std::size_t t = begin; t < end; ++t) {
          std::uint8_t* row = out.data() + t * row_bytes;
          std::memset(row, 0, row_bytes);  // all bits zero is 0.0
          const std::vector<double>& lengths = set.snaps[t].lengths;
          for_each_id(
              set.snaps[t], columns, [&](std::uint32_t id, std::size_t i) {
                if (i >= lengths.size()) return;
                std::memcpy(row + order.column_of_id[id] * sizeof(double),
                            &lengths[i], sizeof(double));
              });
        }
      });
}

std::size_t bipartition_bytes(const Snapshots& set) {
  const std::size_t n = set.leaf_names.size();
  return byte_size(column_count(set), n / 8 + (n % 8 != 0));
}

void build_bipartition_bytes(const Snapshots& set,
                             std::span<const std::uint32_t> id_of_column,
                             std::span<std::uint8_t> out) {
  const std::size_t n = set.leaf_names.size();
  const std::size_t row_bytes = n / 8 + (n % 8 != 0);
  TM_CHECK(out.size() == byte_size(id_of_column.size(), row_bytes));
  std::fill(out.begin(), out.end(), std::uint8_t{0});
  for (std::size_t j = 0; j < id_of_column.size(); ++j) {
    TM_CHECK(id_of_column[j] < set.clades.size());
    std::uint8_t* row = out.data() + j * row_bytes;
    for (std::uint32_t leaf : set.clades.clade(id_of_column[j])) {
      TM_CHECK(leaf < n);
      row[leaf >> 3] |= static_cast<std::uint8_t>(1u << (leaf & 7));
    }
  }
}

}  // namespace tesselmark::snapshot
