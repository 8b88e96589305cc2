// The .dbf data table: header, field descriptors, records, moves, damaged
// files, and the tables other programs wrote.
#include "engine/base/dbf_table.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <vector>

#include "engine/base/errors.h"
#include "engine/base/platform.h"
#include "engine/base/text.h"
#include "engine/core/index_tag.h"
#include "support/dbf_writer.h"
#include "support/error_capture.h"
#include "support/file_bytes.h"
#include "support/fixtures.h"

namespace keyscope {
namespace {

using namespace keyscope::testing;

// Shared base for the table tests. Every test gets its own scratch folder and a capture of the
// reports that the engine raises, so a test can prove that a good file raises none and a damaged
// one raises exactly one.
class DbfTableTest : public ::testing::Test {
 protected:
  void SetUp() override { InitCaseTables(); }

  // Three records of four fields, the sample that most tests here start from. The header takes 32
  // + 4 * 32 + 1 = 161 bytes and a record 1 + 10 + 8 + 8 + 1 = 28, so the records end at byte 245.
  // The offsets patched in the damage tests rest on these sizes, so changing a field here means
  // recomputing them.
  static DbfWriter People() {
    DbfWriter w;
    w.Field("NAME", 'C', 10).Field("AMOUNT", 'N', 8, 2).Field("BORN", 'D', 8).Field("OK", 'L', 1);
    w.Record({"Smith", "12.50", "19991231", "T"});
    // A deleted record with a blank date. It stays in the record count, and moves must land on it.
    w.Record({"Jones", "-1", "", "F"}, /*deleted=*/true);
    w.Record({"Brown", "0", "20000101", "?"});
    return w;
  }

  ScratchDir dir{"dbf-table"};
  ErrorCapture errors;
  // An alias into errors, which therefore has to be declared before it.
  std::vector<Report>& reports = errors.reports;
};

TEST_F(DbfTableTest, HeaderFieldsAndRecords) {
  DbfWriter w = People();
  // Bit 0 of the table flags, header byte 28, is what Init turns into ProductionIndex.
  w.tableFlags = 0x01;
  w.Write(dir.file("PEOPLE.DBF"));
  auto t = TDbfTable::Init(dir.file("PEOPLE.DBF"));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Version, 0x03);
  EXPECT_EQ(t->RecCount, 3);
  EXPECT_EQ(t->HeaderLength, 32 + 4 * 32 + 1);
  EXPECT_EQ(t->RecordLength, 28);
  EXPECT_TRUE(t->ProductionIndex);
  // Init without an access argument opens the table for reading only.
  EXPECT_TRUE(t->ReadOnly);
  EXPECT_EQ(t->HeaderImage[1], 99);
  ASSERT_EQ(t->FieldCount, 4);
  // Fields holds the raw descriptors without the terminator byte.
  EXPECT_EQ(t->Fields.size(), 4u * kFieldDescriptorSize);
  EXPECT_EQ(t->FieldFlags, std::string(4, '\0'));
  struct Expect {
    const char* name;
    char type;
    // Offsets count from the start of the record, whose byte 0 is the deletion mark: 1, then 1 +
    // 10 = 11, 11 + 8 = 19 and 19 + 8 = 27.
    int length, decimals, offset;
  } fields[] = {{"NAME", 'C', 10, 0, 1},
                {"AMOUNT", 'N', 8, 2, 11},
                {"BORN", 'D', 8, 0, 19},
                {"OK", 'L', 1, 0, 27}};
  for (int f = 0; f < 4; ++f) {
    EXPECT_EQ(t->FieldName(f), fields[f].name);
    EXPECT_EQ(t->FieldType(f), fields[f].type);
    EXPECT_EQ(t->FieldLength(f), fields[f].length);
    EXPECT_EQ(t->FieldDecimals(f), fields[f].decimals);
    EXPECT_EQ(t->FieldOffset(f), fields[f].offset);  // computed: the file stores 0
  }
  // The lookup ignores letter case but needs the whole name: a prefix such as AMOUN finds nothing.
  EXPECT_EQ(t->FindField("amount"), 1);
  EXPECT_EQ(t->FindField("AMOUN"), -1);

  // Init reads no record; the buffer fills with the first Move.
  EXPECT_TRUE(t->RecordBuffer.empty());
  EXPECT_EQ(t->Move(kMoveFirst), 1);
  // The buffer is the record as stored: a blank deletion mark, the name padded on the right to 10,
  // the number padded on the left to 8, then the date and the logical value.
  EXPECT_EQ(t->RecordBuffer, " Smith        12.5019991231T");
  EXPECT_FALSE(t->Deleted());
  EXPECT_EQ(t->FieldText(2), "19991231");
  // Moves do not skip deleted records; the caller has to ask Deleted().
  EXPECT_EQ(t->Move(kMoveNext), 2);
  EXPECT_TRUE(t->Deleted());
  EXPECT_EQ(t->RecordBuffer[0], '*');
  EXPECT_EQ(t->FieldText(1), "      -1");
  EXPECT_EQ(t->Move(kMoveNext), 3);
  // Standing on the last record is not yet the end. Only the move past it sets Eof, returns 0,
  // empties the buffer and leaves RecNo at RecCount + 1, here 4.
  EXPECT_FALSE(t->Eof);
  EXPECT_EQ(t->Move(kMoveNext), 0);
  EXPECT_TRUE(t->Eof);
  EXPECT_EQ(t->RecNo, 4);
  EXPECT_TRUE(t->RecordBuffer.empty());
  // Another step at the end stays there instead of failing or counting on.
  EXPECT_EQ(t->Move(kMoveNext), 0);
  EXPECT_TRUE(t->Eof);
  EXPECT_TRUE(reports.empty());
}

// Moves backwards and by number. A positive argument is a record number, and both ends are states
// that a later move can leave.
TEST_F(DbfTableTest, OtherMoves) {
  People().Write(dir.file("PEOPLE.DBF"));
  auto t = TDbfTable::Init(dir.file("PEOPLE.DBF"));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Move(kMoveLast), 3);
  EXPECT_EQ(t->FieldText(0), "Brown     ");
  EXPECT_EQ(t->Move(kMovePrior), 2);
  EXPECT_EQ(t->Move(kMoveCurrent), 2);
  EXPECT_EQ(t->FieldText(0), "Jones     ");
  EXPECT_EQ(t->Move(kMovePrior), 1);
  // Stepping back from record 1 returns 0 and sets Bof, not Eof; the next forward step then gives
  // record 1 again.
  EXPECT_EQ(t->Move(kMovePrior), 0);
  EXPECT_TRUE(t->Bof);
  EXPECT_FALSE(t->Eof);
  EXPECT_EQ(t->Move(kMoveNext), 1);
  EXPECT_EQ(t->Move(3), 3);
  // One past the last record counts as the end, while number 0 counts as the beginning. Neither
  // raises a report.
  EXPECT_EQ(t->Move(4), 0);
  EXPECT_TRUE(t->Eof);
  EXPECT_EQ(t->Move(0), 0);
  EXPECT_TRUE(t->Bof);
  EXPECT_TRUE(reports.empty());
}

// With no records Eof is already set after Init, so the usual loop from kMoveFirst until Eof runs
// zero times.
TEST_F(DbfTableTest, EmptyTable) {
  DbfWriter w;
  w.Field("NAME", 'C', 10);
  w.Write(dir.file("EMPTY.DBF"));
  auto t = TDbfTable::Init(dir.file("EMPTY.DBF"));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->RecCount, 0);
  EXPECT_TRUE(t->Eof);
  EXPECT_EQ(t->Move(kMoveFirst), 0);
  EXPECT_TRUE(t->Eof);
  EXPECT_TRUE(t->RecordBuffer.empty());
  EXPECT_TRUE(reports.empty());
}

TEST_F(DbfTableTest, ManyRecordsAcrossReadChunks) {
  // 37-byte records: chunk boundaries fall inside records of the file.
  DbfWriter w;
  // A record is 1 + 9 + 27 = 37 bytes, a size that divides no power of two.
  w.Field("N", 'N', 9).Field("PAD", 'C', 27);
  const int count = 60000;
  // The first field holds the record's own number and the filler letter changes from one record to
  // the next, so a buffer that is stale or shifted by a few bytes cannot pass.
  for (int i = 1; i <= count; ++i) w.Record({std::to_string(i), std::string(27, 'a' + i % 26)});
  w.Write(dir.file("MANY.DBF"));
  auto t = TDbfTable::Init(dir.file("MANY.DBF"));
  ASSERT_NE(t, nullptr);
  int seen = 0;
  for (t->Move(kMoveFirst); !t->Eof; t->Move(kMoveNext)) {
    ++seen;
    ASSERT_EQ(t->RecNo, seen);
    ASSERT_EQ(std::stoi(std::string(t->FieldText(0))), seen);
    // Index 26 is the last byte of the record, so this fails if a record that spans two reads was
    // joined incompletely.
    ASSERT_EQ(t->FieldText(1)[26], 'a' + seen % 26);
  }
  EXPECT_EQ(seen, count);
  // Backwards and by number.
  EXPECT_EQ(t->Move(kMoveLast), count);
  // Steps back one at a time from record 59999 to 30000, so reading ahead in the forward direction
  // does not help here.
  for (int i = count - 1; i >= count - 30000; --i) {
    ASSERT_EQ(t->Move(kMovePrior), i);
    ASSERT_EQ(std::stoi(std::string(t->FieldText(0))), i);
  }
  // Jumps around the 1 MiB and 2 MiB marks, counted from the first record: 28340 * 37 = 1048580 is
  // just over 1048576, and 56680 * 37 = 2097160 just over 2097152. Records 28340 and 56680
  // therefore straddle these marks.
  for (int n : {1, 28339, 28340, 28341, 56680, count}) {
    ASSERT_EQ(t->Move(n), n);
    EXPECT_EQ(std::stoi(std::string(t->FieldText(0))), n);
  }
  EXPECT_TRUE(reports.empty());
}

TEST_F(DbfTableTest, DamagedTablesAreRefused) {
  const std::string good = People().Bytes();
  // Takes the string by value, so the good image stays whole for the next case.
  auto patch = [](std::string s, size_t at, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) s[at++] = static_cast<char>(b);
    return s;
  };
  auto with = [&](size_t at, std::initializer_list<uint8_t> bytes) {
    return patch(good, at, bytes);
  };
  // Each case breaks one rule, and the subcode says which. Bytes 4 to 7 of the header are the
  // record count, 8 and 9 the header length, 10 and 11 the record length, all little-endian.
  // Record length 27 is one short of the 28 that the fields need; four records would need 161 + 4
  // * 28 = 273 bytes. The terminator case also sets the header length to 162, because at exactly
  // 161 a wrong terminator byte is accepted.
  struct Case {
    const char* what;
    std::string bytes;
    int16_t subCode;
  } cases[] = {
      {"empty file", "", kSubTableShort},
      {"cut inside the header", good.substr(0, 20), kSubTableShort},
      {"header length below 33", with(8, {20, 0}), kSubTableHeaderLength},
      {"header length beyond the file", with(8, {0xFF, 0x7F}), kSubTableHeaderLength},
      {"record length 0", with(10, {0, 0}), kSubTableRecordLength},
      {"fields longer than the record", with(10, {27, 0}), kSubTableRecordLength},
      {"no terminator", patch(with(32 + 4 * 32, {' '}), 8, {162, 0}), kSubTableTerminator},
      {"no fields", with(32, {0x0D}), kSubTableNoFields},
      {"more records than the file holds", with(4, {4, 0, 0, 0}), kSubTableRecords},
      {"record count beyond 2^31", with(4, {0, 0, 0, 0x80}), kSubTableRecords},
      {"cut inside the records", good.substr(0, good.size() - 10), kSubTableRecords},
      {"dBase 7", with(0, {0x04}), kSubTableVersion},
  };
  for (const Case& c : cases) {
    // Cleared for each case, since exactly one report per refused file is expected.
    reports.clear();
    const std::string path = dir.file("BAD.DBF");
    WriteBytes(path, c.bytes);
    EXPECT_EQ(TDbfTable::Init(path), nullptr) << c.what;
    ASSERT_EQ(reports.size(), 1u) << c.what;
    EXPECT_EQ(reports[0].code, kErrBadTable) << c.what;
    EXPECT_EQ(reports[0].subCode, c.subCode) << c.what;
    EXPECT_EQ(reports[0].name, path) << c.what;
    EXPECT_EQ(ReadBytes(path), c.bytes) << c.what;  // nothing written
  }
}

TEST_F(DbfTableTest, MangledHeadersNeverReadOutOfBounds) {
  // Random damage to the header and descriptors: a table either opens and
  // reads every record, or is refused with a report.
  const std::string good = People().Bytes();
  const std::string path = dir.file("FUZZ.DBF");
  // A fixed seed makes every run try the same 3000 files, so a failure can be repeated.
  uint32_t seed = 777;
  // A linear congruential generator that relies on unsigned wraparound. It returns bits 16 to 30,
  // a value from 0 to 32767, because the low bits of such a generator repeat quickly.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
  for (int i = 0; i < 3000; ++i) {
    std::string bytes = good;
    const int flips = 1 + static_cast<int>(next() % 4);
    // Positions 0 to 169 cover the 161 header bytes and the first 9 of the records. About one
    // value in four is 0x0D, the terminator, which moves the end of the field list.
    for (int k = 0; k < flips; ++k)
      bytes[next() % 170] = static_cast<char>(next() % 4 == 0 ? 0x0D : next() & 0xFF);
    // About one file in five is also cut, to any length from 0 up to one byte less than it had.
    if (next() % 5 == 0) bytes.resize(next() % bytes.size());
    WriteBytes(path, bytes);
    reports.clear();
    auto t = TDbfTable::Init(path);
    if (!t) {
      ASSERT_EQ(reports.size(), 1u);
      continue;
    }
    ASSERT_TRUE(reports.empty());
    // Whatever the damaged header claims, an opened table must lie within the file. The sum is
    // done in 64 bits because a damaged count times the record length can exceed 32.
    ASSERT_LE(int64_t{t->HeaderLength} + int64_t{t->RecCount} * t->RecordLength,
              static_cast<int64_t>(bytes.size()));
    int records = 0;
    for (t->Move(kMoveFirst); !t->Eof; t->Move(kMoveNext)) {
      ++records;
      // Each record must be read whole and each field must lie inside it, or FieldText would come
      // back shorter than the declared length.
      ASSERT_EQ(t->RecordBuffer.size(), t->RecordLength);
      for (int f = 0; f < t->FieldCount; ++f)
        ASSERT_EQ(t->FieldText(f).size(), static_cast<size_t>(t->FieldLength(f)));
    }
    ASSERT_EQ(records, t->RecCount);
    ASSERT_TRUE(reports.empty());
  }
}

TEST_F(DbfTableTest, MissingFileIsReportedByTheFileLayer) {
  // A file that cannot be opened gives the system's error code, 2 for no such file, with kSubOpen,
  // and not kErrBadTable, which is for files that were read and found wrong.
  EXPECT_EQ(TDbfTable::Init(dir.file("NONE.DBF")), nullptr);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].code, 2);
  EXPECT_EQ(reports[0].subCode, kSubOpen);
}

TEST_F(DbfTableTest, AManglingWriterStillEndsTheHeaderAtItsLength) {
  // The terminator byte became a line feed; the header length ends the
  // descriptors one byte after the last, and the lengths fill the record.
  std::string bytes = People().Bytes();
  // Offset 160, the byte right after the fourth descriptor. The header length still says 161 and
  // the fields still fill the 28-byte record, and both are needed for the table to open.
  bytes[32 + 4 * 32] = '\n';
  WriteBytes(dir.file("LF.DBF"), bytes);
  auto t = TDbfTable::Init(dir.file("LF.DBF"));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->FieldCount, 4);
  EXPECT_EQ(t->Move(kMoveFirst), 1);
  EXPECT_EQ(t->FieldText(0), "Smith     ");
  // Without the exact fit it stays a damaged table.
  bytes[10] = 29;
  // With record length 29 three records need 87 bytes instead of 84. The three extra bytes keep
  // the file long enough for its record count, so that the terminator is what gets reported.
  bytes += std::string(3, ' ');
  WriteBytes(dir.file("LF.DBF"), bytes);
  EXPECT_EQ(TDbfTable::Init(dir.file("LF.DBF")), nullptr);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].subCode, kSubTableTerminator);
}

TEST_F(DbfTableTest, VisualFoxProHeaderWithLinkArea) {
  // Terminator, then 263 bytes of link area inside the header length.
  DbfWriter w = People();
  w.version = 0x30;
  std::string bytes = w.Bytes();
  const size_t end = static_cast<size_t>(w.HeaderLength());
  // The insertion pushes the records back, so the header length has to grow with it: 161 + 263 =
  // 424, stored low byte first as A8 01.
  bytes.insert(end, std::string(263, '\0'));
  const uint16_t hl = static_cast<uint16_t>(end + 263);
  bytes[8] = static_cast<char>(hl & 0xFF);
  bytes[9] = static_cast<char>(hl >> 8);
  WriteBytes(dir.file("VFP.DBF"), bytes);
  auto t = TDbfTable::Init(dir.file("VFP.DBF"));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->FieldCount, 4);
  EXPECT_EQ(t->HeaderLength, hl);
  // Reading the last record proves that records are found from the header length and not from the
  // place of the terminator.
  EXPECT_EQ(t->Move(kMoveLast), 3);
  EXPECT_EQ(t->FieldText(0), "Brown     ");
}

TEST_F(DbfTableTest, ReadOnlyUseWritesNothing) {
  People().Write(dir.file("PEOPLE.DBF"));
  const std::string before = ReadBytes(dir.file("PEOPLE.DBF"));
  {
    auto t = TDbfTable::Init(dir.file("PEOPLE.DBF"));
    ASSERT_NE(t, nullptr);
    for (t->Move(kMoveFirst); !t->Eof; t->Move(kMoveNext)) {
    }
    // Changes the header fields in memory as a writer would. On a read-only table UpdateHeader
    // must still return true and leave the file alone.
    t->ProductionIndex = true;
    t->HeaderState = 3;
    EXPECT_TRUE(t->UpdateHeader());  // read-only: nothing to do
  }
  // Compared after the table has gone out of scope, so a write made on closing would show up as
  // well.
  EXPECT_EQ(ReadBytes(dir.file("PEOPLE.DBF")), before);
  EXPECT_TRUE(reports.empty());
}

TEST_F(DbfTableTest, UpdateHeaderRewritesOnlyTheHeader) {
  People().Write(dir.file("PEOPLE.DBF"));
  const std::string before = ReadBytes(dir.file("PEOPLE.DBF"));
  {
    auto t = TDbfTable::Init(dir.file("PEOPLE.DBF"), kAccessReadWrite);
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(t->ProductionIndex);
    t->ProductionIndex = true;
    // State 3 is what makes UpdateHeader write here; on success it falls back to 2 and the change
    // counter goes up to 1.
    t->HeaderState = 3;
    EXPECT_TRUE(t->UpdateHeader());
    EXPECT_EQ(t->HeaderState, 2);
    EXPECT_EQ(t->ChangeCounter, 1u);
  }
  const std::string after = ReadBytes(dir.file("PEOPLE.DBF"));
  ASSERT_EQ(after.size(), before.size());
  // Everything after the first 32 bytes, descriptors and records alike, must be untouched. Within
  // those 32 the test looks at the version byte, the flags at 28 and the counter at 16.
  EXPECT_EQ(after.substr(32), before.substr(32));
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[28], 1);
  EXPECT_EQ(after[16], 1);
  // Opened again to show that the flag and the counter come back from the file and that the record
  // count survived.
  auto t = TDbfTable::Init(dir.file("PEOPLE.DBF"));
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->ProductionIndex);
  EXPECT_EQ(t->ChangeCounter, 1u);
  EXPECT_EQ(t->RecCount, 3);
}

TEST_F(DbfTableTest, HooksAreObservable) {
  People().Write(dir.file("PEOPLE.DBF"));
  auto t = TDbfTable::Init(dir.file("PEOPLE.DBF"));
  ASSERT_NE(t, nullptr);
  std::string out;
  char type = 0;
  bool vol = false;
  // The calls go through the base class, as code that knows only a TTableFile makes them.
  TTableFile& base = *t;
  // A plain table evaluates no expressions: it answers -1 even for the name of a field it has.
  EXPECT_EQ(base.Evaluate("T", "NAME", out, type, vol), -1);
  std::vector<std::vector<int32_t>> calls;
  t->OnProgress = [&](int32_t code, int32_t value, int32_t total) {
    calls.push_back({code, value, total});
  };
  // The hook must get all three numbers unchanged and in order.
  base.Progress(-1, 1, 3);
  base.Progress(1, 2, 0);
  EXPECT_EQ(calls, (std::vector<std::vector<int32_t>>{{-1, 1, 3}, {1, 2, 0}}));
}

// Tables written by other programs, checked against Perl's XBase reader:
// record count, fields, and the deleted flag of every record.
TEST_F(DbfTableTest, FixtureTablesAgreeWithAnIndependentReader) {
  KEYSCOPE_REQUIRE_FIXTURES();
  if (std::system("perl -MXBase -e 1 2>/dev/null") != 0) GTEST_SKIP() << "no Perl XBase";
  int checked = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(keyscope::testing::FixtureDir())) {
    if (entry.path().extension() != ".dbf") continue;
    const std::string path = entry.path().string();
    SCOPED_TRACE(path);
    // The script prints three lines: the record count (last_record is the index of the last one,
    // hence + 1), the fields as NAME:TYPE:LENGTH joined by commas, and one digit per record, 1 for
    // deleted. Memo files are ignored so that a missing one does not make Perl refuse the table.
    const std::string cmd =
        "perl -MXBase -e '$t = XBase->new(name => $ARGV[0], ignorememo => 1) or die; "
        "print $t->last_record + 1, \"\\n\"; "
        "print join(\",\", map { $_ . \":\" . $t->field_type($_) . \":\" . $t->field_length($_) }"
        " $t->field_names), \"\\n\"; "
        "for $i (0 .. $t->last_record) { my @r = $t->get_record($i); print $r[0] ? 1 : 0 }"
        " print \"\\n\"' '" +
        path + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    if (pclose(p) != 0) continue;  // the second reader refused it
    std::istringstream lines(text);
    std::string countLine, fieldLine, deletedLine;
    std::getline(lines, countLine);
    std::getline(lines, fieldLine);
    std::getline(lines, deletedLine);

    auto t = TDbfTable::Init(path);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->RecCount, std::stoi(countLine));
    std::string fields;
    for (int f = 0; f < t->FieldCount; ++f) {
      if (f) fields += ",";
      // Names are put in upper case before the comparison, so a difference in letter case alone
      // does not fail the test.
      fields += UpperCase(t->FieldName(f)) + ":" + t->FieldType(f) + ":" +
                std::to_string(t->FieldLength(f));
    }
    EXPECT_EQ(fields, fieldLine);
    std::string deleted;
    for (t->Move(kMoveFirst); !t->Eof; t->Move(kMoveNext)) deleted += t->Deleted() ? '1' : '0';
    EXPECT_EQ(deleted, deletedLine);
    ++checked;
  }
  // Refused tables are skipped above, so this lower bound keeps the test from passing with next to
  // nothing compared.
  EXPECT_GT(checked, 40);
  EXPECT_TRUE(reports.empty());
}

TEST_F(DbfTableTest, PeerTables) {
  KEYSCOPE_REQUIRE_FIXTURES();
  const auto peer = keyscope::testing::FixtureDir() / "peer";
  auto small = TDbfTable::Init((peer / "a_small.dbf").string());
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(small->RecCount, 5);
  ASSERT_EQ(small->FieldCount, 4);
  EXPECT_EQ(small->FieldName(3), "BDATE");
  EXPECT_EQ(small->FieldDecimals(2), 2);
  std::vector<int32_t> deleted;
  for (small->Move(kMoveFirst); !small->Eof; small->Move(kMoveNext))
    if (small->Deleted()) deleted.push_back(small->RecNo);
  EXPECT_EQ(deleted, std::vector<int32_t>{3});

  auto big = TDbfTable::Init((peer / "a_big.dbf").string());
  ASSERT_NE(big, nullptr);
  int32_t count = 0;
  for (big->Move(kMoveFirst); !big->Eof; big->Move(kMoveNext)) ++count;
  EXPECT_EQ(count, 100000);
  EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace keyscope

namespace keyscope {
namespace {

using namespace keyscope::testing;

// The four bytes of a number, high byte first, as FoxPro memo files store them. Zero bytes are
// kept: 1 gives 00 00 00 01.
std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
// The same with the low byte first, for dBase IV memo lengths and Visual FoxPro memo pointers.
std::string Le32(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}

// A FoxPro memo file of 64-byte blocks: header (8 blocks), then each text
// in its own run of blocks.
std::string FptFile(const std::vector<std::string>& texts, std::vector<uint32_t>& blocks) {
  std::string out(512, '\0');
  // The block size is big-endian at bytes 6 and 7: 0 * 256 + 64.
  out[6] = 0, out[7] = 64;
  for (const std::string& t : texts) {
    // A memo pointer is a block number, so each text has to begin on a block boundary. The first
    // lands at 512 / 64 = 8.
    blocks.push_back(static_cast<uint32_t>(out.size() / 64));
    // Each memo starts with 8 bytes, the type (1 for text) and the length of the text without
    // those 8.
    out += Be32(1) + Be32(static_cast<uint32_t>(t.size())) + t;
    // Rounds up to whole blocks: "hello" ends at 512 + 8 + 5 = 525, and (525 + 63) / 64 * 64 =
    // 576, so the next text would get block 9.
    out.resize((out.size() + 63) / 64 * 64, '\0');
  }
  return out;
}

// A dBase III memo file: 512-byte blocks, each text ended by 0x1A 0x1A.
std::string Dbt3File(const std::vector<std::string>& texts, std::vector<uint32_t>& blocks) {
  std::string out(512, '\0');
  for (const std::string& t : texts) {
    // The header is a single block here, so the first text is block 1.
    blocks.push_back(static_cast<uint32_t>(out.size() / 512));
    out += t + "\x1A\x1A";
    out.resize((out.size() + 511) / 512 * 512, '\0');
  }
  return out;
}

// A dBase IV memo file of 512-byte blocks with length headers.
std::string Dbt4File(const std::vector<std::string>& texts, std::vector<uint32_t>& blocks) {
  std::string out(512, '\0');
  // The block size is little-endian at bytes 20 and 21: 0 + 2 * 256 = 512.
  out[20] = 0, out[21] = 2;
  for (const std::string& t : texts) {
    blocks.push_back(static_cast<uint32_t>(out.size() / 512));
    // Unlike in the FoxPro file, the length counts the 8 header bytes too: "short" is stored as
    // 13. The explicit 4 keeps the zero byte that would otherwise end the literal.
    out += std::string("\xFF\xFF\x08\x00", 4) + Le32(static_cast<uint32_t>(t.size() + 8)) + t;
    out.resize((out.size() + 511) / 512 * 512, '\0');
  }
  return out;
}

class MemoTest : public ::testing::Test {
 protected:
  void SetUp() override { InitCaseTables(); }

  // A table NOTES.<ext> with fields NAME C(4) and MEMO M(width), one record
  // per pointer.
  std::unique_ptr<TDbfTable> Table(uint8_t version, int width,
                                   const std::vector<std::string>& pointers) {
    DbfWriter w;
    w.version = version;
    w.Field("NAME", 'C', 4).Field("MEMO", 'M', width);
    // Raw bytes, because a binary pointer is no text to be padded: a blank deletion mark, ABCD for
    // NAME, then the pointer, which must be exactly as wide as the memo field.
    for (const std::string& p : pointers) w.RawRecord(" ABCD" + p);
    w.Write(dir.file("notes.dbf"));
    return TDbfTable::Init(dir.file("notes.dbf"));
  }
  // The older pointer form, digits aligned right in 10 bytes. A 32-bit number has at most 10
  // digits, so the subtraction cannot wrap.
  static std::string Decimal(uint32_t block) {
    std::string s = std::to_string(block);
    return std::string(10 - s.size(), ' ') + s;
  }

  ScratchDir dir{"dbf-memo"};
  ErrorCapture errors;
  std::vector<Report>& reports = errors.reports;
};

TEST_F(MemoTest, TextsOfEveryMemoFormat) {
  // The 703-byte text runs over several blocks in every format, and the empty text has a block of
  // its own, unlike a record without a memo. Line breaks must come back unchanged.
  const std::vector<std::string> texts = {"short", std::string(700, 'x') + "end", "",
                                          "line 1\r\nline 2"};
  // Extensions come in both letter cases while the table is always notes.dbf, so the memo file has
  // to be found either way.
  struct Case {
    const char* name;
    uint8_t version;
    const char* ext;
    bool binaryPointer;
    std::string (*file)(const std::vector<std::string>&, std::vector<uint32_t>&);
  } cases[] = {
      {"Visual FoxPro", 0x30, "fpt", true, FptFile},
      {"FoxPro 2", 0xF5, "FPT", false, FptFile},
      {"dBase III", 0x83, "dbt", false, Dbt3File},
      {"dBase IV", 0x8B, "DBT", false, Dbt4File},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the folder so that a memo file left by the previous case cannot be picked up for
    // this one.
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    std::vector<uint32_t> blocks;
    WriteBytes(dir.file(std::string("notes.") + c.ext), c.file(texts, blocks));
    std::vector<std::string> pointers;
    for (uint32_t b : blocks) pointers.push_back(c.binaryPointer ? Le32(b) : Decimal(b));
    pointers.push_back(c.binaryPointer ? Le32(0) : std::string(10, ' '));  // no memo
    auto t = Table(c.version, c.binaryPointer ? 4 : 10, pointers);
    ASSERT_NE(t, nullptr);
    std::string text;
    for (size_t r = 0; r < pointers.size(); ++r) {
      ASSERT_EQ(t->Move(static_cast<int32_t>(r + 1)), static_cast<int32_t>(r + 1));
      // No memo is a success with an empty text; false is kept for damage and for fields that are
      // not memos.
      ASSERT_TRUE(t->MemoText(1, text)) << r;
      EXPECT_EQ(text, r < texts.size() ? texts[r] : "") << r;
    }
    EXPECT_FALSE(t->MemoText(0, text)) << "a character field is no memo";
    EXPECT_TRUE(reports.empty());
  }
}

TEST_F(MemoTest, DamagedMemoFilesAreReported) {
  std::vector<uint32_t> blocks;
  const std::string good = FptFile({"hello"}, blocks);
  std::string longBlock = good;
  // The text sits in block 8, at byte 512, with its length at bytes 516 to 519.
  longBlock.replace(512 + 4, 4, Be32(100000));  // length past the end
  std::string zeroBlockSize = good;
  zeroBlockSize[7] = 0;
  // The good file is 576 bytes, 9 blocks. Pointer 5000 means byte 320000, far past the end, and
  // pointer 2 means byte 128, inside the 512-byte header. The huge pointer times 64 does not fit
  // in 32 bits, so a product cut to that size would give a wrong offset.
  struct Case {
    const char* name;
    std::string memo;  // empty: no memo file
    std::string pointer;
    int16_t subCode;
  } cases[] = {
      {"missing memo file", "", Le32(8), kSubMemoMissing},
      {"header cut short", good.substr(0, 100), Le32(8), kSubMemoHeader},
      {"block size 0", zeroBlockSize, Le32(8), kSubMemoHeader},
      {"pointer past the end", good, Le32(5000), kSubMemoPointer},
      {"pointer into the header", good, Le32(2), kSubMemoPointer},
      {"huge pointer", good, Le32(0xFFFFFFFF), kSubMemoPointer},
      {"length past the end", longBlock, Le32(8), kSubMemoBlock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reports.clear();
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    if (!c.memo.empty()) WriteBytes(dir.file("notes.fpt"), c.memo);
    // The table itself opens even when its memo file is missing or damaged; the report comes with
    // the MemoText call.
    auto t = Table(0x30, 4, {c.pointer});
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->Move(kMoveFirst), 1);
    // A failed read must clear the caller's string, so that an earlier record's text is not taken
    // for this one's.
    std::string text = "stale";
    EXPECT_FALSE(t->MemoText(1, text));
    EXPECT_TRUE(text.empty());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].code, kErrBadTable);
    EXPECT_EQ(reports[0].subCode, c.subCode);
    EXPECT_NE(reports[0].name.find("notes."), std::string::npos) << reports[0].name;
  }
}

TEST_F(MemoTest, DecimalPointerThatIsNoNumber) {
  std::vector<uint32_t> blocks;
  WriteBytes(dir.file("notes.dbt"), Dbt3File({"x"}, blocks));
  // The field holds digits followed by a letter. It must be refused as a whole and not read as
  // block 12.
  auto t = Table(0x83, 10, {"    12x   "});
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->Move(kMoveFirst), 1);
  std::string text;
  EXPECT_FALSE(t->MemoText(1, text));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].subCode, kSubMemoPointer);
}

// Memo texts of the tables other programs wrote agree with Perl's XBase.
TEST_F(MemoTest, FixtureMemosAgreeWithAnIndependentReader) {
  KEYSCOPE_REQUIRE_FIXTURES();
  if (std::system("perl -MXBase -e 1 2>/dev/null") != 0) GTEST_SKIP() << "no Perl XBase";
  int memos = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(keyscope::testing::FixtureDir())) {
    if (entry.path().extension() != ".dbf") continue;
    const std::string path = entry.path().string();
    auto t = TDbfTable::Init(path);
    ASSERT_NE(t, nullptr) << path;
    std::vector<int> memoFields;
    for (int f = 0; f < t->FieldCount; ++f)
      if (t->FieldType(f) == 'M') memoFields.push_back(f);
    if (memoFields.empty()) continue;
    SCOPED_TRACE(path);
    // One line per record: the memo fields in hex, separated by commas.
    std::string names;
    // The names go to the script as one argument, separated by blanks, where it splits them again.
    for (int f : memoFields) names += (names.empty() ? "" : " ") + t->FieldName(f);
    // Hex keeps each record on one line even when a memo has line breaks or zero bytes. An
    // undefined memo prints as nothing, which equals our empty text.
    const std::string cmd =
        "perl -MXBase -e '$t = XBase->new(name => $ARGV[0]) or die; @n = split / /, $ARGV[1]; "
        "for $i (0 .. $t->last_record) { my $h = $t->get_record_as_hash($i); "
        "print join(\",\", map { unpack(\"H*\", defined $h->{$_} ? $h->{$_} : \"\") } @n), "
        "\"\\n\" }' '" +
        path + "' '" + names + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (pclose(p) != 0) continue;  // the second reader refused it
    std::istringstream lines(out);
    std::string line;
    for (t->Move(kMoveFirst); !t->Eof; t->Move(kMoveNext)) {
      // The line is read before the deleted check, because Perl prints one for deleted records
      // too; skipping it would put all later records out of step.
      ASSERT_TRUE(std::getline(lines, line)) << t->RecNo;
      if (t->Deleted()) continue;  // Perl gives no memo for these
      std::string ours;
      for (size_t i = 0; i < memoFields.size(); ++i) {
        std::string text;
        ASSERT_TRUE(t->MemoText(memoFields[i], text)) << t->RecNo;
        static const char* hex = "0123456789abcdef";
        if (i > 0) ours += ',';
        // The unsigned type matters: a byte above 127 held as a signed char would give a negative
        // index.
        for (unsigned char c : text) ours += {hex[c >> 4], hex[c & 15]};
        ++memos;
      }
      EXPECT_EQ(ours, line) << "record " << t->RecNo;
    }
  }
  EXPECT_GT(memos, 100);
  EXPECT_TRUE(reports.empty());
}

// The _NullFlags bits of a Visual FoxPro table: nullable fields in order.
TEST_F(MemoTest, NullFlagsOfAFixtureTable) {
  KEYSCOPE_REQUIRE_FIXTURES();
  auto t = TDbfTable::Init(
      (keyscope::testing::FixtureDir() / "real/cdx/payments__javadbf-xsource.dbf").string());
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->Move(kMoveFirst), 1);
  std::string nulls, nullable;
  for (int f = 0; f < t->FieldCount; ++f) {
    nullable += t->FieldNullable(f) ? '1' : '0';
    nulls += t->FieldIsNull(f) ? '1' : '0';
  }
  // PAYMENTID PROJECTID PAYMENTAMO PAYMENTDAT CREDITCARD CARDHOLDER
  // CREDITCAR2 CREDITCAR3 PAYMENTMET _NullFlags
  EXPECT_EQ(nullable, "1111111110");
  // Fields 4 to 7, CREDITCARD to CREDITCAR3, are null in the first record.
  EXPECT_EQ(nulls, "0000111100");
  EXPECT_EQ(IntegerFieldValue(t->FieldText(0)), 1);
  EXPECT_DOUBLE_EQ(CurrencyFieldValue(t->FieldText(2)), 1000.0);
  // Starts at -1 so that the 0 expected below shows that the time was really set.
  int32_t day = 0, ms = -1;
  DateTimeFieldValue(t->FieldText(3), day, ms);
  EXPECT_EQ(day, 0x256139);
  EXPECT_EQ(ms, 0);
}

TEST_F(MemoTest, NullFlagsAfterVariableLengthFields) {
  // Flags at descriptor byte 18 are not written by DbfWriter: patch them.
  DbfWriter w;
  w.version = 0x30;
  // The bits are handed out in field order, and V takes bit 0 for being of variable length
  // although it is not nullable. A therefore has bit 1 and B bit 2. Counting only nullable fields
  // would take the first record's 0x02 for a null B.
  w.Field("V", 'V', 4).Field("A", 'C', 2).Field("B", 'I', 4).Field("_NullFlags", '0', 1);
  w.RawRecord(std::string(" ab  xy") + std::string(4, '\0') + "\x02");  // bit 1: A null
  w.RawRecord(std::string(" ab  xy") + std::string(4, '\0') + "\x04");  // bit 2: B null
  std::string bytes = w.Bytes();
  // Descriptor n starts at 32 + n * 32. Value 0x02 marks A and B as nullable; the 0x05 of
  // _NullFlags lacks that bit, so the last check finds it not nullable.
  bytes[32 + 32 + 18] = 0x02;
  bytes[32 + 64 + 18] = 0x02;
  bytes[32 + 96 + 18] = 0x05;
  WriteBytes(dir.file("v.dbf"), bytes);
  auto t = TDbfTable::Init(dir.file("v.dbf"));
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(t->Move(1), 1);
  EXPECT_FALSE(t->FieldIsNull(0));
  EXPECT_TRUE(t->FieldIsNull(1));
  EXPECT_FALSE(t->FieldIsNull(2));
  ASSERT_EQ(t->Move(2), 2);
  EXPECT_FALSE(t->FieldIsNull(1));
  EXPECT_TRUE(t->FieldIsNull(2));
  EXPECT_FALSE(t->FieldNullable(3));
}

}  // namespace
}  // namespace keyscope

namespace keyscope {
namespace {

TEST(SingleFieldOf, NamesAFieldOnlyWhenTheExpressionIsOne) {
  keyscope::testing::ScratchDir dir("single-field");
  keyscope::testing::DbfWriter w;
  w.Field("NAME", 'C', 4).Field("CONTACT_TY", 'I', 4).Field("LONGNAME_A", 'C', 2);
  w.Field("LONGNAME_B", 'C', 2);
  w.Write(dir.file("t.dbf"));
  auto t = TDbfTable::Init(dir.file("t.dbf"));
  ASSERT_NE(t, nullptr);
  // The expected field index, or -1 when the expression is more than a field or names none. A
  // prefix before -> or a dot is dropped, whether it is the table's own name or another. Only
  // names longer than 10 letters are cut: longname_a_more becomes LONGNAME_A, field 2, while the
  // shorter longname_ and NAMES must match whole and find nothing.
  struct Case {
    const char* expr;
    int field;
  } cases[] = {
      {"NAME", 0},
      {" name ", 0},
      {"FIELD->Name", 0},
      {"t->NAME", 0},
      {"other -> NAME", 0},
      {"t.name", 0},
      {"contact_type_id", 1},  // a long name: its
                               // first 10 letters
      {"contact_ty", 1},
      {"longname_a_more", 2},
      {"longname_b_x", 3},
      {"longname_", -1},
      {"UPPER(NAME)", -1},
      {"NAME+NAME", -1},
      {"NAMES", -1},
      {"", -1},
      {"1NAME", -1},
      {"'NAME'", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(SingleFieldOf(*t, c.expr), c.field) << c.expr;
}

}  // namespace
}  // namespace keyscope
