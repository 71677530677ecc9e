// Replays the committed fuzz corpora through the ingestion, tree-file and
// binary-form checks, so every build with tests runs the seeds and the
// regression inputs, clang or not.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "files_check.hpp"
#include "ingest_check.hpp"
#include "unpickle_check.hpp"

namespace tesselmark::fuzz {
namespace {

TEST(IngestInput, LinesAreFlagsMapsAndTrees) {
  const Input input =
      decode("rs\n(x,\x1fy);\n#1=Ant|2=Bee|junk|3=\n(1,2);\n#\n(Ant,Bee);");
  EXPECT_TRUE(input.rooted);
  EXPECT_FALSE(input.weighted);
  EXPECT_TRUE(input.with_snapshots);
  ASSERT_EQ(input.trees.size(), 3u);
  ASSERT_EQ(input.maps.size(), 2u);
  EXPECT_EQ(input.trees[0].text, "(x,\ny);");
  EXPECT_EQ(input.trees[0].map, nullptr);
  ASSERT_EQ(input.trees[1].map, &input.maps[0]);
  EXPECT_EQ(*input.trees[1].map,
            (snapshot::TranslateMap{{"1", "Ant"}, {"2", "Bee"}, {"3", ""}}));
  ASSERT_EQ(input.trees[2].map, &input.maps[1]);
  EXPECT_TRUE(input.trees[2].map->empty());
  EXPECT_EQ(input.trees[2].text, "(Ant,Bee);");
}

TEST(IngestInput, TreesBeyondTheCapAreIgnored) {
  std::string bytes = "w";
  for (std::size_t i = 0; i < MAX_TREES + 5; ++i) bytes += "\n(A,B);";
  const Report report = check(bytes);
  EXPECT_EQ(report.fault, "");
  EXPECT_TRUE(report.accepted);
  EXPECT_EQ(report.trees, MAX_TREES);
}

TEST(IngestCorpus, EveryInputPassesTheChecks) {
  std::size_t files = 0, accepted = 0, rejected = 0, cut = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(TESSELMARK_FUZZ_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in),
                            std::istreambuf_iterator<char>()};
    const Report report = check(bytes);
    EXPECT_EQ(report.fault, "") << entry.path();
    ++files;
    (report.accepted ? accepted : rejected) += 1;
    if (report.cuts > 0) ++cut;
  }
  // The corpus exercises both outcomes and batches cut short; an empty or
  // misplaced corpus directory fails here rather than passing vacuously.
  EXPECT_GE(files, 50u);
  EXPECT_GE(accepted, 20u);
  EXPECT_GE(rejected, 20u);
  EXPECT_GE(cut, 5u);
}

TEST(FilesInput, FlagsOptionsAndFiles) {
  // Three 'b's of burn-in and one more step of thinning keep the fifth tree
  // of the first file and the fourth of the second; the third file, split
  // off at the last 0x1E, has every tree burned in.
  const FilesReport report = check_files(
      "bbbt\n" + std::string(5, ' ') + "((A,B),(C,D));((A,C),(B,D));" +
      "((A,D),(B,C));((A,B),(C,D));((A,C),(B,D));\x1e#NEXUS begin trees;" +
      "tree a=((A,B),C,D);tree b=((A,B),C,D);tree c=((A,B),C,D);" +
      "tree d=((A,C),B,D);end;\x1e(A,B,C,D);");
  EXPECT_EQ(report.fault, "");
  EXPECT_TRUE(report.accepted);
  EXPECT_EQ(report.trees, 2u);
}

TEST(FilesCorpus, EveryInputPassesTheChecks) {
  std::size_t files = 0, accepted = 0, rejected = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(TESSELMARK_FILES_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in),
                            std::istreambuf_iterator<char>()};
    const FilesReport report = check_files(bytes);
    EXPECT_EQ(report.fault, "") << entry.path();
    ++files;
    (report.accepted ? accepted : rejected) += 1;
  }
  EXPECT_GE(files, 10u);
  EXPECT_GE(accepted, 5u);
  EXPECT_GE(rejected, 5u);
}

TEST(UnpickleCorpus, EveryInputPassesTheChecks) {
  std::size_t files = 0, accepted = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator(TESSELMARK_UNPICKLE_CORPUS)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in),
                            std::istreambuf_iterator<char>()};
    const UnpickleReport report = check_unpickle(
        {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    EXPECT_EQ(report.fault, "") << entry.path();
    ++files;
    accepted += report.accepted;
    // The seeds written by a set must read back; a cut form never does.
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("damaged-") && !name.starts_with("crash-")) {
      EXPECT_TRUE(report.accepted) << name;
    }
    if (name.ends_with("-cut")) {
      EXPECT_FALSE(report.accepted) << name;
    }
  }
  EXPECT_GE(files, 9u);
  EXPECT_GE(accepted, 4u);
}

}  // namespace
}  // namespace tesselmark::fuzz
