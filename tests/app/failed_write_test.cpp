// A write command that fails changes nothing: errors met while building
// (a key that no longer fits, a field gone, an expression that fails on one
// record) and files that cannot be read whole leave the index byte for byte
// as it was, with nothing beside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/run_cli.h"
#include "engine/api/inspect.h"
#include "engine/base/dbf_table.h"
#include "engine/core/key_value.h"
#include "engine/core/owner_scan.h"
#include "support/dbf_writer.h"
#include "support/error_capture.h"
#include "support/fixtures.h"
#include "support/manifest.h"

namespace keyscope::testing {
namespace {

// The names in a directory.
std::set<std::string> Listing(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

// A table of people; variants change one thing of it.
enum class TableKind { Plain, WideName, NoCity, OneBadCount };

void WriteTable(const std::string& path, TableKind kind) {
  DbfWriter w;
  w.Field("NAME", 'C', kind == TableKind::WideName ? 255 : 20).Field("BORN", 'D', 8);
  if (kind != TableKind::NoCity) w.Field("CITY", 'C', 10);
  w.Field("CNT", 'N', 6);
  for (int i = 1; i <= 30; ++i) {
    std::string born = "1999" + std::string(i % 12 < 9 ? "0" : "") + std::to_string(i % 12 + 1) +
                       (i % 28 < 9 ? "0" : "") + std::to_string(i % 28 + 1);
    std::string count = kind == TableKind::OneBadCount && i == 5 ? "5000" : "1";
    std::vector<std::string> values = {"Person" + std::to_string(i * 7 % 30), born};
    if (kind != TableKind::NoCity) values.push_back("Town" + std::to_string(i % 4));
    values.push_back(count);
    w.Record(values);
  }
  w.Write(path);
}

bool MultiTag(const std::string& ext) {
  return ext == "cdx" || ext == "mdx";
}

bool HoldsFor(const std::string& ext) {
  return ext != "ndx";
}

struct TBuildError {
  const char* Name;
  const char* Key;
  const char* For;  // empty: none
  TableKind Table;  // the table the command meets
};

// REPLICATE of a 20-character name 5000 times is longer than any text.
const TBuildError kBuildErrors[] = {
    {"a key that no longer fits", "DTOS(BORN)+NAME", "", TableKind::WideName},
    {"a field missing", "CITY+NAME", "", TableKind::NoCity},
    {"a key that fails on one record", "LEFT(NAME+REPLICATE(NAME, CNT), 20)", "",
     TableKind::OneBadCount},
    {"a FOR that fails on one record", "NAME", "LEN(REPLICATE(NAME, CNT)) >= 0",
     TableKind::OneBadCount},
};

class FailedWrite : public ::testing::Test {
 protected:
  std::string Table(TableKind kind) {
    std::string path = scratch_.file("T" + std::to_string(static_cast<int>(kind)) + ".dbf");
    if (!std::filesystem::exists(path)) WriteTable(path, kind);
    return path;
  }
  // An index of ext built over the plain table with the case's tag (and,
  // in a multi-tag file, a tag beside it).
  std::string Built(const std::string& ext, const TBuildError& c) {
    std::string path = scratch_.file(std::string("K.") + ext);
    std::filesystem::remove(path);
    std::vector<std::string> args = {"index", Table(TableKind::Plain), path, "--quiet", "--key",
                                     c.Key};
    if (*c.For) args.insert(args.end(), {"--for", c.For});
    if (MultiTag(ext)) args.insert(args.end(), {"--tag", "K"});
    CliResult r = RunCli(args);
    EXPECT_EQ(r.status, 0) << r.err;
    if (MultiTag(ext)) {
      r = RunCli(
          {"index", Table(TableKind::Plain), path, "--quiet", "--tag", "BORN", "--key", "BORN"});
      EXPECT_EQ(r.status, 0) << r.err;
    }
    return path;
  }
  // Runs args and expects exit 2 with the index and its directory as they were.
  void ExpectNothingChanged(const std::vector<std::string>& args, const std::string& path) {
    const std::string before = ReadBytes(path);
    const std::set<std::string> listing = Listing(scratch_.path());
    CliResult r = RunCli(args);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find("Ordix Error"), std::string::npos) << r.err;
    EXPECT_TRUE(ReadBytes(path) == before) << "the file changed";
    EXPECT_EQ(Listing(scratch_.path()), listing);
  }

  ScratchDir scratch_{"failed-write"};
};

TEST_F(FailedWrite, ABuildErrorInAnyFormatChangesNothing) {
  for (const TBuildError& c : kBuildErrors) {
    for (std::string ext : {"cdx", "ndx", "mdx", "ntx"}) {
      if (*c.For && !HoldsFor(ext)) continue;
      SCOPED_TRACE(std::string(c.Name) + ", " + ext);
      const std::string path = Built(ext, c);
      const std::string table = Table(c.Table);
      // The whole file rebuilt over the table that no longer suits it.
      ExpectNothingChanged({"reindex", path, "--table", table, "--quiet"}, path);
      // The tag built anew: added to a multi-tag file, the single-order
      // file written anew.
      std::vector<std::string> index = {"index", table, path, "--quiet", "--key", c.Key};
      if (*c.For) index.insert(index.end(), {"--for", c.For});
      if (MultiTag(ext)) index.insert(index.end(), {"--tag", "NEWTAG"});
      ExpectNothingChanged(index, path);
    }
  }
}

// Tag headers and the tag directory that cannot be read: the command says
// which tag, and that index can define it again; nothing is rebuilt from
// what could be read.
TEST_F(FailedWrite, AFileNotReadWholeIsNotRebuilt) {
  const std::string source = std::string(KEYSCOPE_SOURCE_DIR) + "/samples/";
  const std::string table = CopyFixture(scratch_, source + "sample.dbf");
  const std::string path = CopyFixture(scratch_, source + "sample.cdx");
  // The sample's tags are listed in one directory page; its headers follow.
  std::string bytes = ReadBytes(path);
  WriteBytes(path, bytes.substr(0, 4096));  // cut after the first tag's header
  ExpectNothingChanged({"reindex", path, "--table", table}, path);
  CliResult r = RunCli({"reindex", path, "--table", table});
  EXPECT_NE(r.err.find("could not be read; keyscope index can define it again"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("nothing was changed"), std::string::npos) << r.err;
  ExpectNothingChanged({"index", table, path, "--tag", "NEWT", "--key", "NAME"}, path);

  // Asked for, the tags that could be read are rebuilt; the old bytes stay
  // beside the file.
  const std::string damaged = ReadBytes(path);
  r = RunCli({"reindex", path, "--table", table, "--salvage", "--quiet"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("could not be read and is not in the rebuilt file"), std::string::npos)
      << r.err;
  EXPECT_TRUE(ReadBytes(path + ".bak") == damaged);
  EXPECT_EQ(RunCli({"check", path, "--table", table}).status, 0);
  CliResult tags = RunCli({"tags", path});
  EXPECT_NE(tags.out.find("NAME"), std::string::npos) << tags.out;
}

// Small fixtures of every format with their tables, and the samples.
struct TDamageSource {
  std::string Index, Table, Key;  // Key: the first tag's key expression
};

std::vector<TDamageSource> DamageSources() {
  const std::string samples = std::string(KEYSCOPE_SOURCE_DIR) + "/samples/sample.";
  std::vector<TDamageSource> out;
  for (const char* ext : {"cdx", "ndx", "mdx", "ntx"})
    out.push_back({samples + ext, samples + "dbf", "NAME"});
  for (const FixtureIndex& x : AllFixtureIndexes()) {
    if (x.Odd || x.TableFile.empty() || x.Tags.empty() || !std::filesystem::exists(x.TableFile))
      continue;
    if (std::filesystem::file_size(x.IndexFile) > 8192) continue;
    out.push_back({x.IndexFile.string(), x.TableFile.string(), x.Tags[0].KeyExpr});
  }
  return out;
}

// The damaged copies of a file: cut at page boundaries, and bytes changed
// in its first header, in the page after it (a tag header or directory) and
// in a page of the middle.
std::vector<std::pair<std::string, std::string>> Damaged(const std::string& bytes) {
  std::vector<std::pair<std::string, std::string>> out;
  const size_t pages = bytes.size() / 512;
  std::set<size_t> cuts = {1, 2, pages / 2, pages - 1};
  for (size_t c : cuts)
    if (c > 0 && c < pages)
      out.push_back({"cut at " + std::to_string(c * 512), bytes.substr(0, c * 512)});
  for (size_t at : {size_t{8}, size_t{512 + 8}, pages / 2 * 512 + 24}) {
    if (at + 4 > bytes.size()) continue;
    std::string changed = bytes;
    for (size_t i = at; i < at + 4; ++i) changed[i] = static_cast<char>(changed[i] ^ 0x5A);
    out.push_back({"bytes changed at " + std::to_string(at), changed});
  }
  return out;
}

// Each damaged copy through reindex and index: the command succeeds with a
// file that check --table passes, or fails with the file as it was.
TEST_F(FailedWrite, DamagedFilesAreRebuiltSoundlyOrLeftAlone) {
  int runs = 0, rebuilt = 0;
  for (const TDamageSource& source : DamageSources()) {
    const std::string ext = std::filesystem::path(source.Index).extension().string();
    const std::string table = scratch_.file("table.dbf");
    CopyFixture(source.Table, table);
    const std::string path = scratch_.file("damaged" + ext);
    const std::vector<std::vector<std::string>> commands = {
        {"reindex", path, "--table", table, "--quiet"},
        {"index", table, path, "--quiet", "--tag", "ZNEW", "--key", source.Key}};
    auto sound = [&] {
      const int status = RunCli({"check", path, "--table", table}).status;
      return status == 0 || status == 3;  // 3: a tag the engine cannot compare
    };
    // What each command makes of the whole file: a fixture whose keys the
    // engine does not build as the check computes them proves nothing here.
    std::vector<bool> judged;
    for (const std::vector<std::string>& args : commands) {
      CopyFixture(source.Index, path);
      judged.push_back(RunCli(args).status == 0 && sound());
    }
    for (const auto& [what, bytes] : Damaged(ReadBytes(source.Index))) {
      SCOPED_TRACE(source.Index + ", " + what);
      for (size_t c = 0; c < commands.size(); ++c) {
        const std::vector<std::string>& args = commands[c];
        SCOPED_TRACE(args[0]);
        WriteBytes(path, bytes);
        const std::set<std::string> listing = Listing(scratch_.path());
        CliResult r = RunCli(args);
        ++runs;
        if (r.status == 0) {
          ++rebuilt;
          if (judged[c]) {
            EXPECT_TRUE(sound()) << RunCli({"check", path, "--table", table}).out;
          }
        } else {
          EXPECT_EQ(r.status, 2) << r.err;
          EXPECT_TRUE(ReadBytes(path) == bytes) << "the file changed: " << r.err;
          EXPECT_EQ(Listing(scratch_.path()), listing);
        }
      }
    }
  }
  EXPECT_GT(runs, 0);
  RecordProperty("runs", runs);
  RecordProperty("rebuilt", rebuilt);
}

// The table with one record more, a copy of its first.
std::string Grown(const std::string& dbf) {
  const size_t header = static_cast<uint8_t>(dbf[8]) | (static_cast<uint8_t>(dbf[9]) << 8);
  const size_t length = static_cast<uint8_t>(dbf[10]) | (static_cast<uint8_t>(dbf[11]) << 8);
  uint32_t count = 0;
  for (int i = 0; i < 4; ++i) count |= uint32_t{static_cast<uint8_t>(dbf[4 + i])} << (8 * i);
  std::string bytes = dbf.substr(0, header + count * length) + dbf.substr(header, length) + "\x1A";
  ++count;
  for (int i = 0; i < 4; ++i) bytes[4 + i] = static_cast<char>(count >> (8 * i));
  return bytes;
}

// A host adds the new last record's key to each tag in turn: an insert that
// fails (or reports) leaves the file as it was before it, and inserts into a
// file that check passed leave one that check passes.
TEST_F(FailedWrite, AHostInsertIntoADamagedFileWritesWholeOrNothing) {
  ErrorCapture errors(kStartEngine);  // the case tables too: UPPER() needs them
  int inserts = 0, refused = 0;
  for (const TDamageSource& source : DamageSources()) {
    const std::string ext = std::filesystem::path(source.Index).extension().string();
    const std::string table = scratch_.file("table.dbf"), grown = scratch_.file("grown.dbf");
    CopyFixture(source.Table, table);
    WriteBytes(grown, Grown(ReadBytes(source.Table)));
    const std::string path = scratch_.file("damaged" + ext);
    for (const auto& [what, bytes] : Damaged(ReadBytes(source.Index))) {
      SCOPED_TRACE(source.Index + ", " + what);
      WriteBytes(path, bytes);
      const int before = RunCli({"check", path, "--table", table}).status;
      {
        std::unique_ptr<TDbfTable> owner = TDbfTable::Init(grown, 0);
        ASSERT_NE(owner, nullptr);
        std::unique_ptr<TIndexFile> file =
            OpenIndex(FormatFromExtension(path), path, owner.get(), 2);
        if (file == nullptr) continue;
        const int32_t recNo = owner->RecCount;
        for (int i = 0; i < file->TagCount(); ++i) {
          TIndexTag* tag = file->TagAt(i);
          if (tag == nullptr || owner->Move(recNo) != recNo) continue;
          std::string key, admits = "T";
          char type = 'C';
          errors.reports.clear();
          if (!EvaluateRecord(*tag, tag->KeyExpr, key, type)) continue;
          if (tag->HasFor && !tag->ForExpr.empty() &&
              (!EvaluateRecord(*tag, tag->ForExpr, admits, type) || !ForAdmits(admits)))
            continue;
          if (!errors.reports.empty()) continue;  // no key to insert
          const std::string held = ReadBytes(path);
          bool ok = tag->AddKey(key, recNo, 0);
          ok = tag->Flush() && ok;
          ++inserts;
          if (!ok || !errors.reports.empty()) {
            ++refused;
            EXPECT_TRUE(ReadBytes(path) == held) << "tag " << tag->TagName << ": " << errors.Text();
          }
        }
      }
      if (before == 0) {
        const CliResult after = RunCli({"check", path, "--table", grown});
        EXPECT_EQ(after.status, 0) << after.out;
      }
    }
  }
  EXPECT_GT(inserts, 0);
  RecordProperty("inserts", inserts);
  RecordProperty("refused", refused);
}

}  // namespace
}  // namespace keyscope::testing
