// CDX tag headers and keys: what a header reads as and writes back, the key
// forms EncodeKey makes, Define's key lengths, and the production index.
#include <cstring>
#include <string>
#include <vector>

#include "cdx/cdx_support.h"
#include "engine/base/dbf_table.h"
#include "support/dbf_writer.h"

namespace keyscope::testing {
namespace {

// Defines tags over small tables in a scratch directory and compares the keys they hold, as hex
// from EncodeKey and as record orders from a walk. MakeTable has to run before an index is opened
// on table, because TCdxFile::Init takes the raw pointer that table owns. NewTagCollation is set
// before an AddTag call and decides how that tag's character keys are built, and it carries over
// to the next definition. Where a test reopens the index after a block has closed it, what it
// checks comes from the file.
class CdxTagTest : public CdxTest {
 protected:
  // A table with a character, a numeric and a date field and a few records.
  void MakeTable(const std::string& name, uint8_t mode = 0) {
    DbfWriter w;
    w.Field("CODE", 'C', 2)
        .Field("TITLE", 'C', 10)
        .Field("AMOUNT", 'N', 8, 2)
        .Field("BORN", 'D', 8);
    // The records sort differently under different tags, so a walk shows which key was used: TITLE
    // gives records 2, 3, 1 under GENERAL and 1, 3, 2 under MACHINE, while AMOUNT gives 1, 2, 3.
    w.Record({"b", "Zebra", "-1", "19991231"});
    w.Record({"a", "\xC0pfel", "2.5", ""});
    w.Record({"c", "apple", "100", "20000101"});
    w.Write(dir.file(name));
    table = TDbfTable::Init(dir.file(name), mode);
    ASSERT_NE(table, nullptr);
  }
  std::string Hex(const std::string& s) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (char c : s) {
      // Without the cast a signed char such as 0xC0 would be negative, and the shift would index
      // before the start of digits.
      out += digits[static_cast<uint8_t>(c) >> 4];
      out += digits[static_cast<uint8_t>(c) & 15];
    }
    return out;
  }

  ScratchDir dir{"cdx-tag"};
  std::unique_ptr<TDbfTable> table;
};

TEST_F(CdxTagTest, DefineSetsKeyLengthsByTypeAndCollation) {
  MakeTable("T.DBF");
  auto file = TCdxFile::Init(table.get(), dir.file("T.CDX"), 15);
  ASSERT_NE(file, nullptr);
  NewTagCollation = kCollationGeneral;
  TIndexTag* general = file->AddTag("TITLE", "TITLE", "", true, false);
  NewTagCollation = kCollationMachine;
  TIndexTag* machine = file->AddTag("MTITLE", "TITLE", "", true, false);
  TIndexTag* amount = file->AddTag("AMOUNT", "AMOUNT", "", true, false);
  TIndexTag* born = file->AddTag("BORN", "BORN", "", false, false);
  ASSERT_TRUE(general && machine && amount && born) << ReportText();
  // GENERAL doubles the ten characters of TITLE, which leaves room for a mark or a second weight
  // beside a character's first weight.
  EXPECT_EQ(general->KeyLength, 20);
  EXPECT_EQ(machine->KeyLength, 10);
  EXPECT_EQ(amount->KeyLength, 8);
  EXPECT_EQ(amount->EntrySize, 16);
  // A branch entry is the 8-byte key and two 4-byte numbers; the 500 bytes after a 12-byte page
  // header hold 500 / 16 = 31 of them.
  EXPECT_EQ(amount->MaxKeys, 31);
  EXPECT_EQ(born->KeyType, 'D');
  EXPECT_TRUE(born->ReverseNav);

  // Keys: GENERAL folds case and accents, MACHINE keeps the bytes.
  EXPECT_EQ(Walk(*general, true), (std::vector<int32_t>{2, 3, 1}));  // Àpfel, apple, Zebra
  EXPECT_EQ(Walk(*machine, true), (std::vector<int32_t>{1, 3, 2}));  // Z < a < À
  EXPECT_EQ(Walk(*amount, true), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(Walk(*born, true), (std::vector<int32_t>{3, 1, 2}));  // descending; the empty date last
  // A number key is the big-endian double with its sign bit flipped, or with every bit flipped
  // when negative, so that byte comparison follows numeric order: -1 is BFF0000000000000 and
  // becomes 400FFFFFFFFFFFFF, below zero's 8000000000000000.
  EXPECT_EQ(Hex(amount->EncodeKey("  -1")), "400FFFFFFFFFFFFF");
  EXPECT_EQ(Hex(amount->EncodeKey("")), "8000000000000000");
  EXPECT_EQ(Hex(amount->EncodeKey("12abc")), "8000000000000000");
  EXPECT_EQ(Hex(amount->EncodeKey("1e2")), "C059000000000000");
  EXPECT_EQ(amount->EncodeKey("-.5"), NumberKey(-0.5));
  EXPECT_EQ(amount->EncodeKey("+2."), NumberKey(2));
  EXPECT_EQ(amount->EncodeKey(" 2 "), NumberKey(2));
  // Text that is not wholly a decimal number counts as zero, even where a C conversion such as
  // strtod would accept it as infinity or as 16.
  EXPECT_EQ(amount->EncodeKey("inf"), NumberKey(0));
  EXPECT_EQ(amount->EncodeKey("0x10"), NumberKey(0));
  for (TIndexTag* t : {general, machine}) EXPECT_EQ(t->EncodeKey("   "), "");
  EXPECT_EQ(Hex(general->EncodeKey("abc")), "606162");
  EXPECT_EQ(machine->EncodeKey("abc  "), "abc");
  EXPECT_TRUE(reports.empty()) << ReportText();
}

TEST_F(CdxTagTest, LogicalKeysAreTheTextsTAndF) {
  DbfWriter w;
  w.Field("PAID", 'L', 1);
  for (const char* v : {"T", "F", "T", "F", "F"}) w.Record({v});
  w.Write(dir.file("L.DBF"));
  table = TDbfTable::Init(dir.file("L.DBF"), 0);
  auto file = TCdxFile::Init(table.get(), dir.file("L.CDX"), 15);
  TIndexTag* tag = file->AddTag("PAID", "PAID", "", true, false);
  ASSERT_NE(tag, nullptr) << ReportText();
  EXPECT_EQ(tag->KeyLength, 1);
  const auto walk = WalkKeys(*tag, true);
  ASSERT_EQ(walk.size(), 5u);
  EXPECT_EQ(walk[0].key, "F");
  EXPECT_EQ(walk[4].key, "T");
  EXPECT_EQ(RecNos(walk), (std::vector<int32_t>{2, 4, 5, 1, 3}));
  // Records 1 and 3 hold T; the seek lands on the first of the equal keys, which stand in record
  // order.
  EXPECT_EQ(tag->Seek("T"), 1);
  EXPECT_TRUE(reports.empty()) << ReportText();
}

TEST_F(CdxTagTest, GeneralKeysLongerThanTheKeyAreCutWhereTheyAreMade) {
  MakeTable("T.DBF");
  auto file = TCdxFile::Init(table.get(), dir.file("T.CDX"), 15);
  NewTagCollation = kCollationGeneral;
  TIndexTag* tag = file->AddTag("CODE", "CODE", "", true, false);
  NewTagCollation = kCollationMachine;
  ASSERT_NE(tag, nullptr);
  ASSERT_EQ(tag->KeyLength, 4);
  // ÆÆ: four weights and four marks; a\xC0a: marks after three weights.
  EXPECT_EQ(Hex(tag->EncodeKey("\xC6\xC6")), "60666066");
  // The literal is split because a hex escape takes every hex digit that follows, so the last
  // letter would become part of the escape.
  EXPECT_EQ(Hex(tag->EncodeKey("a\xC0"
                               "a")),
            "606060");  // cut at F0 F2: the F0 goes too
  EXPECT_EQ(Hex(tag->EncodeKey("\xC0\xC0")), "6060F2F2");
  // Stored, searched and read back alike.
  ASSERT_TRUE(tag->AddKey("\xC6\xC6", 10, 0));
  ASSERT_TRUE(tag->AddKey("\xC0\xC0", 11, 0));
  EXPECT_EQ(tag->Seek("\xC6\xC6"), 10);
  EXPECT_EQ(tag->Seek("\xC0\xC0"), 11);
  EXPECT_EQ(Hex(tag->CurKey), "6060F2F2");
  EXPECT_EQ(Walk(*tag, true).size(), 5u);
  EXPECT_TRUE(reports.empty()) << ReportText();
}

TEST_F(CdxTagTest, ADefinitionThatCannotBeEvaluatedChangesNothing) {
  MakeTable("T.DBF");
  const std::string path = dir.file("T.CDX");
  {
    auto file = TCdxFile::Init(table.get(), path, 15);
    ASSERT_NE(file->AddTag("CODE", "CODE", "", true, false), nullptr);
    reports.clear();
    // The name is that of the existing tag, so this shows that a failed definition leaves the tag
    // it would have replaced in place.
    EXPECT_EQ(file->AddTag("CODE", "NOSUCHFIELD", "", true, false), nullptr);
    EXPECT_TRUE(Reported(kErrExpression, kSubExpression)) << ReportText();
    EXPECT_EQ(file->TagCount(), 1);
    EXPECT_EQ(file->TagAt(0)->KeyExpr, "CODE");
    // A key longer than a CDX key.
    reports.clear();
    EXPECT_EQ(file->AddTag(
                  "LONG",
                  "TITLE+TITLE+TITLE+TITLE+TITLE+TITLE+TITLE+TITLE+TITLE+TITLE+TITLE+TITLE+TITLE+"
                  "TITLE+TITLE+TITLE+TITLE+TITLE+TITLE+TITLE+TITLE+TITLE+TITLE+TITLE+TITLE",
                  "", true, false),
              nullptr);
  }
  reports.clear();
  auto file = TCdxFile::Init(table.get(), path, 0);
  ASSERT_EQ(TagNames(*file), std::vector<std::string>{"CODE"});
  EXPECT_EQ(Walk(*file->TagAt(0), true), (std::vector<int32_t>{2, 1, 3}));
  EXPECT_TRUE(reports.empty()) << ReportText();
}

TEST_F(CdxTagTest, HeadersReadAndWriteBackTheirOptions) {
  ScratchDir d("cdx-header");
  const std::string path = d.file("H.CDX");
  int32_t headerPos = 0;
  {
    auto file = TCdxFile::Init(nullptr, path, 15);
    headerPos = file->AddTag("T", "", "", true, false)->HeaderPos;
  }
  // Options 0x09 (unique, FOR), descending, blanks in the expressions, text
  // after the FOR expression, another collation name, a candidate bit.
  std::vector<uint8_t> b = ReadByteVector(path);
  const size_t h = static_cast<size_t>(headerPos);
  b[h + kCdxHdrOptions] = 0x09 | kCdxOptCandidate;
  b[h + kCdxHdrOrder] = 1;
  // The field is zeroed first so that nothing of the old name follows the seven bytes copied,
  // which bring no terminator.
  std::memset(b.data() + h + kCdxHdrCollation, 0, kCdxCollationNameSize);
  std::memcpy(b.data() + h + kCdxHdrCollation, "SPANISH", 7);
  const char pool[] = "UPPER( NAME ) + \"A B\"\0AMOUNT > 1\0junk";
  // sizeof takes in the zero bytes inside the literal, which separate the two expressions and the
  // junk; a string length would stop at the first.
  std::memcpy(b.data() + h + kCdxHdrPool, pool, sizeof pool);
  WriteBytes(path, b);
  {
    auto file = TCdxFile::Init(nullptr, path, 2);
    TCdxTag* tag = file->Tag(0);
    EXPECT_TRUE(tag->Unique);
    EXPECT_TRUE(tag->HasFor);
    EXPECT_FALSE(tag->Ascending);
    EXPECT_TRUE(tag->ReverseNav);
    EXPECT_EQ(tag->Collation, kCollationNone);
    EXPECT_EQ(tag->KeyExpr, "UPPER(NAME)+\"A B\"");
    EXPECT_EQ(tag->ForExpr, "AMOUNT>1");
    tag->HeaderDirty = true;
    EXPECT_TRUE(tag->WriteHeader());
  }
  b = ReadByteVector(path);
  // 0x09 comes back as 0x69: the write adds the 0x60 bits and keeps the unique, FOR and candidate
  // bits it read.
  EXPECT_EQ(b[h + kCdxHdrOptions], 0x69 | kCdxOptCandidate);
  EXPECT_EQ(LE16(b, h + kCdxHdrOrder), 1);
  // Lengths count the terminating zero: the key expression has 17 characters, so its length is 18,
  // and the FOR expression starts at offset 18 with length 9.
  EXPECT_EQ(LE16(b, h + kCdxHdrKeyLen), std::strlen("UPPER(NAME)+\"A B\"") + 1);
  EXPECT_EQ(LE16(b, h + kCdxHdrForPos), std::strlen("UPPER(NAME)+\"A B\"") + 1);
  EXPECT_EQ(LE16(b, h + kCdxHdrForLen), std::strlen("AMOUNT>1") + 1);
  // Without the FOR bit, the text after the key expression is not read.
  b[h + kCdxHdrOptions] = kCdxOptNew;
  WriteBytes(path, b);
  auto file = TCdxFile::Init(nullptr, path, 0);
  EXPECT_FALSE(file->Tag(0)->HasFor);
  EXPECT_EQ(file->Tag(0)->ForExpr, "");
  EXPECT_TRUE(reports.empty()) << ReportText();
}

TEST_F(CdxTagTest, AnIndexOfTheTablesOwnNameBecomesItsProductionIndex) {
  MakeTable("SALES.DBF", 2);
  {
    auto other = TCdxFile::Init(table.get(), "OTHER", 15);  // the table's directory
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->FileName, dir.file("OTHER.CDX"));
    EXPECT_FALSE(table->ProductionIndex);
  }
  auto file = TCdxFile::Init(table.get(), "sales", 15);
  ASSERT_NE(file, nullptr);
  // The name differs from SALES.DBF in case and has no extension, yet it matches, while OTHER left
  // the flag unset. Both files are still open here, so the header byte below is written without
  // waiting for a close.
  EXPECT_TRUE(table->ProductionIndex);
  EXPECT_TRUE(table->ProductionIndexOpen);
  // The table's header carries the flag (byte 28).
  EXPECT_EQ(ReadByteVector(dir.file("SALES.DBF"))[28], 1);
  EXPECT_TRUE(reports.empty()) << ReportText();
}

}  // namespace
}  // namespace keyscope::testing
