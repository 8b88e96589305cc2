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
#include "support/dbf_writer.h"
#include "support/fixtures.h"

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
}

}  // namespace
}  // namespace keyscope::testing
