// keyscope eval, the settings of the SET commands on the command line, and
// the expressions an index cannot be built from: one 1006/5212 line naming
// the term at fault, and no file written.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/run_cli.h"
#include "support/dbf_writer.h"
#include "support/file_bytes.h"
#include "support/fixtures.h"
#include "support/json.h"

namespace keyscope::testing {
namespace {

namespace fs = std::filesystem;

const std::string kSample = std::string(KEYSCOPE_SOURCE_DIR) + "/samples/sample.dbf";

TEST(Eval, ValueTypeLengthAndKeyBytesOfOneRecord) {
  struct Case {
    std::vector<std::string> args;
    std::string type;
    int length;
    std::string hex;
  } cases[] = {
      {{"NAME"}, "C", 20, "4D696C6C65722C20416E6E612020202020202020"},
      {{"AMOUNT"}, "N", 10, "202020313235302E3030"},
      {{"AMOUNT", "--record", "0"}, "N", 10, "202020202020302E3030"},  // the blank record
      {{"AMOUNT/8"}, "N", 13, "202020202020203135362E3235"},
      {{"AMOUNT/8", "--decimals", "4"}, "N", 15, "202020202020203135362E32353030"},
      {{"BORN"}, "D", 8, "3139373130343132"},
      {{"DTOC(BORN)", "--date", "german", "--century"}, "C", 10, "31322E30342E31393731"},
      {{"YEAR(CTOD('01/02/49'))", "--epoch", "1950"}, "N", 5, "2032303439"},
      {{"NAME = 'Mill'"}, "L", 1, "54"},
      {{"NAME = 'Mill'", "--exact"}, "L", 1, "46"},
      {{"!DELETED()", "--record", "2"}, "L", 1, "54"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"eval", kSample};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.push_back("--json");
    SCOPED_TRACE(c.args[0]);
    CliResult r = RunCli(args);
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = ParseJson(r.out);
    ASSERT_TRUE(doc.has_value()) << r.out;
    EXPECT_EQ((*doc)["keyscope"].Int(), 1);
    EXPECT_EQ((*doc)["expr"].text, c.args[0]);
    EXPECT_EQ((*doc)["type"].text, c.type);
    EXPECT_EQ((*doc)["length"].Int(), c.length);
    EXPECT_EQ((*doc)["hex"].text, c.hex);
  }
  // Without --json: the same, one line each.
  CliResult r = RunCli({"eval", kSample, "NAME", "--record", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("type:   C\nlength: 20\nhex:    "), std::string::npos) << r.out;
}

// A table's version byte gives eval its dialect and code page: FoxPro's
// (bare AND, 1252) for every FoxPro version, 0xFB among them; Clipper's
// (437) for dBase III.
TEST(Eval, TheTableVersionGivesTheDialectAndCodePage) {
  ScratchDir dir("eval-version");
  struct Case {
    uint8_t version;
    bool foxPro;
  } cases[] = {{0x03, false}, {0x30, true}, {0xF5, true}, {0xFB, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.version));
    DbfWriter w;
    w.version = c.version;
    w.Field("NAME", 'C', 4).Record({"caf\xE9"});
    const std::string table = dir.file("T" + std::to_string(c.version) + ".DBF");
    w.Write(table);
    CliResult r = RunCli({"eval", table, "NAME", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto doc = ParseJson(r.out);
    ASSERT_TRUE(doc.has_value()) << r.out;
    EXPECT_EQ((*doc)["value"].text, c.foxPro ? "caf\xC3\xA9" : "caf\xCE\x98");
    r = RunCli({"eval", table, "NAME = 'c' AND .T."});
    EXPECT_EQ(r.status == 0, c.foxPro) << r.err;
  }
}

TEST(Eval, BadSettingsAreBadUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {"eval", kSample, "NAME", "--dialect", "cobol"},
      {"eval", kSample, "NAME", "--date", "martian"},
      {"eval", kSample, "NAME", "--epoch", "19x0"},
      {"eval", kSample, "NAME", "--decimals", "99"},
      {"eval", kSample, "NAME", "--record", "-1"},
      {"eval", kSample, "NAME", "--record", "999"},
      {"tags", std::string(KEYSCOPE_SOURCE_DIR) + "/samples/sample.cdx", "--dialect", "x"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[args.size() - 1]);
    CliResult r = RunCli(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

// Expressions no index can be built from, in every format: one error line
// naming the term, nothing created, an existing file left as it was.
TEST(IndexErrors, OneLineNamingTheTermAndNothingWritten) {
  struct Case {
    const char* key;
    const char* forExpr;
    const char* named;  // the text the error line names
  } cases[] = {
      {"NOSUCH(NAME)", "", "NOSUCH"},                      // unknown function
      {"NAME+NOFIELD", "", "NOFIELD"},                     // unknown field
      {"m.limit", "", "m.limit"},                          // memory variable
      {"M->LIMIT", "", "M->LIMIT"},                        // memory variable
      {"&cKey", "", "&cKey"},                              // macro
      {"UPPER(NAME", "", "UPPER"},                         // unbalanced parentheses
      {"NAME+AMOUNT", "", "+"},                            // type mismatch: the operator
      {"NAME", "AMOUNT > 'x'", ">"},                       // in the FOR expression
      {"REPLICATE('x', 300)", "", "REPLICATE('x', 300)"},  // longer than any key
  };
  ScratchDir dir("index-errors");
  const std::string table = dir.file("sample.dbf");
  fs::copy_file(kSample, table);
  const std::string existing = dir.file("old.cdx");
  ASSERT_EQ(RunCli({"index", table, existing, "--tag", "NAME", "--key", "NAME", "--quiet"}).status,
            0);
  const std::string before = ReadBytes(existing);
  for (const Case& c : cases) {
    for (const char* file : {"new.ntx", "new.ndx", "new.cdx", "new.mdx", "old.cdx"}) {
      SCOPED_TRACE(std::string(c.key) + " FOR " + c.forExpr + " into " + file);
      const std::string path = dir.file(file);
      if (std::string(file) == "new.ndx" && *c.forExpr) continue;  // NDX holds no FOR
      std::vector<std::string> args = {"index", table, path, "--key", c.key};
      const std::string ext = path.substr(path.size() - 3);
      if (ext == "cdx" || ext == "mdx") args.insert(args.end(), {"--tag", "T"});
      if (*c.forExpr) args.insert(args.end(), {"--for", c.forExpr});
      CliResult r = RunCli(args);
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.err, std::string("Ordix Error 1006, SubCode 5212, ") + c.named + "\n");
      if (std::string(file) == "old.cdx")
        EXPECT_TRUE(ReadBytes(path) == before) << "the existing file changed";
      else
        EXPECT_FALSE(fs::exists(path));
    }
  }
  // A key a CDX tag cannot hold (240 bytes at most), though the language can.
  CliResult r =
      RunCli({"index", table, dir.file("long.cdx"), "--tag", "T", "--key", "REPLICATE('x', 241)"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Ordix Error 1006, SubCode 5212, REPLICATE('x', 241)\n");
  EXPECT_FALSE(fs::exists(dir.file("long.cdx")));
}

}  // namespace
}  // namespace keyscope::testing
