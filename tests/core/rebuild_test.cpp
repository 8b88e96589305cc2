// Rebuilds that cannot lose an index, in every format.
//
// A rebuild (Reindex, Zap, a tag added through Replace, a single-order file
// written anew) builds a new file beside the old one and renames it into
// place only when it is complete. The fault platform fails each write,
// truncation, lock, creation and rename of a rebuild in turn: every time the
// rebuild must report the failure, the old file must keep every byte, and no
// file may be left beside it. Without faults the rebuilt file must be sound,
// keep the old one's mode, and the file object must go on working on it.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/base/dbf_table.h"
#include "engine/base/errors.h"
#include "engine/base/settings.h"
#include "support/dbf_writer.h"
#include "support/error_capture.h"
#include "support/fault_platform.h"
#include "support/file_bytes.h"
#include "support/fixtures.h"
#include "support/index_formats.h"

namespace keyscope {
namespace {

namespace fs = std::filesystem;
using testing::DbfWriter;
using testing::ErrorCapture;
using testing::FaultPlatform;
using testing::IndexFormat;
using testing::Op;
using testing::ReadBytes;
using testing::Report;
using testing::ScratchDir;
using testing::WriteBytes;

constexpr uint8_t kReadWriteDenyNone = 0x42;
constexpr int kRecords = 400;

struct FaultCase {
  Op What;
  const char* Name;
  int16_t Error;
};
// The primitives a rebuild uses to change files, each failed for good from
// its n-th call on.
const FaultCase kFaults[] = {
    {Op::kWrite, "write", dos::kDiskFull},        {Op::kSetEnd, "truncate", dos::kDiskFull},
    {Op::kLock, "lock", dos::kLockViolation},     {Op::kCreateAside, "create", dos::kDiskFull},
    {Op::kPublish, "rename", dos::kAccessDenied}, {Op::kBackup, "backup", dos::kAccessDenied},
    {Op::kCommit, "commit", dos::kWriteFault},
};

std::vector<std::string> DirectoryNames(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

int CountKeys(TIndexTag& tag) {
  int n = 0;
  tag.Reset(false);
  for (int32_t r = tag.Move(kMoveFirst); r != 0; r = tag.Move(kMoveNext)) ++n;
  EXPECT_TRUE(tag.Flush());
  return n;
}

class RebuildTest : public ::testing::TestWithParam<IndexFormat> {
 protected:
  void SetUp() override {
    DbfWriter w;
    w.Field("NAME", 'C', 10).Field("AMOUNT", 'N', 8, 2);
    for (int i = 0; i < kRecords; ++i)
      w.Record({"N" + std::to_string((i * 7919) % 1000), std::to_string(i % 97)});
    tablePath = dir.file("T.DBF");
    w.Write(tablePath);
    table = TDbfTable::Init(tablePath, 0);
    ASSERT_NE(table, nullptr);
    path = dir.file("T" + Format().Extension);
    {
      auto file = Format().Init(table.get(), path, testing::kOpenCreate);
      ASSERT_NE(file, nullptr);
      ASSERT_NE(file->AddTag("NAME", "NAME", "", true, false), nullptr);
      if (Format().MultiTag) {
        ASSERT_NE(file->AddTag("AMT", "AMOUNT", "", true, false), nullptr);
      }
    }
    ASSERT_TRUE(reports.empty()) << Reports();
    original = ReadBytes(path);
    names = DirectoryNames(dir.path());
  }
  void TearDown() override { CreateFilesAside = false; }
  const IndexFormat& Format() const { return GetParam(); }

  // Runs op on the file opened shared (so that it locks), with fault set up
  // on the platform first; the calls of each primitive op made.
  bool Run(const std::function<bool(TIndexFile&)>& op,
           const std::function<void(FaultPlatform&)>& fault, std::vector<int>* calls = nullptr) {
    WriteBytes(path, original);
    reports.clear();
    auto file = Format().Init(table.get(), path, kReadWriteDenyNone);
    if (file == nullptr) {
      ADD_FAILURE() << "cannot open " << path;
      return false;
    }
    bool ok;
    {
      FaultPlatform platform;
      fault(platform);
      ok = op(*file);
      if (calls != nullptr) {
        calls->clear();
        for (int o = 0; o < static_cast<int>(Op::kCount); ++o)
          calls->push_back(platform.Calls(static_cast<Op>(o)));
      }
      file.reset();
    }
    return ok;
  }

  // Every fault of every primitive op uses, in turn: the failure is
  // reported and the file is as it was.
  void FailEachStep(const std::string& what, const std::function<bool(TIndexFile&)>& op) {
    std::vector<int> calls;
    ASSERT_TRUE(Run(
        op, [](FaultPlatform&) {}, &calls))
        << what << ": " << Reports();
    ASSERT_TRUE(reports.empty()) << Reports();
    for (const FaultCase& f : kFaults) {
      const int n = calls[static_cast<size_t>(f.What)];
      for (int nth = 1; nth <= n; ++nth) {
        SCOPED_TRACE(what + ": " + f.Name + " " + std::to_string(nth) + " of " + std::to_string(n));
        bool ok = Run(op, [&](FaultPlatform& p) { p.Fail(f.What, nth, f.Error, -1); });
        EXPECT_FALSE(ok);
        EXPECT_FALSE(reports.empty()) << "a failure reported as success";
        EXPECT_TRUE(ReadBytes(path) == original) << "the old file changed";
        EXPECT_EQ(DirectoryNames(dir.path()), names) << "a file was left beside it";
      }
    }
  }

  std::string Reports() const { return errors.Text(); }

  ScratchDir dir{"rebuild"};
  std::string tablePath, path, original;
  std::vector<std::string> names;
  std::unique_ptr<TDbfTable> table;
  ErrorCapture errors;
  std::vector<Report>& reports = errors.reports;
};

TEST_P(RebuildTest, AFailingReindexLeavesTheOldFileWhole) {
  FailEachStep("Reindex", [](TIndexFile& f) { return f.Reindex(); });
}

TEST_P(RebuildTest, AFailingReindexWithABackupLeavesTheOldFileWhole) {
  FailEachStep("Reindex --backup", [this](TIndexFile& f) {
    f.BackupName = path + ".bak";
    bool ok = f.Reindex();
    // A backup made by a successful run goes, so that every run starts alike.
    std::error_code ec;
    fs::remove(path + ".bak", ec);
    return ok;
  });
}

TEST_P(RebuildTest, AFailingZapLeavesTheOldFileWhole) {
  if (Format().MultiTag) GTEST_SKIP() << "only single-order files are zapped";
  FailEachStep("Zap", [](TIndexFile& f) { return f.Zap(); });
}

TEST_P(RebuildTest, AFailingTagAdditionKeepsEveryTag) {
  if (!Format().MultiTag) GTEST_SKIP() << "a single-order file is written anew instead";
  FailEachStep("AddTag", [](TIndexFile& f) {
    return f.Replace(-1, [&f] { return f.AddTag("SECOND", "NAME", "", false, false) != nullptr; });
  });
}

TEST_P(RebuildTest, AFailingFileWrittenAnewLeavesTheOldOne) {
  if (Format().MultiTag) GTEST_SKIP() << "tags are added to a multi-tag file";
  // The file is created aside and takes the name only when complete.
  std::vector<int> calls;
  auto writeAnew = [&] {
    WriteBytes(path, original);
    reports.clear();
    CreateFilesAside = true;
    bool ok = false;
    {
      FaultPlatform platform;
      auto file = Format().Init(table.get(), path, testing::kOpenCreate);
      CreateFilesAside = false;
      if (file != nullptr) {
        TIndexTag* tag = file->AddTag("AMT", "AMOUNT", "", true, false);
        ok = tag != nullptr && tag->Flush() && reports.empty() && file->Publish();
      }
      file.reset();
      calls.clear();
      for (int o = 0; o < static_cast<int>(Op::kCount); ++o)
        calls.push_back(platform.Calls(static_cast<Op>(o)));
    }
    return ok;
  };
  ASSERT_TRUE(writeAnew()) << Reports();
  EXPECT_NE(ReadBytes(path), original);
  const std::vector<int> clean = calls;
  for (const FaultCase& f : kFaults) {
    const int n = clean[static_cast<size_t>(f.What)];
    for (int nth = 1; nth <= n; ++nth) {
      SCOPED_TRACE(std::string(f.Name) + " " + std::to_string(nth) + " of " + std::to_string(n));
      WriteBytes(path, original);
      reports.clear();
      bool ok = false;
      {
        FaultPlatform platform;
        platform.Fail(f.What, nth, f.Error, -1);
        CreateFilesAside = true;
        auto file = Format().Init(table.get(), path, testing::kOpenCreate);
        CreateFilesAside = false;
        if (file != nullptr) {
          TIndexTag* tag = file->AddTag("AMT", "AMOUNT", "", true, false);
          // What the command line does: publish only what was built without a report.
          ok = tag != nullptr && tag->Flush() && reports.empty() && file->Publish();
        }
      }
      EXPECT_FALSE(ok);
      EXPECT_FALSE(reports.empty());
      EXPECT_TRUE(ReadBytes(path) == original) << "the old file changed";
      EXPECT_EQ(DirectoryNames(dir.path()), names);
    }
  }
}

TEST_P(RebuildTest, AFailedCreateLeavesNothing) {
  const std::string fresh = dir.file("NEW" + Format().Extension);
  {
    FaultPlatform platform;
    platform.Fail(Op::kWrite, 3, dos::kDiskFull, -1);
    CreateFilesAside = true;
    auto file = Format().Init(table.get(), fresh, testing::kOpenCreate);
    CreateFilesAside = false;
    // The failure may come while the file is made or while its tag is built.
    if (file != nullptr) (void)file->AddTag("NAME", "NAME", "", true, false);
    EXPECT_FALSE(reports.empty());
  }
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(DirectoryNames(dir.path()), names);
}

TEST_P(RebuildTest, AReindexedFileIsSoundKeepsItsModeAndItsObjectGoesOn) {
#ifndef _WIN32  // mode bits are POSIX's
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
#endif
  auto file = Format().Init(table.get(), path, kReadWriteDenyNone);
  ASSERT_NE(file, nullptr);
  file->BackupName = path + ".bak";
  ASSERT_TRUE(file->Reindex()) << Reports();
  EXPECT_EQ(ReadBytes(path + ".bak"), original) << "the backup is the file replaced";
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
#endif
  for (int i = 0; i < file->TagCount(); ++i) EXPECT_EQ(CountKeys(*file->TagAt(i)), kRecords);

  // The object writes to the file now under the name.
  TIndexTag* tag = file->TagAt(0);
  ASSERT_TRUE(tag->InsertKey(tag->EncodeKey("ZZZZ"), kRecords + 1, kRecords + 1)) << Reports();
  ASSERT_TRUE(tag->Flush());
  file.reset();
  auto again = Format().Init(table.get(), path, testing::kOpenReadOnly);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(CountKeys(*again->TagAt(0)), kRecords + 1);
  EXPECT_TRUE(reports.empty()) << Reports();
}

TEST_P(RebuildTest, AnExpressionThatCannotBeEvaluatedChangesNothing) {
  // A table without the NAME field: the NAME tag cannot be rebuilt.
  DbfWriter w;
  w.Field("AMOUNT", 'N', 8, 2);
  for (int i = 0; i < 10; ++i) w.Record({std::to_string(i)});
  w.Write(dir.file("OTHER.DBF"));
  auto other = TDbfTable::Init(dir.file("OTHER.DBF"), 0);
  ASSERT_NE(other, nullptr);
  names = DirectoryNames(dir.path());
  {
    FaultPlatform platform;
    auto file = Format().Init(other.get(), path, kReadWriteDenyNone);
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(file->Reindex());
    EXPECT_EQ(platform.Calls(Op::kWrite), 0) << "written before the expressions were checked";
    EXPECT_EQ(platform.Calls(Op::kCreateAside), 0);
  }
  EXPECT_FALSE(reports.empty());
  EXPECT_TRUE(ReadBytes(path) == original);
  EXPECT_EQ(DirectoryNames(dir.path()), names);
}

TEST_P(RebuildTest, HostsSharingAFileInsertUnderTheLock) {
  // Two objects with their own header and allocator state on one file, as
  // two programs have: each insert must see what the other wrote.
  auto a = Format().Init(table.get(), path, kReadWriteDenyNone);
  auto b = Format().Init(table.get(), path, kReadWriteDenyNone);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  TIndexTag* ta = a->TagAt(0);
  TIndexTag* tb = b->TagAt(0);
  constexpr int kEach = 300;  // enough for splits on both sides
  for (int i = 0; i < kEach; ++i) {
    const int32_t ra = kRecords + 1 + 2 * i, rb = ra + 1;
    ASSERT_TRUE(ta->InsertKeyShared("A" + std::to_string(i), ra, ra)) << Reports();
    ASSERT_TRUE(tb->InsertKeyShared("B" + std::to_string(i), rb, rb)) << Reports();
  }
  a.reset();
  b.reset();
  auto again = Format().Init(table.get(), path, testing::kOpenReadOnly);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(CountKeys(*again->TagAt(0)), kRecords + 2 * kEach);
  EXPECT_TRUE(reports.empty()) << Reports();
}

INSTANTIATE_TEST_SUITE_P(Formats, RebuildTest, ::testing::ValuesIn(testing::IndexFormats()),
                         [](const auto& info) { return info.param.Name; });

}  // namespace
}  // namespace keyscope
