// keyscope and other processes at once: readers share a file with the
// programs that have it open and take their byte locks, a command that
// replaces a file is refused (or waits, with --wait) while another program
// has it open, and a rebuild killed at any moment leaves the old file or
// the new one, nothing beside it and no run file. Every child process is
// waited for with a time limit and killed when it overstays.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/run_cli.h"
#include "engine/base/disk_file.h"
#include "engine/base/platform.h"
#include "support/dbf_writer.h"
#include "support/file_bytes.h"
#include "support/fixtures.h"
#include "support/process.h"

namespace keyscope::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Another program's open of a file, as the xBase applications hold one:
// the share mode (shared or exclusive use) and optionally one byte lock (a
// classic record lock) at lockAt, for the object's life. Taken through the
// platform layer, so flock and fcntl locks on POSIX, FILE_SHARE_* and
// LockFileEx on Windows; the handle is not inherited by keyscope.
class OtherOpen {
 public:
  OtherOpen(const std::string& path, bool exclusive, int64_t lockAt = -1, bool write = false) {
    handle_ = Env().OpenFile(path, kAccessReadWrite | (exclusive ? kShareDenyAll : kShareDenyNone));
    held_ = handle_ > 0 && Env().ShareFile(handle_, exclusive) == 0;
    if (held_ && lockAt >= 0) held_ = Env().LockBytes(handle_, lockAt, 1, write) == 0;
  }
  ~OtherOpen() {
    if (handle_ > 0) Env().Close(handle_);
  }
  bool held() const { return held_; }

 private:
  int32_t handle_ = -1;
  bool held_ = false;
};

constexpr int64_t kFoxProIndexLock = 0x7FFFFFFE;

using Child = std::unique_ptr<ChildProcess>;

// A keyscope process started in the background, its temporary files in
// tmpdir; standard error goes to errFile when given, else nowhere. Null when
// it cannot start.
Child Start(const std::vector<std::string>& args, const std::string& tmpdir,
            const std::string& errFile = "") {
  ChildIo io;
  io.err = errFile;
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) io.env.emplace_back(name, tmpdir);
  Child child = std::make_unique<ChildProcess>();
  if (!child->Start(KEYSCOPE_CLI, args, io)) child.reset();
  return child;
}

// The exit status; -1 when it was killed or overstayed (then it is killed).
int Wait(const Child& child, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto start = Clock::now();
  const int status = child->Wait(static_cast<int>(limit.count() * 1000));
  if (status == -1 && Clock::now() - start >= limit)
    ADD_FAILURE() << "a keyscope process overstayed";
  return status;
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted to make two listings
  // comparable.
  std::sort(names.begin(), names.end());
  return names;
}

bool LockError(const CliResult& r) {
  // Status 2 is shared with other errors, so the code in the message is needed to tell a lock that
  // was not obtained.
  return r.status == 2 && r.err.find("Ordix Error 33, SubCode 1112") != std::string::npos;
}

// Refused because another program has the named file open.
bool InUse(const CliResult& r, const std::string& path) {
  return r.status == 2 && r.err.find("Ordix Error 32, SubCode 1117, " + path +
                                     ": in use by another program") != std::string::npos;
}

// Builds one large table, a CDX with two tags and an NTX with one order, then lets the tests set
// commands, locks and kills against each other on those files.
class CliLock : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(scratch_.path() / "tmp");
    tmp_ = (scratch_.path() / "tmp").string();
    DbfWriter w;
    w.Field("NAME", 'C', 12).Field("AMOUNT", 'N', 8, 2);
    // 7919 shares no factor with 100000, so the 60000 names are all different and come out of key
    // order: record 1 is N7919, record 13 is N2947. AMOUNT repeats every 977 records, which gives
    // each value 61 or 62 duplicates.
    for (int i = 0; i < kRecords; ++i)
      w.Record({"N" + std::to_string((i * 7919) % 100000), std::to_string(i % 977)});
    table_ = scratch_.file("big.dbf");
    w.Write(table_);
    for (const char* ext : {"cdx", "ntx"}) {
      std::string path = scratch_.file(std::string("big.") + ext);
      std::vector<std::string> args = {"index", table_, path, "--key", "NAME", "--quiet"};
      if (std::string(ext) == "cdx") args.insert(args.end(), {"--tag", "NAME"});
      CliResult r = RunCli(args);
      ASSERT_EQ(r.status, 0) << r.err;
    }
    // Adds a second tag to the existing CDX, so rebuilding that file has to carry more than one.
    CliResult r = RunCli({"index", table_, Cdx(), "--tag", "AMOUNT", "--key", "AMOUNT", "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string Cdx() const { return scratch_.file("big.cdx"); }
  std::string Ntx() const { return scratch_.file("big.ntx"); }
  void ExpectSound(const std::string& path) {
    CliResult r = RunCli({"check", path, "--table", table_});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("no findings"), std::string::npos) << r.out;
  }

  // Sets how long a rebuild runs. The tests that overlap or kill rebuilds depend on that time, so
  // a much smaller table could let them pass without any overlap.
  static constexpr int kRecords = 60000;
  ScratchDir scratch_{"cli-lock"};
  std::string table_, tmp_;
  // Uses scratch_, so it must stay declared after it: members are initialized in order of
  // declaration.
  std::string errFile_ = scratch_.file("child.err");
};

TEST_F(CliLock, AWriterIsRefusedWhileAnotherProgramHasTheFileOpen) {
  for (const std::string& path : {Cdx(), Ntx()}) {
    SCOPED_TRACE(path);
    const std::string before = ReadBytes(path), table = ReadBytes(table_);
    for (const std::string& open : {path, table_}) {
      OtherOpen other(open, false);
      ASSERT_TRUE(other.held());
      const auto start = Clock::now();
      CliResult r = RunCli({"reindex", path, "--table", table_});
      EXPECT_TRUE(InUse(r, open)) << r.status << " " << r.err;
      EXPECT_LT(Clock::now() - start, std::chrono::seconds(3)) << "it waited";
      r = RunCli({"index", table_, path, "--tag", "OTHER", "--key", "AMOUNT"});
      EXPECT_TRUE(InUse(r, open)) << r.status << " " << r.err;
      EXPECT_EQ(ReadBytes(path), before);
      EXPECT_EQ(ReadBytes(table_), table);
    }
  }
}

TEST_F(CliLock, ReadersShareTheFileAndTakeItsLocks) {
  {
    // An application with the file open, reading it: readers go on.
    OtherOpen app(Cdx(), false, kFoxProIndexLock, false);
    ASSERT_TRUE(app.held());
    CliResult r = RunCli({"tags", Cdx()});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  {
    // Changing the index: readers wait for the lock, then give up.
    OtherOpen app(Cdx(), false, kFoxProIndexLock, true);
    ASSERT_TRUE(app.held());
    CliResult r = RunCli({"keys", Cdx()});
    EXPECT_TRUE(LockError(r)) << r.status << " " << r.out << r.err;
    r = RunCli({"keys", Cdx(), "--lock-scheme", "none"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  // Exclusive use (a rebuild in another program): readers wait, then give up.
  OtherOpen rebuild(Cdx(), true);
  ASSERT_TRUE(rebuild.held());
  CliResult r = RunCli({"check", Cdx()});
  EXPECT_TRUE(InUse(r, Cdx())) << r.status << " " << r.out << r.err;
}

TEST_F(CliLock, AWriterWithWaitGoesOnOnceTheOtherProgramCloses) {
  Child child;
  {
    OtherOpen other(Ntx(), false);
    ASSERT_TRUE(other.held());
    child = Start({"reindex", Ntx(), "--table", table_, "--quiet", "--wait", "20"}, tmp_, errFile_);
    ASSERT_TRUE(child);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  EXPECT_EQ(Wait(child), 0) << ReadBytes(errFile_);
  ExpectSound(Ntx());
}

TEST_F(CliLock, TwoWritersAtOnceNeverInterleave) {
  for (const std::string& path : {Cdx(), Ntx()}) {
    SCOPED_TRACE(path);
    Child a = Start({"reindex", path, "--table", table_, "--quiet"}, tmp_);
    Child b = Start({"reindex", path, "--table", table_, "--quiet"}, tmp_);
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    int sa = Wait(a), sb = Wait(b);
    EXPECT_TRUE(sa == 0 || sa == 2) << sa;
    EXPECT_TRUE(sb == 0 || sb == 2) << sb;
    EXPECT_TRUE(sa == 0 || sb == 0) << "neither rebuild ran";
    ExpectSound(path);
  }
  // Two new tags into one CDX at once: each waits for the other.
  Child a = Start(
      {"index", table_, Cdx(), "--tag", "T1", "--key", "AMOUNT", "--quiet", "--wait", "20"}, tmp_);
  Child b = Start(
      {"index", table_, Cdx(), "--tag", "T2", "--key", "NAME", "--quiet", "--wait", "20"}, tmp_);
  ASSERT_TRUE(a && b);
  int sa = Wait(a), sb = Wait(b);
  ExpectSound(Cdx());
  CliResult r = RunCli({"tags", Cdx()});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* tag : {"NAME", "AMOUNT"}) EXPECT_NE(r.out.find(tag), std::string::npos) << tag;
  EXPECT_EQ(sa == 0, r.out.find("T1") != std::string::npos) << r.out;
  EXPECT_EQ(sb == 0, r.out.find("T2") != std::string::npos) << r.out;
  EXPECT_TRUE(sa == 0 || sb == 0);
}

TEST_F(CliLock, AReaderDuringARebuildNeverSeesAHalfBuiltFile) {
  // The rebuild waits for exclusive use while a reader has the file open.
  Child writer = Start({"reindex", Cdx(), "--table", table_, "--quiet", "--wait", "30"}, tmp_);
  ASSERT_TRUE(writer);
  for (int i = 0; i < 5; ++i) {
    CliResult r = RunCli({"check", Cdx(), "--table", table_});
    // Waited and read a whole file, or gave up: never a finding.
    EXPECT_TRUE(r.status == 0 || InUse(r, Cdx())) << r.status << " " << r.out << r.err;
  }
  EXPECT_EQ(Wait(writer), 0);
}

TEST_F(CliLock, AKilledRebuildLeavesTheOldFileOrTheNewOne) {
  const std::vector<std::string> names = Names(scratch_.path());
  for (const std::string& path : {Cdx(), Ntx()}) {
    for (int ms : {0, 2, 10, 30, 80, 200, 500}) {
      SCOPED_TRACE(path + " killed after " + std::to_string(ms) + " ms");
      Child child = Start({"reindex", path, "--table", table_, "--quiet"}, tmp_);
      ASSERT_TRUE(child);
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      child->Kill();
      Wait(child);
      ExpectSound(path);
      EXPECT_TRUE(fs::is_empty(tmp_)) << "a run file was left behind";
      // A writer killed between naming its new file and renaming it keeps
      // that hidden name; the next writer removes it.
      if (Names(scratch_.path()) != names) {
        CliResult r = RunCli({"reindex", path, "--table", table_, "--quiet"});
        EXPECT_EQ(r.status, 0) << r.err;
      }
      EXPECT_EQ(Names(scratch_.path()), names) << "a file was left beside the index";
    }
  }
}

TEST_F(CliLock, AWriterRemovesTheNameAKilledWriterLeft) {
  const std::vector<std::string> names = Names(scratch_.path());
  const std::string left = scratch_.file(".big.ntx.0123ABCD.new");
  const std::string other = scratch_.file(".big.ntx.0123ABCD.old");
  for (const std::string& f : {left, other}) WriteBytes(f, std::string("x"));
  CliResult r = RunCli({"keys", Ntx()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(left)) << "a reader removes nothing";
  r = RunCli({"reindex", Ntx(), "--table", table_, "--quiet"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(other)) << "only names of the writer's own form go";
  fs::remove(other);
  EXPECT_EQ(Names(scratch_.path()), names);
  ExpectSound(Ntx());
}

}  // namespace
}  // namespace keyscope::testing
