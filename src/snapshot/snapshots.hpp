// The tree set of one call and the batched ingestion driver that builds it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "common/u128.hpp"
#include "snapshot/clades.hpp"
#include "snapshot/intern.hpp"
#include "snapshot/options.hpp"
#include "snapshot/translate.hpp"

namespace tesselmark::snapshot {

struct Snapshots {
  std::vector<InternSnap> snaps;        // one per tree, input order
  CladeTable clades;                    // one clade per split ID when exporting
  std::vector<std::uint32_t> freqs;     // trees containing each split ID
  std::vector<std::string> leaf_names;  // leaf-index order
  // With ReadOptions::keys, per split ID: the split's key and the size of
  // its smaller side (pendant IDs: the leaf's fingerprint and 1).
  std::vector<u128> keys;
  std::vector<std::uint32_t> sides;

  std::size_t tree_count() const noexcept { return snaps.size(); }
  std::size_t split_count() const noexcept { return freqs.size(); }
};

// What a pruned read (ReadOptions::leaves, or a survey) learns of its trees.
struct PruneRecord {
  static constexpr std::uint64_t NONE = UINT64_MAX;
  std::vector<std::string> leaves;     // what every tree was cut down to
  std::vector<std::uint32_t> pruned;   // per tree: leaves cut away
  std::vector<std::uint64_t> lacking;  // per leaf: trees without it
  // The first tree without some of the leaves, and which (leaf indices).
  std::uint64_t first_lacking = NONE;
  std::vector<std::uint32_t> first_missing;

  std::uint64_t trees() const noexcept { return pruned.size(); }
};

// Where the driver pulls trees from; it is only ever called on the thread
// that runs the driver.
class TreeSource {
 public:
  struct Item {
    std::string text;
    const TranslateMap* map = nullptr;
  };
  virtual ~TreeSource() = default;
  // The next item, or false for nothing.
  virtual bool pull(Item& out) = 0;
  // How many items may follow; sizes buffers only.
  virtual std::size_t length_hint() { return 0; }
};

// Batch size B for thread count k and a first tree of `text_bytes` bytes,
// `parts` retained edges and `leaves` leaves.
std::size_t batch_size(std::size_t k, std::size_t text_bytes, std::size_t parts,
                       std::size_t leaves);

// Text bytes after which a batch ends early: max(2^24, B * E), with E the
// first tree's in-flight estimate of batch_size.
std::size_t batch_text_bound(std::size_t batch, std::size_t text_bytes,
                             std::size_t parts, std::size_t leaves);

Result<Snapshots> from_newick_iter_opts(TreeSource& source, bool rooted,
                                        bool weighted, bool with_snapshots);

// The same with every option a read can take; a pruned read fills
// `record`, which it then needs. `namer` words the faults of its trees.
Result<Snapshots> ingest(TreeSource& source, const ReadOptions& options,
                         PruneRecord* record = nullptr,
                         const TreeNamer& namer = by_index());

}  // namespace tesselmark::snapshot
