// Building NDX trees from tables: the fixtures' own tags rebuilt on their
// tables, page shapes, progress, key order, and Reindex.
#include <algorithm>
#include <filesystem>
#include <random>
#include <tuple>

#include "engine/base/dbf_table.h"
#include "engine/base/platform.h"
#include "engine/base/settings.h"
#include "engine/core/key_sorter.h"
#include "ndx/ndx_test_support.h"
#include "support/dbf_writer.h"
#include "support/fault_platform.h"

namespace keyscope::testing {
namespace {

namespace fs = std::filesystem;

// The tests create an index over a DBF table through AddTag, which reads the records, sorts the
// keys and fills the tree before it returns. They then check the outcome from two sides, by
// walking the tag and by reading the file's raw bytes. WriteTable and BuildAndWalk carry the tests
// that make their own one-field table, while the first test takes tables and expected orders from
// the manifests. Bytes that must be final are read only once the index object is gone or flushed.
// The Reindex tests go on to rebuild such an index in place and watch its locks and writes.
constexpr uint8_t kCreate = kModeCreate;

// What one build starts from and must arrive at: recNos is the record order of the fixture's own
// index, against which the new tree is compared.
struct BuildFixture {
  std::string table;
  std::string keyExpr;
  bool unique = false;
  int keyLength = 0;
  std::vector<int32_t> recNos;
};

// Every NDX fixture whose index still matches its table.
std::vector<BuildFixture> BuildFixtures() {
  std::vector<BuildFixture> out;
  for (const FixtureIndex& f : NdxManifestEntries()) {
    const FixtureTag& t = f.Tags[0];
    if (t.Stale) continue;
    out.push_back({f.TableFile.string(), t.KeyExpr, t.Unique, t.KeyLength, t.Order});
  }
  return out;
}

std::unique_ptr<TDbfTable> OpenTable(const std::string& path) {
  return TDbfTable::Init(path, 0);
}

TEST_F(NdxTest, BuildingAFixturesTagOnItsTableGivesTheFixturesOrder) {
  KEYSCOPE_REQUIRE_FIXTURES();
  std::vector<BuildFixture> fixtures = BuildFixtures();
  // Guards against an empty or unread manifest, with which the loop below would pass without
  // comparing anything.
  ASSERT_GE(fixtures.size(), 15u);
  int compared = 0;
  for (const BuildFixture& x : fixtures) {
    SCOPED_TRACE(x.table + " " + x.keyExpr);
    // Reports gather across calls, so they are emptied for each fixture. Both the expression check
    // and the final check for no reports would otherwise see those of the fixture before.
    Reports().clear();
    std::unique_ptr<TDbfTable> table = OpenTable(x.table);
    ASSERT_NE(table, nullptr) << ReportList();
    ScratchDir dir("ndx-build");
    std::string path = dir.file("built.ndx");
    std::vector<int32_t> order;
    {
      std::unique_ptr<TNdxFile> file = TNdxFile::Init(table.get(), path, kCreate);
      ASSERT_NE(file, nullptr);
      TIndexTag* tag = file->AddTag("BUILT", x.keyExpr, "", true, x.unique);
      // An expression the engine refuses skips the fixture before it is counted, so the lower
      // bound after the loop keeps such skips from hollowing out the test.
      if (tag == nullptr && Reported(kErrExpression, kSubExpression))
        continue;  // not in the language
      ASSERT_NE(tag, nullptr) << ReportList();
      EXPECT_EQ(tag->KeyLength, x.keyLength);
      order = RecNos(Walk(*tag, true));
      EXPECT_EQ(order, x.recNos);
    }
    ++compared;
    std::string bytes = ReadBytes(path);
    // The header's block count includes the header block itself, so it must equal the file size in
    // blocks.
    EXPECT_EQ(Le32(bytes, kNdxHdrBlocks), static_cast<int32_t>(bytes.size() / kNdxBlockSize));
    {
      // A fresh object has to read the tree back from disk, which shows that the order does not
      // live only in the pages of the object that built it.
      std::unique_ptr<TNdxFile> file = TNdxFile::Init(table.get(), path, 0);
      ASSERT_NE(file, nullptr);
      std::vector<WalkEntry> walk = Walk(*file->Tag(), true);
      EXPECT_EQ(RecNos(walk), order);
      std::vector<WalkEntry> back = Walk(*file->Tag(), false);
      std::reverse(back.begin(), back.end());
      EXPECT_EQ(back, walk);
    }
    bool perl = false;
    std::vector<int32_t> second = PerlWalk(path, perl);
    // The second reader's order counts only when it set the flag. Without it the comparison is
    // left out and the test does not fail.
    if (perl) {
      EXPECT_EQ(second, order) << "XBase::Index reads another order";
    }
    EXPECT_TRUE(Reports().empty()) << ReportList();
  }
  EXPECT_GE(compared, 15);
}

// A table of one field; values in record order.
std::string WriteTable(const ScratchDir& dir, char type, int length, int decimals,
                       const std::vector<std::string>& values) {
  DbfWriter w;
  // The field is named F because BuildAndWalk uses F as its key expression.
  w.Field("F", type, length, decimals);
  for (const std::string& v : values) w.Record({v});
  std::string path = dir.file("T.DBF");
  w.Write(path);
  return path;
}

// A failed step gives an empty walk, just as an empty table does, so callers check the size or the
// reports as well. The index object is destroyed on return, before the table it points to, and
// callers may then read the finished file.
std::vector<WalkEntry> BuildAndWalk(const std::string& tablePath, const std::string& indexPath,
                                    bool unique = false) {
  std::unique_ptr<TDbfTable> table = OpenTable(tablePath);
  if (table == nullptr) return {};
  std::unique_ptr<TNdxFile> file = TNdxFile::Init(table.get(), indexPath, kCreate);
  if (file == nullptr) return {};
  TIndexTag* tag = file->AddTag("T", "F", "", true, unique);
  if (tag == nullptr) return {};
  return Walk(*tag, true);
}

TEST_F(NdxTest, BuilderFillsOneLeafThenSplitsIntoTwoLeavesUnderABranch) {
  for (int n : {25, 26}) {  // MaxKeys of a 10-byte key, and one more
    SCOPED_TRACE(n);
    ScratchDir dir("ndx-build-shape");
    std::vector<std::string> values;
    // Values go in from high to low, so the builder has to sort them: with n = 25, record 1 holds
    // K125 and record 25 holds K101.
    for (int i = n; i >= 1; --i) values.push_back("K" + std::to_string(100 + i));
    std::string index = dir.file("T.NDX");
    std::vector<WalkEntry> walk = BuildAndWalk(WriteTable(dir, 'C', 10, 0, values), index);
    ASSERT_EQ(walk.size(), static_cast<size_t>(n)) << ReportList();
    EXPECT_EQ(walk.front(), (WalkEntry{n, "K101"}));
    std::string b = ReadBytes(index);
    // A page begins with its key count, so the first two bytes of a block are enough.
    auto count = [&](int32_t block) { return Le16(b, static_cast<size_t>(block) * kNdxBlockSize); };
    if (n == 25) {
      EXPECT_EQ(b.size(), 2u * kNdxBlockSize);
      EXPECT_EQ(Le32(b, kNdxHdrRoot), 1);
      EXPECT_EQ(count(1), 25);
    } else {
      // The full leaf is completed first, then the last leaf, then the root.
      EXPECT_EQ(b.size(), 4u * kNdxBlockSize);
      EXPECT_EQ(Le32(b, kNdxHdrRoot), 3);
      EXPECT_EQ(Le32(b, kNdxHdrBlocks), 4);
      EXPECT_EQ(count(1), 25);
      EXPECT_EQ(count(2), 1);
      EXPECT_EQ(count(3), 1) << "one key and the rightmost child";
      // The branch repeats the last key of its left leaf, K125, beside child 1. K126 is alone in
      // leaf 2, which hangs from the next entry, 20 bytes on, where only the child number counts.
      EXPECT_EQ(Le32(b, 3 * kNdxBlockSize + kNdxPgEntries + kNdxItemChild), 1);
      EXPECT_EQ(b.substr(3 * kNdxBlockSize + kNdxPgEntries + kNdxItemKey, 10), "K125      ");
      EXPECT_EQ(Le32(b, 3 * kNdxBlockSize + kNdxPgEntries + 20 + kNdxItemChild), 2);
    }
  }
}

// 25 full leaves fill a branch page just as the 26th leaf ends the build:
// the last branch page would hold that leaf alone, and no key.
TEST_F(NdxTest, BuilderLeavesNoBranchPageWithoutAKey) {
  // 626 is 25 * 25 + 1, and 15626 brings the same situation one level higher. 2000 is 80 times 25,
  // so no leaf is left over with a single key.
  for (int n : {626, 25 * 25 * 25 + 1, 2000}) {
    SCOPED_TRACE(n);
    ScratchDir dir("ndx-build-lastbranch");
    std::vector<std::string> values;
    // All values have six digits, from 100001 to at most 115626, so their text order is their
    // record order.
    for (int i = 1; i <= n; ++i) values.push_back(std::to_string(100000 + i));
    std::string index = dir.file("T.NDX");
    std::vector<WalkEntry> walk = BuildAndWalk(WriteTable(dir, 'C', 10, 0, values), index);
    ASSERT_EQ(walk.size(), static_cast<size_t>(n)) << ReportList();
    for (int i = 0; i < n; ++i) ASSERT_EQ(walk[static_cast<size_t>(i)].recNo, i + 1);
    std::string b = ReadBytes(index);
    for (size_t at = kNdxBlockSize; at < b.size(); at += kNdxBlockSize) {
      // A first child other than 0 marks a branch page. Its count leaves out the rightmost child,
      // so a count of 0 would mean one child and no key to search by.
      if (Le32(b, at + kNdxPgEntries + kNdxItemChild) != 0) {
        EXPECT_GE(Le16(b, at + kNdxPgCount), 1) << "block " << at / kNdxBlockSize;
      }
    }
    bool perl = false;
    std::vector<int32_t> second = PerlWalk(index, perl);
    if (perl) {
      EXPECT_EQ(second, RecNos(walk));
    }
  }
}

TEST_F(NdxTest, BuiltKeysFollowTheirValuesAndEqualKeysTheirRecords) {
  struct Case {
    const char* what;
    char type;
    int length, decimals;
    bool unique;
    std::vector<std::string> values;
    // Record numbers, counted from 1, in key order. In the first case -100 is record 6 and comes
    // first, and -0.25, record 8, stands between -0.5 and 0. Compared as text, these values would
    // come out differently.
    std::vector<int32_t> order;
  };
  const Case cases[] = {
      {"negative numbers by value",
       'N',
       8,
       2,
       false,
       {"-10", "-5", "-0.5", "0", "3", "-100", "25", "-0.25"},
       {6, 1, 2, 3, 8, 4, 5, 7}},
      {"empty dates after every date",
       'D',
       8,
       0,
       false,
       {"20000101", "", "19991231", "20200202", ""},
       {3, 1, 4, 2, 5}},
      {"equal keys by record number", 'C', 4, 0, false, {"B", "A", "B", "A", "C"}, {2, 4, 1, 3, 5}},
      {"unique keeps the first record of a key",
       'C',
       4,
       0,
       true,
       {"B", "A", "B", "A", "C"},
       {2, 1, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir("ndx-build-order");
    std::vector<WalkEntry> walk = BuildAndWalk(
        WriteTable(dir, c.type, c.length, c.decimals, c.values), dir.file("T.NDX"), c.unique);
    EXPECT_EQ(RecNos(walk), c.order) << ReportList();
  }
}

TEST_F(NdxTest, BuildReportsProgressInItsPhases) {
  ScratchDir dir("ndx-build-progress");
  std::unique_ptr<TDbfTable> table = OpenTable(WriteTable(dir, 'C', 4, 0, {"C", "A", "B"}));
  ASSERT_NE(table, nullptr);
  std::vector<std::tuple<int32_t, int32_t, int32_t>> calls;
  // The callback must be set before AddTag, since the whole build runs inside that call.
  table->OnProgress = [&](int32_t code, int32_t value, int32_t total) {
    calls.emplace_back(code, value, total);
  };
  std::unique_ptr<TNdxFile> file = TNdxFile::Init(table.get(), dir.file("T.NDX"), kCreate);
  ASSERT_NE(file, nullptr);
  ASSERT_NE(file->AddTag("T", "F", "", true, false), nullptr);
  using P = std::tuple<int32_t, int32_t, int32_t>;
  // Code -1 opens a phase and gives its number, 1 or 2. The phase then reports under that number
  // once for each of the three records, and a call of zeros closes it.
  EXPECT_EQ(calls, (std::vector<P>{P{-1, 1, 3}, P{1, 1, 0}, P{1, 2, 0}, P{1, 3, 0}, P{0, 0, 0},
                                   P{-1, 2, 3}, P{2, 1, 0}, P{2, 2, 0}, P{2, 3, 0}, P{0, 0, 0}}));
}

TEST_F(NdxTest, ABuildSpreadOverManyRunsIsInOrder) {
  // SortMemory is shared by the whole process. No ASSERT may stand between here and the line that
  // restores it, because an early return would leave the small setting to later tests.
  int64_t saved = SortMemory;
  SortMemory = kClassicSortMemory;
  ScratchDir dir("ndx-build-runs");
  // The fixed seed gives the same values on every run, so a failure can be repeated.
  std::mt19937 rng(62);
  std::vector<std::string> values;
  std::vector<WalkEntry> model;
  for (int i = 1; i <= 30000; ++i) {
    std::string v;
    // Lengths run from 1 to 12, the width of the field, so no value is cut and the model can hold
    // the plain text.
    size_t len = 1 + rng() % 12;
    for (size_t k = 0; k < len; ++k) v += static_cast<char>('A' + rng() % 26);
    values.push_back(v);
    model.push_back({i, v});
  }
  std::vector<WalkEntry> walk =
      BuildAndWalk(WriteTable(dir, 'C', 12, 0, values), dir.file("T.NDX"));
  SortMemory = saved;
  // Letters sort above the blank, so plain string order agrees with that of blank-padded keys: AB
  // comes before ABC either way. Equal keys fall back to the record number.
  std::sort(model.begin(), model.end(), [](const WalkEntry& a, const WalkEntry& b) {
    return a.key != b.key ? a.key < b.key : a.recNo < b.recNo;
  });
  EXPECT_EQ(walk, model);
  EXPECT_TRUE(Reports().empty()) << ReportList();
}

TEST_F(NdxTest, ReindexRebuildsFromTheTableUnderOneLock) {
  ScratchDir dir("ndx-reindex");
  std::vector<std::string> values;
  // 7919 shares no factor with 1000, so the 500 values are all different and come out of order: 0,
  // 919, 838 and so on.
  for (int i = 0; i < 500; ++i) values.push_back(std::to_string((i * 7919) % 1000));
  std::string tablePath = WriteTable(dir, 'N', 6, 0, values);
  std::string index = dir.file("T.NDX");
  std::vector<WalkEntry> built = BuildAndWalk(tablePath, index);
  ASSERT_EQ(built.size(), 500u) << ReportList();
  std::string once = ReadBytes(index);

  std::unique_ptr<TDbfTable> table = OpenTable(tablePath);
  ASSERT_NE(table, nullptr);
  {
    std::unique_ptr<TNdxFile> file = TNdxFile::Init(table.get(), index, kAccessReadWrite);
    ASSERT_NE(file, nullptr);
    // These 100 keys belong to no record of the table. Reindex has to drop them, which a rebuild
    // from the old tree's keys would not do.
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(file->Tag()->AddKey(std::to_string(-i), 9000 + i, 0));
    ASSERT_EQ(Walk(*file->Tag(), true).size(), 600u);
    ASSERT_TRUE(file->Reindex()) << ReportList();
    EXPECT_FALSE(file->Locked);
    EXPECT_EQ(Walk(*file->Tag(), true), built);
  }
  EXPECT_EQ(ReadBytes(index), once) << "a rebuild writes the same file";

  // Without a table there is nothing to rebuild from: the file stays.
  std::unique_ptr<TNdxFile> alone = TNdxFile::Init(nullptr, index, kAccessReadWrite);
  ASSERT_NE(alone, nullptr);
  EXPECT_FALSE(alone->Reindex());
  alone.reset();
  EXPECT_EQ(ReadBytes(index), once);
  EXPECT_TRUE(Reports().empty()) << ReportList();
}

TEST_F(NdxTest, ReindexOfASharedFileKeepsTheWholeFileLockedThroughout) {
  ScratchDir dir("ndx-reindex-lock");
  std::vector<std::string> values;
  for (int i = 0; i < 200; ++i) values.push_back("V" + std::to_string(i % 37));
  std::string tablePath = WriteTable(dir, 'C', 6, 0, values);
  std::string index = dir.file("T.NDX");
  ASSERT_EQ(BuildAndWalk(tablePath, index).size(), 200u) << ReportList();

  std::unique_ptr<TDbfTable> table = OpenTable(tablePath);
  ASSERT_NE(table, nullptr);
  constexpr uint8_t kReadWriteDenyNone = 0x42;
  std::unique_ptr<TNdxFile> file = TNdxFile::Init(table.get(), index, kReadWriteDenyNone);
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(file->Shared);
  int calls = 0, unlocked = 0;
  // The callback runs in the middle of Reindex, the one place where the test can see whether the
  // lock is still held.
  table->OnProgress = [&](int32_t, int32_t, int32_t) {
    ++calls;
    if (!file->LockedAll) ++unlocked;
  };
  {
    FaultPlatform platform;
    ASSERT_TRUE(file->Reindex()) << ReportList();
    // The old file is locked once for the whole run; its replacement is
    // locked from its creation until the lock is let go at the end.
    EXPECT_EQ(platform.Calls(Op::kLock), 2) << "emptying and building under one lock";
    EXPECT_EQ(platform.Calls(Op::kUnlock), 1);
  }
  // Two phases of 200 records make 400 calls, and the opening and closing calls come on top.
  // Without this check a callback that never ran would also leave unlocked at 0.
  EXPECT_GT(calls, 400);
  EXPECT_EQ(unlocked, 0) << "the lock was let go during the rebuild";
  EXPECT_FALSE(file->Locked);
  EXPECT_EQ(Walk(*file->Tag(), true).size(), 200u);

  // A page that cannot be written fails the rebuild, reported, and unlocks;
  // the file keeps what it held.
  ASSERT_TRUE(file->Tag()->Flush());
  // Taken after the flush, so that the comparison at the end sees only what the failed rebuild did
  // to the file.
  const std::string before = ReadBytes(index);
  {
    FaultPlatform platform;
    platform.Fail(Op::kWrite, 2, dos::kDiskFull, -1);
    EXPECT_FALSE(file->Reindex());
    EXPECT_TRUE(Reported(dos::kDiskFull, kSubWrite)) << ReportList();
  }
  EXPECT_FALSE(file->Locked);
  file.reset();
  EXPECT_EQ(ReadBytes(index), before);
}

TEST_F(NdxTest, LogicalKeysAreStoredAsOneCharacter) {
  ScratchDir dir("ndx-build-logical");
  std::string index = dir.file("T.NDX");
  std::vector<WalkEntry> walk =
      BuildAndWalk(WriteTable(dir, 'L', 1, 0, {"T", "F", "T", "F"}), index);
  // F sorts before T as a character, and equal keys follow their record numbers: 2 and 4, then 1
  // and 3.
  EXPECT_EQ(walk, (std::vector<WalkEntry>{{2, "F"}, {4, "F"}, {1, "T"}, {3, "T"}})) << ReportList();
  std::string b = ReadBytes(index);
  EXPECT_EQ(Le16(b, kNdxHdrKeyLength), 1);
  EXPECT_EQ(Le16(b, kNdxHdrNumeric), 0);
}

TEST_F(NdxTest, AnEmptyTableBuildsAnEmptyRoot) {
  ScratchDir dir("ndx-build-empty");
  std::string index = dir.file("T.NDX");
  // A failed build would give an empty walk too. The header checks below show that a tree was
  // really written.
  EXPECT_TRUE(BuildAndWalk(WriteTable(dir, 'C', 6, 0, {}), index).empty());
  std::string b = ReadBytes(index);
  EXPECT_EQ(b.size(), 2u * kNdxBlockSize);
  EXPECT_EQ(Le32(b, kNdxHdrRoot), 1);
  // The key length comes from the field's width, as there is no value to measure.
  EXPECT_EQ(Le16(b, kNdxHdrKeyLength), 6);
  EXPECT_TRUE(Reports().empty()) << ReportList();
}

}  // namespace
}  // namespace keyscope::testing
