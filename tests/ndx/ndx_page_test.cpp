// The NDX page codec over byte buffers: the blocks of files other programs
// wrote, key forms, round trips and the damage checks of the decoder.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/base/bytes.h"
#include "engine/ndx/ndx.h"
#include "support/file_bytes.h"
#include "support/fixtures.h"

namespace keyscope {
namespace {

using Block = std::array<uint8_t, kNdxBlockSize>;

// The pointers lead into the caller's vector, so the result is good only as long as that vector
// lives and does not grow.
std::vector<const TNodeEntry*> Pointers(const std::vector<TNodeEntry>& entries) {
  std::vector<const TNodeEntry*> p;
  for (const TNodeEntry& e : entries) p.push_back(&e);
  return p;
}

// Callers pass blocks they have not initialised, so the encoder has to set the bytes it does not
// fill with entries, such as the padding.
void Encode(Block& b, const TNdxPageForm& form, bool leaf, const std::vector<TNodeEntry>& in) {
  const auto ptrs = Pointers(in);
  EncodeNdxPage(b.data(), form, leaf, ptrs.data(), static_cast<int>(ptrs.size()));
}

// Stands for a file of 100 blocks. Block 0 is the header and cannot be a child, so the valid
// numbers are 1 to 99.
bool Below100(int32_t block) {
  return block >= 1 && block < 100;
}

TEST(NdxPageTest, CharacterLeafBytesAndRoundTrip) {
  // Keys of 6 bytes in entries of 16: 8 bytes of child and record number plus 6 give 14, and 2
  // bytes of padding follow.
  const TNdxPageForm form{6, 16, false};
  Block b;
  Encode(b, form, true, {{0, 7, "ABC"}, {0, 9, "ABCDEFGH"}});
  EXPECT_EQ(NdxGet16(b.data()), 2);
  EXPECT_EQ(GetLe32(b.data() + 4), 0u);      // no child in a leaf
  EXPECT_EQ(GetLe32(b.data() + 4 + 4), 7u);  // record number
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 12), 6), "ABC   ");
  // The second entry starts at 4 + 16 = 20 and its key 8 bytes later. "ABCDEFGH" is cut to 6
  // bytes, while the shorter key above is filled up with blanks that decoding takes off again.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + 28), 6), "ABCDEF");
  EXPECT_EQ(b[34], 0);  // entry padding stays zero
  TNdxPageItems out;
  ASSERT_EQ(DecodeNdxPage(b.data(), 1, form, Below100, out), 0);
  EXPECT_TRUE(out.Leaf);
  ASSERT_EQ(out.Entries.size(), 2u);
  EXPECT_EQ(out.Entries[0].Key, "ABC");
  EXPECT_EQ(out.Entries[0].Ref, 7);
  EXPECT_EQ(out.Entries[1].Key, "ABCDEF");
}

// Numbers are stored as little-endian doubles and held as their
// order-preserving image.
TEST(NdxPageTest, NumericKeysAreDoubles) {
  const TNdxPageForm form{8, 16, true};
  const double values[] = {-1e300, -2.5, 0, 0.55, 2451545, 1e100};
  std::vector<TNodeEntry> in;
  // Record numbers run from 1, taken from the size of the vector before each entry is added.
  for (double v : values) in.push_back({0, static_cast<int32_t>(in.size() + 1), NdxKeyImage(v)});
  Block b;
  Encode(b, form, true, in);
  // Value number 3 sits in the entry at 4 + 16 * 3 = 52, and its key starts 8 bytes further on.
  // This checks the stored double itself, which a round trip alone would not prove.
  EXPECT_EQ(GetLe64(b.data() + 4 + 8 + 16 * 3), 0x3FE199999999999AULL);  // 0.55
  TNdxPageItems out;
  ASSERT_EQ(DecodeNdxPage(b.data(), 1, form, Below100, out), 0);
  ASSERT_EQ(out.Entries.size(), std::size(values));
  for (size_t i = 0; i < out.Entries.size(); ++i) {
    // Storing and reading back changes no bit, so the numbers must be exactly equal, even for
    // 0.55, which has no exact binary form.
    EXPECT_EQ(NdxImageValue(out.Entries[i].Key), values[i]);
    if (i > 0) {
      EXPECT_LT(out.Entries[i - 1].Key, out.Entries[i].Key);
    }
  }
}

TEST(NdxPageTest, BranchCountsOneKeyLessThanItHolds) {
  const TNdxPageForm form{4, 12, false};
  Block b;
  // Three children need only two keys to separate them. The third key, ZZ, is passed in to show
  // that it does not come back after decoding.
  Encode(b, form, false, {{0, 5, "AA"}, {0, 6, "BB"}, {0, 7, "ZZ"}});
  EXPECT_EQ(NdxGet16(b.data()), 2);
  EXPECT_EQ(GetLe32(b.data() + 4), 5u);      // child block
  EXPECT_EQ(GetLe32(b.data() + 4 + 4), 0u);  // no record number in a branch
  TNdxPageItems out;
  ASSERT_EQ(DecodeNdxPage(b.data(), 1, form, Below100, out), 0);
  EXPECT_FALSE(out.Leaf);
  ASSERT_EQ(out.Entries.size(), 3u);
  // The third child lies past the key count, so the decoder must read one entry more than the
  // count says.
  EXPECT_EQ(out.Entries[2].Ref, 7);
  EXPECT_EQ(out.Entries[2].Key, "");  // the rightmost child's key means nothing
}

TEST(NdxPageTest, DamageIsReturnedAsASubcode) {
  const TNdxPageForm form{4, 12, false};  // MaxKeys 42
  // A sound branch with the children 5, 6 and 7, decoded below as block 1. Each case then spoils
  // one field: the children lie at offsets 4, 16 and 28.
  auto branch = [&](Block& b) { Encode(b, form, false, {{0, 5, "AA"}, {0, 6, "BB"}, {0, 7, ""}}); };
  struct Case {
    const char* what;
    std::function<void(Block&)> edit;
    int16_t subCode;
  };
  const Case cases[] = {
      {"negative key count",
       [&](Block& b) {
         branch(b);
         // The count is a signed 16-bit number, so 0xFFFF reads as -1.
         PutLe16(b.data(), 0xFFFF);
       },
       kSubNdxKeyCount},
      {"more keys than the block holds",
       [&](Block& b) {
         branch(b);
         PutLe16(b.data(), 43);
       },
       kSubNdxKeyCount},
      {"child is the block itself",
       [&](Block& b) {
         branch(b);
         // The second child becomes 1, the number under which the block is decoded, so the page
         // would be its own child.
         PutLe32(b.data() + 4 + 12, 1);
       },
       kSubNdxSharedBlock},
      {"child repeated",
       [&](Block& b) {
         branch(b);
         // The third child becomes 5, which the first entry already names. The rightmost child
         // takes part in the check although it lies past the count.
         PutLe32(b.data() + 4 + 24, 5);
       },
       kSubNdxSharedBlock},
      {"child beyond the file",
       [&](Block& b) {
         branch(b);
         // 100 is the first number that Below100 rejects.
         PutLe32(b.data() + 4 + 24, 100);
       },
       kSubNdxBlockOutside},
      {"child negative",
       [&](Block& b) {
         branch(b);
         PutLe32(b.data() + 4 + 12, 0xFFFFFFFF);
       },
       kSubNdxBlockOutside},
  };
  for (const Case& c : cases) {
    Block b;
    c.edit(b);
    TNdxPageItems out;
    EXPECT_EQ(DecodeNdxPage(b.data(), 1, form, Below100, out), c.subCode) << c.what;
  }
  // Other writers put MaxKeys keys into a branch: only the rightmost child
  // field must fit.
  Block full{};
  // 42 keys need 43 children. The last entry starts at 4 + 42 * 12 = 508, so its 4-byte child
  // field ends exactly at the end of the 512-byte block and its other fields have no room.
  PutLe16(full.data(), 42);
  for (int i = 0; i <= 42 && 4 + i * 12 + 4 <= kNdxBlockSize; ++i) {
    // The children run from 2 to 44: all different, none equal to block 1, and all below 100, so
    // only the page size is put to the test.
    PutLe32(full.data() + 4 + i * 12, static_cast<uint32_t>(2 + i));
  }
  TNdxPageItems out;
  EXPECT_EQ(DecodeNdxPage(full.data(), 1, form, Below100, out), 0);
  EXPECT_EQ(out.Entries.size(), 43u);
  // An all-zero block is an empty leaf.
  Block zero{};
  EXPECT_EQ(DecodeNdxPage(zero.data(), 1, form, Below100, out), 0);
  EXPECT_TRUE(out.Leaf);
  EXPECT_TRUE(out.Entries.empty());
}

// Every block reached from the root of the NDX files that other programs
// wrote decodes, and encodes again to the same entry bytes.
TEST(NdxPageTest, ForeignBlocksDecodeAndEncodeAgain) {
  KEYSCOPE_REQUIRE_FIXTURES();
  std::vector<std::filesystem::path> files;
  for (const char* dir : {"real/ndx", "peer"}) {
    for (const auto& e : std::filesystem::directory_iterator(testing::FixtureDir() / dir)) {
      if (e.path().extension() == ".ndx") files.push_back(e.path());
    }
  }
  ASSERT_FALSE(files.empty());
  int blocks = 0;
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    const std::vector<uint8_t> bytes = testing::ReadByteVector(path.string());
    ASSERT_GE(bytes.size(), static_cast<size_t>(kNdxBlockSize));
    // The key length, entry size and numeric flag come from each file's own header, because pages
    // do not describe their layout.
    const TNdxPageForm form{NdxGet16(&bytes[kNdxHdrKeyLength]), NdxGet16(&bytes[kNdxHdrEntrySize]),
                            NdxGet16(&bytes[kNdxHdrNumeric]) != 0};
    const int32_t count = static_cast<int32_t>(bytes.size() / kNdxBlockSize);
    // The count takes in whole blocks only, so a partial block at the end is not a valid child.
    auto inFile = [&](int32_t block) { return block >= 1 && block < count; };
    // A stack of blocks still to read, starting at the root. Each branch puts its children on it,
    // including the rightmost one.
    std::vector<int32_t> todo{NdxGet32(&bytes[kNdxHdrRoot])};
    while (!todo.empty()) {
      const int32_t at = todo.back();
      todo.pop_back();
      // The decoder has already checked the children with the same function, so this mainly guards
      // the root number from the header.
      ASSERT_TRUE(inFile(at)) << at;
      Block b;
      std::copy_n(&bytes[static_cast<size_t>(at) * kNdxBlockSize], kNdxBlockSize, b.begin());
      TNdxPageItems items;
      ASSERT_EQ(DecodeNdxPage(b.data(), at, form, inFile, items), 0) << at;
      ++blocks;
      if (!items.Leaf) {
        for (const TNodeEntry& e : items.Entries) todo.push_back(e.Ref);
      }
      Block again;
      Encode(again, form, items.Leaf, items.Entries);
      EXPECT_EQ(NdxGet16(again.data()), NdxGet16(b.data())) << at;
      // Each counted entry's child or record number and key bytes are the
      // writer's (a branch's rightmost key bytes mean nothing).
      const int keys = NdxGet16(b.data());
      for (int i = 0; i < keys; ++i) {
        const uint8_t* theirs = b.data() + kNdxPgEntries + i * form.EntrySize;
        const uint8_t* ours = again.data() + kNdxPgEntries + i * form.EntrySize;
        // The comparison covers child, record number and key but stops before the padding, which
        // other writers may fill as they like.
        EXPECT_TRUE(std::equal(theirs, theirs + 8 + form.KeyLength, ours)) << at << " entry " << i;
      }
    }
  }
  // Guards against a test that passes because it found hardly anything to read.
  EXPECT_GT(blocks, 100);
}

}  // namespace
}  // namespace keyscope
