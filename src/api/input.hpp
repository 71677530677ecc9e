// From converted arguments to the tree set: the length and index checks
// made before the iterator is touched, then reading through the tree source
// over the caller's Python iterator (binding/source.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "api/common.hpp"
#include "binding/source.hpp"
#include "common/result.hpp"
#include "snapshot/snapshots.hpp"
#include "snapshot/translate.hpp"

namespace tesselmark::api {

Status validate_iter_args(std::size_t names_len,
                          std::span<const std::uint64_t> map_indices,
                          std::size_t translate_maps_len);

// Reads every tree the iterator yields into the tree set. Empty with an
// exception set on failure: the iterator's own exception, ValueError with
// the driver's error text, or ValueError when fewer than 2 trees were read.
std::optional<snapshot::Snapshots> collect_snapshots_from_iter(
    PyObject* newick_iter, std::span<const snapshot::TranslateMap> maps,
    std::span<const std::uint64_t> map_indices,
    const snapshot::ReadOptions& options);

}  // namespace tesselmark::api
