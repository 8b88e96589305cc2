// keyscope beside a running application: hb-live (Harbour's DBFCDX and
// DBFNTX drivers, shared mode, record locks) appends, changes, deletes and
// seeks in a table and its indexes while keyscope reads, checks and tries to
// replace them. The application runs
// a few hundred operations (1 ms pauses) so that each test takes seconds;
// every process is waited for with a time limit and killed when it
// overstays. Skipped when the peer programs are absent; not built for
// Windows, where the peers (Linux programs) cannot run.
#ifndef _WIN32
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "app/run_cli.h"
#include "keyscope/keyscope.h"
#include "support/fixtures.h"
#include "support/peers.h"

namespace keyscope::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kOps = 250;  // 1 ms pauses: Harbour sleeps about 20 ms each
// The whole run beside keyscope's commands: about 70 s.
constexpr int kFullRunOps = 3000;

fs::path PeerBin() {
  return FixtureDir().parent_path() / "peers" / "bin";
}

// The application, started in dir on table and its index files.
class Application {
 public:
  Application(const fs::path& dir, const std::string& rdd, const std::vector<std::string>& files,
              int ops = kOps)
      : out_((dir / "live.out").string()), limit_(std::chrono::seconds(std::max(90, ops / 15))) {
    std::vector<std::string> args = {
        (PeerBin() / "hb-live").string(), "sample.dbf", rdd, std::to_string(ops), "7", "1"};
    args.insert(args.end(), files.begin(), files.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Application() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int ws;
      ::waitpid(pid_, &ws, 0);
    }
  }
  bool Started() const { return pid_ > 0; }
  bool Running() {
    if (pid_ <= 0) return false;
    int ws = 0;
    if (::waitpid(pid_, &ws, WNOHANG) != pid_) {
      if (Clock::now() - start_ < limit_) return true;
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &ws, 0);
      ADD_FAILURE() << "the application overstayed";
    }
    status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    pid_ = -1;
    return false;
  }
  // Its exit status and its report, once it has ended.
  int Status() const { return status_; }
  nlohmann::json Report() const {
    std::ifstream in(out_);
    std::string line;
    std::getline(in, line);
    return nlohmann::json::parse(line, nullptr, false);
  }

 private:
  std::string out_;
  pid_t pid_ = -1;
  int status_ = -1;
  std::chrono::seconds limit_;
  Clock::time_point start_ = Clock::now();
};

uint64_t Inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

bool InUse(const CliResult& r) {
  return r.status == 2 && r.err.find("SubCode 1117") != std::string::npos &&
         r.err.find("in use by another program") != std::string::npos;
}

struct LiveCase {
  const char* rdd;
  const char* index;
  const char* tag;  // for keys and seek; empty: the file's one order
};

class LiveFiles : public ::testing::TestWithParam<LiveCase> {
 protected:
  void SetUp() override {
    if (!fs::exists(PeerBin() / "hb-live")) GTEST_SKIP() << "no peer programs";
    for (const char* ext : {"dbf", "cdx", "ntx"})
      fs::copy_file(std::string(KEYSCOPE_SOURCE_DIR) + "/samples/sample." + ext,
                    dir_.file(std::string("sample.") + ext));
  }
  std::string Table() const { return dir_.file("sample.dbf"); }
  std::string Index() const { return dir_.file(GetParam().index); }
  void ExpectSound(Application& app) {
    EXPECT_EQ(app.Status(), 0);
    const nlohmann::json report = app.Report();
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report.value("sound", false), true) << report.dump();
    EXPECT_EQ(report.value("missed_seeks", -1), 0) << report.dump();
  }

  // A reader is refused as in use only by the waiting rebuild, once the
  // application has closed the files at its very end.
  bool RefusedAtTheEnd(Application& app, const CliResult& r) {
    if (!InUse(r)) return false;
    const auto until = Clock::now() + std::chrono::seconds(5);
    while (app.Running() && Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(app.Running()) << r.err;
    return true;
  }

  ScratchDir dir_{"live"};
};

// check --table never finds what is not there, the readers never fail, and
// every replacement is refused while the application has the files open; a
// rebuild that waits goes on once it has closed them.
TEST_P(LiveFiles, KeyscopeBesideARunningApplication) {
  const LiveCase& c = GetParam();
  const std::string index = Index(), table = Table();
  const uint64_t inode = Inode(index);
  Application app(dir_.path(), c.rdd, {c.index}, kFullRunOps);
  ASSERT_TRUE(app.Started());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  CliResult waiting;
  std::thread rebuild([&] {
    waiting = RunCli({"reindex", index, "--table", table, "--quiet", "--wait", "240"}, "",
                     std::nullopt, 250000);
  });
  std::vector<std::string> tagArgs;
  if (*c.tag != '\0') tagArgs = {"--tag", c.tag};
  int rounds = 0, refused = 0;
  while (app.Running()) {
    ++rounds;
    CliResult r = RunCli({"check", index, "--table", table});
    if (RefusedAtTheEnd(app, r)) break;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::vector<std::string> keys = {"keys", index};
    keys.insert(keys.end(), tagArgs.begin(), tagArgs.end());
    r = RunCli(keys);
    if (RefusedAtTheEnd(app, r)) break;
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> seek = {"seek", index, "A"};
    seek.insert(seek.end(), tagArgs.begin(), tagArgs.end());
    r = RunCli(seek);
    if (RefusedAtTheEnd(app, r)) break;
    EXPECT_TRUE(r.status == 0 || r.status == 1) << r.err;
    r = RunCli({"tags", index});
    if (RefusedAtTheEnd(app, r)) break;
    EXPECT_EQ(r.status, 0) << r.err;
    if (!app.Running()) break;
    r = RunCli({"reindex", index, "--table", table});
    std::vector<std::string> build = {"index", table, index, "--key", "NAME", "--quiet"};
    if (std::string(c.rdd) == "CDX") build.insert(build.end(), {"--tag", "OTHER"});
    CliResult b = RunCli(build);
    if (Inode(index) != inode) {
      // The waiting rebuild went through, refusing these two: only once the
      // application had closed the files, the last thing it does before it
      // ends.
      const auto until = Clock::now() + std::chrono::seconds(1);
      while (app.Running() && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_FALSE(app.Running()) << "the file was replaced under the application";
      break;
    }
    if (!InUse(r) || !InUse(b)) {
      // Only the application's very end, once it has closed the files, lets
      // a replacement through.
      const auto until = Clock::now() + std::chrono::seconds(5);
      while (app.Running() && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      EXPECT_FALSE(app.Running()) << r.status << " " << r.err << b.status << " " << b.err;
      break;
    }
    ++refused;
  }
  rebuild.join();
  ExpectSound(app);
  EXPECT_GT(rounds, 3);
  EXPECT_GT(refused, 0);
  // The waiting rebuild ran once the application had closed the files.
  // (Its file may reuse the first file's inode number when the loop's last
  // rebuild got through first and freed it, so the number proves nothing.)
  EXPECT_EQ(waiting.status, 0) << waiting.err;
  CliResult r = RunCli({"check", index, "--table", table});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The host's record n of sample.dbf (NAME C20, CITY C15, AMOUNT N10.2,
// BORN D8), with values the application never gives (digits in NAME, an
// AMOUNT past 9,999.99, a date before 1990): every key of it is the host's.
std::string HostRecord(int n) {
  char record[64];
  std::snprintf(record, sizeof record, " %-20s%-15s%10.2f%04d%02d%02d",
                ("HOST" + std::to_string(1000 + n)).c_str(), "HOSTVILLE", 20000.0 + n,
                1950 + n / 336, 1 + n / 28 % 12, 1 + n % 28);
  return record;
}

// A host appends records beside the application through the embedding API,
// open shared as the application has the files: each append under the
// table's append lock, the index write lock taken before the record is
// written (so no seek of the application reads the record before its keys)
// and its keys inserted under it, which moves the change marks. Much of the
// table (here about three records in four) is the host's, so many of the
// application's seeks of records' own keys are of keys it did not write:
// none misses, and its last walk of every order, from the pages it holds,
// finds a key for every record. (With the marks left unmoved, most of
// its seeks missed, or it stopped on an error, and its writes lost keys.)
// Harbour, started afresh afterwards, seeks each host record by its key.
TEST_P(LiveFiles, HostInsertsReachTheApplication) {
  const LiveCase& c = GetParam();
  const std::string index = Index(), table = Table();
  const bool cdx = std::string(c.rdd) == "CDX";
  Application app(dir_.path(), c.rdd, {c.index});
  ASSERT_TRUE(app.Started());
  api::OpenOptions options;
  options.Table = table;
  options.Write = true;
  options.Shared = true;
  api::Result<std::unique_ptr<api::Index>> opened = api::Index::Open(index, options);
  ASSERT_TRUE(opened.Ok()) << opened.GetError().Line;
  std::unique_ptr<api::Index> host = std::move(opened).Value();
  EXPECT_EQ(host->GetLockScheme(), cdx ? api::LockScheme::FoxPro : api::LockScheme::Clipper);
  const int fd = ::open(table.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  uint8_t header[12];
  ASSERT_EQ(::pread(fd, header, sizeof header, 0), 12);
  const int headerLength = header[8] | header[9] << 8, recordLength = header[10] | header[11] << 8;
  ASSERT_EQ(recordLength, 54);
  // The host stops well before the application's 250 operations end, so
  // that its last walk counts a table nobody adds to: after 3 s (they take
  // at least 5: Harbour sleeps about 20 ms each), or once the application
  // has made 50 of the 87 appends its seed gives, whichever comes first.
  const auto stop = Clock::now() + std::chrono::seconds(3);
  int inserted = 0, theirs = 0;
  while (app.Running() && Clock::now() < stop && theirs < 50) {
    api::Result<int32_t> recNo = host->LockAppend();
    ASSERT_TRUE(recNo.Ok()) << recNo.GetError().Line;
    const int32_t r = recNo.Value();
    api::Result<void> locked = host->LockIndex();
    ASSERT_TRUE(locked.Ok()) << locked.GetError().Line;
    ASSERT_TRUE(host->LockRecord(r).Ok());
    const std::string record = HostRecord(inserted);
    ASSERT_EQ(::pwrite(fd, record.data(), record.size(),
                       headerLength + static_cast<off_t>(r - 1) * recordLength),
              static_cast<ssize_t>(record.size()));
    const uint8_t count[4] = {static_cast<uint8_t>(r), static_cast<uint8_t>(r >> 8),
                              static_cast<uint8_t>(r >> 16), static_cast<uint8_t>(r >> 24)};
    ASSERT_EQ(::pwrite(fd, count, 4, 4), 4);
    api::Result<void> done = host->AfterChange(r);
    ASSERT_TRUE(done.Ok()) << done.GetError().Line;
    ASSERT_TRUE(host->UnlockIndex().Ok());
    ASSERT_TRUE(host->UnlockAppend().Ok());
    ASSERT_TRUE(host->UnlockRecord(r).Ok());
    ++inserted;
    theirs =
        static_cast<int>((::lseek(fd, 0, SEEK_END) - headerLength) / recordLength) - 12 - inserted;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  host.reset();
  while (app.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ExpectSound(app);
  const nlohmann::json report = app.Report();
  EXPECT_GT(inserted, 40) << report.dump();
  EXPECT_GT(report.value("seeks", 0), 10);

  // Each host record that still has the host's NAME, sought afresh by
  // Harbour: by NAME in the CDX, by DTOS(BORN)+NAME in the NTX.
  std::string values;
  std::vector<int32_t> expected;
  const off_t size = ::lseek(fd, 0, SEEK_END);
  for (int32_t r = 1; headerLength + static_cast<off_t>(r) * recordLength <= size; ++r) {
    char record[54];
    ASSERT_EQ(::pread(fd, record, sizeof record, headerLength + static_cast<off_t>(r - 1) * 54),
              54);
    const std::string name(record + 1, 8), born(record + 46, 8);
    if (name.substr(0, 4) != "HOST" || name.find_first_not_of("0123456789", 4) != std::string::npos)
      continue;
    values += (cdx ? name : born + name) + "\n";
    expected.push_back(r);
  }
  ::close(fd);
  EXPECT_GT(expected.size(), static_cast<size_t>(inserted) / 2);
  const std::string valuesFile = dir_.file("values.txt");
  std::ofstream(valuesFile) << values;
  std::vector<std::string> args = {table, index, c.rdd, valuesFile};
  if (cdx) args.push_back("NAME");
  const PeerRun seeks = RunPeer("hb-seekmany", args, "", 30000);
  std::string found;
  for (int32_t r : expected) found += std::to_string(r) + "\n";
  EXPECT_EQ(seeks.out, found);
  EXPECT_EQ(seeks.status, 0);
  CliResult r = RunCli({"check", index, "--table", table});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(Formats, LiveFiles,
                         ::testing::Values(LiveCase{"CDX", "sample.cdx", "NAME"},
                                           LiveCase{"NTX", "sample.ntx", ""}),
                         [](const auto& info) { return std::string(info.param.rdd); });

struct LiveSyncCase {
  const char* name;
  const char* rdd;
  // The index files: the sample's, and tags added to them or files built
  // beside them with keyscope index (FILE:TAG:KEY[:unique]; TAG empty for
  // an NTX file).
  std::vector<std::string> files;
  std::vector<std::string> built;
};

void PrintTo(const LiveSyncCase& c, std::ostream* os) {
  *os << c.name;
}

class LiveSync : public ::testing::TestWithParam<LiveSyncCase> {
 protected:
  void SetUp() override {
    if (!fs::exists(PeerBin() / "hb-live")) GTEST_SKIP() << "no peer programs";
    // The application's files alone: sync takes every index of the table
    // it finds beside it.
    const std::string rdd = GetParam().rdd;
    for (const std::string ext : {"dbf", rdd == "CDX" ? "cdx" : "ntx"})
      fs::copy_file(std::string(KEYSCOPE_SOURCE_DIR) + "/samples/sample." + ext,
                    dir_.file("sample." + ext));
    for (const std::string& definition : GetParam().built) {
      std::vector<std::string> part;
      for (size_t from = 0;;) {
        const size_t colon = definition.find(':', from);
        part.push_back(definition.substr(from, colon - from));
        if (colon == std::string::npos) break;
        from = colon + 1;
      }
      std::vector<std::string> args = {
          "index", dir_.file("sample.dbf"), dir_.file(part[0]), "--key", part[2], "--quiet"};
      if (!part[1].empty()) args.insert(args.end(), {"--tag", part[1]});
      if (part.size() > 3) args.push_back("--unique");
      CliResult r = RunCli(args);
      ASSERT_EQ(r.status, 0) << definition << " " << r.err;
      if (part.size() > 3) {
        std::string name = part[1].empty() ? part[0].substr(0, part[0].find('.')) : part[1];
        for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        unique_.push_back(name);
      }
    }
  }

  ScratchDir dir_{"live-sync"};
  std::vector<std::string> unique_;  // the names of the unique tags
};

// keyscope sync, over and over, while the application changes the table
// and keeps its indexes itself: every sync succeeds, changes in place, and
// never takes a change away from the application. Where every tag allows
// equal keys the application keeps them current, so no sync finds anything
// to do there. A unique tag the application keeps as FoxPro and Harbour do:
// when the record holding a key changes no other record takes its place, so
// a seek of another record's key may miss and sync gives the key to the
// first record that has it. Either way the application ends with every key
// its record's, and check --table finds nothing.
TEST_P(LiveSync, SyncOverAndOverBesideARunningApplication) {
  const LiveSyncCase& c = GetParam();
  const std::string table = dir_.file("sample.dbf");
  std::vector<std::string> sync = {"sync", table, "--json"};
  std::vector<uint64_t> inodes;
  for (const std::string& f : c.files) {
    sync.push_back(dir_.file(f));
    inodes.push_back(Inode(dir_.file(f)));
  }
  Application app(dir_.path(), c.rdd, c.files);
  ASSERT_TRUE(app.Started());
  int rounds = 0;
  int64_t changes = 0;  // in the tags that allow equal keys
  while (app.Running()) {
    CliResult r = RunCli(sync);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ++rounds;
    for (size_t at = 0; at < r.out.size();) {
      const size_t end = r.out.find('\n', at);
      const nlohmann::json doc = nlohmann::json::parse(r.out.substr(at, end - at), nullptr, false);
      ASSERT_TRUE(doc.is_object()) << r.out;
      for (const nlohmann::json& tag : doc["tags"])
        if (std::find(unique_.begin(), unique_.end(), tag.value("name", "")) == unique_.end())
          changes += tag.value("deleted", 0) + tag.value("inserted", 0);
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  EXPECT_GT(rounds, 3);
  const nlohmann::json report = app.Report();
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report.count("error"), 0u) << report.dump();
  for (const nlohmann::json& order : report["orders"]) {
    EXPECT_EQ(order.value("mismatched", -1), 0) << report.dump();
    const int expected = order.value("expected", 0);
    if (expected >= 0) {
      EXPECT_EQ(order.value("keys", -1), expected) << report.dump();
    }
  }
  EXPECT_EQ(changes, 0) << "sync changed what the application keeps";
  if (unique_.empty()) {
    EXPECT_EQ(app.Status(), 0);
    EXPECT_EQ(report.value("sound", false), true) << report.dump();
  } else {
    EXPECT_TRUE(app.Status() == 0 || app.Status() == 3) << app.Status();
    CliResult r = RunCli(sync);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
  for (size_t i = 0; i < c.files.size(); ++i) {
    const std::string path = dir_.file(c.files[i]);
    EXPECT_EQ(Inode(path), inodes[i]) << path << " was replaced";
    CliResult r = RunCli({"check", path, "--table", table});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, LiveSync,
    ::testing::Values(
        LiveSyncCase{"CDX", "CDX", {"sample.cdx"}, {}},
        // Several files: the application writes the record, then each file's
        // keys in turn, all under its record lock.
        LiveSyncCase{"NTX",
                     "NTX",
                     {"sample.ntx", "name.ntx", "city.ntx"},
                     {"name.ntx::NAME", "city.ntx::UPPER(CITY)+STR(AMOUNT,10,2)"}},
        LiveSyncCase{"CDXUnique", "CDX", {"sample.cdx"}, {"sample.cdx:FIRST:LEFT(NAME,1):unique"}},
        LiveSyncCase{"NTXUnique",
                     "NTX",
                     {"sample.ntx", "first.ntx", "name.ntx"},
                     {"first.ntx::LEFT(NAME,1):unique", "name.ntx::NAME"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace keyscope::testing
#endif
