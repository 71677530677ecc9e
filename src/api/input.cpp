// Argument checks and the tree source over the caller's iterator.
#include "api/input.hpp"

#include <string>
#include <utility>

namespace tesselmark::api {

namespace {

// Checks list lengths and map indices without touching the iterator, and separately reads the
// iterator's trees into one set of snapshots. The check reports through a native Status, while the
// reader returns nullopt with a Python exception set. Both share this message, since either can
// find too few trees.
constexpr char TOO_FEW_TREES[] =
    "Need at least 2 trees to compute pairwise distances";

[[gnu::noinline, gnu::cold]] Error lengths_differ(std::size_t names_len,
                                                  std::size_t indices_len) {
  return Error{"names length (" + std::to_string(names_len) +
               ") must equal map_indices length (" +
               std::to_string(indices_len) + ")"};
}

[[gnu::noinline, gnu::cold]] Error index_out_of_bounds(std::size_t i,
                                                       std::uint64_t value,
                                                       std::size_t maps_len) {
  return Error{"map_indices[" + std::to_string(i) +
               "] = " + std::to_string(value) + " is out of bounds (only " +
               std::to_string(maps_len) + " translate maps provided)"};
}

}  // namespace

Status validate_iter_args(std::size_t names_len,
                          std::span<const std::uint64_t> map_indices,
                          std::size_t translate_maps_len) {
  if (names_len < 2) return Error{TOO_FEW_TREES};
  if (names_len != map_indices.size()) {
    return lengths_differ(names_len, map_indices.size());
  }
  for (std::size_t i = 0; i < map_indices.size(); ++i) {
    // An index equal to the number of maps is already out: with 2 maps, 0 and 1 pass and 2 is
    // reported. With no maps, index 0 fails too.
    if (map_indices[i] >= translate_maps_len) {
      return index_out_of_bounds(i, map_indices[i], translate_maps_len);
    }
  }
  return {};
}

std::optional<snapshot::Snapshots> collect_snapshots_from_iter(
    PyObject* newick_iter, std::span<const snapshot::TranslateMap> maps,
    std::span<const std::uint64_t> map_indices,
    const snapshot::ReadOptions& options) {
  PendingError pending;
  IterSource source(newick_iter, maps, map_indices, pending);
  Result<snapshot::Snapshots> read = snapshot::ingest(source, options);
  // Tested before the read result, so a held Python exception outranks whatever ingest returned,
  // even a success.
  if (!pending.empty()) {
    pending.restore();
    return std::nullopt;
  }
  if (!read) {
    raise_error(read.error());
    return std::nullopt;
  }
  // Counts the trees actually read; validate_iter_args sees only the length of names, which says
  // nothing of how many the iterator yields.
  if (read.value().tree_count() < 2) {
    raise_error(Error{TOO_FEW_TREES});
    return std::nullopt;
  }
  return std::move(read).value();
}

}  // namespace tesselmark::api
