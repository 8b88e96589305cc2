// keyscope sync: rows written into a table as a foreign DBF library writes
// them (appended, changed, deleted and recalled), then the indexes brought up
// to date in place; the check against the table finds nothing, and Harbour
// walks each synced order as it walks a fresh index of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/run_cli.h"
#include "engine/base/disk_file.h"
#include "engine/base/platform.h"
#include "support/dbf_writer.h"
#include "support/file_bytes.h"
#include "support/fixtures.h"
#include "support/json.h"
#include "support/peers.h"

namespace keyscope::testing {
namespace {

struct Row {
  std::string Name;
  std::string Amount;
  bool Flag = false;
  bool Deleted = false;
};

void WriteRows(const std::string& path, const std::vector<Row>& rows, uint8_t version = 0x03,
               bool production = false) {
  DbfWriter w;
  w.version = version;
  w.tableFlags = production ? 1 : 0;
  w.Field("NAME", 'C', 10).Field("AMOUNT", 'N', 10, 2).Field("FLAG", 'L', 1);
  for (const Row& r : rows) w.Record({r.Name, r.Amount, r.Flag ? "T" : "F"}, r.Deleted);
  w.Write(path);
}

std::string Name(std::mt19937& rng) {
  std::string n;
  const int len = 2 + static_cast<int>(rng() % 4);
  for (int k = 0; k < len; ++k) n += static_cast<char>('A' + rng() % 8);
  return n;
}

Row MakeRow(std::mt19937& rng) {
  return {Name(rng), std::to_string(static_cast<int>(rng() % 100000) - 50000) + ".25",
          rng() % 3 != 0, false};
}

std::vector<int32_t> Order(const std::string& peerOut, const std::string& name) {
  auto orders = PeerOrders(peerOut);
  return orders.count(name) ? orders[name] : std::vector<int32_t>{-1};
}

TEST(Sync, RowsAForeignLibraryWroteReachEveryTagInPlace) {
  ScratchDir dir("sync");
  std::mt19937 rng(25);
  const std::string table = dir.file("T.DBF"), cdx = dir.file("T.CDX"), ntx = dir.file("T.NTX");
  std::vector<Row> rows;
  for (int i = 0; i < 100000; ++i) rows.push_back(MakeRow(rng));
  WriteRows(table, rows);
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"index", table, cdx, "--tag", "NAME", "--key", "NAME", "--quiet"},
           {"index", table, cdx, "--tag", "LIVE", "--key", "UPPER(NAME)", "--for", "!DELETED()",
            "--quiet"},
           {"index", table, cdx, "--tag", "FLAGGED", "--key", "AMOUNT", "--for", "FLAG", "--quiet"},
           {"index", table, cdx, "--tag", "UNAME", "--key", "NAME", "--unique", "--quiet"},
           {"index", table, ntx, "--key", "NAME", "--quiet"}}) {
    CliResult r = RunCli(args);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  const std::string cdxBefore = ReadBytes(cdx);

  // The foreign writer: 1,000 appended, the key fields of 500 changed, 100
  // deleted, half of them recalled.
  for (int i = 0; i < 1000; ++i) rows.push_back(MakeRow(rng));
  for (int i = 0; i < 500; ++i) {
    Row& r = rows[rng() % rows.size()];
    r.Name = Name(rng);
    r.Flag = !r.Flag;
  }
  for (int i = 0; i < 100; ++i) rows[rng() % rows.size()].Deleted = true;
  for (int i = 0, recalled = 0; recalled < 50 && i < static_cast<int>(rows.size()); ++i)
    if (rows[static_cast<size_t>(i)].Deleted)
      rows[static_cast<size_t>(i)].Deleted = false, ++recalled;
  WriteRows(table, rows);

  CliResult dry = RunCli({"sync", table, cdx, ntx, "--dry-run"});
  EXPECT_EQ(dry.status, 1) << dry.out << dry.err;
  EXPECT_EQ(ReadBytes(cdx), cdxBefore) << "a dry run wrote";
  CliResult r = RunCli({"sync", table, cdx, ntx, "--json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  int64_t inserted = 0;
  for (const std::string& line :
       {r.out.substr(0, r.out.find('\n')), r.out.substr(r.out.find('\n') + 1)}) {
    if (line.empty()) continue;
    const std::optional<Json> doc = ParseJson(line);
    ASSERT_TRUE(doc && doc->Find("tags")) << line;
    for (const Json& tag : doc->Find("tags")->items)
      inserted += static_cast<int64_t>(tag.Find("inserted")->number);
  }
  EXPECT_GT(inserted, 1000);
  for (const std::string& index : {cdx, ntx}) {
    CliResult check = RunCli({"check", index, "--table", table});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }
  // Current now: a second sync changes nothing.
  CliResult again = RunCli({"sync", table, cdx, ntx, "--dry-run"});
  EXPECT_EQ(again.status, 0) << again.out;

  if (!HavePeer("hb-walk") || !HavePeer("hb-idxone")) GTEST_SKIP() << "no Harbour peers";
  const PeerRun synced = RunPeer("hb-walk", {table, cdx, "CDX"});
  ASSERT_EQ(synced.status, 0) << synced.out;
  const std::string fresh = dir.file("FRESH.CDX");
  ASSERT_EQ(RunPeer("hb-idxone", {table, "CDX", "NAME", fresh, "NAME"}).status, 0);
  const PeerRun freshWalk = RunPeer("hb-walk", {table, fresh, "CDX"});
  EXPECT_EQ(Order(synced.out, "NAME"), Order(freshWalk.out, "NAME"));
  // A FOR tag walks as a fresh index of its key, less the records its FOR
  // expression leaves out.
  struct ForTag {
    const char* name;
    const char* key;
    bool (*admits)(const Row&);
  };
  for (const ForTag& t : {ForTag{"LIVE", "UPPER(NAME)", [](const Row& r) { return !r.Deleted; }},
                          ForTag{"FLAGGED", "AMOUNT", [](const Row& r) { return r.Flag; }}}) {
    const std::string path = dir.file(std::string("F_") + t.name + ".CDX");
    ASSERT_EQ(RunPeer("hb-idxone", {table, "CDX", t.key, path, "K"}).status, 0);
    std::vector<int32_t> expected;
    for (int32_t recNo : Order(RunPeer("hb-walk", {table, path, "CDX"}).out, "K"))
      if (recNo >= 1 && t.admits(rows[static_cast<size_t>(recNo - 1)])) expected.push_back(recNo);
    EXPECT_EQ(Order(synced.out, t.name), expected) << t.name;
  }

  const PeerRun syncedNtx = RunPeer("hb-walk", {table, ntx, "NTX"});
  ASSERT_EQ(syncedNtx.status, 0) << syncedNtx.out;
  const std::string freshNtx = dir.file("FRESH.NTX");
  ASSERT_EQ(RunPeer("hb-idxone", {table, "NTX", "NAME", freshNtx}).status, 0);
  const PeerRun freshNtxWalk = RunPeer("hb-walk", {table, freshNtx, "NTX"});
  auto first = [](const std::string& out) {
    auto orders = PeerOrders(out);
    return orders.empty() ? std::vector<int32_t>{-1} : orders.begin()->second;
  };
  EXPECT_EQ(first(syncedNtx.out), first(freshNtxWalk.out));
}

TEST(Sync, TheTablesProductionIndexIsFoundAndUnchangedTagsSaySo) {
  ScratchDir dir("sync-production");
  std::mt19937 rng(7);
  const std::string table = dir.file("P.DBF"), cdx = dir.file("P.CDX");
  std::vector<Row> rows;
  for (int i = 0; i < 300; ++i) rows.push_back(MakeRow(rng));
  WriteRows(table, rows, 0xF5, true);
  ASSERT_EQ(RunCli({"index", table, cdx, "--tag", "NAME", "--key", "NAME", "--quiet"}).status, 0);
  CliResult r = RunCli({"sync", table});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("tag NAME: 0 deleted, 0 inserted"), std::string::npos) << r.out;
  rows[4].Name = "ZZZZ";
  WriteRows(table, rows, 0xF5, true);
  r = RunCli({"sync", table});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("tag NAME: 1 deleted, 1 inserted"), std::string::npos) << r.out;
  EXPECT_EQ(RunCli({"check", cdx, "--table", table}).status, 0);
  // A CDX file of the table's name is its index even unmarked; a table
  // without any must name them.
  WriteRows(table, rows);
  EXPECT_EQ(RunCli({"sync", table}).status, 0);
  const std::string alone = dir.file("Q.DBF");
  WriteRows(alone, rows);
  r = RunCli({"sync", alone});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("has no index files of its own"), std::string::npos) << r.err;
}

// A folder stands for its tables, each with its index files; --recursive
// takes its subfolders too, and an index file no table claims is listed.
TEST(Sync, AFolderBringsEachTablesIndexesUpToDate) {
  ScratchDir dir("sync-folder");
  std::mt19937 rng(29);
  const std::string sub = dir.file("SUB");
  std::filesystem::create_directories(sub);
  struct Table {
    std::string path;
    std::vector<Row> rows;
  };
  std::vector<Table> tables = {
      {dir.file("A.DBF"), {}}, {dir.file("B.DBF"), {}}, {sub + "/C.DBF", {}}};
  for (Table& t : tables) {
    for (int i = 0; i < 200; ++i) t.rows.push_back(MakeRow(rng));
    WriteRows(t.path, t.rows);
  }
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"index", tables[0].path, dir.file("A.NTX"), "--key", "NAME"},
           {"index", tables[1].path, dir.file("B.CDX"), "--tag", "NAME", "--key", "NAME"},
           {"index", tables[1].path, dir.file("B.CDX"), "--tag", "FLAGGED", "--key", "AMOUNT",
            "--for", "FLAG"},
           {"index", tables[2].path, sub + "/C.NTX", "--key", "UPPER(NAME)"},
           {"index", tables[0].path, dir.file("LOOSE.NTX"), "--key", "AMOUNT"}}) {
    std::vector<std::string> quiet = args;
    quiet.push_back("--quiet");
    ASSERT_EQ(RunCli(quiet).status, 0) << args[2];
  }
  for (Table& t : tables) {
    for (int i = 0; i < 20; ++i) t.rows.push_back(MakeRow(rng));
    for (int i = 0; i < 10; ++i) t.rows[rng() % t.rows.size()].Name = Name(rng);
    WriteRows(t.path, t.rows);
  }
  const std::string before = ReadBytes(dir.file("B.CDX"));
  CliResult dry = RunCli({"sync", dir.path().string(), "--dry-run"});
  EXPECT_EQ(dry.status, 1) << dry.out << dry.err;
  EXPECT_EQ(ReadBytes(dir.file("B.CDX")), before);

  CliResult r = RunCli({"sync", dir.path().string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("LOOSE.NTX (no table: not synced)"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("entries inserted"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("C.NTX"), std::string::npos) << "a subfolder without --recursive";
  EXPECT_EQ(RunCli({"check", dir.path().string()}).status, 0);
  EXPECT_EQ(RunCli({"check", dir.path().string(), "--recursive"}).status, 1);

  r = RunCli({"sync", dir.path().string(), "--recursive", "--json"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::optional<Json> doc = ParseJson(r.out.substr(0, r.out.find('\n')));
  ASSERT_TRUE(doc && doc->Find("files")) << r.out;
  EXPECT_EQ(doc->Find("command")->text, "sync");
  int64_t inserted = 0;
  for (const Json& entry : doc->Find("files")->items) {
    const Json* result = entry.Find("result");
    if (result == nullptr || result->Find("tags") == nullptr) continue;
    for (const Json& tag : result->Find("tags")->items)
      inserted += static_cast<int64_t>(tag.Find("inserted")->number);
  }
  EXPECT_GE(inserted, 20) << "the subfolder's table";
  EXPECT_EQ(RunCli({"check", dir.path().string(), "--recursive"}).status, 0);
}

// An application's side of the lock protocol, by hand: byte locks of a lock
// scheme on the table, held by this process while keyscope runs in another.
class TableLocks {
 public:
  // Through the platform layer: classic record locks on POSIX, LockFileEx on
  // Windows.
  explicit TableLocks(const std::string& table)
      : handle_(Env().OpenFile(table, kAccessReadWrite | kShareDenyNone)) {}
  ~TableLocks() {
    if (handle_ > 0) Env().Close(handle_);
  }
  bool Lock(int64_t at) { return handle_ > 0 && Env().LockBytes(handle_, at, 1, true) == 0; }
  bool Unlock(int64_t at) { return handle_ > 0 && Env().UnlockBytes(handle_, at, 1) == 0; }
  bool Write(int64_t at, const std::string& bytes) {
    return handle_ > 0 && Env().Seek(handle_, at, 0) == at &&
           Env().Write(handle_, bytes.data(), static_cast<uint32_t>(bytes.size())) ==
               static_cast<int32_t>(bytes.size());
  }

 private:
  int32_t handle_;
};

struct LockCase {
  const char* extension;
  int64_t base;  // the scheme's append byte; a record's lock is base + step * recno
  int step;
};

void PrintTo(const LockCase& c, std::ostream* os) {
  *os << c.extension;
}

class SyncLocks : public ::testing::TestWithParam<LockCase> {};

// A record an application is writing under its record lock is read only
// once it has let it go, and so is the table's record count while a record
// is being added under the append lock (its count written first, as some
// writers do): sync waits, and what it puts in the index is the record the
// application finished.
TEST_P(SyncLocks, RecordsBeingWrittenAreWaitedFor) {
  const LockCase& c = GetParam();
  ScratchDir dir("sync-locks");
  std::mt19937 rng(3);
  const std::string table = dir.file("L.DBF"), index = dir.file(std::string("L.") + c.extension);
  std::vector<Row> rows;
  for (int i = 0; i < 40; ++i) rows.push_back(MakeRow(rng));
  WriteRows(table, rows);
  std::vector<std::string> build = {"index", table, index, "--key", "NAME", "--quiet"};
  if (std::string(c.extension) == "CDX") build.insert(build.end(), {"--tag", "NAME"});
  ASSERT_EQ(RunCli(build).status, 0);
  const std::string bytes = ReadBytes(table);
  auto le16 = [&](size_t at) {
    return static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8;
  };
  const int header = le16(8), length = le16(10);
  auto recordAt = [&](int recNo) { return static_cast<int64_t>(header + (recNo - 1) * length); };
  using namespace std::chrono;
  constexpr auto kHeld = milliseconds(500);

  TableLocks app(table);
  // Record 7 gets a new name; half of it is written when sync starts.
  ASSERT_TRUE(app.Lock(c.base + c.step * 7));
  ASSERT_TRUE(app.Write(recordAt(7) + 1, "QQQQQ"));
  const auto start = steady_clock::now();
  CliResult r;
  std::thread sync([&] { r = RunCli({"sync", table, index}); });
  std::this_thread::sleep_for(kHeld);
  // Record 41 is being added: its count is in the header, the record not
  // yet in the file.
  ASSERT_TRUE(app.Lock(c.base));
  std::string count(4, '\0');
  count[0] = 41;
  ASSERT_TRUE(app.Write(4, count));
  ASSERT_TRUE(app.Write(recordAt(7) + 6, "QQQQQ"));
  ASSERT_TRUE(app.Unlock(c.base + c.step * 7));
  std::this_thread::sleep_for(kHeld);
  std::string added(static_cast<size_t>(length), ' ');
  std::memcpy(added.data() + 1, "ADDED", 5);
  ASSERT_TRUE(app.Write(recordAt(41), added + "\x1a"));
  ASSERT_TRUE(app.Unlock(c.base));
  sync.join();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_GE(steady_clock::now() - start, 2 * kHeld);
  EXPECT_NE(r.out.find(": 1 deleted, "), std::string::npos) << r.out;
  // The whole new name, never the half.
  CliResult seek = RunCli({"seek", index, "QQQQQQQQQQ"});
  EXPECT_EQ(seek.status, 0) << seek.out << seek.err;
  // The added record, if that sync did not see it yet, comes with the next.
  EXPECT_EQ(RunCli({"sync", table, index}).status, 0);
  EXPECT_EQ(RunCli({"seek", index, "ADDED"}).status, 0);
  CliResult check = RunCli({"check", index, "--table", table});
  EXPECT_EQ(check.status, 0) << check.out;
}

INSTANTIATE_TEST_SUITE_P(Schemes, SyncLocks,
                         ::testing::Values(LockCase{"NTX", 1000000000, 1},
                                           LockCase{"CDX", 0x7FFFFFFE, -1}),
                         [](const auto& info) { return std::string(info.param.extension); });

}  // namespace
}  // namespace keyscope::testing
