// The tree source over a Python iterator: the reading driver pulls
// (Newick text, translate map) pairs through it on the calling thread,
// which holds the interpreter lock.
//
// The driver only sees pairs or "nothing". A Python exception met while
// pulling is parked in the source's pending slot (the last one wins) and
// raised once reading has ended, ahead of anything the driver reports.
#pragma once

#include <cstdint>
#include <span>

#include "binding/binding.hpp"
#include "snapshot/snapshots.hpp"
#include "snapshot/translate.hpp"

namespace tesselmark::binding {

// At most one Python exception, held normalised for re-raising.
class PendingError {
 public:
  bool empty() const noexcept { return !held_.value; }
  // Takes the exception that is set (clearing it), releasing any held one.
  void take_current();
  // Sets the held exception as the current one; the slot is empty after.
  void restore();

 private:
  FetchedError held_;
};

// Pulls from a Python iterator on the calling thread, which holds the
// interpreter lock. The k-th pair yielded carries the map of map_indices[k].
class IterSource final : public snapshot::TreeSource {
 public:
  // `iter` is borrowed; the spans and `pending` must outlive the source.
  IterSource(PyObject* iter, std::span<const snapshot::TranslateMap> maps,
             std::span<const std::uint64_t> map_indices,
             PendingError& pending) noexcept
      : iter_(iter), maps_(maps), indices_(map_indices), pending_(pending) {}

  bool pull(Item& out) override;
  std::size_t length_hint() override;

 private:
  PyObject* iter_;
  std::span<const snapshot::TranslateMap> maps_;
  std::span<const std::uint64_t> indices_;
  std::size_t cursor_ = 0;
  PendingError& pending_;
};

}  // namespace tesselmark::binding
