#include "snapshot/fingerprint.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers.hpp"

namespace tesselmark::snapshot {
namespace {

TEST(Fingerprint, FixedSequenceFromTheSeed) {
  const std::vector<u128> f = taxon_labels(2);
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0], make_u128(0x2cb0f69f4abea221ULL, 0x9417034723148989ULL));
  EXPECT_EQ(f[1], make_u128(0xdd555950609dfe03ULL, 0xdbafb150deb12800ULL));

  // A longer call keeps the values of the shorter one.
  const std::vector<u128> longer = taxon_labels(50);
  EXPECT_TRUE(std::equal(f.begin(), f.end(), longer.begin()));
  EXPECT_TRUE(taxon_labels(0).empty());
}

TEST(Fingerprint, FullKeyIsTheXorOfAll) {
  const std::vector<u128> one = taxon_labels(1);
  EXPECT_EQ(full_key_of(one), one[0]);
  EXPECT_EQ(full_key_of(one) ^ one[0], u128{0});  // complement of the leaf

  const std::vector<u128> f = taxon_labels(3);
  EXPECT_EQ(full_key_of(f), f[0] ^ f[1] ^ f[2]);
  EXPECT_EQ(full_key_of({}), u128{0});
}

TEST(LeafIndex, FindsEveryNameAndNothingElse) {
  // Names of many lengths (the hash reads 8-byte words and a tail), names
  // that are prefixes of others, and names differing only in case.
  std::vector<std::string> names = testing::numbered_names(3000);
  names.push_back("B");
  names.push_back("a");
  names.push_back("ab");
  names.push_back("abcdefgh");
  names.push_back("abcdefghi");
  names.push_back(std::string("nul\0inside", 10));
  std::sort(names.begin(), names.end());
  const LeafIndex index = build_leaf_index(names);
  EXPECT_EQ(index.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(index.find(names[i]), i) << names[i];
  }
  for (std::string_view absent :
       {"", "A", "b", "abc", "abcdefg", "abcdefghij", "t3000", "t00", "nul"}) {
    EXPECT_EQ(index.find(absent), LeafIndex::NOT_FOUND) << absent;
  }
  EXPECT_EQ(LeafIndex().find("x"), LeafIndex::NOT_FOUND);
}

TEST(LeafIndex, ByteOrderDefinesTheIndices) {
  // B sorts before a; the same names in another order give the same index.
  testing::LeafSet one({"a", "B", "c"}, false);
  testing::LeafSet two({"c", "a", "B"}, false);
  EXPECT_EQ(one.names(), (std::vector<std::string>{"B", "a", "c"}));
  EXPECT_EQ(one.index("B"), 0u);
  EXPECT_EQ(two.index("c"), 2u);
  EXPECT_EQ(one.ctx().fingerprints, two.ctx().fingerprints);
  EXPECT_EQ(one.ctx().full_key, two.ctx().full_key);
}

}  // namespace
}  // namespace tesselmark::snapshot
