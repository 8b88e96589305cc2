// Building NTX trees from an owner table: page shapes at the edges, progress,
// unique, descending, FOR and numeric keys, many sorter runs, Reindex and
// Zap, and the record orders other programs built on the same tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "engine/base/dbf_table.h"
#include "engine/core/key_sorter.h"
#include "engine/ntx/ntx_builder.h"
#include "ntx/ntx_support.h"
#include "support/json.h"
#include "support/manifest.h"
#include "support/sha1.h"

namespace keyscope::testing {
namespace {

class NtxBuildTest : public NtxTest {};

std::string Key(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "K%09d", i);
  return buf;  // 10 characters: 50 items per page
}

std::unique_ptr<TNtxFile> Build(ScriptTable& table, const std::string& path, bool ascending = true,
                                bool unique = false, const std::string& forExpr = "") {
  auto file = TNtxFile::Init(&table, path, 15);
  if (file == nullptr) return nullptr;
  if (file->AddTag("", "CODE", forExpr, ascending, unique) == nullptr) return nullptr;
  return file;
}

size_t ItemAt(const std::string& b, size_t page, int k) {
  return page + Le16(b, page + 2 + 2 * k);
}

TEST_F(NtxBuildTest, FewerKeysThanAPageHoldsMakeOneRootLeaf) {
  ScratchDir dir("ntx-build-one");
  ScriptTable table(dir.file("t.dbf"));
  std::vector<std::string> keys;
  for (int i = 50; i >= 1; --i) keys.push_back(Key(i));
  table.SetKeys(keys);
  auto file = Build(table, dir.file("one.ntx"));
  ASSERT_NE(file, nullptr) << ReportText();
  file.reset();
  std::string b = ReadBytes(dir.file("one.ntx"));
  ASSERT_EQ(b.size(), 2048u);
  EXPECT_EQ(Le32(b, 4), 1024u);
  EXPECT_EQ(Le16(b, 1024), 50u);
  EXPECT_EQ(b.substr(ItemAt(b, 1024, 0) + 8, 10), Key(1));
  EXPECT_EQ(Le32(b, ItemAt(b, 1024, 0) + 4), 50u);
  EXPECT_TRUE(reports.empty()) << ReportText();
}

// MaxKeys + 1 keys: the leaf gives up its last key as the separator, so the
// rightmost leaf holds the last key instead of standing empty (an empty leaf
// on the right edge would leave a backward walk nothing to start from).
TEST_F(NtxBuildTest, OneKeyMoreThanAPageLeavesNoEmptyLeaf) {
  ScratchDir dir("ntx-build-51");
  ScriptTable table(dir.file("t.dbf"));
  std::vector<std::string> keys;
  for (int i = 1; i <= 51; ++i) keys.push_back(Key(i));
  table.SetKeys(keys);
  std::string path = dir.file("edge.ntx");
  ASSERT_NE(Build(table, path), nullptr) << ReportText();
  std::string b = ReadBytes(path);
  ASSERT_EQ(b.size(), 4096u);
  EXPECT_EQ(Le16(b, 1024), 49u);  // the first leaf
  EXPECT_EQ(Le16(b, 2048), 1u);   // the rightmost leaf: the last key
  EXPECT_EQ(b.substr(ItemAt(b, 2048, 0) + 8, 10), Key(51));
  EXPECT_EQ(Le32(b, 4), 3072u);  // the root, written last
  EXPECT_EQ(Le16(b, 3072), 1u);
  EXPECT_EQ(Le32(b, ItemAt(b, 3072, 0)), 1024u);
  EXPECT_EQ(Le32(b, ItemAt(b, 3072, 0) + 4), 50u);
  EXPECT_EQ(b.substr(ItemAt(b, 3072, 0) + 8, 10), Key(50));
  EXPECT_EQ(Le32(b, ItemAt(b, 3072, 1)), 2048u);
  EXPECT_EQ(Le32(b, ItemAt(b, 3072, 1) + 4), 0u);

  auto file = TNtxFile::Init(nullptr, path, 0);
  ASSERT_NE(file, nullptr);
  for (bool forward : {true, false}) {
    std::vector<Entry> walk = Walk(*file->Tag(), forward);
    ASSERT_EQ(walk.size(), 51u) << (forward ? "forward" : "backward");
    for (int i = 0; i < 51; ++i) {
      EXPECT_EQ(walk[static_cast<size_t>(i)].key, Key(forward ? i + 1 : 51 - i));
    }
  }
  EXPECT_TRUE(reports.empty()) << ReportText();
}

// Every build size around the page edges walks both ways.
TEST_F(NtxBuildTest, BuildsOfEverySizeNearThePageEdgesWalkBothWays) {
  ScratchDir dir("ntx-build-sizes");
  for (int n : {49, 50, 51, 52, 100, 101, 102, 153, 2550, 2601}) {
    ScriptTable table(dir.file("t" + std::to_string(n) + ".dbf"));
    std::vector<std::string> keys;
    for (int i = 1; i <= n; ++i) keys.push_back(Key(i));
    table.SetKeys(keys);
    std::string path = dir.file("s" + std::to_string(n) + ".ntx");
    ASSERT_NE(Build(table, path), nullptr) << ReportText();
    auto file = TNtxFile::Init(nullptr, path, 0);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(Walk(*file->Tag(), true).size(), static_cast<size_t>(n)) << n;
    std::vector<Entry> back = Walk(*file->Tag(), false);
    ASSERT_EQ(back.size(), static_cast<size_t>(n)) << n;
    EXPECT_EQ(back.front().key, Key(n));
  }
  EXPECT_TRUE(reports.empty()) << ReportText();
}

TEST_F(NtxBuildTest, ProgressIsReportedInItsOrder) {
  ScratchDir dir("ntx-build-progress");
  ScriptTable table(dir.file("t.dbf"));
  table.SetKeys({Key(3), Key(1), Key(2)});
  ASSERT_NE(Build(table, dir.file("p.ntx")), nullptr);
  std::vector<std::vector<int32_t>> calls;
  for (const auto& c : table.ProgressCalls) calls.push_back({c.code, c.value, c.total});
  std::vector<std::vector<int32_t>> want = {{-1, 1, 3}, {1, 1, 0}, {1, 2, 0}, {1, 3, 0}, {0, 0, 0},
                                            {-1, 2, 3}, {2, 1, 0}, {2, 2, 0}, {2, 3, 0}, {0, 0, 0}};
  EXPECT_EQ(calls, want);
}

// Unique keeps the first record of each key; descending stores high to low
// (equal keys in record order) and says so at byte 280; FOR leaves records
// out and is recorded at 282 with the format mark 7.
TEST_F(NtxBuildTest, UniqueDescendingAndForBuilds) {
  ScratchDir dir("ntx-build-flags");
  ScriptTable table(dir.file("t.dbf"));
  std::vector<std::string> keys;
  std::mt19937 rng(5);
  for (int i = 0; i < 3000; ++i) keys.push_back(Key(static_cast<int>(rng() % 700)));
  table.SetKeys(keys);
  for (size_t i = 0; i < keys.size(); ++i) table.Wanted.push_back(i % 3 != 0);

  std::vector<Entry> all;
  for (size_t i = 0; i < keys.size(); ++i) all.push_back({static_cast<int32_t>(i + 1), keys[i]});
  auto byKey = [](const Entry& a, const Entry& b) { return a.key < b.key; };

  struct Case {
    const char* label;
    bool ascending, unique;
    std::string forExpr;
  };
  for (const Case& c :
       {Case{"unique", true, true, ""}, Case{"descending", false, false, ""},
        Case{"unique descending", false, true, ""}, Case{"for", true, false, table.ForExpr},
        Case{"descending for", false, false, table.ForExpr}}) {
    SCOPED_TRACE(c.label);
    std::vector<Entry> model;
    for (const Entry& e : all) {
      if (c.forExpr.empty() || table.Wanted[static_cast<size_t>(e.recNo - 1)]) model.push_back(e);
    }
    std::stable_sort(model.begin(), model.end(), byKey);
    if (c.unique) {
      model.erase(std::unique(model.begin(), model.end(),
                              [](const Entry& a, const Entry& b) { return a.key == b.key; }),
                  model.end());
    }
    if (!c.ascending) {
      // High to low; equal keys stay in record order.
      std::stable_sort(model.begin(), model.end(),
                       [](const Entry& a, const Entry& b) { return a.key > b.key; });
    }
    std::string path = dir.file("flags.ntx");
    {
      auto file = Build(table, path, c.ascending, c.unique, c.forExpr);
      ASSERT_NE(file, nullptr) << ReportText();
    }
    auto file = TNtxFile::Init(nullptr, path, 0);
    ASSERT_NE(file, nullptr);
    TNtxTag& tag = *file->Tag();
    EXPECT_EQ(tag.Unique, c.unique);
    EXPECT_EQ(tag.Descending, !c.ascending);
    EXPECT_EQ(tag.ForExpr, c.forExpr);
    EXPECT_EQ(Walk(tag, true), model);
    for (size_t i = 0; i < model.size(); i += 53) {
      EXPECT_EQ(tag.Seek(model[i].key, model[i].recNo), model[i].recNo);
    }
    std::string b = ReadBytes(path);
    EXPECT_EQ(Le16(b, 0), c.forExpr.empty() ? 6u : 7u);
    EXPECT_EQ(b[278], c.unique ? 1 : 0);
    EXPECT_EQ(b[279], c.ascending ? 0 : 1);
    EXPECT_EQ(b[280], c.ascending ? 0 : 1);
    if (!c.forExpr.empty()) {
      EXPECT_EQ(b.substr(282, c.forExpr.size() + 1), c.forExpr + '\0');
    }
  }
  EXPECT_TRUE(reports.empty()) << ReportText();
}

// A numeric value gets the stored form of numbers, decimals from the value.
TEST_F(NtxBuildTest, NumericKeysAreBuiltInValueOrder) {
  ScratchDir dir("ntx-build-numeric");
  ScriptTable table(dir.file("t.dbf"));
  table.KeyTypeLetter = 'N';
  std::vector<std::string> values = {"   12.50", " -100.00", "    0.00", "   -0.75",
                                     " 9999.99", "    3.00", "   -3.00", " -100.00"};
  table.SetKeys(values);
  std::string path = dir.file("num.ntx");
  auto file = Build(table, path);
  ASSERT_NE(file, nullptr) << ReportText();
  TNtxTag& tag = *file->Tag();
  EXPECT_EQ(tag.KeyType, 'N');
  EXPECT_EQ(tag.KeyLength, 8);
  EXPECT_EQ(tag.KeyDecimals, 2);
  std::vector<int32_t> want = {2, 8, 7, 4, 3, 6, 1, 5};
  EXPECT_EQ(RecNos(Walk(tag, true)), want);
  EXPECT_EQ(tag.Seek("-3"), 7);
  EXPECT_EQ(tag.Seek("12.5"), 1);
  // Keys added later take the same form and place.
  ASSERT_TRUE(tag.AddKey("  -50.00", 9, 9));
  want.insert(want.begin() + 2, 9);
  EXPECT_EQ(RecNos(Walk(tag, true)), want);
  file.reset();
  std::string b = ReadBytes(path);
  EXPECT_EQ(Le16(b, 16), 2u);
  EXPECT_TRUE(reports.empty()) << ReportText();
}

// Enough keys for many sorter runs and a four-level tree.
TEST_F(NtxBuildTest, LargeBuildOverManyRunsWalksInOrder) {
  ScratchDir dir("ntx-build-large");
  ScriptTable table(dir.file("t.dbf"));
  std::mt19937 rng(2024);
  std::vector<std::string> keys;
  for (int i = 0; i < 60000; ++i) {
    std::string k(10, ' ');
    for (char& ch : k) ch = static_cast<char>('A' + rng() % 6);
    keys.push_back(k);
  }
  table.SetKeys(keys);
  std::string path = dir.file("large.ntx");
  {
    auto file = TNtxFile::Init(&table, path, 15);
    ASSERT_NE(file, nullptr);
    ASSERT_NE(file->AddTag("", "CODE", "", true, false), nullptr);
    // Rebuild with the classic memory budget: many runs, merged.
    ASSERT_TRUE(file->LockAll());
    ASSERT_TRUE(file->Tag()->ZapTree());
    file->NextPage = kNtxPageSize;
    ASSERT_TRUE(BuildNtxTree(*file->Tag(), kClassicSortMemory / 8));
  }
  std::vector<Entry> model;
  for (size_t i = 0; i < keys.size(); ++i) model.push_back({static_cast<int32_t>(i + 1), keys[i]});
  std::stable_sort(model.begin(), model.end(),
                   [](const Entry& a, const Entry& b) { return a.key < b.key; });
  auto file = TNtxFile::Init(nullptr, path, 0);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(Walk(*file->Tag(), true), model);
  std::vector<Entry> backward = Walk(*file->Tag(), false);
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(backward, model);
  // Pages follow the header in write order; the root is the last one.
  EXPECT_EQ(file->Tag()->RootPage + kNtxPageSize,
            static_cast<int32_t>(std::filesystem::file_size(path)));
  if (HavePerlXBase()) {
    std::vector<int32_t> perl;
    ASSERT_TRUE(PerlWalk(path, perl));
    EXPECT_EQ(perl, RecNos(model));
  }
  EXPECT_TRUE(reports.empty()) << ReportText();
}

TEST_F(NtxBuildTest, ReindexRebuildsFromTheTableAndZapEmpties) {
  ScratchDir dir("ntx-reindex");
  ScriptTable table(dir.file("t.dbf"));
  std::vector<std::string> keys;
  for (int i = 0; i < 2000; ++i) keys.push_back(Key((i * 7919) % 2000));
  table.SetKeys(keys);
  std::string path = dir.file("re.ntx");
  auto file = Build(table, path);
  ASSERT_NE(file, nullptr);
  const auto size = std::filesystem::file_size(path);

  // Keys changed in the table: the rebuilt order follows them.
  std::reverse(keys.begin(), keys.end());
  table.SetKeys(keys);
  ASSERT_TRUE(file->Reindex()) << ReportText();
  EXPECT_EQ(std::filesystem::file_size(path), size);  // the same pages, rewritten from 1024
  std::vector<Entry> walk = Walk(*file->Tag(), true);
  ASSERT_EQ(walk.size(), 2000u);
  for (size_t i = 0; i < walk.size(); ++i) {
    EXPECT_EQ(keys[static_cast<size_t>(walk[i].recNo - 1)], Key(static_cast<int>(i)));
  }

  // An empty table rebuilds an empty tree, which then grows again.
  table.SetKeys({});
  ASSERT_TRUE(file->Reindex());
  EXPECT_EQ(std::filesystem::file_size(path), 2048u);
  EXPECT_TRUE(Walk(*file->Tag(), true).empty());
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(file->Tag()->AddKey(Key(i), i + 1, i + 1));
  EXPECT_EQ(Walk(*file->Tag(), true).size(), 300u);

  ASSERT_TRUE(file->Zap());
  EXPECT_EQ(std::filesystem::file_size(path), 2048u);
  EXPECT_TRUE(Walk(*file->Tag(), true).empty());
  EXPECT_TRUE(reports.empty()) << ReportText();

  // Without an owner table there is nothing to rebuild from.
  file.reset();
  auto alone = TNtxFile::Init(nullptr, path, 2);
  ASSERT_NE(alone, nullptr);
  EXPECT_FALSE(alone->Reindex());
  EXPECT_TRUE(Reported(kErrBadDefinition, kSubNtxNoTable));
}

// On a shared file Reindex holds the whole-file lock from its start to its
// end: every step of the build runs under it, and it is released after.
TEST_F(NtxBuildTest, SharedReindexHoldsTheLockThroughout) {
  ScratchDir dir("ntx-reindex-shared");
  ScriptTable table(dir.file("t.dbf"));
  std::vector<std::string> keys;
  for (int i = 0; i < 500; ++i) keys.push_back(Key(500 - i));
  table.SetKeys(keys);
  std::string path = dir.file("shared.ntx");
  ASSERT_NE(Build(table, path), nullptr);
  auto file = TNtxFile::Init(&table, path, 0x42);  // read and write, deny none
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(file->Shared);
  int unlocked = 0;
  table.ProgressCalls.clear();
  table.OnProgress = [&] { unlocked += file->LockedAll ? 0 : 1; };
  ASSERT_TRUE(file->Reindex()) << ReportText();
  EXPECT_FALSE(table.ProgressCalls.empty());
  EXPECT_EQ(unlocked, 0);
  EXPECT_FALSE(file->Locked);
  EXPECT_EQ(Walk(*file->Tag(), true).size(), 500u);
  table.OnProgress = nullptr;
  ASSERT_TRUE(file->Zap());
  EXPECT_FALSE(file->Locked);
  EXPECT_EQ(std::filesystem::file_size(path), 2048u);
  EXPECT_TRUE(reports.empty()) << ReportText();
}

// A numeric file another program wrote, opened with its table: keys are
// searched and added in the stored form of numbers.
TEST_F(NtxBuildTest, PeerNumericFileWithItsTableTakesNumbers) {
  KEYSCOPE_REQUIRE_FIXTURES();
  ScratchDir dir("ntx-peer-numeric");
  std::string path = dir.file("a_nm_amt.ntx");
  CopyFixture(FixtureDir() / "peer" / "a_nm_amt.ntx", path);
  auto table = TDbfTable::Init((FixtureDir() / "peer" / "a_nmedium.dbf").string(), 0);
  ASSERT_NE(table, nullptr);
  auto file = TNtxFile::Init(table.get(), path, 2);
  ASSERT_NE(file, nullptr);
  TNtxTag& tag = *file->Tag();
  EXPECT_EQ(tag.KeyType, 'N');
  EXPECT_EQ(tag.KeyDecimals, 2);
  EXPECT_EQ(tag.Seek(" -99956.60"), 610);  // the lowest amount
  EXPECT_EQ(tag.CurKey, ",,###'&.&,");
  ASSERT_TRUE(tag.AddKey("-100000.00", 2001, 2001));
  ASSERT_TRUE(tag.AddKey("   0.001", 2002, 2002));
  std::vector<Entry> walk = Walk(tag, true);
  ASSERT_EQ(walk.size(), 2002u);
  EXPECT_EQ(walk.front().recNo, 2001);
  for (size_t i = 1; i < walk.size(); ++i) EXPECT_LE(walk[i - 1].key, walk[i].key) << i;
  EXPECT_EQ(tag.Seek("0"), tag.Seek("0.00"));
  EXPECT_TRUE(reports.empty()) << ReportText();
}

// Building the peer program's and Clipper's orders on their own tables gives
// their record orders (keys the expression language can evaluate).
class NtxBuildRealTest : public NtxTest {
 protected:
  // Builds keyExpr over table into a scratch file; the record order of a walk.
  std::vector<int32_t> BuildOn(const std::string& table, const std::string& keyExpr,
                               bool descending, bool unique, const std::string& scratch,
                               std::string* builtPath = nullptr) {
    auto dbf = TDbfTable::Init(table, 0);
    EXPECT_NE(dbf, nullptr) << table << ReportText();
    if (dbf == nullptr) return {};
    std::string path = scratch + "/built.ntx";
    auto file = TNtxFile::Init(dbf.get(), path, 15);
    EXPECT_NE(file, nullptr);
    if (file == nullptr) return {};
    EXPECT_NE(file->AddTag("", keyExpr, "", !descending, unique), nullptr) << ReportText();
    if (file->Tag() == nullptr) return {};
    if (builtPath != nullptr) *builtPath = path;
    return RecNos(Walk(*file->Tag(), true));
  }
};

TEST_F(NtxBuildRealTest, PeerOrdersBuiltOnTheirTables) {
  KEYSCOPE_REQUIRE_FIXTURES();
  ScratchDir dir("ntx-build-peer");
  int built = 0;
  for (const FixtureIndex& index : HarbourIndexes()) {
    if (index.Format != "NTX" || index.Tags.empty() || !index.Tags[0].ForExpr.empty()) continue;
    const FixtureTag& want = index.Tags[0];
    SCOPED_TRACE(index.IndexFile.filename().string() + " " + want.KeyExpr);
    std::vector<int32_t> order = BuildOn(index.TableFile.string(), want.KeyExpr, want.Descending,
                                         want.Unique, dir.path().string());
    EXPECT_EQ(order, want.Order);
    ++built;
  }
  EXPECT_EQ(built, 13);
  EXPECT_TRUE(reports.empty()) << ReportText();
}

TEST_F(NtxBuildRealTest, ClipperOrdersBuiltOnTheirTables) {
  KEYSCOPE_REQUIRE_FIXTURES();
  ScratchDir dir("ntx-build-real");
  Json manifest;
  ASSERT_TRUE(ReadJsonFile((FixtureDir() / "real" / "manifest.json").string(), manifest));
  int built = 0;
  for (const Json& entry : manifest["files"].items) {
    if (entry["format"].text != "ntx") continue;
    const Json& want = entry["tags"][0];
    const std::string key = want["key_expr"].text;
    // Aliases and VAL() are outside the expression language; a stale table
    // cannot give the index's order; the numeric fields of DETALLE hold text
    // in some records, which STR() reports.
    if (key.find("->") != std::string::npos || key.find("VAL(") != std::string::npos ||
        !want["dbf_check"]["all_match"].boolean ||
        entry["path"].text == "ntx/detalle__menupat.ntx") {
      continue;
    }
    SCOPED_TRACE(entry["path"].text + " " + key);
    std::string table = (FixtureDir() / "real" / entry["companions"][0]["path"].text).string();
    std::vector<int32_t> order = BuildOn(table, key, want["descending"].boolean,
                                         want["unique"].boolean, dir.path().string());
    std::string joined;
    for (size_t i = 0; i < order.size(); ++i) joined += (i ? "," : "") + std::to_string(order[i]);
    EXPECT_EQ(Sha1Hex(joined), want["record_order_sha1"].text);
    ++built;
  }
  EXPECT_EQ(built, 9);
  EXPECT_TRUE(reports.empty()) << ReportText();
}

}  // namespace
}  // namespace keyscope::testing
