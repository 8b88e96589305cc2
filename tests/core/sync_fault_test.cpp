// A sync of an index with a table other programs wrote, in every format,
// with each of its writes failing in turn and with its lock refused: the
// failure is reported and the file is byte for byte as before; without a
// failure every tag agrees with the table.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/base/dbf_table.h"
#include "engine/base/errors.h"
#include "engine/core/tag_check.h"
#include "engine/core/tag_sync.h"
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

constexpr uint8_t kShared = 0x42;  // read and write, deny none: locks are taken

class SyncFault : public ::testing::TestWithParam<IndexFormat> {
 protected:
  void WriteTable(int changed) {
    testing::DbfWriter w;
    w.Field("NAME", 'C', 20).Field("AMOUNT", 'N', 10, 2);
    // Enough keys for two levels in every format.
    for (int i = 0; i < 150 + changed; ++i)
      w.Record({"N" + std::to_string((i * 7919) % 150 + (i % 40 < changed ? 1000 : 0)),
                std::to_string(i % 97) + ".25"},
               i % 50 == 0 && changed > 0);
    w.Write(dir_.file("DATA.DBF"));
  }

  // The index, built from the first table.
  std::string Build() {
    WriteTable(0);
    std::unique_ptr<TDbfTable> table = TDbfTable::Init(dir_.file("DATA.DBF"), 0);
    const std::string path = dir_.file("DATA" + GetParam().Extension);
    std::unique_ptr<TIndexFile> file = GetParam().Init(table.get(), path, testing::kOpenCreate);
    EXPECT_NE(file, nullptr);
    EXPECT_NE(file->AddTag("NAME", "NAME", "", true, false), nullptr);
    if (GetParam().MultiTag) {
      EXPECT_NE(file->AddTag("LIVE", "AMOUNT", "!DELETED()", true, false), nullptr);
      EXPECT_NE(file->AddTag("UNAME", "NAME", "", true, true), nullptr);
    }
    return path;
  }

  // Syncs every tag of the file as `keyscope sync` does.
  bool Sync(const std::string& path, bool check) {
    std::unique_ptr<TDbfTable> table = TDbfTable::Init(dir_.file("DATA.DBF"), 0);
    if (table == nullptr) return false;
    std::unique_ptr<TIndexFile> file = GetParam().Init(table.get(), path, kShared);
    if (file == nullptr) return false;
    std::vector<TSyncCounts> counts;
    const bool ok = SyncFile(*file, true, counts);
    if (ok && check) {
      TCheckResult result;
      for (TIndexTag* tag : file->Tags) CheckTag(*file, *tag, true, result);
      CheckFile(*file, result);
      for (const std::string& f : result.Findings) ADD_FAILURE() << f;
    }
    return ok;
  }

  testing::ErrorCapture errors_{testing::kStartEngine};
  testing::ScratchDir dir_{"sync-fault-" + GetParam().Name};
};

TEST_P(SyncFault, EveryFailedWriteOrLockLeavesTheFileAsItWas) {
  const std::string path = Build();
  WriteTable(4);  // another program's rows
  const std::string before = testing::ReadBytes(path);
  int writes = 0;
  {
    FaultPlatform platform;
    const int from = platform.Calls(Op::kWrite);
    ASSERT_TRUE(Sync(path, true)) << errors_.Text();
    writes = platform.Calls(Op::kWrite) - from;
  }
  ASSERT_TRUE(errors_.Empty()) << errors_.Text();
  ASSERT_GT(writes, 0);
  for (int n = 1; n <= writes; ++n) {
    SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(writes));
    testing::WriteBytes(path, before);
    errors_.reports.clear();
    bool ok = true;
    {
      FaultPlatform platform;
      platform.ClockStep = 10;  // the write fails once and stays failed through the retry
      platform.Fail(Op::kWrite, n, dos::kWriteFault, 2);
      ok = Sync(path, false);
    }
    EXPECT_FALSE(ok);
    EXPECT_FALSE(errors_.Empty());
    ASSERT_TRUE(testing::ReadBytes(path) == before) << "the file changed";
  }
  // The lock refused, a whole-file lock or a scheme's byte lock: nothing
  // is written.
  {
    testing::WriteBytes(path, before);
    errors_.reports.clear();
    {
      FaultPlatform platform;
      platform.ClockStep = 10;
      platform.Fail(Op::kLock, 1, dos::kLockViolation, 100000);
      platform.Fail(Op::kLockBytes, 1, dos::kLockViolation, 100000);
      EXPECT_FALSE(Sync(path, false));
    }
    EXPECT_FALSE(errors_.Empty());
    EXPECT_TRUE(testing::ReadBytes(path) == before);
  }
  // And then it goes through.
  errors_.reports.clear();
  EXPECT_TRUE(Sync(path, true)) << errors_.Text();
}

std::vector<IndexFormat> Formats() {
  std::vector<IndexFormat> out;
  for (const IndexFormat& f : testing::IndexFormats())
    if (f.Name != "MDX512") out.push_back(f);
  return out;
}

INSTANTIATE_TEST_SUITE_P(Formats, SyncFault, ::testing::ValuesIn(Formats()),
                         [](const ::testing::TestParamInfo<IndexFormat>& info) {
                           return info.param.Name;
                         });

}  // namespace
}  // namespace keyscope
