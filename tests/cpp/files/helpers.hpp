// Shared fixtures of the file reader tests: files held in memory and read
// a few bytes at a time, and the tree-set comparison.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "files/read.hpp"
#include "files/source.hpp"

namespace tesselmark::files::testing {

// Bytes from a string, at most `step` per read (0: as many as asked), or a
// failed read once `fail_at` bytes have gone.
class StringSource final : public ByteSource {
 public:
  StringSource(std::string bytes, std::size_t step,
               std::size_t fail_at = SIZE_MAX)
      : bytes_(std::move(bytes)), step_(step), fail_at_(fail_at) {}

  Result<std::size_t> read(char* into, std::size_t capacity) override {
    EXPECT_GE(capacity, CHUNK);
    if (at_ >= fail_at_) return Error{"cannot be read: Input/output error"};
    std::size_t n = std::min(capacity, bytes_.size() - at_);
    if (step_ != 0) n = std::min(n, step_);
    if (fail_at_ != SIZE_MAX) n = std::min(n, fail_at_ - at_);
    if (n > 0) std::memcpy(into, bytes_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t step_;
  std::size_t fail_at_;
  std::size_t at_ = 0;
};

// The bundled MrBayes sample (4,001 trees of 123 taxa): path and bytes.
inline std::string mrbayes_path() {
  return std::string(TESSELMARK_SOURCE_DIR) + "/examples/mb_sceloporus.run1.t";
}
inline std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  return std::string{std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>()};
}

struct MemoryFile {
  std::string name;  // "run1.t": the display name; the stem drops ".t"
  std::string bytes;
};

inline std::vector<FileInput> inputs(const std::vector<MemoryFile>& files,
                                     std::size_t step = 0) {
  std::vector<FileInput> out;
  for (const MemoryFile& f : files) {
    FileInput in;
    in.display = f.name;
    in.stem = stem_of(f.name);
    in.open = [bytes = f.bytes, step]() -> Result<std::unique_ptr<ByteSource>> {
      return std::unique_ptr<ByteSource>(
          std::make_unique<StringSource>(bytes, step));
    };
    out.push_back(std::move(in));
  }
  return out;
}

inline FileOptions full_options(bool rooted = false) {
  FileOptions o;
  o.read.rooted = rooted;
  o.read.weighted = true;
  o.read.with_snapshots = true;
  return o;
}

inline void expect_same_set(const snapshot::Snapshots& got,
                            const snapshot::Snapshots& want,
                            const std::string& what) {
  ASSERT_EQ(got.tree_count(), want.tree_count()) << what;
  for (std::size_t t = 0; t < got.tree_count(); ++t) {
    EXPECT_EQ(got.snaps[t].ids, want.snaps[t].ids) << what << " tree " << t;
    EXPECT_EQ(got.snaps[t].leading, want.snaps[t].leading) << what;
    ASSERT_EQ(got.snaps[t].lengths.size(), want.snaps[t].lengths.size());
    EXPECT_EQ(0, std::memcmp(got.snaps[t].lengths.data(),
                             want.snaps[t].lengths.data(),
                             got.snaps[t].lengths.size() * sizeof(double)))
        << what << " tree " << t;
  }
  EXPECT_EQ(got.freqs, want.freqs) << what;
  EXPECT_EQ(got.leaf_names, want.leaf_names) << what;
  EXPECT_EQ(got.clades.members(), want.clades.members()) << what;
  EXPECT_EQ(got.clades.offsets(), want.clades.offsets()) << what;
}

}  // namespace tesselmark::files::testing
