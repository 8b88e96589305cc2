// check, tags and reindex over tables and folders, and the messages that
// name what is there and where it was looked for.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/base/paths.h"
#include "run_cli.h"
#include "support/dbf_writer.h"
#include "support/file_bytes.h"
#include "support/fixtures.h"
#include "support/json.h"

namespace keyscope::testing {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool StartsWith(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

// One index file's part of a run over a folder: its table and the lines
// under its name.
struct Section {
  std::string File, Role, Table, Text;
};

std::vector<Section> Sections(const std::string& out) {
  std::vector<Section> sections;
  std::string table;
  bool inside = false;
  for (const std::string& line : Lines(out)) {
    if (StartsWith(line, "== ")) {
      inside = false;
      const size_t at = line.find(": table, ");
      table = at == std::string::npos ? "" : line.substr(3, at - 3);
    } else if (StartsWith(line, "-- ")) {
      const size_t open = line.rfind(" (");
      sections.push_back(
          {line.substr(3, open - 3), line.substr(open + 2, line.size() - open - 3), table, ""});
      inside = true;
    } else if (line == "summary") {
      inside = false;
    } else if (inside) {
      sections.back().Text += line + "\n";
    }
  }
  return sections;
}

// A folder holding every table of the real fixtures with its index files
// (links; the tables that two folders hold are the same file).
TEST(TableCommands, CheckOverAFolderReportsEachFileAsItsOwnCheck) {
  KEYSCOPE_REQUIRE_FIXTURES();
  ScratchDir dir("real-folder");
  size_t indexes = 0, tables = 0;
  for (const auto& format : fs::directory_iterator(FixtureDir() / "real")) {
    if (!format.is_directory()) continue;
    for (const auto& f : fs::directory_iterator(format.path())) {
      const fs::path to = dir.path() / f.path().filename();
      if (fs::exists(to)) continue;
#ifdef _WIN32
      fs::copy_file(f.path(), to);  // a symbolic link needs a privilege there
#else
      fs::create_symlink(f.path(), to);
#endif
      const std::string ext = f.path().extension().string();
      indexes += ext == ".cdx" || ext == ".ndx" || ext == ".mdx" || ext == ".ntx";
      tables += ext == ".dbf";
    }
  }
  ASSERT_GT(indexes, 50u);
  const std::string folder = dir.path().string();
  CliResult run = RunCli({"check", folder});
  ASSERT_NE(run.status, 2) << run.err;
  const std::vector<Section> sections = Sections(run.out);
  ASSERT_EQ(sections.size(), indexes) << run.out;
  int worst = 0;
  std::set<std::string> roles;
  for (const Section& s : sections) {
    SCOPED_TRACE(s.File);
    ASSERT_FALSE(s.Table.empty());
    roles.insert(s.Role);
    CliResult alone = RunCli({"check", s.File, "--table", s.Table});
    EXPECT_EQ(s.Text, alone.out);
    worst = std::max(worst, alone.status == 3 ? 0 : alone.status);
  }
  EXPECT_EQ(roles, (std::set<std::string>{"production", "same name"}));
  EXPECT_EQ(run.status, worst == 0 ? 3 : worst);
  // The summary counts them.
  const size_t summary = run.out.find("\nsummary\n");
  ASSERT_NE(summary, std::string::npos);
  const std::string tail = run.out.substr(summary);
  EXPECT_NE(tail.find("  tables" + std::string(18, ' ') + std::to_string(tables) + "\n"),
            std::string::npos)
      << tail;
  EXPECT_NE(tail.find("  index files" + std::string(13, ' ') + std::to_string(indexes) + "\n"),
            std::string::npos);
  EXPECT_NE(tail.find("collation"), std::string::npos);

  // One JSON document: an entry for each table and each index file.
  CliResult json = RunCli({"check", folder, "--json"});
  EXPECT_EQ(json.status, run.status);
  std::optional<Json> doc = ParseJson(json.out);
  ASSERT_TRUE(doc) << json.out.substr(0, 200);
  EXPECT_EQ((*doc)["files"].size(), tables + indexes);
  EXPECT_EQ((*doc)["summary"]["index_files"].Int(), static_cast<int64_t>(indexes));
  EXPECT_EQ((*doc)["summary"]["status"].Int(), run.status);
}

class TableMessages : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* ext : {"dbf", "cdx", "ntx", "ndx", "mdx"})
      CopyFixture(fs::path(KEYSCOPE_SOURCE_DIR) / "samples" / (std::string("sample.") + ext),
                  dir_.path() / (std::string("sample.") + ext));
  }
  std::string File(const std::string& name) const { return dir_.file(name); }
  ScratchDir dir_{"table-messages"};
};

TEST_F(TableMessages, NameWhatIsThereAndWhereItWasLookedFor) {
  // An unknown tag: the tags there are.
  CliResult tag = RunCli({"keys", File("sample.cdx"), "--tag", "FIRSTNAME"});
  EXPECT_EQ(tag.status, 2);
  EXPECT_NE(tag.err.find(": no tag named 'FIRSTNAME' (its tags: AMOUNT, BORN, CITYNAME, NAME, "
                         "REMOVED)\n"),
            std::string::npos)
      << tag.err;
  // A missing table: where it was looked for.
  CliResult table = RunCli({"check", File("sample.cdx"), "--table", File("nosuch.dbf")});
  EXPECT_EQ(table.status, 2);
  EXPECT_EQ(table.err, "keyscope: " + File("nosuch.dbf") + ": no such table (looked for " +
                           File("nosuch.dbf") + ")\n");
  CliResult noTable = RunCli({"check", File("nosuch.dbf")});
  EXPECT_EQ(noTable.status, 2);
  EXPECT_NE(noTable.err.find("no such table (looked for " + File("nosuch.dbf") + ")"),
            std::string::npos)
      << noTable.err;
  // The table beside an index file, said so.
  CliResult beside = RunCli({"tags", File("sample.ntx")});
  EXPECT_EQ(beside.status, 0);
  EXPECT_EQ(beside.err, "keyscope: note: " + File("sample.ntx") + ": with the table " +
                            File("sample.dbf") + " beside it (--no-table: without)\n");
  EXPECT_EQ(RunCli({"tags", File("sample.ntx"), "--no-table"}).err, "");
  // reindex without --table: the table beside it, or where it was looked for.
  CliResult rebuilt = RunCli({"reindex", File("sample.ntx")});
  EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
  EXPECT_NE(rebuilt.err.find("rebuilt from the table " + File("sample.dbf") + " beside it"),
            std::string::npos);
  fs::rename(File("sample.ntx"), File("alone.ntx"));
  CliResult alone = RunCli({"reindex", File("alone.ntx")});
  EXPECT_EQ(alone.status, 2);
  // The folder as the index's name gives it, with the system's separator.
  EXPECT_NE(alone.err.find("no table: looked for alone.dbf (any letter case) in " +
                           (dir_.path() / "").string()),
            std::string::npos)
      << alone.err;
  // A table whose production index is missing: a finding of check.
  DbfWriter w;
  w.Field("NAME", 'C', 10).Record({"Novak"});
  w.version = 0x30;
  w.tableFlags = 1;
  w.Write(File("lost.dbf"));
  CliResult lost = RunCli({"check", File("lost.dbf")});
  EXPECT_EQ(lost.status, 1);
  EXPECT_NE(lost.out.find(File("lost.dbf") +
                          ": the table's header marks a production index, but there is no "
                          "lost.cdx beside it (looked in " +
                          dir_.path().string() + "): the application cannot open the table\n"),
            std::string::npos)
      << lost.out;
  EXPECT_EQ(RunCli({"tags", File("lost.dbf")}).status, 0);
  // --table is for an index file, --index for one table.
  EXPECT_EQ(RunCli({"check", File("sample.dbf"), "--table", File("sample.dbf")}).status, 2);
  EXPECT_EQ(RunCli({"check", dir_.path().string(), "--index", File("sample.cdx")}).status, 2);
}

TEST_F(TableMessages, ATableStandsForItsIndexFiles) {
  // sample.dbf has no production mark: its CDX and MDX files are of its name.
  CliResult tags = RunCli({"tags", File("sample.dbf")});
  EXPECT_EQ(tags.status, 0) << tags.err;
  const std::vector<Section> sections = Sections(tags.out);
  ASSERT_EQ(sections.size(), 4u) << tags.out;
  for (const Section& s : sections) {
    EXPECT_EQ(s.Role, "same name");
    EXPECT_EQ(s.Text, RunCli({"tags", s.File, "--table", File("sample.dbf")}).out);
  }
  // An NTX file of another name: only when named, or guessed by its fields.
  fs::rename(File("sample.ntx"), File("bybirth.ntx"));
  EXPECT_EQ(Sections(RunCli({"check", File("sample.dbf")}).out).size(), 3u);
  CliResult named = RunCli({"check", File("sample.dbf"), "--index", File("bybirth.ntx")});
  ASSERT_EQ(Sections(named.out).size(), 4u) << named.out;
  EXPECT_EQ(Sections(named.out)[3].Role, "named");
  CliResult guessed = RunCli({"check", File("sample.dbf"), "--guess"});
  ASSERT_EQ(Sections(guessed.out).size(), 4u) << guessed.out;
  EXPECT_EQ(Sections(guessed.out)[3].Role, "guess");
  EXPECT_NE(guessed.out.find("by a guess: every field its expressions name (BORN, NAME)"),
            std::string::npos)
      << guessed.out;
  // In the folder without --guess it is an index file no table claims,
  // checked alone.
  CliResult folder = RunCli({"check", dir_.path().string()});
  EXPECT_NE(folder.out.find("== 1 index file of " + WithSeparator(dir_.path().string()) +
                            " that no table claims\n-- " + File("bybirth.ntx") + " (unclaimed)\n"),
            std::string::npos)
      << folder.out;
  EXPECT_NE(folder.out.find("    no table claims the file: 1 index file\n"), std::string::npos)
      << folder.out;
  // reindex over a table rebuilds each of its files; one that no table
  // claims is listed, not rebuilt.
  const std::string before = ReadBytes(File("bybirth.ntx"));
  CliResult rebuilt = RunCli({"reindex", dir_.path().string(), "--quiet"});
  EXPECT_EQ(rebuilt.status, 0) << rebuilt.err;
  EXPECT_NE(rebuilt.out.find("-- " + File("bybirth.ntx") + " (no table: not reindexed)"),
            std::string::npos)
      << rebuilt.out;
  EXPECT_EQ(ReadBytes(File("bybirth.ntx")), before);
}

}  // namespace
}  // namespace keyscope::testing
