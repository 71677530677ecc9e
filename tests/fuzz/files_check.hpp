// One fuzz input read as tree files and checked against what a read must
// satisfy. Shared by the libFuzzer target and the unit test that replays
// the corpus.
//
// The idea: the same files are read twice, once in whole chunks on the
// pool and once a few bytes per read on a single thread, so every buffer
// boundary falls somewhere else. Both reads must accept or refuse alike;
// accepted reads must agree to the bit (tree set, names, files, lines) and
// hold together; a refusal must name one of the files, and the line it
// names must lie in that file.
//
// Input format:
//
//   rwsbftc       line 0: flags, 'r' rooted, 'w' weighted, 's' with
//                 snapshots, each 'b' one more tree of burn-in, 'f' a
//                 burn-in of half of each file's trees instead, each 't'
//                 one more step of thinning, 'c' every tree pruned to the
//                 taxa all trees have; all its bytes also seed the read
//                 size of the second read
//   #NEXUS ...    the files' bytes, split into at most MAX_FILES files at
//   \x1e(A,B);    the byte 0x1E; file k is read as "f<k>.t"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tesselmark::fuzz {

inline constexpr std::size_t MAX_FILES = 3;

struct FilesReport {
  std::string fault;  // empty when every check held
  bool accepted = false;
  std::size_t trees = 0;  // trees kept by an accepted read
};

FilesReport check_files(std::string_view bytes);

}  // namespace tesselmark::fuzz
