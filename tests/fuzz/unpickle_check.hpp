// One fuzz input read as a tree set's binary form (what unpickling hands
// the native module) and checked against what reading it must satisfy.
// Shared by the libFuzzer target and the unit test that replays the corpus.
//
// Bytes from anywhere (a damaged pickle, a file that is not one) must give
// an error with the form's sentence, never a crash; bytes that are accepted
// must be exactly the form the set writes back, so nothing in them was
// skipped or guessed, and reading that form again gives the same set.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace tesselmark::fuzz {

struct UnpickleReport {
  std::string fault;  // empty when every check held
  bool accepted = false;
};

UnpickleReport check_unpickle(std::span<const std::uint8_t> bytes);

}  // namespace tesselmark::fuzz
