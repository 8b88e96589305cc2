// A check against the table in bounded memory: with a budget far below what
// the tag needs, what the index holds goes to spill files and comes back,
// and the findings are those of a check that keeps everything in memory.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/base/dbf_table.h"
#include "engine/base/settings.h"
#include "engine/core/index_file.h"
#include "engine/core/tag_check.h"
#include "support/dbf_writer.h"
#include "support/error_capture.h"
#include "support/fixtures.h"
#include "support/index_formats.h"

namespace keyscope {
namespace {

using testing::DbfWriter;
using testing::ErrorCapture;
using testing::kStartEngine;
using testing::ScratchDir;

constexpr int kRecords = 20000;

testing::IndexFormat Cdx() {
  for (const testing::IndexFormat& f : testing::IndexFormats())
    if (f.Name == "CDX") return f;
  return {};
}

std::string City(int i) {
  return "C" + std::to_string(i % 50);
}

void WriteTable(const std::string& path, bool changed) {
  DbfWriter w;
  w.Field("NAME", 'C', 10).Field("CITY", 'C', 8);
  for (int i = 1; i <= kRecords; ++i) {
    std::string name = "N" + std::to_string(i * 7919 % kRecords);
    std::string city = City(i);
    if (changed && i == 100) name = "CHANGED";
    if (changed && i == 200) city = "ZZNEW";
    w.Record({name, city});
  }
  if (changed) {
    w.Record({"ADDED1", City(3)});  // a city the index holds
    w.Record({"ADDED2", "ZZAPP"});
    w.Record({"ADDED3", "ZZAPP"});  // the same new city: one finding
  }
  w.Write(path);
}

std::vector<std::string> Findings(const std::string& table, const std::string& index,
                                  int64_t memory, std::vector<std::string>& notes) {
  const int64_t saved = Settings().SortMemory;
  Settings().SortMemory = memory;
  auto owner = TDbfTable::Init(table, 0);
  EXPECT_NE(owner, nullptr);
  std::unique_ptr<TIndexFile> file = Cdx().Init(owner.get(), index, 0);
  EXPECT_NE(file, nullptr);
  TCheckResult result;
  if (file != nullptr) {
    for (TIndexTag* tag : file->Tags) CheckTag(*file, *tag, true, result);
    CheckFile(*file, result);
  }
  Settings().SortMemory = saved;
  notes = result.Notes;
  return result.Findings;
}

TEST(CheckMemory, SpilledComparisonFindsWhatTheInMemoryOneFinds) {
  ScratchDir dir("check-memory");
  ErrorCapture errors{kStartEngine};
  TempDirectory = dir.path().string();  // the spill files
  const std::string table = dir.file("T.DBF"), index = dir.file("T.CDX");
  WriteTable(table, false);
  {
    auto owner = TDbfTable::Init(table, 0);
    ASSERT_NE(owner, nullptr);
    auto file = Cdx().Init(owner.get(), index, testing::kOpenCreate);
    ASSERT_NE(file, nullptr);
    ASSERT_NE(file->AddTag("NAME", "NAME", "", true, false), nullptr);
    ASSERT_NE(file->AddTag("DNAME", "NAME", "", false, false), nullptr);
    ASSERT_NE(file->AddTag("CITY", "CITY", "", true, true), nullptr);
  }
  constexpr int64_t kSmall = 64 << 10;  // ranges of 4096 records, entry hashes spilled
  std::vector<std::string> notes;
  // Sound: nothing found either way (the spilled entry hashes come back
  // in tree order, forwards and backwards).
  EXPECT_TRUE(Findings(table, index, kSmall, notes).empty());
  EXPECT_TRUE(notes.empty());

  WriteTable(table, true);
  const std::vector<std::string> whole = Findings(table, index, int64_t{64} << 20, notes);
  const std::vector<std::string> spilled = Findings(table, index, kSmall, notes);
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(spilled, whole);
  std::string all;
  for (const std::string& f : spilled) all += f + "\n";
  for (const char* want :
       {"tag NAME: record 100 has the key", "tag DNAME: record 20001 has no key",
        "tag CITY: record 200 has no key \"ZZNEW\"", "tag CITY: record 20002 has no key"})
    EXPECT_NE(all.find(want), std::string::npos) << want << "\n" << all;
  EXPECT_EQ(all.find("record 20001 has no key \"C3"), std::string::npos) << all;
  EXPECT_EQ(all.find("tag CITY: record 20003"), std::string::npos) << all;
  EXPECT_TRUE(errors.Empty()) << errors.Text();
}

}  // namespace
}  // namespace keyscope
