// Visual FoxPro keys: a tag over an integer field holds 4-byte keys, a tag
// over a field that may be null puts the null-flag byte in front of every
// key, and both survive a rebuild with their header's length and options.
#include <string>
#include <vector>

#include "cdx/cdx_support.h"
#include "engine/base/dbf_table.h"
#include "support/dbf_writer.h"
#include "support/file_bytes.h"

namespace keyscope::testing {
namespace {

std::string Le32(int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  return {static_cast<char>(u), static_cast<char>(u >> 8), static_cast<char>(u >> 16),
          static_cast<char>(u >> 24)};
}

class CdxVfpKeysTest : public CdxTest {
 protected:
  // ID I(4) and NAME C(6) may be null, COUNT I(4) may not; _NullFlags bit 0
  // is ID, bit 1 NAME.
  std::string WriteTable(bool withRows = true) {
    DbfWriter w;
    w.version = 0x30;
    w.Field("ID", 'I', 4).Field("NAME", 'C', 6).Field("COUNT", 'I', 4).Field("_NullFlags", '0', 1);
    struct Row {
      int32_t id;
      const char* name;
      int32_t count;
      uint8_t nulls;
    } rows[] = {
        {7, "pear", -1, 0},
        {-3, "", 300, 0x02},
        {0, "", 0, 0x01},
        {1000000, "apple", 2147483647, 0},
        {-2147483647, "fig", -2147483647, 0},
    };
    for (const Row& r : rows) {
      if (!withRows) break;
      std::string name = std::string(r.name) + std::string(6 - std::string(r.name).size(), ' ');
      w.RawRecord(" " + Le32(r.id) + name + Le32(r.count) +
                  std::string(1, static_cast<char>(r.nulls)));
    }
    std::string bytes = w.Bytes();
    bytes[32 + 18] = 0x02;       // ID may be null
    bytes[32 + 32 + 18] = 0x02;  // NAME may be null
    bytes[32 + 96 + 18] = 0x05;  // _NullFlags: a system field
    const std::string path = dir.file(withRows ? "vfp.dbf" : "empty.dbf");
    WriteBytes(path, bytes);
    return path;
  }

  ScratchDir dir{"cdx-vfp-keys"};
};

std::string Hex(const std::string& s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) out += {digits[c >> 4], digits[c & 15]};
  return out;
}

TEST_F(CdxVfpKeysTest, IntegerAndNullableKeysAsVisualFoxProWritesThem) {
  auto table = TDbfTable::Init(WriteTable(), 0);
  ASSERT_NE(table, nullptr);
  const std::string path = dir.file("built.cdx");
  struct Expect {
    const char* tag;
    const char* key;
    int keyLength;
    char keyType;
    bool nullFlag;
    std::vector<std::string> walk;  // "recno:hex" from the first key
  } cases[] = {
      // A null key (0x00) sorts before every value (0x80).
      {"ID",
       "id",
       5,
       'I',
       true,
       {"3:0000000000", "5:8000000001", "2:807FFFFFFD", "1:8080000007", "4:80800F4240"}},
      {"COUNT",
       "count",
       4,
       'I',
       false,
       {"5:00000001", "1:7FFFFFFF", "3:80000000", "2:8000012C", "4:FFFFFFFF"}},
      {"NAME",
       "Name",
       7,
       'C',
       true,
       {"2:00", "3:80", "4:806170706C65", "5:80666967", "1:8070656172"}},
  };
  {
    auto file = TCdxFile::Init(table.get(), path, 15);
    ASSERT_NE(file, nullptr);
    for (const Expect& c : cases) {
      SCOPED_TRACE(c.tag);
      auto* tag = static_cast<TCdxTag*>(file->AddTag(c.tag, c.key, "", true, false));
      ASSERT_NE(tag, nullptr) << ReportText();
      EXPECT_EQ(tag->KeyLength, c.keyLength);
      EXPECT_EQ(tag->KeyType, c.keyType);
      EXPECT_EQ((tag->Options & kCdxOptNullFlag) != 0, c.nullFlag);
    }
  }
  // Read back, and again after a rebuild that keeps the headers.
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "as built" : "reindexed");
    auto file = TCdxFile::Init(table.get(), path, pass == 0 ? 0 : 2);
    ASSERT_NE(file, nullptr);
    if (pass == 1) {
      ASSERT_TRUE(file->Reindex()) << ReportText();
    }
    for (const Expect& c : cases) {
      SCOPED_TRACE(c.tag);
      TCdxTag* tag = file->FindTag(c.tag);
      ASSERT_NE(tag, nullptr);
      EXPECT_EQ(tag->KeyLength, c.keyLength);
      EXPECT_EQ(tag->KeyType, c.keyType);
      std::vector<std::string> walk;
      for (const WalkEntry& e : WalkKeys(*tag, true)) {
        std::string key = e.key;
        // Character keys come back without their trailing blanks.
        if (c.keyType == 'C') key.resize(key.find_last_not_of(' ') + 1);
        walk.push_back(std::to_string(e.recNo) + ":" + Hex(key));
      }
      EXPECT_EQ(walk, c.walk);
    }
  }
  EXPECT_TRUE(reports.empty()) << ReportText();
}

// A header whose key length leaves no byte after the null flag: every key
// is the flag alone, so a rebuild cuts each key to it before sorting and
// equal keys stay in record order.
TEST_F(CdxVfpKeysTest, AKeyLengthOfTheNullFlagAloneCutsEveryKeyToIt) {
  // Built over no records, the tree reads at any key length.
  const std::string path = dir.file("flag.cdx");
  int32_t header = -1;
  {
    auto empty = TDbfTable::Init(WriteTable(false), 0);
    ASSERT_NE(empty, nullptr);
    auto file = TCdxFile::Init(empty.get(), path, 15);
    ASSERT_NE(file, nullptr);
    TIndexTag* tag = file->AddTag("NAME", "NAME", "", true, false);
    ASSERT_NE(tag, nullptr) << ReportText();
    header = static_cast<TCdxTag*>(tag)->HeaderPos;
  }
  std::string bytes = ReadBytes(path);
  bytes[static_cast<size_t>(header) + kCdxHdrKeyLength] = 1;
  bytes[static_cast<size_t>(header) + kCdxHdrKeyLength + 1] = 0;
  WriteBytes(path, bytes);
  auto table = TDbfTable::Init(WriteTable(), 0);
  ASSERT_NE(table, nullptr);
  auto file = TCdxFile::Init(table.get(), path, 2);
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(file->Reindex()) << ReportText();
  TCdxTag* tag = file->FindTag("NAME");
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(tag->KeyLength, 1);
  std::vector<std::string> walk;
  for (const WalkEntry& e : WalkKeys(*tag, true))
    walk.push_back(std::to_string(e.recNo) + ":" + Hex(e.key));
  EXPECT_EQ(walk, (std::vector<std::string>{"2:00", "1:80", "3:80", "4:80", "5:80"}));
  EXPECT_EQ(tag->RecordKey("pear"), "\x80");
  EXPECT_TRUE(reports.empty()) << ReportText();
}

TEST_F(CdxVfpKeysTest, SeekingAnIntegerTagTakesTheNumberText) {
  auto table = TDbfTable::Init(WriteTable(), 0);
  ASSERT_NE(table, nullptr);
  auto file = TCdxFile::Init(table.get(), dir.file("seek.cdx"), 15);
  ASSERT_NE(file, nullptr);
  TIndexTag* count = file->AddTag("COUNT", "COUNT", "", true, false);
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->Seek("300"), 2);
  EXPECT_EQ(count->Seek("-2147483647"), 5);
  TIndexTag* id = file->AddTag("ID", "ID", "", true, false);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->Seek("1000000"), 4);
  EXPECT_EQ(id->Seek("7"), 1);
  EXPECT_TRUE(reports.empty()) << ReportText();
}

}  // namespace
}  // namespace keyscope::testing
