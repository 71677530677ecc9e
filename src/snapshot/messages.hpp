// What can be wrong with one tree, and the sentences that say so.
//
// The walk and the interner report a TreeFault: what went wrong and where
// in the text, without naming the tree. Whoever knows the tree puts it into
// words. The pairwise functions name a tree by its place in the iterator
//
//   Tree 7 repeats the leaf name "A". All leaf names must be unique.
//
// a set made from strings by the names its caller gave (by position when
// none were), with the taxa that differ from the first tree's
//
//   tree 'gen.5' has a different leaf set than tree 'gen.0': 1 missing ...
//
// and a file read by file, line and name
//
//   run1.t:57: tree 'gen.500' repeats the leaf name "A". All leaf names ...
//
// so every sentence is built from a subject and its own fixed words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace tesselmark::snapshot {

struct TreeFault {
  enum class Kind : std::uint8_t {
    SYNTAX,          // `what`: the reason, e.g. "a '(' is never closed"
    UNNAMED_LEAF,    // an empty leaf, or a label its translate map lacks
    FOREIGN_LEAF,    // a leaf the first tree lacks; `what`: its name
    MISSING_LEAVES,  // fewer leaves than the first tree
    REPEATED_LEAF,   // `what`: the name
    SAME_KEY,        // two different leaf sets whose keys coincide
    UNKNOWN_LABEL,   // files: a label neither translated nor a taxon
    DUPLICATE_NAME,  // the first tree names a leaf twice; `what`: the name
    LACKS_LEAVES,    // pruned reads: `what` says which chosen taxa are absent
  };
  Kind kind = Kind::SYNTAX;
  std::uint64_t tree = 0;  // index in the read
  std::size_t at = 0;      // offset in the tree's text where reading stopped
  std::string what;
  // FOREIGN_LEAF and MISSING_LEAVES, where the reader worked them out: the
  // first tree's taxa that this tree lacks, and its taxa beyond them; sorted.
  std::vector<std::string> missing;
  std::vector<std::string> extra;
};

// Turns faults into messages; shared read-only by every worker of a read.
class TreeNamer {
 public:
  virtual Error name(const TreeFault& fault) const = 0;

 protected:
  ~TreeNamer() = default;
};

// Trees named as the caller of a read named them ("tree 'gen.5'"), or by
// position ("Tree 7") where it gave no names. The pairwise functions' words
// are by_index(): positions, and no taxa listed.
class CallNamer final : public TreeNamer {
 public:
  enum class Taxa : std::uint8_t { UNSAID, LISTED };

  // `names`: one per tree, or empty; it must outlive the namer.
  CallNamer(std::span<const std::string> names, Taxa taxa)
      : names_(names), taxa_(taxa) {}

  Error name(const TreeFault& fault) const override;

 private:
  std::string subject(std::uint64_t tree) const;

  std::span<const std::string> names_;
  Taxa taxa_;
};

const TreeNamer& by_index();

namespace sentences {

// "{subject} has an unnamed leaf. All leaves must be named."
Error unnamed_leaf(std::string_view subject);
// "{subject} has a different leaf set than {first}{detail}. All trees must
// share the same taxa."
Error different_leaf_set(std::string_view subject, std::string_view first,
                         std::string_view detail);
// "{subject} repeats the leaf name {name, quoted}. All leaf names must be
// unique."
Error repeated_leaf(std::string_view subject, std::string_view name);
// "{subject} has two different splits with the same split key. The leaf
// names collide; rename a taxon."
Error same_key(std::string_view subject);
// "{subject} lacks {which}. Every tree must hold each chosen taxon."
Error lacks_leaves(std::string_view subject, std::string_view which);
// The sentence for a fault in a tree, the way every reader words it:
// "{subject}: {what}" for syntax, a translate miss as an unnamed leaf, a repeated name
// as a repeated leaf. `first` names the first tree, `detail` says how the
// taxa differ (taxa_difference).
Error tree_fault(const TreeFault& fault, std::string_view subject,
                 std::string_view first, std::string_view detail);
// ": 5 missing ('A', 'B', 'C' and 2 more), 1 extra ('E')", or "" when both
// lists are empty.
std::string taxa_difference(const std::vector<std::string>& missing,
                            const std::vector<std::string>& extra);

}  // namespace sentences

// Fills fault.missing and fault.extra from the first tree's taxa (sorted)
// and the taxa of the tree at fault (any order).
void list_differing_taxa(std::span<const std::string> first_sorted,
                         std::vector<std::string> names, TreeFault& fault);


}  // namespace tesselmark::snapshot
