// One fuzz input run through the whole ingestion (reading, split extraction,
// interning) and checked against what a tree set must satisfy. Shared by
// the libFuzzer target and the unit test that replays the corpus.
//
// The idea: the same trees are read twice, once on a single thread and
// once on the whole pool with batches cut at input-chosen places. Both
// runs must accept or reject alike, and accepted sets must be identical to
// the bit, since nothing may depend on threads or batch boundaries.
//
// Input format, lines separated by '\n' (so corpus files read as text):
//
//   rws                   line 0: flags, 'r' rooted, 'w' weighted,
//                         's' with_snapshots; all its bytes also seed
//                         where the second run cuts its batches
//   #1=Ant|2=Bee          the translate map of the trees that follow
//   (1,2);                a tree text (at most MAX_TREES; later ones are
//   #                     ignored); "#" alone switches to an empty map
//   (Ant,Bee);            in a tree text, byte 0x1F stands for a line feed
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "snapshot/snapshots.hpp"
#include "snapshot/translate.hpp"

namespace tesselmark::fuzz {

inline constexpr std::size_t MAX_TREES = 64;

struct Input {
  struct Tree {
    std::string text;
    // Null for trees before any map line: the driver's own empty map.
    const snapshot::TranslateMap* map = nullptr;
  };
  bool rooted = false;
  bool weighted = false;
  bool with_snapshots = false;
  std::uint64_t seed = 0;
  std::deque<snapshot::TranslateMap> maps;  // stable addresses
  std::vector<Tree> trees;
};

Input decode(std::string_view bytes);

struct Report {
  std::string fault;  // empty when every check held
  bool accepted = false;
  std::size_t trees = 0;  // trees in the input
  std::size_t cuts = 0;   // batches the second run ended early
};

Report check(std::string_view bytes);

// What is wrong with a tree set of `trees` trees read with these flags
// (empty when nothing is): every set satisfies these, whatever it was read
// from.
std::string set_fault(const snapshot::Snapshots& set, std::size_t trees,
                      bool rooted, bool weighted, bool with_snapshots);

// How two tree sets differ (empty when identical to the bit).
std::string difference(const snapshot::Snapshots& a,
                       const snapshot::Snapshots& b);

}  // namespace tesselmark::fuzz
