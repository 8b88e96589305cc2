// Collations of real CDX files: tags shows each tag's as its header names
// it; reindex keeps MACHINE and GENERAL tags as they are and refuses, writing
// nothing, a file with a tag under a collation whose weights keyscope does
// not have (FoxPro's SPANISH, PINYIN, ...), which check --table then says it
// could not compare.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "app/run_cli.h"
#include "support/file_bytes.h"
#include "support/fixtures.h"
#include "support/manifest.h"

namespace keyscope::testing {
namespace {

namespace fs = std::filesystem;

// The collation of every tag, as tags --json gives it.
std::map<std::string, std::string> Collations(const std::string& path) {
  CliResult r = RunCli({"tags", path, "--json"});
  std::map<std::string, std::string> out;
  if (r.status != 0) return out;
  const nlohmann::json doc = nlohmann::json::parse(r.out);
  for (const auto& t : doc["tags"])
    out[t["name"].get<std::string>()] =
        t["collation"].is_null() ? "" : t["collation"].get<std::string>();
  return out;
}

TEST(Collations, RealCdxFilesKeepOrRefuseTheirCollations) {
  KEYSCOPE_REQUIRE_FIXTURES();
  int refused = 0, rebuilt = 0;
  for (const FixtureIndex& x : ProductIndexes()) {
    if (x.Format != "CDX" || x.TableFile.empty() || !fs::exists(x.IndexFile)) continue;
    SCOPED_TRACE(x.IndexFile.string());
    const std::map<std::string, std::string> shown = Collations(x.IndexFile.string());
    std::string foreign;  // a tag under a collation keyscope does not build
    for (const FixtureTag& t : x.Tags) {
      if (t.Binary) continue;
      EXPECT_EQ(shown.count(t.Name) ? shown.at(t.Name) : "?", t.Collation) << t.Name;
      if (foreign.empty() && t.Collation != "MACHINE" && t.Collation != "GENERAL")
        foreign = t.Name + ": its keys are in the collation " + t.Collation;
    }
    if (x.Odd) continue;
    ScratchDir dir("collations");
    const std::string stem = x.IndexFile.stem().string();
    for (const auto& e : fs::directory_iterator(x.IndexFile.parent_path()))
      if (e.path().stem() == stem) CopyFixture(dir, e.path());
    const std::string index = dir.file(x.IndexFile.filename().string());
    const std::string table = dir.file(x.TableFile.filename().string());
    const std::string before = ReadBytes(index);
    CliResult r = RunCli({"reindex", index, "--table", table, "--quiet"});
    if (!foreign.empty()) {
      ++refused;
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_NE(r.err.find(foreign), std::string::npos) << r.err;
      EXPECT_EQ(ReadBytes(index), before);
      CliResult check = RunCli({"check", index, "--table", table});
      EXPECT_NE(check.out.find("not compared with the table: its keys are in the collation"),
                std::string::npos)
          << check.out;
      EXPECT_TRUE(check.status == 3 || check.status == 1) << check.out;
    } else {
      ++rebuilt;
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(Collations(index), shown);
    }
  }
  if (refused + rebuilt == 0) GTEST_SKIP() << "no real CDX files";
}

}  // namespace
}  // namespace keyscope::testing
