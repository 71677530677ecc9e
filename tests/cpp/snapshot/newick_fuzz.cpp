// A fuzz target for the Newick reader, and the unit test that runs it on
// randomly edited trees so that the normal build keeps it compiling.
//
// The property: both entry points read one grammar. A text that `snapshot`
// rejects for its syntax (or an unnamed leaf), `leaf_names` rejects with the
// same message; a text `leaf_names` accepts fails in `snapshot` only over
// the leaf set. For coverage-guided fuzzing, build the target on its own
// with clang's -fsanitize=fuzzer and -DTESSELMARK_FUZZ_ONLY, together with
// src/snapshot/{newick,fingerprint,build,clades}.cpp and
// src/common/fault.cpp.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "snapshot/fingerprint.hpp"
#include "snapshot/newick.hpp"

namespace tesselmark::snapshot::testing {

static bool is_syntax_error(const std::string& text) {
  return text.rfind("Failed to parse newick at index 0: ", 0) == 0 ||
         text == "Tree 0 has an unnamed leaf. All leaves must be named.";
}

// 0 when the entry points agree on `text`, else a code saying how not.
int reader_disagreement(std::string_view text) {
  static const std::vector<std::string> NAMES = {"A", "B", "C", "D", "E"};
  static const ParseContext CTX = [] {
    ParseContext c;
    c.fingerprints = taxon_labels(NAMES.size());
    c.full_key = full_key_of(c.fingerprints);
    c.leaf_index = build_leaf_index(NAMES);
    c.rooted = false;
    return c;
  }();
  const auto names = leaf_names(text, TranslateMap{});
  const auto snap = snapshot(text, TranslateMap{}, 0, CTX);
  if (snap.ok()) return names.ok() ? 0 : 1;
  if (is_syntax_error(snap.error().text)) {
    if (names.ok()) return 2;
    return names.error().text == snap.error().text ? 0 : 3;
  }
  // A leaf-set error came first; any syntax error lies further on.
  if (!names.ok() && !is_syntax_error(names.error().text)) return 4;
  return 0;
}

}  // namespace tesselmark::snapshot::testing

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (tesselmark::snapshot::testing::reader_disagreement(text) != 0) {
    std::abort();
  }
  return 0;
}

#ifndef TESSELMARK_FUZZ_ONLY
#include <gtest/gtest.h>

#include <iterator>
#include <random>

namespace tesselmark::snapshot::testing {
namespace {

TEST(NewickFuzz, EntryPointsAgreeOnEditedTexts) {
  const std::string seeds[] = {
      "((A:1,B:2):3,(C:4,D:5):6,E:1e-2);",
      "(A,(B,(C,(D,E))));",
      "[c](\"A\" :.5,B[x],(C, D)E:1 0,E);",
      "((A),B,C,D,E)r:2;",
  };
  const std::string alphabet = "(),:;[]\" \t\nABCDEx0123456789.e+-";
  std::mt19937_64 rng(7);
  int readable = 0;
  for (int round = 0; round < 20000; ++round) {
    std::string text = seeds[rng() % std::size(seeds)];
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < edits; ++k) {
      const std::size_t at = rng() % (text.size() + 1);
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          text.insert(at, 1, c);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = c;
      }
    }
    ASSERT_EQ(reader_disagreement(text), 0) << text;
    readable += leaf_names(text, TranslateMap{}).ok();
  }
  EXPECT_GT(readable, 1000);  // the edits leave many texts readable
}

}  // namespace
}  // namespace tesselmark::snapshot::testing
#endif
