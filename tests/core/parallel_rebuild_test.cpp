// Rebuilds of several tags and files from one scan of their table, on one
// thread or on several: the files are byte for byte the same whatever the
// number of jobs and however little sort memory; a record that cannot be evaluated fails the
// rebuild with the report of a one-thread scan; progress covers the whole rebuild.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/base/dbf_table.h"
#include "engine/base/settings.h"
#include "engine/cdx/cdx.h"
#include "engine/core/key_sorter.h"
#include "engine/core/rebuild.h"
#include "engine/ntx/ntx.h"
#include "support/dbf_writer.h"
#include "support/error_capture.h"
#include "support/file_bytes.h"
#include "support/fixtures.h"

namespace keyscope {
namespace {

using testing::ReadBytes;
using testing::WriteBytes;

constexpr uint8_t kReadWriteDenyNone = 0x42;
constexpr int kRecords = 3000;

struct TTagDef {
  const char* Name;
  const char* Key;
  const char* For;
  bool Ascending, Unique;
};
// The keys of the rebuild benchmark, with a FOR condition, a descending and
// a unique tag among them.
const TTagDef kTags[] = {
    {"NAME", "NAME", "", true, false},
    {"AMOUNT", "AMOUNT", "", true, false},
    {"DT", "DT", "", false, false},
    {"UNAME", "UPPER(NAME)", "AMOUNT > 100", true, false},
    {"DTNAME", "DTOS(DT)+NAME", "", true, false},
    {"STRAMT", "STR(AMOUNT,12,2)", "", true, true},
    {"LNAME", "LEFT(NAME,5)", "", true, false},
    {"NEGAMT", "-AMOUNT", "", true, false},
};

class ParallelRebuild : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::DbfWriter w;
    w.Field("NAME", 'C', 20).Field("AMOUNT", 'N', 12, 2).Field("DT", 'D', 8);
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    for (int i = 0; i < kRecords; ++i) {
      std::string name;
      for (uint32_t n = 3 + next() % 6; n > 0; --n) name += static_cast<char>('a' + next() % 6);
      const uint32_t cents = next() % 40000;
      const std::string dt = std::to_string(19500101 + (next() % 50) * 10000 + next() % 12 * 100);
      w.Record(
          {name, std::to_string(cents / 100) + "." + std::to_string(100 + cents % 100).substr(1),
           i % 97 == 0 ? "" : dt},
          i % 31 == 0);
    }
    tablePath_ = dir_.file("T.DBF");
    w.Write(tablePath_);
    table_ = TDbfTable::Init(tablePath_, 0);
    ASSERT_NE(table_, nullptr);
  }
  void TearDown() override {
    Settings().Jobs = 0;
    Settings().MemoryVariables.clear();
    SortMemory = int64_t{64} << 20;
  }

  // The CDX file with every tag, built one tag after another.
  std::string BuildCdx(const std::string& path) {
    auto file = TCdxFile::Init(table_.get(), path, kModeCreate);
    EXPECT_NE(file, nullptr);
    if (file == nullptr) return {};
    for (const TTagDef& t : kTags)
      EXPECT_NE(file->AddTag(t.Name, t.Key, t.For, t.Ascending, t.Unique), nullptr) << t.Name;
    file.reset();
    return ReadBytes(path);
  }
  // One NTX file per key, each built alone.
  std::vector<std::string> BuildNtx() {
    std::vector<std::string> bytes;
    for (const TTagDef& t : kTags) {
      auto file = TNtxFile::Init(table_.get(), NtxPath(t), kModeCreate);
      EXPECT_NE(file, nullptr);
      if (file == nullptr) return {};
      EXPECT_NE(file->AddTag("", t.Key, "", true, t.Unique), nullptr) << t.Name;
      file.reset();
      bytes.push_back(ReadBytes(NtxPath(t)));
    }
    return bytes;
  }
  std::string NtxPath(const TTagDef& t) const { return dir_.file(std::string(t.Name) + ".NTX"); }

  bool ReindexCdx(const std::string& path) {
    auto file = TCdxFile::Init(table_.get(), path, kReadWriteDenyNone);
    return file != nullptr && file->Reindex();
  }
  bool ReindexNtx(int jobs) {
    std::vector<std::unique_ptr<TNtxFile>> files;
    std::vector<TIndexFile*> all;
    for (const TTagDef& t : kTags) {
      files.push_back(TNtxFile::Init(table_.get(), NtxPath(t), kReadWriteDenyNone));
      if (files.back() == nullptr) return false;
      all.push_back(files.back().get());
    }
    return RebuildFiles(all, jobs);
  }

  testing::ErrorCapture errors_{testing::kStartEngine};
  testing::ScratchDir dir_{"parallel-rebuild"};
  std::string tablePath_;
  std::unique_ptr<TDbfTable> table_;
};

TEST_F(ParallelRebuild, EveryJobCountWritesTheSameFiles) {
  const std::string path = dir_.file("T.CDX");
  const std::string cdx = BuildCdx(path);
  const std::vector<std::string> ntx = BuildNtx();
  ASSERT_TRUE(errors_.reports.empty()) << errors_.Text();
  // Each run starts from the files as built; the first (one thread, memory
  // enough) gives the bytes every other must write. Little sort memory
  // sends every tag's keys through run files.
  std::string wantCdx;
  std::vector<std::string> wantNtx;
  for (int64_t memory : {int64_t{64} << 20, kClassicSortMemory / 16}) {
    for (int jobs : {1, 3, 8}) {
      SCOPED_TRACE("jobs " + std::to_string(jobs) + ", sort memory " + std::to_string(memory));
      SortMemory = memory;
      Settings().Jobs = jobs;
      WriteBytes(path, cdx);
      for (size_t i = 0; i < ntx.size(); ++i) WriteBytes(NtxPath(kTags[i]), ntx[i]);
      ASSERT_TRUE(ReindexCdx(path)) << errors_.Text();
      ASSERT_TRUE(ReindexNtx(jobs)) << errors_.Text();
      EXPECT_TRUE(errors_.reports.empty()) << errors_.Text();
      if (wantCdx.empty()) {
        wantCdx = ReadBytes(path);
        for (const TTagDef& t : kTags) wantNtx.push_back(ReadBytes(NtxPath(t)));
        continue;
      }
      EXPECT_TRUE(ReadBytes(path) == wantCdx);
      for (size_t i = 0; i < wantNtx.size(); ++i)
        EXPECT_TRUE(ReadBytes(NtxPath(kTags[i])) == wantNtx[i]) << kTags[i].Name;
    }
  }
}

TEST_F(ParallelRebuild, ARecordThatCannotBeEvaluatedFailsAsOnOneThread) {
  const std::string path = dir_.file("T.CDX");
  std::string bytes;
  {
    auto file = TCdxFile::Init(table_.get(), path, kModeCreate);
    ASSERT_NE(file, nullptr);
    ASSERT_NE(file->AddTag("NAME", "NAME", "", true, false), nullptr);
    // Made for no record yet: a text longer than any, on the record that
    // the memory variable names.
    Settings().MemoryVariables = {{"KEYREC", "0"}, {"FORREC", "0"}};
    ASSERT_NE(
        file->AddTag("LONG", "LEFT(NAME+REPLICATE(NAME, IIF(RECNO() = m.KEYREC, 5000, 1)), 20)", "",
                     true, false),
        nullptr);
    ASSERT_NE(file->AddTag("LONGFOR", "NAME", "LEN(SPACE(IIF(RECNO() = m.FORREC, 70000, 1))) >= 0",
                           true, false),
              nullptr);
  }
  bytes = ReadBytes(path);
  ASSERT_TRUE(errors_.reports.empty()) << errors_.Text();
  // The key of record 2500 fails, and the FOR condition of a later tag on
  // record 1500, which comes first.
  Settings().MemoryVariables = {{"KEYREC", "2500"}, {"FORREC", "1500"}};
  std::vector<testing::Report> first;
  for (int jobs : {1, 4}) {
    SCOPED_TRACE("jobs " + std::to_string(jobs));
    Settings().Jobs = jobs;
    errors_.reports.clear();
    EXPECT_FALSE(ReindexCdx(path));
    ASSERT_FALSE(errors_.reports.empty());
    if (first.empty()) {
      first = errors_.reports;
      EXPECT_NE(first.front().name.find("SPACE"), std::string::npos) << first.front();
    }
    EXPECT_EQ(errors_.reports, first) << errors_.Text();
    EXPECT_TRUE(ReadBytes(path) == bytes);
  }
}

TEST_F(ParallelRebuild, ProgressCoversTheWholeRebuild) {
  const std::string path = dir_.file("T.CDX");
  BuildCdx(path);
  for (int jobs : {1, 4}) {
    SCOPED_TRACE("jobs " + std::to_string(jobs));
    Settings().Jobs = jobs;
    std::vector<std::vector<int32_t>> calls;
    table_->OnProgress = [&](int32_t code, int32_t value, int32_t total) {
      if (code == 1 || code == 2) {
        if (!calls.empty() && calls.back()[0] == code) {
          calls.back()[1] = value;  // the last value of a run of calls
          ++calls.back()[3];
          return;
        }
      }
      calls.push_back({code, value, total, 1});
    };
    ASSERT_TRUE(ReindexCdx(path)) << errors_.Text();
    table_->OnProgress = nullptr;
    int64_t keys = 0;
    {
      auto file = TCdxFile::Init(table_.get(), path, 0);
      ASSERT_NE(file, nullptr);
      for (int i = 0; i < file->TagCount(); ++i) {
        TIndexTag* tag = file->TagAt(i);
        tag->Reset(false);
        for (int32_t r = tag->Move(kMoveFirst); r != 0; r = tag->Move(kMoveNext)) ++keys;
      }
    }
    // Records read once for every tag, then every tag's keys written: as
    // many as the sorters were offered are announced.
    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0], (std::vector<int32_t>{-1, 1, kRecords, 1}));
    EXPECT_EQ(calls[1], (std::vector<int32_t>{1, kRecords, 0, kRecords}));
    EXPECT_EQ(calls[2], (std::vector<int32_t>{0, 0, 0, 1}));
    EXPECT_EQ(calls[3][0], -1);
    EXPECT_EQ(calls[3][1], 2);
    EXPECT_GE(calls[3][2], keys);
    const auto k = static_cast<int32_t>(keys);
    EXPECT_EQ(calls[4], (std::vector<int32_t>{2, k, 0, k}));
    EXPECT_EQ(calls[5], (std::vector<int32_t>{0, 0, 0, 1}));
  }
}

}  // namespace
}  // namespace keyscope
