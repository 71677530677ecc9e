// Column order and the export buffers of the snapshot-exporting functions.
// Every split ID is one column; columns are ordered by their canonical
// membership read as 64-bit words (cmp_packed), so the same tree set gives
// the same columns in every call.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "snapshot/snapshots.hpp"

namespace tesselmark::snapshot {

struct ColumnOrder {
  std::vector<std::uint32_t> column_of_id;
  std::vector<std::uint32_t> id_of_column;
};

ColumnOrder column_order(const Snapshots& set);

// The buffers are written into caller-owned memory so that the Python layer
// can hand its own bytes objects in and nothing is copied afterwards.

// T x C bytes, zeroed by the caller or not: every byte is written.
std::size_t presence_bytes(const Snapshots& set);
void build_presence_matrix(const Snapshots& set, const ColumnOrder& order,
                           std::span<std::uint8_t> out);

// T x C little-endian doubles.
std::size_t branch_length_bytes(const Snapshots& set);
void build_branch_length_matrix(const Snapshots& set, const ColumnOrder& order,
                                std::span<std::uint8_t> out);

// C x ceil(n/8) bytes.
std::size_t bipartition_bytes(const Snapshots& set);
void build_bipartition_bytes(const Snapshots& set,
                             std::span<const std::uint32_t> id_of_column,
                             std::span<std::uint8_t> out);

}  // namespace tesselmark::snapshot
