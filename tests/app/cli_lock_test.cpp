// keyscope and other processes at once: readers share a file with the
// programs that have it open and take their byte locks, a command that
// replaces a file is refused (or waits, with --wait) while another program
// has it open, and a rebuild killed at any moment leaves the old file or
// the new one, nothing beside it and no run file. Every child process is
// waited for with a time limit and killed when it overstays.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/run_cli.h"
#include "support/dbf_writer.h"
#include "support/file_bytes.h"
#include "support/fixtures.h"

namespace keyscope::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Another program's open of a file, as the xBase applications hold one:
// the share mode (flock, shared or exclusive use) and optionally one byte
// lock (a classic record lock) at lockAt, for the object's life.
class OtherOpen {
 public:
  OtherOpen(const std::string& path, bool exclusive, int64_t lockAt = -1, bool write = false) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);  // not inherited by keyscope
    held_ = fd_ >= 0 && ::flock(fd_, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0;
    if (held_ && lockAt >= 0) {
      struct flock fl = {};
      fl.l_type = write ? F_WRLCK : F_RDLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = lockAt;
      fl.l_len = 1;
      held_ = ::fcntl(fd_, F_SETLK, &fl) == 0;
    }
  }
  ~OtherOpen() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

constexpr int64_t kFoxProIndexLock = 0x7FFFFFFE;

// A keyscope process started in the background; standard error goes to
// TMPDIR/../NAME.err when name is given, else nowhere.
pid_t Start(const std::vector<std::string>& args, const std::string& tmpdir,
            const std::string& errFile = "/dev/null") {
  std::vector<std::string> all = {KEYSCOPE_CLI};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = {"TMPDIR=" + tmpdir, "PATH=/usr/bin:/bin"};
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = -1;
  if (posix_spawn(&pid, KEYSCOPE_CLI, &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The exit status; -1 when it was killed or overstayed (then it is killed).
int Wait(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = Clock::now() + limit;
  int wstatus = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &wstatus, WNOHANG);
    if (r == pid) return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    if (r < 0) return -1;
    if (Clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      ADD_FAILURE() << "a keyscope process overstayed";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool LockError(const CliResult& r) {
  return r.status == 2 && r.err.find("Ordix Error 33, SubCode 1112") != std::string::npos;
}

// Refused because another program has the named file open.
bool InUse(const CliResult& r, const std::string& path) {
  return r.status == 2 && r.err.find("Ordix Error 32, SubCode 1117, " + path +
                                     ": in use by another program") != std::string::npos;
}

class CliLock : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(scratch_.path() / "tmp");
    tmp_ = (scratch_.path() / "tmp").string();
    DbfWriter w;
    w.Field("NAME", 'C', 12).Field("AMOUNT", 'N', 8, 2);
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

  static constexpr int kRecords = 60000;
  ScratchDir scratch_{"cli-lock"};
  std::string table_, tmp_;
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
  pid_t pid;
  {
    OtherOpen other(Ntx(), false);
    ASSERT_TRUE(other.held());
    pid = Start({"reindex", Ntx(), "--table", table_, "--quiet", "--wait", "20"}, tmp_, errFile_);
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  }
  EXPECT_EQ(Wait(pid), 0) << ReadBytes(errFile_);
  ExpectSound(Ntx());
}

TEST_F(CliLock, TwoWritersAtOnceNeverInterleave) {
  for (const std::string& path : {Cdx(), Ntx()}) {
    SCOPED_TRACE(path);
    pid_t a = Start({"reindex", path, "--table", table_, "--quiet"}, tmp_);
    pid_t b = Start({"reindex", path, "--table", table_, "--quiet"}, tmp_);
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    int sa = Wait(a), sb = Wait(b);
    EXPECT_TRUE(sa == 0 || sa == 2) << sa;
    EXPECT_TRUE(sb == 0 || sb == 2) << sb;
    EXPECT_TRUE(sa == 0 || sb == 0) << "neither rebuild ran";
    ExpectSound(path);
  }
  // Two new tags into one CDX at once: each waits for the other.
  pid_t a = Start(
      {"index", table_, Cdx(), "--tag", "T1", "--key", "AMOUNT", "--quiet", "--wait", "20"}, tmp_);
  pid_t b = Start(
      {"index", table_, Cdx(), "--tag", "T2", "--key", "NAME", "--quiet", "--wait", "20"}, tmp_);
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
  pid_t writer = Start({"reindex", Cdx(), "--table", table_, "--quiet", "--wait", "30"}, tmp_);
  ASSERT_GT(writer, 0);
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
      pid_t pid = Start({"reindex", path, "--table", table_, "--quiet"}, tmp_);
      ASSERT_GT(pid, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      ::kill(pid, SIGKILL);
      Wait(pid);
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
