// New MDX files: header layout, tag table upkeep, definitions the format
// refuses, block sizes, and the split of an overfull leaf. (Random inserts
// that split every level run in the cross-format tree harness.)
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/base/bytes.h"
#include "engine/mdx/mdx.h"
#include "mdx_support.h"

namespace keyscope {
namespace {

using testing::ReadByteVector;
using testing::ScratchDir;
using testing::Walk;
using testing::WriteBytes;

class MdxFileTest : public testing::MdxTest {
 protected:
  ScratchDir dir{"mdx-file"};
  std::string path = dir.file("NEW.MDX");

  std::unique_ptr<TMdxFile> Create() { return TMdxFile::Init(nullptr, path, 15); }
  std::unique_ptr<TMdxFile> Open(uint8_t mode = 2) { return TMdxFile::Init(nullptr, path, mode); }
};

TEST_F(MdxFileTest, NewFileHeader) {
  {
    auto file = Create();
    ASSERT_NE(file, nullptr) << ReportText();
    EXPECT_EQ(file->BlockSize, 1024);
    EXPECT_EQ(file->HeaderSize, 2048);
    EXPECT_EQ(file->TagCount(), 0);
    EXPECT_EQ(file->AllocPage(), 4);
    EXPECT_EQ(file->AllocPage(), 6);
    file->NextPage = 4;  // nothing was written at those pages
  }
  auto bytes = ReadByteVector(path);
  ASSERT_EQ(bytes.size(), 2048u);
  EXPECT_EQ(bytes[0], 2);
  EXPECT_EQ(GetLe16(&bytes[20]), 2);
  EXPECT_EQ(GetLe16(&bytes[22]), 1024);
  EXPECT_EQ(bytes[24], 1);
  EXPECT_EQ(bytes[25], 48);
  EXPECT_EQ(GetLe16(&bytes[26]), 32);
  EXPECT_EQ(GetLe16(&bytes[28]), 0);
  EXPECT_EQ(GetLe32(&bytes[32]), 4u);
  EXPECT_EQ(bytes[1], bytes[44]);  // changed and created today
  // A name without extension finds the same file.
  auto again = TMdxFile::Init(nullptr, dir.file("NEW"), 0);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->TagCount(), 0);
  EXPECT_TRUE(reports.empty()) << ReportText();
}

// dBase IV lets the block size be any multiple of 512: the header area stays
// 2048 bytes, tag headers and nodes take one block each, and an overfull
// leaf splits at the block's own MaxKeys. Reopening and Reindex keep the size.
TEST_F(MdxFileTest, OtherBlockSizes) {
  for (uint16_t blockSize : {512, 1536, 2048}) {
    SCOPED_TRACE(blockSize);
    std::filesystem::remove(path);
    const int32_t pages = blockSize / 512;
    const int maxKeys = (blockSize - 12) / 16;  // 10-character keys, 16-byte entries
    {
      auto file = TMdxFile::Init(nullptr, path, 15, blockSize);
      ASSERT_NE(file, nullptr) << ReportText();
      EXPECT_EQ(file->BlockSize, blockSize);
      EXPECT_EQ(file->BlockPages, pages);
      EXPECT_EQ(file->HeaderSize, 2048);
      EXPECT_EQ(file->MaxTags(), 47);
      auto* tag = static_cast<TMdxTag*>(file->AddTag("WORDS", "WORDS", "", true, false));
      ASSERT_NE(tag, nullptr) << ReportText();
      EXPECT_EQ(tag->HeaderPos, 4);
      EXPECT_EQ(tag->RootPage, 4 + pages);
      EXPECT_EQ(tag->MaxKeys, maxKeys);
      for (int i = 0; i <= maxKeys; ++i) {
        char key[8];
        std::snprintf(key, sizeof key, "K%03d", i);
        ASSERT_TRUE(tag->AddKey(key, i + 1, 0));
      }
      ASSERT_TRUE(tag->Flush());
      // The lower half went to a new block, a new root took both.
      EXPECT_EQ(tag->FirstPage, 4 + pages);
      EXPECT_EQ(tag->LastPage, 4 + 2 * pages);
      EXPECT_EQ(tag->RootPage, 4 + 3 * pages);
    }
    auto bytes = ReadByteVector(path);
    ASSERT_EQ(bytes.size(), 2048u + 4u * blockSize);
    EXPECT_EQ(GetLe16(&bytes[20]), pages);
    EXPECT_EQ(GetLe16(&bytes[22]), blockSize);
    EXPECT_EQ(GetLe32(&bytes[32]), bytes.size() / 512);
    EXPECT_EQ(GetLe16(&bytes[4 * 512 + 14]), maxKeys);
    const size_t split = static_cast<size_t>(4 + 2 * pages) * 512;
    EXPECT_EQ(GetLe32(&bytes[split]), static_cast<uint32_t>(maxKeys + 1 - (maxKeys + 1) / 2));
    {
      auto file = Open(2);
      ASSERT_NE(file, nullptr) << ReportText();
      EXPECT_EQ(file->BlockSize, blockSize);
      TIndexTag& tag = *file->TagAt(0);
      EXPECT_EQ(Walk(tag, true).size(), static_cast<size_t>(maxKeys + 1));
      EXPECT_EQ(tag.Seek("K007"), 8);
      ASSERT_TRUE(file->Reindex()) << ReportText();
    }
    auto file = Open(0);
    ASSERT_NE(file, nullptr) << ReportText();
    EXPECT_EQ(file->BlockSize, blockSize);
    EXPECT_EQ(Walk(*file->TagAt(0), true).size(), 0u);
    // Rebuilt without a table: an empty tag in blocks of the same size.
    bytes = ReadByteVector(path);
    EXPECT_EQ(GetLe16(&bytes[22]), blockSize);
    EXPECT_EQ(bytes.size(), 2048u + 2u * blockSize);
  }
  EXPECT_TRUE(reports.empty()) << ReportText();
}

TEST_F(MdxFileTest, BlockSizesTheFormatCannotHoldAreRefused) {
  for (uint16_t blockSize : {0, 256, 1000, 33280}) {
    reports.clear();
    EXPECT_EQ(TMdxFile::Init(nullptr, path, 15, blockSize), nullptr) << blockSize;
    EXPECT_TRUE(Reported(kErrBadDefinition, kSubMdxNewBlockSize)) << blockSize << ReportText();
    EXPECT_FALSE(std::filesystem::exists(path)) << blockSize;
  }
  // A FOR expression starts at byte 762 of the tag header: no room in 512.
  reports.clear();
  auto file = TMdxFile::Init(nullptr, path, 15, 512);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->AddTag("SOME", "SOME", "SOME > 1", true, false), nullptr);
  EXPECT_TRUE(Reported(kErrBadDefinition, kSubMdxForExprLength)) << ReportText();
  EXPECT_NE(file->AddTag("SOME", "SOME", "", true, false), nullptr) << ReportText();
}

TEST_F(MdxFileTest, MissingFileFailsSilently) {
  EXPECT_EQ(TMdxFile::Init(nullptr, dir.file("NONE.MDX"), 0), nullptr);
  EXPECT_TRUE(reports.empty()) << ReportText();
}

TEST_F(MdxFileTest, AddTagKeepsNameOrderAndTheTable) {
  {
    auto file = Create();
    ASSERT_NE(file, nullptr);
    ASSERT_NE(file->AddTag("ZIP", "ZIP", "", true, false), nullptr);
    ASSERT_NE(file->AddTag("Age", "AGE", "", true, false), nullptr);
    ASSERT_NE(file->AddTag("NAME", "NAME + CITY", "AGE > 5", true, true), nullptr);
    ASSERT_EQ(file->TagCount(), 3);
    EXPECT_EQ(file->TagAt(0)->TagName, "AGE");
    EXPECT_EQ(file->TagAt(1)->TagName, "NAME");
    EXPECT_EQ(file->TagAt(2)->TagName, "ZIP");
    // Without an owner table the key is the tag name padded to 10.
    EXPECT_EQ(file->TagAt(0)->KeyLength, 10);
    EXPECT_EQ(file->TagAt(0)->KeyType, 'C');
  }
  auto bytes = ReadByteVector(path);
  EXPECT_EQ(GetLe16(&bytes[28]), 3);
  EXPECT_EQ(bytes[512 + 17], 1);
  EXPECT_EQ(bytes[544 + 17], 2);
  EXPECT_EQ(bytes[576 + 17], 3);
  EXPECT_STREQ(reinterpret_cast<const char*>(&bytes[544 + 4]), "AGE");
  EXPECT_STREQ(reinterpret_cast<const char*>(&bytes[576 + 4]), "NAME");
  EXPECT_STREQ(reinterpret_cast<const char*>(&bytes[608 + 4]), "ZIP");
  EXPECT_EQ(bytes[544 + 19], 2);
  EXPECT_EQ(bytes[544 + 20], 'C');
  // The header's next free page follows the file's end.
  EXPECT_EQ(GetLe32(&bytes[32]), bytes.size() / 512);

  auto file = Open(0);
  ASSERT_NE(file, nullptr) << ReportText();
  ASSERT_EQ(file->TagCount(), 3);
  TIndexTag* name = file->TagAt(1);
  EXPECT_EQ(name->TagName, "NAME");
  EXPECT_EQ(name->KeyExpr, "NAME+CITY");  // blanks outside quotes go on reading
  EXPECT_EQ(name->ForExpr, "AGE>5");
  EXPECT_TRUE(name->HasFor);
  EXPECT_TRUE(name->Unique);
  EXPECT_FALSE(name->Descending);
  EXPECT_EQ(Walk(*name, true), std::vector<int32_t>{});
  EXPECT_TRUE(reports.empty()) << ReportText();
}

TEST_F(MdxFileTest, AddTagReplacesTheTagOfTheSameName) {
  int32_t oldHeader = 0;
  {
    auto file = Create();
    ASSERT_NE(file, nullptr);
    ASSERT_NE(file->AddTag("AGE", "AGE", "", true, false), nullptr);
    ASSERT_NE(file->AddTag("ZIP", "ZIP", "", true, false), nullptr);
    oldHeader = file->TagAt(0)->HeaderPos;
    TIndexTag* tag = file->AddTag("age", "AGE+ZIP", "", false, false);
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(file->TagCount(), 2);
    EXPECT_EQ(file->TagAt(0), tag);
    EXPECT_NE(tag->HeaderPos, oldHeader);
  }
  auto file = Open(0);
  ASSERT_NE(file, nullptr) << ReportText();
  ASSERT_EQ(file->TagCount(), 2);
  EXPECT_EQ(file->TagAt(0)->KeyExpr, "AGE+ZIP");
  EXPECT_TRUE(file->TagAt(0)->Descending);
  EXPECT_NE(file->TagAt(0)->HeaderPos, oldHeader);
  auto bytes = ReadByteVector(path);
  const uint8_t* header = &bytes[file->TagAt(0)->HeaderPos * 512];
  EXPECT_EQ(header[8], 24);  // 16 + descending
  EXPECT_EQ(header[246], 1);
  EXPECT_EQ(header[23], 0);
}

TEST_F(MdxFileTest, DefinitionsTheFormatCannotHoldAreRefused) {
  auto file = Create();
  ASSERT_NE(file, nullptr);
  ASSERT_NE(file->AddTag("KEEP", "KEEP", "", true, false), nullptr);
  auto size = std::filesystem::file_size(path);
  struct Case {
    std::string name, key, filter;
    int16_t subCode;
  };
  const Case cases[] = {
      {"ELEVENCHARS", "A", "", kSubMdxTagNameLength},
      {"", "A", "", kSubMdxTagNameLength},
      {"LONGKEY", std::string(221, 'A'), "", kSubMdxKeyExprLength},
      {"LONGFOR", "A", std::string(1024 - 762, 'A'), kSubMdxForExprLength},
      {"KEEP", std::string(221, 'A'), "", kSubMdxKeyExprLength},
  };
  for (const Case& c : cases) {
    reports.clear();
    EXPECT_EQ(file->AddTag(c.name, c.key, c.filter, true, false), nullptr) << c.name;
    EXPECT_TRUE(Reported(kErrBadDefinition, c.subCode)) << c.name << ": " << ReportText();
    EXPECT_EQ(file->TagCount(), 1);
    EXPECT_EQ(file->TagAt(0)->KeyExpr, "KEEP");
    EXPECT_EQ(std::filesystem::file_size(path), size) << c.name;
  }
  // The longest FOR expression that fits is taken.
  EXPECT_NE(file->AddTag("LONGFOR", "A", std::string(1024 - 763, 'A'), true, false), nullptr);
}

TEST_F(MdxFileTest, FortySeventhTagIsTheLast) {
  auto file = Create();
  ASSERT_NE(file, nullptr);
  for (int i = 1; i <= 47; ++i) {
    std::string name = "T" + std::to_string(100 + i);
    ASSERT_NE(file->AddTag(name, name, "", true, false), nullptr) << name << ReportText();
  }
  auto size = std::filesystem::file_size(path);
  EXPECT_EQ(file->AddTag("T999", "T999", "", true, false), nullptr);
  EXPECT_TRUE(Reported(kErrBadDefinition, kSubMdxTooManyTags)) << ReportText();
  EXPECT_EQ(std::filesystem::file_size(path), size);
  // Replacing one of them is still allowed.
  reports.clear();
  EXPECT_NE(file->AddTag("T105", "OTHER", "", true, false), nullptr) << ReportText();
  file.reset();
  auto again = Open(0);
  ASSERT_NE(again, nullptr) << ReportText();
  EXPECT_EQ(again->TagCount(), 47);
}

TEST_F(MdxFileTest, ReadOnlyFileRefusesNewTags) {
  { ASSERT_NE(Create(), nullptr); }
  auto file = Open(0);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->AddTag("AGE", "AGE", "", true, false), nullptr);
  EXPECT_TRUE(Reported(kErrBadDefinition, kSubMdxReadOnly)) << ReportText();
}

// A leaf of MaxKeys + 1 entries: the lower half moves to a new block on the
// left, the upper half stays, and a new root takes both.
TEST_F(MdxFileTest, OverfullLeafSplitsInTwo) {
  {
    auto file = Create();
    ASSERT_NE(file, nullptr);
    auto* tag = static_cast<TMdxTag*>(file->AddTag("WORDS", "WORDS", "", true, false));
    ASSERT_NE(tag, nullptr);
    ASSERT_EQ(tag->MaxKeys, 63);
    ASSERT_EQ(tag->HeaderPos, 4);
    ASSERT_EQ(tag->RootPage, 6);
    for (int i = 0; i < 64; ++i) {
      char key[8];
      std::snprintf(key, sizeof key, "K%02d", i);
      ASSERT_TRUE(tag->AddKey(key, i + 1, 0));
    }
    EXPECT_TRUE(tag->Flush());
    EXPECT_EQ(tag->RootPage, 10);
    EXPECT_EQ(tag->FirstPage, 6);
    EXPECT_EQ(tag->LastPage, 8);
  }
  auto bytes = ReadByteVector(path);
  ASSERT_EQ(bytes.size(), 12u * 512u);
  auto dword = [&](int page, int off) { return GetLe32(&bytes[page * 512 + off]); };
  EXPECT_EQ(dword(4, 0), 10u);  // the header names the new root
  EXPECT_EQ(dword(8, 0), 32u);  // K00..K31, split off
  EXPECT_EQ(dword(8, 4), 6u);   // the tag's LastPage at the split
  EXPECT_EQ(dword(8, 8), 1u);
  EXPECT_EQ(dword(6, 0), 32u);  // K32..K63 stay
  EXPECT_EQ(dword(6, 8), 33u);
  EXPECT_EQ(dword(10, 0), 1u);  // a branch of two entries counts one key
  EXPECT_EQ(dword(10, 8), 8u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[10 * 512 + 12]), 10), "K31       ");
  EXPECT_EQ(dword(10, 8 + 16), 6u);
  auto file = Open(0);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(Walk(*file->TagAt(0), true).size(), 64u);
}

TEST_F(MdxFileTest, TagNamesAreUpperCasedOnReading) {
  {
    auto file = Create();
    ASSERT_NE(file, nullptr);
    ASSERT_NE(file->AddTag("AGE", "AGE", "", true, false), nullptr);
  }
  auto bytes = ReadByteVector(path);
  bytes[544 + 4] = 'a';
  WriteBytes(path, bytes);
  auto file = Open(0);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->TagAt(0)->TagName, "AGE");
}

}  // namespace
}  // namespace keyscope
