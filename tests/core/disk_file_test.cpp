// Disk and index files: opening, sharing one handle, transfers, the timed
// retry, locks, truncation, commit modes, reports, and the table header.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <vector>

#include "engine/base/errors.h"
#include "engine/base/platform.h"
#include "engine/base/shutdown.h"
#include "engine/base/table_file.h"
#include "engine/core/index_file.h"
#include "support/error_capture.h"
#include "support/fault_platform.h"
#include "support/file_bytes.h"
#include "support/fixtures.h"
#include "test_tag.h"

namespace keyscope {
namespace {

using namespace keyscope::testing;

// The low bits carry the access and 0x40 the sharing mode. The lock tests need the sharing bit,
// because an object made with plain kAccessReadWrite refuses LockRegion with kInvalidFunction.
constexpr uint8_t kSharedReadWrite = 0x42;  // read and write, deny none

// An index file with no format: enough to reach the shared constructor.
class TestIndex : public TestIndexFile {
 public:
  using TestIndexFile::TestIndexFile;
  // A failed open or create reaches the caller only as null. The half-built object is destroyed on
  // return and its Status goes with it, so the tests below read the cause from the captured
  // reports instead.
  static std::unique_ptr<TestIndex> Init(TTableFile* owner, std::string_view name, uint8_t mode) {
    auto file = std::make_unique<TestIndex>(owner, name, mode);
    if (!file->Initialized()) return nullptr;
    return file;
  }
};

// A table without record movement: Move does nothing and returns 0, which leaves the opening,
// locking and header code of TTableFile to be exercised on its own.
class TestTable : public TTableFile {
 public:
  TestTable(std::string_view name, uint8_t mode) : TTableFile(name, mode) {}
  int32_t Move(int32_t) override { return 0; }
};

// Member order matters. The scratch directory is built first and so destroyed last, after the
// fault platform and the error capture are gone. Objects a test creates in its body are destroyed
// earlier still, while both helpers are in place.
class DiskFileTest : public ::testing::Test {
 protected:
  std::string MakeFile(const std::string& name, const std::string& bytes) {
    WriteBytes(dir.file(name), bytes);
    return dir.file(name);
  }
  ScratchDir dir{"disk-file"};
  FaultPlatform fault;
  ErrorCapture errors;
  // Bound to the vector inside errors, so it has to be declared after it. Calling reports.clear()
  // empties the capture itself, which lets one test check several groups of reports.
  std::vector<Report>& reports = errors.reports;
};

TEST_F(DiskFileTest, OpenReadWriteClose) {
  std::string path = MakeFile("Data.bin", "0123456789");
  TDiskFile f(path, kAccessReadWrite);
  EXPECT_TRUE(f.Exists);
  EXPECT_EQ(f.FileName, path);  // case kept
  EXPECT_TRUE(f.Closed);
  EXPECT_FALSE(f.ReadOnly);
  ASSERT_TRUE(f.Open());
  EXPECT_GT(f.Handle, 0);
  EXPECT_EQ(FindOpenFile(path), &f);
  char buf[4] = {};
  // Three bytes from offset 2 leave Position at 5, and the fourth byte of the zeroed buffer ends
  // the string for the comparison.
  ASSERT_TRUE(f.ReadAt(2, buf, 3));
  EXPECT_STREQ(buf, "234");
  EXPECT_EQ(f.Position, 5);
  ASSERT_TRUE(f.ReadAt(-1, buf, 2));  // continues where the last transfer ended
  EXPECT_EQ(std::string(buf, 2), "56");
  // Position is 7 here, but an explicit offset overrides it. Offset 10 is the old end of the file,
  // so two more bytes make the size 12.
  ASSERT_TRUE(f.WriteAt(10, "ab", 2));
  EXPECT_TRUE(f.Dirty);
  EXPECT_EQ(f.FileSize(), 12);
  EXPECT_EQ(f.Position, 12);
  EXPECT_TRUE(f.Commit());
  EXPECT_FALSE(f.Dirty);
  EXPECT_TRUE(f.Close());
  EXPECT_TRUE(f.Close());  // harmless
  EXPECT_EQ(FindOpenFile(path), nullptr);
  EXPECT_EQ(ReadBytes(path), "0123456789ab");
  EXPECT_TRUE(reports.empty());
}

TEST_F(DiskFileTest, FindOpenFileWithoutRegistry) {
  // Lookup has to cope with two states: no registry at all, and a registry with nothing in it.
  // InitOpenFiles puts the global registry back.
  OpenFiles.reset();
  EXPECT_EQ(FindOpenFile("/x"), nullptr);
  InitOpenFiles();
  EXPECT_EQ(FindOpenFile("/x"), nullptr);
}

TEST_F(DiskFileTest, ReadFailingOnceSucceedsInsideTheRetry) {
  std::string path = MakeFile("f", "0123456789");
  TDiskFile f(path, kAccessRead);
  ASSERT_TRUE(f.Open());
  // The second argument counts calls from this point on, 1 being the next one. The fourth says how
  // many calls in a row fail: one by default, -1 for no end.
  fault.Fail(Op::kRead, 1, dos::kReadFault);
  char buf[10];
  EXPECT_TRUE(f.ReadAt(0, buf, 10));
  EXPECT_EQ(f.Status, 0);
  // One failed call and one repeat. The caller sees neither, since Status is 0 again and nothing
  // is reported.
  EXPECT_EQ(fault.Calls(Op::kRead), 2);
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  EXPECT_TRUE(reports.empty());
}

TEST_F(DiskFileTest, ReadThatKeepsFailingIsReportedAfterTheWindow) {
  std::string path = MakeFile("f", "0123456789");
  TDiskFile f(path, kAccessRead);
  ASSERT_TRUE(f.Open());
  // Starting at 57 puts the end of the window at 62, a value the seconds of a clock never show. A
  // plain comparison with the current second would go wrong here, so the wrap to 0 has to be taken
  // into account.
  fault.ClockSecond = 57;  // the window crosses the minute
  fault.Fail(Op::kRead, 1, dos::kReadFault, -1);
  char buf[10];
  EXPECT_FALSE(f.ReadAt(4, buf, 10));
  EXPECT_EQ(f.Status, dos::kReadFault);
  EXPECT_EQ(f.Position, 0);  // unchanged by a failed read
  EXPECT_EQ(reports, (std::vector<Report>{{dos::kReadFault, kSubRead, path}}));
  // Seconds 58, 59, 0, 1, 2 are inside the window (57 + 5); 3 ends it.
  EXPECT_EQ(fault.Calls(Op::kRead), 7);
  // Six waits separate seven attempts: the first read, five repeats inside the window and a last
  // one when it has ended.
  EXPECT_EQ(fault.MessageCalls, 6);
  EXPECT_EQ(LastError, dos::kReadFault);
}

TEST_F(DiskFileTest, QuietCountSuppressesTheReport) {
  TDiskFile f(dir.file("missing"), kAccessRead);
  EXPECT_FALSE(f.Exists);
  // While QuietCount is above zero a failed Open returns true and reports nothing, so the return
  // value says nothing about success. Status and Closed still show what happened.
  f.QuietCount = 1;
  EXPECT_TRUE(f.Open());  // quiet: the caller reads Status
  EXPECT_EQ(f.Status, dos::kFileNotFound);
  EXPECT_TRUE(f.Closed);
  f.QuietCount = 0;
  EXPECT_FALSE(f.Open());
  EXPECT_EQ(reports, (std::vector<Report>{{dos::kFileNotFound, kSubOpen, dir.file("missing")}}));
}

TEST_F(DiskFileTest, ShortReadGives221WithoutReport) {
  std::string path = MakeFile("f", std::string(1000, 'x'));
  TDiskFile f(path, kAccessRead);
  ASSERT_TRUE(f.Open());
  std::vector<char> buf(1024);
  // The file has 1000 bytes, so a read at 900 can deliver 100 of the 1024 asked for. That is an
  // end-of-file condition, not a device fault, which is why it is neither retried nor reported.
  EXPECT_FALSE(f.ReadAt(900, buf.data(), 1024));
  EXPECT_EQ(f.Status, kErrShortRead);
  EXPECT_EQ(f.LastCount, 100);
  // Position moves by the count requested, not by LastCount: it becomes 1924, beyond the end of
  // the file. A caller that continues with offset -1 after a short read has to allow for this.
  EXPECT_EQ(f.Position, 900 + 1024);
  EXPECT_TRUE(reports.empty());
  EXPECT_EQ(fault.Calls(Op::kRead), 1);  // not retried
}

TEST_F(DiskFileTest, ShortWriteIsCompletedOrFails) {
  std::string path = MakeFile("f", "");
  TDiskFile f(path, kAccessReadWrite);
  ASSERT_TRUE(f.Open());
  // The 7 remaining bytes go out in a second platform write, and LastCount gives the total of 10
  // rather than the size of the last piece.
  fault.ShortTransfer(Op::kWrite, 1, 3);  // the platform moves only 3 bytes
  EXPECT_TRUE(f.WriteAt(0, "0123456789", 10));
  EXPECT_EQ(f.LastCount, 10);
  EXPECT_EQ(ReadBytes(path), "0123456789");

  // The two faults work together: the first platform write moves 4 of the 8 bytes, and every later
  // one fails with a full disk.
  fault.Fail(Op::kWrite, 2, dos::kDiskFull, -1);  // the rest never goes out
  fault.ShortTransfer(Op::kWrite, 1, 4);
  EXPECT_FALSE(f.WriteAt(10, "abcdefgh", 8));
  EXPECT_EQ(f.Status, dos::kDiskFull);
  // Position stays where the write began, although the first 4 bytes had been passed on. A failed
  // write may therefore leave part of its data in the file.
  EXPECT_EQ(f.Position, 10);
  EXPECT_EQ(reports, (std::vector<Report>{{dos::kDiskFull, kSubWrite, path}}));
}

TEST_F(DiskFileTest, LargeTransfersGoInPieces) {
  std::string path = MakeFile("f", "");
  TDiskFile f(path, kAccessReadWrite);
  ASSERT_TRUE(f.Open());
  std::string data(200000, '\0');
  // Multiplying by 7 gives a pattern that repeats only every 256 bytes. The 65535-byte pieces are
  // not a multiple of that, so a piece dropped or repeated would not match on reading back.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(f.WriteAt(0, data.data(), static_cast<uint32_t>(data.size())));
  std::string back(data.size(), '\0');
  ASSERT_TRUE(f.ReadAt(0, back.data(), static_cast<uint32_t>(back.size())));
  EXPECT_EQ(back, data);
  // Three full pieces make 196605 bytes, and the fourth carries the remaining 3395.
  EXPECT_EQ(fault.Calls(Op::kWrite), 4);  // 65535-byte platform transfers
}

// The registry finds an open file by what it is, not by how it is spelt:
// another case where names ignore case, a link elsewhere.
TEST_F(DiskFileTest, TwoSpellingsOfOneFileShareOneHandle) {
  std::string path = MakeFile("Same.bin", "0123456789");
  std::string other;
  if (kPathStyle == PathStyle::Windows) {
    other = dir.file("SAME.BIN");
  } else {
    other = dir.file("same-link");
    // The link target is relative and is resolved from the directory that holds the link, so it
    // leads to the file made above.
    std::filesystem::create_symlink("Same.bin", other);
  }
  TDiskFile a(path, kAccessReadWrite);
  TDiskFile b(other, kAccessReadWrite);
  TDiskFile c(MakeFile("else.bin", "x"), kAccessReadWrite);
  ASSERT_TRUE(a.Open());
  ASSERT_TRUE(b.Open());
  ASSERT_TRUE(c.Open());
  EXPECT_EQ(a.Handle, b.Handle);
  EXPECT_NE(a.Handle, c.Handle);
  // Objects a and b stand for the same file. Asking with the second spelling gives b, the object
  // constructed with that spelling and also the later one to open.
  EXPECT_EQ(FindOpenFile(other), &b);
}

TEST_F(DiskFileTest, TwoObjectsOnOnePathShareOneHandle) {
  std::string path = MakeFile("f", "0123456789");
  // Both orders of leaving are tried, because the handle must not belong to whichever object
  // opened it first: the platform close has to wait for the last one, whoever that is.
  for (bool firstLeavesFirst : {true, false}) {
    SCOPED_TRACE(firstLeavesFirst);
    // The fault platform keeps counting through both passes, so opens and closes are compared with
    // their values at the start of each pass.
    int opens = fault.Calls(Op::kOpen), closes = fault.Calls(Op::kClose);
    auto a = std::make_unique<TDiskFile>(path, kAccessReadWrite);
    auto b = std::make_unique<TDiskFile>(path, kAccessReadWrite);
    ASSERT_TRUE(a->Open());
    ASSERT_TRUE(b->Open());
    EXPECT_EQ(a->Handle, b->Handle);
    EXPECT_EQ(fault.Calls(Op::kOpen), opens + 1);
    // Each object has its own registry entry although there is one platform handle. The entries
    // still present tell Close whether another object needs the handle.
    EXPECT_EQ(OpenFiles->Count(), 2);
    TDiskFile* leaver = firstLeavesFirst ? a.get() : b.get();
    TDiskFile* stayer = firstLeavesFirst ? b.get() : a.get();
    ASSERT_TRUE(leaver->WriteAt(0, "A", 1));
    // With another user left, Close commits the leaver's writes instead of closing the handle. It
    // also sets the leaver's own Handle to 0, so the leaver cannot go on using the number that
    // stays open for the other.
    EXPECT_TRUE(leaver->Close());
    EXPECT_TRUE(leaver->Closed);
    EXPECT_EQ(leaver->Handle, 0);
    EXPECT_EQ(fault.Calls(Op::kClose), closes);  // still open for the other
    EXPECT_GE(fault.Calls(Op::kCommit), 1);      // the leaver's write made durable
    EXPECT_EQ(FindOpenFile(path), stayer);
    char c = 0;
    EXPECT_TRUE(stayer->ReadAt(0, &c, 1));
    EXPECT_EQ(c, 'A');
    // The leaver is closed for good: it fails with an invalid handle.
    EXPECT_FALSE(leaver->ReadAt(0, &c, 1));
    EXPECT_EQ(leaver->Status, dos::kInvalidHandle);
    EXPECT_FALSE(leaver->WriteAt(0, "x", 1));
    EXPECT_EQ(leaver->Status, dos::kInvalidHandle);
    EXPECT_EQ(reports, (std::vector<Report>{{dos::kInvalidHandle, kSubRead, path},
                                            {dos::kInvalidHandle, kSubWrite, path}}));
    reports.clear();
    EXPECT_TRUE(stayer->Close());
    // The last object to leave makes the one platform close of this pass.
    EXPECT_EQ(fault.Calls(Op::kClose), closes + 1);
    // Neither a second Close nor the destructors close anything again.
    EXPECT_TRUE(leaver->Close());
    a.reset();
    b.reset();
    EXPECT_EQ(fault.Calls(Op::kClose), closes + 1);
  }
}

TEST_F(DiskFileTest, ALeftObjectCannotCloseAHandleReusedByAnotherFile) {
  std::string p1 = MakeFile("one", "1111"), p2 = MakeFile("two", "2222");
  auto a = std::make_unique<TDiskFile>(p1, kAccessRead);
  TDiskFile b(p1, kAccessRead);
  ASSERT_TRUE(a->Open());
  ASSERT_TRUE(b.Open());
  int32_t oldHandle = a->Handle;
  a->Close();
  b.Close();
  TDiskFile c(p2, kAccessRead);  // the platform hands out the same number again
  ASSERT_TRUE(c.Open());
  // The precondition of this test: c must really have received the number that a and b used.
  // Otherwise the calls below would prove nothing.
  EXPECT_EQ(c.Handle, oldHandle);
  // Destroying a and closing b a second time must have no effect. If either still acted on the old
  // number, it would close the file that now belongs to c, and the read below would fail.
  a.reset();
  b.Close();
  char buf[4];
  EXPECT_TRUE(c.ReadAt(0, buf, 4));
  EXPECT_EQ(std::string(buf, 4), "2222");
}

TEST_F(DiskFileTest, PathsDifferingInCaseAreTwoFiles) {
  // The contents differ so that reading through b shows which file is behind the handle, beyond
  // the two numbers being different.
  std::string lower = MakeFile("cust.ntx", "lower"), upper = MakeFile("CUST.NTX", "UPPER");
  TDiskFile a(lower, kAccessRead), b(upper, kAccessRead);
  ASSERT_TRUE(a.Open());
  ASSERT_TRUE(b.Open());
  EXPECT_NE(a.Handle, b.Handle);
  char buf[5];
  ASSERT_TRUE(b.ReadAt(0, buf, 5));
  EXPECT_EQ(std::string(buf, 5), "UPPER");
  EXPECT_EQ(FindOpenFile(lower), &a);
}

TEST_F(DiskFileTest, LongPaths) {
  std::filesystem::path deep = dir.path();
  // Six names of 120 characters and their separators add 726 characters to the scratch directory's
  // path. Each single name stays short; it is the total length that is under test.
  for (int i = 0; i < 6; ++i) deep /= std::string(120, static_cast<char>('a' + i));
  std::filesystem::create_directories(deep);
  std::string path = (deep / "Long.ntx").string();
  ASSERT_GT(path.size(), 700u);
  TDiskFile f(path, kAccessReadWrite);
  ASSERT_TRUE(f.CreateFile());
  EXPECT_TRUE(f.WriteAt(0, "xy", 2));
  EXPECT_EQ(f.FileSize(), 2);
  EXPECT_TRUE(reports.empty());
}

TEST_F(DiskFileTest, RegionLocks) {
  std::string path = MakeFile("f", std::string(100, 'x'));
  TDiskFile f(path, kSharedReadWrite);
  ASSERT_TRUE(f.Open());
  ASSERT_TRUE(f.Shared);
  EXPECT_TRUE(f.LockRegion(0, 10));
  // Asking for the same region again succeeds but is not counted: the single Unlock further down
  // releases it.
  EXPECT_TRUE(f.LockRegion(0, 10));  // the held region again
  int locks = fault.Calls(Op::kLock);
  // Bytes 5 to 14 overlap the held bytes 0 to 9. The object refuses from its own record of the
  // held region, so the platform's lock count does not move. The caller has to unlock before it
  // takes another region.
  EXPECT_FALSE(f.LockRegion(5, 10));  // only one region at a time
  EXPECT_EQ(f.Status, dos::kLockViolation);
  EXPECT_EQ(fault.Calls(Op::kLock), locks);
  EXPECT_TRUE(f.Locked);
  EXPECT_FALSE(f.LockedAll);
  EXPECT_TRUE(f.Unlock());
  EXPECT_FALSE(f.Locked);
  EXPECT_TRUE(f.LockAll());
  EXPECT_TRUE(f.LockedAll);
  EXPECT_TRUE(f.Unlock());
  EXPECT_FALSE(f.LockedAll);
  EXPECT_EQ(reports, (std::vector<Report>{{dos::kLockViolation, kSubLock, path}}));

  reports.clear();
  TDiskFile plain(path, kAccessReadWrite);  // no sharing mode: no locking
  // Without a sharing mode the two calls answer differently. LockAll succeeds, so code that locks
  // the whole file needs no special case for unshared files, while LockRegion fails with a report.
  EXPECT_TRUE(plain.LockAll());             // nothing to do
  EXPECT_FALSE(plain.LockRegion(0, 1));
  EXPECT_EQ(plain.Status, dos::kInvalidFunction);
  EXPECT_EQ(reports, (std::vector<Report>{{dos::kInvalidFunction, kSubLock, path}}));
}

TEST_F(DiskFileTest, RegionHeldByAnotherHandleGives33AfterTheWindow) {
  std::string path = MakeFile("f", std::string(100, 'x'));
  // Opened directly on the platform, past the registry. Through a TDiskFile it would share the
  // handle of f, and the two could not hold locks against each other.
  int32_t other = Env().OpenFile(path, kAccessReadWrite);
  ASSERT_GT(other, 0);
  ASSERT_EQ(Env().LockRegion(other, 0, 10), 0);
  TDiskFile f(path, kSharedReadWrite);
  ASSERT_TRUE(f.Open());
  EXPECT_TRUE(f.Shared);  // the busy probe shows that locking works
  // Bytes 5 to 9 are held by the other handle. This conflict comes from the platform, so the call
  // waits and tries again, as the message calls show, before it gives up.
  EXPECT_FALSE(f.LockRegion(5, 10));
  EXPECT_EQ(f.Status, dos::kLockViolation);
  EXPECT_FALSE(f.Locked);
  EXPECT_GT(fault.MessageCalls, 0);
  EXPECT_EQ(reports, (std::vector<Report>{{dos::kLockViolation, kSubLock, path}}));
  // The held region covers bytes 0 to 9, so one that starts at 10 does not touch it.
  EXPECT_TRUE(f.LockRegion(10, 10));  // next to it is free
  EXPECT_TRUE(f.Unlock());
  Env().Close(other);
}

TEST_F(DiskFileTest, LockServiceNotAvailableTurnsSharingOff) {
  std::string path = MakeFile("f", "x");
  // Open tests locking with a trial lock, and that call gets this fault. The answer means there is
  // no lock service, so Open clears Shared and still succeeds with Status 0.
  fault.Fail(Op::kLock, 1, dos::kInvalidFunction);
  TDiskFile f(path, kSharedReadWrite);
  ASSERT_TRUE(f.Open());
  EXPECT_FALSE(f.Shared);
  EXPECT_EQ(f.Status, 0);
  EXPECT_TRUE(reports.empty());
  // A second object on the path takes over the handle and the flag.
  TDiskFile g(path, kSharedReadWrite);
  // The fault was used up by the first Open. A fresh trial lock would now succeed and leave Shared
  // on, so the cleared flag must come from f.
  ASSERT_TRUE(g.Open());
  EXPECT_FALSE(g.Shared);
}

TEST_F(DiskFileTest, TruncateNeedsTheWholeFileLockWhenShared) {
  std::string path = MakeFile("f", std::string(100, 'x'));
  TDiskFile f(path, kSharedReadWrite);
  ASSERT_TRUE(f.Open());
  // A lock on part of the file is not enough for Truncate, which affects all users of a shared
  // file. Even with bytes 0 to 9 held it is refused, and the size stays 100 until LockAll is in
  // force.
  EXPECT_TRUE(f.LockRegion(0, 10));
  EXPECT_FALSE(f.Truncate(0));
  EXPECT_EQ(f.Status, dos::kAccessDenied);
  EXPECT_EQ(f.FileSize(), 100);
  EXPECT_TRUE(f.Unlock());
  EXPECT_TRUE(f.LockAll());
  EXPECT_TRUE(f.Truncate(40));
  EXPECT_EQ(f.FileSize(), 40);
  EXPECT_TRUE(f.Unlock());
  EXPECT_EQ(reports, (std::vector<Report>{{dos::kAccessDenied, kSubTruncate, path}}));

  TDiskFile g(MakeFile("g", "0123456789"), kAccessReadWrite);
  ASSERT_TRUE(g.Open());
  char buf[4];
  ASSERT_TRUE(g.ReadAt(0, buf, 4));
  // The read left Position at 4, so the file is cut from 10 bytes to 4. This file is not shared,
  // and no lock is asked for.
  EXPECT_TRUE(g.Truncate(-1));  // at Position
  EXPECT_EQ(g.FileSize(), 4);
}

TEST_F(DiskFileTest, ReadOnlyAttributeTurnsModeTwoIntoReadAccess) {
  std::string path = MakeFile("f", "0123");
  fault.SetAttributes(path, kAttrReadOnly);
  TDiskFile f(path, kAccessReadWrite);
  // The attribute is looked at in the constructor, so ReadOnly and OpenMode are settled before
  // Open. In a combined mode only the access changes: 0x42 becomes 0x40.
  EXPECT_TRUE(f.ReadOnly);
  EXPECT_EQ(f.OpenMode, kAccessRead);
  TDiskFile s(path, kSharedReadWrite);
  EXPECT_EQ(s.OpenMode, 0x40);  // sharing bits kept
  EXPECT_TRUE(s.Shared);
  ASSERT_TRUE(f.Open());
  EXPECT_FALSE(f.WriteAt(0, "x", 1));
  EXPECT_EQ(f.Status, dos::kAccessDenied);
  EXPECT_FALSE(f.Truncate(0));
  EXPECT_EQ(ReadBytes(path), "0123");
}

TEST_F(DiskFileTest, ReadOnlyObjectWritesNothingThroughASharedWritableHandle) {
  std::string path = MakeFile("f", "0123");
  TDiskFile writer(path, kAccessReadWrite), reader(path, kAccessRead);
  ASSERT_TRUE(writer.Open());
  ASSERT_TRUE(reader.Open());
  EXPECT_EQ(reader.Handle, writer.Handle);
  // The shared handle would allow this write, as it was opened for writing. The refusal has to
  // come from the reader's own mode, so each object keeps the access it was made with.
  EXPECT_FALSE(reader.WriteAt(0, "x", 1));
  EXPECT_EQ(reader.Status, dos::kAccessDenied);
  EXPECT_EQ(ReadBytes(path), "0123");
}

TEST_F(DiskFileTest, OpenFallsBackToReadAccess) {
  std::string path = MakeFile("f", "0123");
  // Just the first platform open fails, so the second attempt that Open makes, with read access,
  // gets through.
  fault.Fail(Op::kOpen, 1, dos::kAccessDenied);
  TDiskFile f(path, kAccessReadWrite);
  EXPECT_TRUE(f.Open());
  EXPECT_EQ(f.Status, 0);
  // Neither ReadOnly nor OpenMode shows that Open settled for less. A caller finds out when a
  // write is refused.
  EXPECT_FALSE(f.ReadOnly);  // as requested
  EXPECT_EQ(f.OpenMode, kAccessReadWrite);
  // The real handle is read-only and refuses the write.
  EXPECT_FALSE(f.WriteAt(0, "x", 1));
  EXPECT_EQ(f.Status, dos::kAccessDenied);
  EXPECT_EQ(reports, (std::vector<Report>{{dos::kAccessDenied, kSubWrite, path}}));
}

TEST_F(DiskFileTest, CreateFile) {
  std::string path = MakeFile("f", "old contents");
  TDiskFile f(path, kAccessReadWrite);
  // Creating over an existing file empties it and leaves it open, with no separate Open call.
  ASSERT_TRUE(f.CreateFile());
  EXPECT_FALSE(f.Closed);
  EXPECT_EQ(f.FileSize(), 0);
  TDiskFile g(path, kAccessReadWrite);
  // Refused because f still has the path open; creating it again would empty the file while f is
  // using it.
  EXPECT_FALSE(g.CreateFile());  // the path is open in this program
  EXPECT_EQ(g.Status, dos::kInvalidAccess);
  fault.Fail(Op::kCreate, 1, dos::kPathNotFound);
  TDiskFile h(dir.file("x"), kAccessReadWrite);
  EXPECT_FALSE(h.CreateFile());
  EXPECT_EQ(h.Status, dos::kPathNotFound);
  EXPECT_EQ(reports, (std::vector<Report>{{dos::kInvalidAccess, kSubCreate, path},
                                          {dos::kPathNotFound, kSubCreate, dir.file("x")}}));
}

TEST_F(DiskFileTest, CommitModes) {
  std::string path = MakeFile("f", "0123");
  TDiskFile f(path, kSharedReadWrite);
  ASSERT_TRUE(f.Open());
  EXPECT_TRUE(f.WriteAt(0, "a", 1));
  EXPECT_EQ(fault.Calls(Op::kCommit), 0);
  // In mode 1 every WriteAt is followed by a commit, which clears Dirty. In the initial mode the
  // write above caused none.
  EXPECT_TRUE(f.SetCommitMode(1));
  EXPECT_TRUE(f.WriteAt(0, "b", 1));
  EXPECT_EQ(fault.Calls(Op::kCommit), 1);
  EXPECT_FALSE(f.Dirty);
  // In mode 3 the commit is put off until Unlock, so several writes under one lock can share a
  // single commit.
  EXPECT_TRUE(f.SetCommitMode(3));
  EXPECT_TRUE(f.LockAll());
  EXPECT_TRUE(f.WriteAt(0, "c", 1));
  EXPECT_EQ(fault.Calls(Op::kCommit), 1);
  EXPECT_TRUE(f.Unlock());
  EXPECT_EQ(fault.Calls(Op::kCommit), 2);
  fault.Fail(Op::kCommit, 1, dos::kWriteFault);
  // The lock is already released here, yet Unlock still commits the pending write. One failure is
  // enough to make it return false: unlike a failed read, the commit is not repeated.
  EXPECT_TRUE(f.WriteAt(0, "d", 1));
  EXPECT_FALSE(f.Unlock());
  EXPECT_EQ(f.Status, dos::kWriteFault);
  EXPECT_EQ(reports, (std::vector<Report>{{dos::kWriteFault, kSubCommit, path}}));
  f.Close();
  // Set by hand so that Commit has something outstanding and cannot succeed merely because there
  // is nothing to write.
  f.Dirty = true;
  EXPECT_FALSE(f.Commit());  // closed: false, no report
  EXPECT_EQ(reports.size(), 1u);
}

TEST_F(DiskFileTest, FileSizeFailure) {
  std::string path = MakeFile("f", "0123");
  TDiskFile f(path, kAccessRead);
  ASSERT_TRUE(f.Open());
  // The size is found by seeking. One failed seek gives -1, so callers must check for a negative
  // result before calculating with it.
  fault.Fail(Op::kSeek, 1, dos::kInvalidHandle);
  EXPECT_EQ(f.FileSize(), -1);
  EXPECT_EQ(reports, (std::vector<Report>{{dos::kInvalidHandle, kSubFileSize, path}}));
}

TEST_F(DiskFileTest, UnlockFailureKeepsTheLockRecorded) {
  std::string path = MakeFile("f", "0123");
  TDiskFile f(path, kSharedReadWrite);
  ASSERT_TRUE(f.Open());
  ASSERT_TRUE(f.LockRegion(0, 4));
  fault.Fail(Op::kUnlock, 1, dos::kLockViolation, -1);
  EXPECT_FALSE(f.Unlock());
  // The region is still held on the platform, so the record must stay. If Locked were cleared, a
  // later Unlock would have nothing to release.
  EXPECT_TRUE(f.Locked);
  EXPECT_EQ(reports, (std::vector<Report>{{dos::kLockViolation, kSubUnlock, path}}));
  // A code of 0 replaces the standing fault, so the next unlock goes through.
  fault.Fail(Op::kUnlock, 1, 0);
  EXPECT_TRUE(f.Unlock());
  EXPECT_FALSE(f.Locked);
}

TEST_F(DiskFileTest, RegistryShutdownReleasesLocksWithoutClosing) {
  std::string path = MakeFile("f", "0123");
  InitOpenFiles();
  TDiskFile f(path, kSharedReadWrite);
  ASSERT_TRUE(f.Open());
  ASSERT_TRUE(f.LockAll());
  // A second platform handle serves as witness: its lock attempt is refused while f holds the file
  // and succeeds once shutdown has released it.
  int32_t other = Env().OpenFile(path, kAccessReadWrite);
  ASSERT_EQ(Env().LockRegion(other, 0, 1), dos::kLockViolation);
  RunShutdown();
  EXPECT_EQ(OpenFiles, nullptr);
  EXPECT_EQ(Env().LockRegion(other, 0, 1), 0);
  EXPECT_FALSE(f.Closed);
  // Shutdown releases the locks on the platform but leaves the objects alone, so Locked no longer
  // matches the real state. Close must cope with that, and with the missing registry, without a
  // report.
  EXPECT_TRUE(f.Locked);  // flags untouched
  char c;
  EXPECT_TRUE(f.ReadAt(0, &c, 1));
  Env().Close(other);
  EXPECT_TRUE(f.Close());
  EXPECT_TRUE(reports.empty());
}

TEST_F(DiskFileTest, QuitDuringRetryIsCarriedOutAfterTheOperation) {
  std::string path = MakeFile("f", "0123456789");
  // The block runs in a child process. Its objects and counters are lost to this one, so the hook
  // prints them to stderr, where the pattern checks them; the file on disk is the other trace that
  // remains.
  EXPECT_EXIT(
      {
        fault.ThrowOnExit = false;
        fault.QuitOnMessageCall = 1;
        fault.QuitCode = 3;
        TDiskFile f(path, kAccessReadWrite);
        EXPECT_TRUE(f.Open());
        InstallShutdown([&] {
          // Runs while WriteAt has not yet returned. The quit arrived during the first wait, but
          // two failures and a successful third attempt came before it was carried out, hence
          // status 0 and position 2.
          std::fprintf(stderr, "shutdown: status %d, position %lld, %zu reports\n", f.Status,
                       static_cast<long long>(f.Position), reports.size());
        });
        fault.Fail(Op::kWrite, 1, dos::kWriteFault, 2);  // the third attempt succeeds
        (void)f.WriteAt(0, "ab", 2);                     // the quit ends the process inside
        std::fprintf(stderr, "returned to the caller\n");
      },
      ::testing::ExitedWithCode(3), "shutdown: status 0, position 2, 0 reports");
  EXPECT_EQ(ReadBytes(path), "ab23456789");
}

TEST_F(DiskFileTest, QuitDuringANestedRetryWaitsForTheOuterOperation) {
  // The quit arrives while the header write waits; the header is written and
  // its region unlocked before the program ends.
  std::string path = MakeFile("t.dbf", std::string(64, '\0'));
  // The header write is an inner operation of UpdateHeader. Ending the program as soon as that
  // write succeeded would leave the header region locked and HeaderState at 3. The pattern ends in
  // a newline and $, so no text may follow the hook's line.
  EXPECT_EXIT(
      {
        fault.ThrowOnExit = false;
        fault.QuitOnMessageCall = 1;
        TestTable t(path, kSharedReadWrite);
        EXPECT_TRUE(t.Open());
        t.HeaderState = 3;
        t.RecCount = 5;
        int unlocks = fault.Calls(Op::kUnlock);
        InstallShutdown([&] {
          std::fprintf(stderr, "shutdown: state %d, unlocks %d\n", t.HeaderState,
                       fault.Calls(Op::kUnlock) - unlocks);
        });
        fault.Fail(Op::kWrite, 1, dos::kWriteFault, 2);
        (void)t.UpdateHeader();  // the quit ends the process inside
        std::fprintf(stderr, "returned to the caller\n");
      },
      ::testing::ExitedWithCode(0), "shutdown: state 2, unlocks 1\n$");
  // Offset 4 holds the low byte of the record count, which was set to 5.
  EXPECT_EQ(ReadBytes(path)[4], '\x05');
}

// ---- TIndexFile ----------------------------------------------------------------

TEST_F(DiskFileTest, IndexFileOpensAnExistingFile) {
  std::string path = MakeFile("Cust.ntx", std::string(1024, '\0'));
  // The name arrives with blanks and stray quotes around it. They are removed at both ends before
  // the file is opened, and the case of the name is kept.
  auto f = TestIndex::Init(nullptr, "  \"" + path + "\" \"", kAccessRead);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->FileName, path);
  EXPECT_EQ(f->ShortName, "Cust.ntx");
  EXPECT_FALSE(f->Closed);
  EXPECT_EQ(f->TagCount(), 0);
  // An index outside the range gives null, below zero as well as past the end, so callers can ask
  // without checking the count first.
  EXPECT_EQ(f->TagAt(0), nullptr);
  EXPECT_EQ(f->TagAt(-1), nullptr);
  EXPECT_EQ(f->NextPage, -1);
  EXPECT_EQ(f->Owner, nullptr);
  EXPECT_FALSE(f->RecNoOrdered);
  EXPECT_EQ(f->CommitMode, 0);
  EXPECT_TRUE(reports.empty());
}

TEST_F(DiskFileTest, IndexFileOnAMissingFileFailsSilently) {
  EXPECT_EQ(TestIndex::Init(nullptr, dir.file("missing.ntx"), kAccessRead), nullptr);
  EXPECT_TRUE(reports.empty());
  // The registry may not exist yet if nothing has been opened. In either case the failed object
  // must not have left an entry behind.
  EXPECT_EQ(OpenFiles == nullptr ? 0 : OpenFiles->Count(), 0);
}

TEST_F(DiskFileTest, IndexFileFailsWhenOpenOrCreateFails) {
  std::string path = MakeFile("a.ntx", "x");
  // Two failures are needed, because Open would otherwise succeed with its second attempt and the
  // object would be returned.
  fault.Fail(Op::kOpen, 1, dos::kTooManyOpenFiles, 2);  // and the read-access retry
  EXPECT_EQ(TestIndex::Init(nullptr, path, kAccessReadWrite), nullptr);
  fault.Fail(Op::kCreate, 1, dos::kAccessDenied);
  EXPECT_EQ(TestIndex::Init(nullptr, dir.file("b.ntx"), 15), nullptr);
  EXPECT_EQ(reports, (std::vector<Report>{{dos::kTooManyOpenFiles, kSubOpen, path},
                                          {dos::kAccessDenied, kSubCreate, dir.file("b.ntx")}}));
}

TEST_F(DiskFileTest, IndexFileModeFifteenCreates) {
  // Mode 15 asks for a new file and is not split into access and sharing bits: the result is
  // empty, writable and not shared.
  auto f = TestIndex::Init(nullptr, dir.file("New.ntx"), 15);
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(f->ReadOnly);
  EXPECT_FALSE(f->Shared);
  EXPECT_EQ(f->FileSize(), 0);
  EXPECT_TRUE(f->WriteAt(0, "page", 4));
  EXPECT_TRUE(std::filesystem::exists(dir.file("New.ntx")));
}

TEST_F(DiskFileTest, BareIndexNameTakesTheOwnersDirectory) {
  std::string table = MakeFile("Sales.dbf", std::string(32, '\0'));
  MakeFile("Sales.ntx", "x");
  TestTable owner(table, kAccessRead);
  // The directory comes from the owner's file name, so the table need not be open. The owner is
  // declared first and therefore outlives the index file that points to it.
  auto f = TestIndex::Init(&owner, " Sales.ntx ", kAccessRead);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->FileName, dir.file("Sales.ntx"));
  EXPECT_EQ(f->Owner, &owner);
}

// ---- The owner's header ----------------------------------------------------------

TEST_F(DiskFileTest, UpdateHeaderWritesDateCountsAndFlag) {
  std::string path = MakeFile("t.dbf", std::string(64, '\x03'));
  TestTable t(path, kSharedReadWrite);
  ASSERT_TRUE(t.Open());
  // The image is filled to match the file, as the test sets it up by hand. Bytes that UpdateHeader
  // does not set then keep the value 3 and are easy to tell from those it does.
  std::memset(t.HeaderImage, 0x03, sizeof t.HeaderImage);
  EXPECT_TRUE(t.UpdateHeader());  // nothing to do
  EXPECT_EQ(t.HeaderState, 0);
  // State 3 makes UpdateHeader write; at 0 the call above succeeded without doing anything. A
  // successful write leaves 2.
  t.HeaderState = 3;
  t.RecCount = 0x01020304;
  t.ChangeCounter = 7;
  t.ProductionIndex = true;
  fault.FakeDate = {2031, 12, 24, 3};
  // Taken after Open, which makes a trial lock of its own, so the difference of one belongs to
  // UpdateHeader.
  int locks = fault.Calls(Op::kLock);
  EXPECT_TRUE(t.UpdateHeader());
  EXPECT_EQ(fault.Calls(Op::kLock), locks + 1);
  EXPECT_EQ(t.HeaderState, 2);
  EXPECT_EQ(t.ChangeCounter, 8u);
  std::string b = ReadBytes(path);
  EXPECT_EQ(b[0], '\x03');  // the version byte is not touched
  // The year is stored without its century: 2031 gives 31 (0x1f), followed by month 12 (0x0c) and
  // day 24 (0x18).
  EXPECT_EQ(b.substr(1, 3), std::string("\x1f\x0c\x18", 3));
  // Counts are stored low byte first, so 0x01020304 appears as 04 03 02 01.
  EXPECT_EQ(b.substr(4, 4), std::string("\x04\x03\x02\x01", 4));
  // The change counter is raised before it is written, so the file holds 8 and not the 7 set
  // above.
  EXPECT_EQ(b.substr(16, 4), std::string("\x08\0\0\0", 4));
  EXPECT_EQ(b[28], '\x01');
  EXPECT_EQ(b.substr(32), std::string(32, '\x03'));
  EXPECT_FALSE(t.Locked);  // the header region was released
  EXPECT_TRUE(reports.empty());
}

TEST_F(DiskFileTest, UpdateHeaderLockFailure) {
  std::string path = MakeFile("t.dbf", std::string(32, '\0'));
  TestTable t(path, kSharedReadWrite);
  ASSERT_TRUE(t.Open());
  t.HeaderState = 3;
  fault.Fail(Op::kLock, 1, dos::kLockViolation, -1);
  EXPECT_FALSE(t.UpdateHeader());
  EXPECT_EQ(t.Status, dos::kLockViolation);
  // The state stays at 3 so that a later call tries again. The report names the header operation,
  // kSubTableHeader, rather than the lock that failed inside it.
  EXPECT_EQ(t.HeaderState, 3);
  EXPECT_EQ(ReadBytes(path), std::string(32, '\0'));
  EXPECT_EQ(reports, (std::vector<Report>{{dos::kLockViolation, kSubTableHeader, path}}));
  // Locking not available (1) counts as success.
  fault.Fail(Op::kLock, 1, dos::kInvalidFunction, -1);
  EXPECT_TRUE(t.UpdateHeader());
  EXPECT_EQ(t.HeaderState, 2);
  // A table locked already takes no header lock; a read-only one writes nothing.
  t.HeaderState = 3;
  t.TableLocked = true;
  // Every lock attempt would now fail, so success shows that none was made while TableLocked is
  // set.
  fault.Fail(Op::kLock, 1, dos::kLockViolation, -1);
  EXPECT_TRUE(t.UpdateHeader());
  TestTable ro(path, kAccessRead);
  ro.HeaderState = 3;
  EXPECT_TRUE(ro.UpdateHeader());
  // The call succeeds for a read-only table but leaves the state alone, as nothing was written.
  EXPECT_EQ(ro.HeaderState, 3);
  EXPECT_EQ(reports.size(), 1u);
}

}  // namespace
}  // namespace keyscope

namespace keyscope {
namespace {

// Write-behind: the file ends up as unbuffered writes would leave it, in
// fewer platform writes, and sectors never written keep their old bytes.
TEST_F(DiskFileTest, WriteBufferLeavesTheBytesOfPlainWrites) {
  constexpr uint32_t kPage = 512;
  // The dots mark old contents: a hole that the buffer filled by mistake would show up as a
  // difference from the plain file.
  const std::string old(64 * kPage, '.');
  struct Write {
    int64_t pos;
    uint32_t count;
  };
  // Each write uses its own letter, from 'a' on. The first case gives page 0 'a', page 1 'b' and
  // then 'd', page 2 'b', page 4 'c' and page 5 'e', while page 3 keeps its dots. A lost or
  // reordered write therefore changes the result.
  const std::vector<std::vector<Write>> cases = {
      // Ascending pages, one skipped (a hole), one written twice.
      {{0, kPage}, {kPage, 2 * kPage}, {4 * kPage, kPage}, {kPage, kPage}, {5 * kPage, kPage}},
      // A page below the window after it moved on; one past the window's end.
      {{10 * kPage, kPage},
       {11 * kPage, kPage},
       {2 * kPage, kPage},
       {12 * kPage, kPage},
       {int64_t{10} * kPage + kWriteWindow, kPage}},
      // Unaligned writes go straight out, the held ones first.
      {{3 * kPage, kPage}, {3 * kPage + 7, 20}, {kPage - 3, 9}, {4 * kPage, kPage}},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE("case " + std::to_string(c));
    std::string plainPath = MakeFile("plain" + std::to_string(c), old);
    std::string heldPath = MakeFile("held" + std::to_string(c), old);
    TDiskFile plain(plainPath, kAccessReadWrite), held(heldPath, kAccessReadWrite);
    ASSERT_TRUE(plain.Open());
    ASSERT_TRUE(held.Open());
    held.BeginWriteBuffer();
    const int before = fault.Calls(Op::kWrite);
    int plainWrites = 0;
    for (size_t i = 0; i < cases[c].size(); ++i) {
      const Write& w = cases[c][i];
      const std::string bytes(w.count, static_cast<char>('a' + i));
      const int mark = fault.Calls(Op::kWrite);
      ASSERT_TRUE(plain.WriteAt(w.pos, bytes.data(), w.count));
      // Both files share one write counter. The plain writes are measured one by one here and
      // later subtracted from the total to leave those of the buffered file.
      plainWrites += fault.Calls(Op::kWrite) - mark;
      ASSERT_TRUE(held.WriteAt(w.pos, bytes.data(), w.count));
      // Position moves on as after a real write, even when the bytes are still held, so writes
      // that continue from it work the same with buffering.
      EXPECT_EQ(held.Position, w.pos + w.count);
    }
    // A read sees what is held.
    char probe[16];
    ASSERT_TRUE(held.ReadAt(cases[c][0].pos, probe, sizeof probe));
    // Checking one byte is deliberate: in the third case a later write replaces bytes from offset
    // 7 of this page, while the first byte stays 'a' in all cases.
    EXPECT_EQ(probe[0], 'a');
    EXPECT_TRUE(held.EndWriteBuffer());
    // Counted after EndWriteBuffer, so the writes that empty the buffer are included.
    const int heldWrites = fault.Calls(Op::kWrite) - before - plainWrites;
    // The first two cases have neighbouring or repeated pages that can be joined, so fewer writes
    // are required. The third sends unaligned writes straight out and need only be no worse.
    if (c < 2) {
      EXPECT_LT(heldWrites, plainWrites);
    } else {
      EXPECT_LE(heldWrites, plainWrites);
    }
    EXPECT_TRUE(plain.Close());
    EXPECT_TRUE(held.Close());
    EXPECT_EQ(ReadBytes(heldPath), ReadBytes(plainPath));
  }
  EXPECT_TRUE(reports.empty());
}

TEST_F(DiskFileTest, WriteBufferReportsAFailedWriteOfHeldPages) {
  std::string path = MakeFile("f", std::string(4096, '.'));
  TDiskFile f(path, kAccessReadWrite);
  ASSERT_TRUE(f.Open());
  f.BeginWriteBuffer();
  const std::string page(512, 'x');
  ASSERT_TRUE(f.WriteAt(0, page.data(), 512));
  ASSERT_TRUE(f.WriteAt(512, page.data(), 512));
  // Set after both writes were accepted. They returned true while their bytes were merely held, so
  // the full disk comes to light in EndWriteBuffer, whose result must therefore be checked.
  fault.Fail(Op::kWrite, 1, dos::kDiskFull, -1);
  EXPECT_FALSE(f.EndWriteBuffer());
  EXPECT_EQ(reports, (std::vector<Report>{{dos::kDiskFull, kSubWrite, path}}));
  fault.Fail(Op::kWrite, 1, 0, 0);
  // Buffering ended: the next write goes straight out.
  const int before = fault.Calls(Op::kWrite);
  ASSERT_TRUE(f.WriteAt(1024, page.data(), 512));
  // Exactly one platform write, at once: the failed EndWriteBuffer neither left buffering on nor
  // kept the old pages for another attempt.
  EXPECT_EQ(fault.Calls(Op::kWrite), before + 1);
}

}  // namespace
}  // namespace keyscope
