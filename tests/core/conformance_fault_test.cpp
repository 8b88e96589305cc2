// A write that fails anywhere in a build, a rebuild or an emptying is
// reported and makes the operation fail, in every format; a page is never
// allocated while the file's size is unknown. Each operation is
// run once to count its writes, then once per write with exactly that write
// failing (the retry included) and every other write succeeding, so that a
// failure dropped on the way cannot hide behind a later one.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/dbf_table.h"
#include "engine/base/errors.h"
#include "engine/base/shutdown.h"
#include "support/dbf_writer.h"
#include "support/error_capture.h"
#include "support/fault_platform.h"
#include "support/file_bytes.h"
#include "support/fixtures.h"
#include "support/index_formats.h"

namespace keyscope {
namespace {

using testing::FaultPlatform;
using testing::IndexFormat;
using testing::Op;
using testing::ScratchDir;

class ConformanceWriteFault : public ::testing::TestWithParam<IndexFormat> {
 public:
  void SetUp() override {
    testing::DbfWriter w;
    w.Field("NAME", 'C', 40).Field("AMOUNT", 'N', 10, 2);
    // Enough keys for a tree of two levels in every format.
    for (int i = 0; i < 400; ++i)
      w.Record({"N" + std::to_string((i * 7919) % 400), std::to_string(i % 97) + ".25"});
    w.Write(dir_.file("DATA.DBF"));
    table_ = TDbfTable::Init(dir_.file("DATA.DBF"), 0);
    ASSERT_NE(table_, nullptr);
    path_ = dir_.file("DATA" + GetParam().Extension);
  }
  // Builds the file from scratch: one tag, two for a multi-tag format.
  bool Build() {
    std::unique_ptr<TIndexFile> file = GetParam().Init(table_.get(), path_, testing::kOpenCreate);
    if (file == nullptr || file->AddTag("NAME", "NAME", "", true, false) == nullptr) return false;
    if (GetParam().MultiTag && file->AddTag("AMOUNT", "AMOUNT", "", true, false) == nullptr)
      return false;
    return true;
  }
  bool Reindex() {
    std::unique_ptr<TIndexFile> file = GetParam().Init(table_.get(), path_, 2);
    return file != nullptr && file->Reindex();
  }
  bool Zap() {
    std::unique_ptr<TIndexFile> file = GetParam().Init(table_.get(), path_, 2);
    return file != nullptr && file->Zap();
  }

  // Runs op (which starts from bytes, the file as it stands when empty)
  // failing each of its writes in turn.
  void FailEachWrite(const char* what, bool (ConformanceWriteFault::*op)(),
                     const std::string& bytes) {
    SCOPED_TRACE(what);
    int writes = 0;
    {
      FaultPlatform platform;
      if (!bytes.empty()) testing::WriteBytes(path_, bytes);
      const int before = platform.Calls(Op::kWrite);
      ASSERT_TRUE((this->*op)());
      writes = platform.Calls(Op::kWrite) - before;
    }
    ASSERT_TRUE(reports_.empty());
    ASSERT_GT(writes, 0);
    for (int n = 1; n <= writes; ++n) {
      SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(writes));
      std::filesystem::remove(path_);
      if (!bytes.empty()) testing::WriteBytes(path_, bytes);
      reports_.clear();
      bool ok = true;
      {
        FaultPlatform platform;
        // One clock step outlasts the retry: the write fails once and stays failed.
        platform.ClockStep = 10;
        platform.Fail(Op::kWrite, n, dos::kWriteFault, 2);
        ok = (this->*op)();
      }
      EXPECT_FALSE(ok);
      EXPECT_FALSE(reports_.empty());
      if (!bytes.empty()) ExpectUntouched(bytes);
    }
  }

  // A failed rebuild leaves the file byte for byte and nothing beside it.
  void ExpectUntouched(const std::string& bytes) {
    EXPECT_TRUE(testing::ReadBytes(path_) == bytes);
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      (void)entry;
      ++files;
    }
    EXPECT_EQ(files, 2);  // the table and the index
  }

  testing::ErrorCapture errors_{testing::kStartEngine};
  std::vector<testing::Report>& reports_ = errors_.reports;
  ScratchDir dir_{"conform-fault-" + GetParam().Name};
  std::unique_ptr<TDbfTable> table_;
  std::string path_;
};

TEST_P(ConformanceWriteFault, EveryFailedWriteOfABuildIsReported) {
  FailEachWrite("build", &ConformanceWriteFault::Build, "");
}

TEST_P(ConformanceWriteFault, EveryFailedWriteOfAReindexIsReported) {
  ASSERT_TRUE(Build());
  FailEachWrite("reindex", &ConformanceWriteFault::Reindex, testing::ReadBytes(path_));
}

// A page that cannot be read whole in the middle of a rebuild (damage met
// on the way, the table's records included) fails it before anything is
// put in place.
TEST_P(ConformanceWriteFault, EveryShortReadOfAReindexLeavesTheFileWhole) {
  ASSERT_TRUE(Build());
  const std::string bytes = testing::ReadBytes(path_);
  int reads = 0;
  {
    FaultPlatform platform;
    const int before = platform.Calls(Op::kRead);
    ASSERT_TRUE(Reindex());
    reads = platform.Calls(Op::kRead) - before;
  }
  ASSERT_GT(reads, 0);
  for (int n = 1; n <= reads; ++n) {
    SCOPED_TRACE("read " + std::to_string(n) + " of " + std::to_string(reads));
    testing::WriteBytes(path_, bytes);
    table_ = TDbfTable::Init(dir_.file("DATA.DBF"), 0);  // no records held from before
    ASSERT_NE(table_, nullptr);
    reports_.clear();
    bool ok = true;
    {
      FaultPlatform platform;
      platform.ShortTransfer(Op::kRead, n, 3);
      ok = Reindex();
    }
    // A read the rebuild does not need may fail unseen; any that is seen fails it.
    if (ok) {
      EXPECT_TRUE(reports_.empty());
    } else {
      EXPECT_FALSE(reports_.empty());
      ExpectUntouched(bytes);
    }
  }
}

TEST_P(ConformanceWriteFault, EveryFailedWriteOfAZapIsReported) {
  if (GetParam().MultiTag) GTEST_SKIP() << "only single-order files are emptied";
  ASSERT_TRUE(Build());
  FailEachWrite("zap", &ConformanceWriteFault::Zap, testing::ReadBytes(path_));
}

// Without the file's size the allocator has no free page to give: it fails,
// reported, and writes nothing, rather than hand out a page over data.
TEST_P(ConformanceWriteFault, NoPageIsAllocatedWhileTheFileSizeIsUnknown) {
  ASSERT_TRUE(Build());
  const std::string before = testing::ReadBytes(path_);
  std::unique_ptr<TIndexFile> file = GetParam().Init(table_.get(), path_, 2);
  ASSERT_NE(file, nullptr);
  {
    FaultPlatform platform;
    platform.Fail(Op::kSeekEnd, 1, dos::kSeekError, -1);
    EXPECT_EQ(file->ResetNextPage(), -1);
    EXPECT_EQ(file->NextPage, -1);
    EXPECT_EQ(file->AllocPage(), -1);
    EXPECT_EQ(file->AllocPage(), -1);
    EXPECT_EQ(platform.Calls(Op::kWrite), 0);
  }
  EXPECT_FALSE(reports_.empty());
  EXPECT_TRUE(testing::ReadBytes(path_) == before);
  // With the size back the next page is the one at the end of the file.
  reports_.clear();
  const int32_t end = file->ResetNextPage();
  EXPECT_GT(end, 0);
  EXPECT_EQ(file->AllocPage(), end);
  EXPECT_TRUE(reports_.empty());
}

INSTANTIATE_TEST_SUITE_P(Formats, ConformanceWriteFault,
                         ::testing::ValuesIn(testing::IndexFormats()),
                         [](const ::testing::TestParamInfo<IndexFormat>& info) {
                           return info.param.Name;
                         });

}  // namespace
}  // namespace keyscope
