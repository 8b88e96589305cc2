// The .dbf data table: header, field descriptors, records, moves, damaged
// files, and the tables other programs wrote.
#include "engine/base/dbf_table.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "engine/base/errors.h"
#include "engine/core/index_tag.h"
#include "engine/core/platform.h"
#include "engine/expr/text.h"
#include "support/dbf_writer.h"
#include "support/fixtures.h"

namespace keyscope {
namespace {

using keyscope::testing::DbfWriter;
using keyscope::testing::ScratchDir;

struct Report {
  int16_t code, subCode;
  std::string name;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

class DbfTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitCaseTables();
    ErrorHandler = [this](int16_t code, int16_t subCode, const char* name) {
      reports.push_back({code, subCode, name ? name : ""});
    };
  }
  void TearDown() override { ErrorHandler = DefaultErrorHandler; }

  static DbfWriter People() {
    DbfWriter w;
    w.Field("NAME", 'C', 10).Field("AMOUNT", 'N', 8, 2).Field("BORN", 'D', 8).Field("OK", 'L', 1);
    w.Record({"Smith", "12.50", "19991231", "T"});
    w.Record({"Jones", "-1", "", "F"}, /*deleted=*/true);
    w.Record({"Brown", "0", "20000101", "?"});
    return w;
  }

  ScratchDir dir{"dbf-table"};
  std::vector<Report> reports;
};

TEST_F(DbfTableTest, HeaderFieldsAndRecords) {
  DbfWriter w = People();
  w.tableFlags = 0x01;
  w.Write(dir.file("PEOPLE.DBF"));
  auto t = TDbfTable::Init(dir.file("PEOPLE.DBF"));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Version, 0x03);
  EXPECT_EQ(t->RecCount, 3);
  EXPECT_EQ(t->HeaderLength, 32 + 4 * 32 + 1);
  EXPECT_EQ(t->RecordLength, 28);
  EXPECT_TRUE(t->ProductionIndex);
  EXPECT_TRUE(t->ReadOnly);
  EXPECT_EQ(t->HeaderImage[1], 99);
  ASSERT_EQ(t->FieldCount, 4);
  EXPECT_EQ(t->Fields.size(), 4u * kFieldDescriptorSize);
  EXPECT_EQ(t->FieldFlags, std::string(4, '\0'));
  struct Expect {
    const char* name;
    char type;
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
  EXPECT_EQ(t->FindField("amount"), 1);
  EXPECT_EQ(t->FindField("AMOUN"), -1);

  EXPECT_TRUE(t->RecordBuffer.empty());
  EXPECT_EQ(t->Move(kMoveFirst), 1);
  EXPECT_EQ(t->RecordBuffer, " Smith        12.5019991231T");
  EXPECT_FALSE(t->Deleted());
  EXPECT_EQ(t->FieldText(2), "19991231");
  EXPECT_EQ(t->Move(kMoveNext), 2);
  EXPECT_TRUE(t->Deleted());
  EXPECT_EQ(t->RecordBuffer[0], '*');
  EXPECT_EQ(t->FieldText(1), "      -1");
  EXPECT_EQ(t->Move(kMoveNext), 3);
  EXPECT_FALSE(t->Eof);
  EXPECT_EQ(t->Move(kMoveNext), 0);
  EXPECT_TRUE(t->Eof);
  EXPECT_EQ(t->RecNo, 4);
  EXPECT_TRUE(t->RecordBuffer.empty());
  EXPECT_EQ(t->Move(kMoveNext), 0);
  EXPECT_TRUE(t->Eof);
  EXPECT_TRUE(reports.empty());
}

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
  EXPECT_EQ(t->Move(kMovePrior), 0);
  EXPECT_TRUE(t->Bof);
  EXPECT_FALSE(t->Eof);
  EXPECT_EQ(t->Move(kMoveNext), 1);
  EXPECT_EQ(t->Move(3), 3);
  EXPECT_EQ(t->Move(4), 0);
  EXPECT_TRUE(t->Eof);
  EXPECT_EQ(t->Move(0), 0);
  EXPECT_TRUE(t->Bof);
  EXPECT_TRUE(reports.empty());
}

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
  w.Field("N", 'N', 9).Field("PAD", 'C', 27);
  const int count = 60000;
  for (int i = 1; i <= count; ++i) w.Record({std::to_string(i), std::string(27, 'a' + i % 26)});
  w.Write(dir.file("MANY.DBF"));
  auto t = TDbfTable::Init(dir.file("MANY.DBF"));
  ASSERT_NE(t, nullptr);
  int seen = 0;
  for (t->Move(kMoveFirst); !t->Eof; t->Move(kMoveNext)) {
    ++seen;
    ASSERT_EQ(t->RecNo, seen);
    ASSERT_EQ(std::stoi(std::string(t->FieldText(0))), seen);
    ASSERT_EQ(t->FieldText(1)[26], 'a' + seen % 26);
  }
  EXPECT_EQ(seen, count);
  // Backwards and by number.
  EXPECT_EQ(t->Move(kMoveLast), count);
  for (int i = count - 1; i >= count - 30000; --i) {
    ASSERT_EQ(t->Move(kMovePrior), i);
    ASSERT_EQ(std::stoi(std::string(t->FieldText(0))), i);
  }
  for (int n : {1, 28339, 28340, 28341, 56680, count}) {
    ASSERT_EQ(t->Move(n), n);
    EXPECT_EQ(std::stoi(std::string(t->FieldText(0))), n);
  }
  EXPECT_TRUE(reports.empty());
}

TEST_F(DbfTableTest, DamagedTablesAreRefused) {
  const std::string good = People().Bytes();
  auto patch = [](std::string s, size_t at, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) s[at++] = static_cast<char>(b);
    return s;
  };
  auto with = [&](size_t at, std::initializer_list<uint8_t> bytes) {
    return patch(good, at, bytes);
  };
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
    reports.clear();
    const std::string path = dir.file("BAD.DBF");
    WriteFile(path, c.bytes);
    EXPECT_EQ(TDbfTable::Init(path), nullptr) << c.what;
    ASSERT_EQ(reports.size(), 1u) << c.what;
    EXPECT_EQ(reports[0].code, kErrBadTable) << c.what;
    EXPECT_EQ(reports[0].subCode, c.subCode) << c.what;
    EXPECT_EQ(reports[0].name, path) << c.what;
    EXPECT_EQ(ReadFile(path), c.bytes) << c.what;  // nothing written
  }
}

TEST_F(DbfTableTest, MangledHeadersNeverReadOutOfBounds) {
  // Random damage to the header and descriptors: a table either opens and
  // reads every record, or is refused with a report.
  const std::string good = People().Bytes();
  const std::string path = dir.file("FUZZ.DBF");
  uint32_t seed = 777;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
  for (int i = 0; i < 3000; ++i) {
    std::string bytes = good;
    const int flips = 1 + static_cast<int>(next() % 4);
    for (int k = 0; k < flips; ++k)
      bytes[next() % 170] = static_cast<char>(next() % 4 == 0 ? 0x0D : next() & 0xFF);
    if (next() % 5 == 0) bytes.resize(next() % bytes.size());
    WriteFile(path, bytes);
    reports.clear();
    auto t = TDbfTable::Init(path);
    if (!t) {
      ASSERT_EQ(reports.size(), 1u);
      continue;
    }
    ASSERT_TRUE(reports.empty());
    ASSERT_LE(int64_t{t->HeaderLength} + int64_t{t->RecCount} * t->RecordLength,
              static_cast<int64_t>(bytes.size()));
    int records = 0;
    for (t->Move(kMoveFirst); !t->Eof; t->Move(kMoveNext)) {
      ++records;
      ASSERT_EQ(t->RecordBuffer.size(), t->RecordLength);
      for (int f = 0; f < t->FieldCount; ++f)
        ASSERT_EQ(t->FieldText(f).size(), static_cast<size_t>(t->FieldLength(f)));
    }
    ASSERT_EQ(records, t->RecCount);
    ASSERT_TRUE(reports.empty());
  }
}

TEST_F(DbfTableTest, MissingFileIsReportedByTheFileLayer) {
  EXPECT_EQ(TDbfTable::Init(dir.file("NONE.DBF")), nullptr);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].code, 2);
  EXPECT_EQ(reports[0].subCode, kSubOpen);
}

TEST_F(DbfTableTest, AManglingWriterStillEndsTheHeaderAtItsLength) {
  // The terminator byte became a line feed; the header length ends the
  // descriptors one byte after the last, and the lengths fill the record.
  std::string bytes = People().Bytes();
  bytes[32 + 4 * 32] = '\n';
  WriteFile(dir.file("LF.DBF"), bytes);
  auto t = TDbfTable::Init(dir.file("LF.DBF"));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->FieldCount, 4);
  EXPECT_EQ(t->Move(kMoveFirst), 1);
  EXPECT_EQ(t->FieldText(0), "Smith     ");
  // Without the exact fit it stays a damaged table.
  bytes[10] = 29;
  bytes += std::string(3, ' ');
  WriteFile(dir.file("LF.DBF"), bytes);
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
  bytes.insert(end, std::string(263, '\0'));
  const uint16_t hl = static_cast<uint16_t>(end + 263);
  bytes[8] = static_cast<char>(hl & 0xFF);
  bytes[9] = static_cast<char>(hl >> 8);
  WriteFile(dir.file("VFP.DBF"), bytes);
  auto t = TDbfTable::Init(dir.file("VFP.DBF"));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->FieldCount, 4);
  EXPECT_EQ(t->HeaderLength, hl);
  EXPECT_EQ(t->Move(kMoveLast), 3);
  EXPECT_EQ(t->FieldText(0), "Brown     ");
}

TEST_F(DbfTableTest, ReadOnlyUseWritesNothing) {
  People().Write(dir.file("PEOPLE.DBF"));
  const std::string before = ReadFile(dir.file("PEOPLE.DBF"));
  {
    auto t = TDbfTable::Init(dir.file("PEOPLE.DBF"));
    ASSERT_NE(t, nullptr);
    for (t->Move(kMoveFirst); !t->Eof; t->Move(kMoveNext)) {
    }
    t->ProductionIndex = true;
    t->HeaderState = 3;
    EXPECT_TRUE(t->UpdateHeader());  // read-only: nothing to do
  }
  EXPECT_EQ(ReadFile(dir.file("PEOPLE.DBF")), before);
  EXPECT_TRUE(reports.empty());
}

TEST_F(DbfTableTest, UpdateHeaderRewritesOnlyTheHeader) {
  People().Write(dir.file("PEOPLE.DBF"));
  const std::string before = ReadFile(dir.file("PEOPLE.DBF"));
  {
    auto t = TDbfTable::Init(dir.file("PEOPLE.DBF"), kAccessReadWrite);
    ASSERT_NE(t, nullptr);
    EXPECT_FALSE(t->ProductionIndex);
    t->ProductionIndex = true;
    t->HeaderState = 3;
    EXPECT_TRUE(t->UpdateHeader());
    EXPECT_EQ(t->HeaderState, 2);
    EXPECT_EQ(t->ChangeCounter, 1u);
  }
  const std::string after = ReadFile(dir.file("PEOPLE.DBF"));
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(after.substr(32), before.substr(32));
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[28], 1);
  EXPECT_EQ(after[16], 1);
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
  TTableFile& base = *t;
  EXPECT_EQ(base.Evaluate("T", "NAME", out, type, vol), -1);
  std::vector<std::vector<int32_t>> calls;
  t->OnProgress = [&](int32_t code, int32_t value, int32_t total) {
    calls.push_back({code, value, total});
  };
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
      fields += UpperCase(t->FieldName(f)) + ":" + t->FieldType(f) + ":" +
                std::to_string(t->FieldLength(f));
    }
    EXPECT_EQ(fields, fieldLine);
    std::string deleted;
    for (t->Move(kMoveFirst); !t->Eof; t->Move(kMoveNext)) deleted += t->Deleted() ? '1' : '0';
    EXPECT_EQ(deleted, deletedLine);
    ++checked;
  }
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
