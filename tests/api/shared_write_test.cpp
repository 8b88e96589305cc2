// An index open shared for writing, as a host beside running applications
// opens it: changes go in place under the lock scheme's locks, which another
// program sees taken (probed through a lock of its own kind on a second open
// of the file), and move the change marks; what writes a file anew is
// refused.
// Not built for Windows: the probe asks POSIX's open-file-description locks
// (F_OFD_GETLK), which Windows has no query for.
#ifndef _WIN32
#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "keyscope/keyscope.h"
#include "support/dbf_writer.h"
#include "support/fixtures.h"

namespace keyscope {
namespace {

using api::Index;
using api::LockScheme;
using api::TagDefinition;
using testing::DbfWriter;

// Another program's view of the locks on a file: the kind of lock held on a
// byte (F_UNLCK: none). An open-file-description lock query conflicts with
// the process's own record locks, so the test process sees them as another
// program would. The descriptor stays open while the test runs: closing one
// would release the process's locks on the file.
class LockProbe {
 public:
  explicit LockProbe(const std::string& path) : fd_(::open(path.c_str(), O_RDWR)) {}
  ~LockProbe() {
    if (fd_ >= 0) ::close(fd_);
  }
  LockProbe(const LockProbe&) = delete;
  LockProbe& operator=(const LockProbe&) = delete;
  short Held(uint64_t offset) const {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = static_cast<off_t>(offset);
    probe.l_len = 1;
    return ::fcntl(fd_, F_OFD_GETLK, &probe) == 0 ? probe.l_type : -1;
  }
  // Bytes of the file, read through this descriptor.
  std::string Read(int64_t offset, size_t count) const {
    std::string bytes(count, '\0');
    const ssize_t n = ::pread(fd_, bytes.data(), count, static_cast<off_t>(offset));
    bytes.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return bytes;
  }
  // Replaces the file's bytes through this descriptor.
  void Write(const std::string& bytes) const {
    ASSERT_EQ(::ftruncate(fd_, 0), 0);
    ASSERT_EQ(::pwrite(fd_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }

 private:
  int fd_;
};

struct Case {
  const char* extension;
  LockScheme scheme;  // the format's own
  uint64_t indexByte, recordBase, appendByte;
  int recordStep;
  int marks, marksSize;  // the header's change marks; 0 bytes: the file's stamp
};

class SharedWrite : public ::testing::TestWithParam<Case> {};

TEST_P(SharedWrite, TheHostsAppendTakesTheSchemesLocksAndMovesTheMarks) {
  const Case& c = GetParam();
  testing::ScratchDir dir("shared-write");
  const std::string table = dir.file("T.DBF"), path = dir.file(std::string("T") + c.extension);
  DbfWriter rows;
  rows.Field("NAME", 'C', 8);
  for (const char* name : {"DELTA", "ALPHA", "CHARLIE"}) rows.Record({name});
  rows.Write(table);
  {
    auto created = Index::Open(path, {.Table = table, .Create = true});
    ASSERT_TRUE(created.Ok()) << created.GetError().Line;
    ASSERT_TRUE(created.Value()->Build({"NAME", "NAME", "", false, false}).Ok());
  }
  EXPECT_FALSE(Index::Open(path, {.Table = table, .Shared = true, .Create = true}).Ok());

  LockProbe tableProbe(table), indexProbe(path);
  auto opened = Index::Open(path, {.Table = table, .Write = true, .Shared = true});
  ASSERT_TRUE(opened.Ok()) << opened.GetError().Line;
  Index& index = *opened.Value();
  EXPECT_EQ(index.GetLockScheme(), c.scheme);
  // Writing the file anew needs exclusive use.
  EXPECT_FALSE(index.Rebuild().Ok());
  EXPECT_FALSE(index.Build({"OTHER", "NAME", "", false, false}).Ok());

  const std::string marksBefore = indexProbe.Read(c.marks, static_cast<size_t>(c.marksSize));
  api::Result<int32_t> recNo = index.LockAppend();
  ASSERT_TRUE(recNo.Ok()) << recNo.GetError().Line;
  EXPECT_EQ(recNo.Value(), 4);
  EXPECT_EQ(tableProbe.Held(c.appendByte), F_WRLCK);
  ASSERT_TRUE(index.LockIndex().Ok());
  EXPECT_EQ(indexProbe.Held(c.indexByte), F_WRLCK);
  ASSERT_TRUE(index.LockRecord(4).Ok());
  const uint64_t recordByte = c.recordBase + static_cast<uint64_t>(int64_t{c.recordStep} * 4);
  EXPECT_EQ(tableProbe.Held(recordByte), F_WRLCK);

  rows.Record({"BRAVO"});
  tableProbe.Write(rows.Bytes());
  api::Result<void> done = index.AfterChange(4);
  ASSERT_TRUE(done.Ok()) << done.GetError().Line;
  // Held across the change: the index lock is the host's until it lets go.
  EXPECT_EQ(indexProbe.Held(c.indexByte), F_WRLCK);
  ASSERT_TRUE(index.UnlockIndex().Ok());
  EXPECT_FALSE(index.UnlockIndex().Ok());  // not held
  ASSERT_TRUE(index.UnlockAppend().Ok());
  ASSERT_TRUE(index.UnlockRecord(4).Ok());
  EXPECT_EQ(indexProbe.Held(c.indexByte), F_UNLCK);
  EXPECT_EQ(tableProbe.Held(c.appendByte), F_UNLCK);
  EXPECT_EQ(tableProbe.Held(recordByte), F_UNLCK);
  if (c.marksSize > 0) {
    EXPECT_NE(indexProbe.Read(c.marks, static_cast<size_t>(c.marksSize)), marksBefore);
  }

  api::Tag* tag = index.Tags().front();
  std::vector<int32_t> order;
  for (const api::Entry& e : tag->Entries()) order.push_back(e.RecNo);
  EXPECT_EQ(order, (std::vector<int32_t>{2, 4, 3, 1}));
  EXPECT_TRUE(index.Check().Value().Sound());
}

// The scheme None locks nothing, and a record lock needs a record number.
TEST_P(SharedWrite, SchemeNoneLocksNothing) {
  const Case& c = GetParam();
  testing::ScratchDir dir("shared-write-none");
  const std::string table = dir.file("T.DBF"), path = dir.file(std::string("T") + c.extension);
  DbfWriter rows;
  rows.Field("NAME", 'C', 8).Record({"ALPHA"});
  rows.Write(table);
  {
    auto created = Index::Open(path, {.Table = table, .Create = true});
    ASSERT_TRUE(created.Ok());
    ASSERT_TRUE(created.Value()->Build({"NAME", "NAME", "", false, false}).Ok());
  }
  LockProbe tableProbe(table), indexProbe(path);
  api::OpenOptions options{.Table = table, .Write = true, .Shared = true};
  options.Settings.Scheme = LockScheme::None;
  auto opened = Index::Open(path, options);
  ASSERT_TRUE(opened.Ok()) << opened.GetError().Line;
  Index& index = *opened.Value();
  EXPECT_EQ(index.GetLockScheme(), LockScheme::None);
  ASSERT_TRUE(index.LockRecord(1).Ok());
  ASSERT_TRUE(index.LockIndex().Ok());
  EXPECT_EQ(tableProbe.Held(c.recordBase + static_cast<uint64_t>(int64_t{c.recordStep})), F_UNLCK);
  EXPECT_EQ(indexProbe.Held(c.indexByte), F_UNLCK);
  EXPECT_TRUE(index.UnlockIndex().Ok());
  EXPECT_TRUE(index.UnlockRecord(1).Ok());
  EXPECT_FALSE(index.LockRecord(0).Ok());
  // Without its table there is no record to lock.
  auto alone = Index::Open(path, {.Write = true, .Shared = true});
  ASSERT_TRUE(alone.Ok());
  EXPECT_FALSE(alone.Value()->LockRecord(1).Ok());
  EXPECT_FALSE(alone.Value()->LockAppend().Ok());
}

constexpr uint64_t kFoxPro = 0x7FFFFFFE, kClipper = 1000000000, kDbase = 0xEFFFFFFE;

INSTANTIATE_TEST_SUITE_P(
    Formats, SharedWrite,
    ::testing::Values(Case{".cdx", LockScheme::FoxPro, kFoxPro, kFoxPro, kFoxPro, -1, 4, 8},
                      Case{".ntx", LockScheme::Clipper, kClipper, kClipper, kClipper, 1, 2, 2},
                      Case{".ndx", LockScheme::dBase, kDbase, kDbase, kDbase + 1, -1, 0, 0},
                      Case{".mdx", LockScheme::dBase, kDbase, kDbase, kDbase + 1, -1, 0, 0}),
    [](const ::testing::TestParamInfo<Case>& info) {
      return std::string(info.param.extension + 1);
    });

}  // namespace
}  // namespace keyscope
#endif
#endif
