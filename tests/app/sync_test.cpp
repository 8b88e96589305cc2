// keyscope sync: rows written into a table as a foreign DBF library writes
// them (appended, changed, deleted and recalled), then the indexes brought up
// to date in place; the check against the table finds nothing, and Harbour
// walks each synced order as it walks a fresh index of its own.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "app/run_cli.h"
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

}  // namespace
}  // namespace keyscope::testing
