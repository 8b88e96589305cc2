// Values as the commands take and show them: seek values with zero bytes,
// batch answers before an error, long values in error lines, numbers too
// wide for their width, and expressions that begin with '-'.
#include <gtest/gtest.h>

#include <string>

#include "app/run_cli.h"
#include "support/dbf_writer.h"
#include "support/fixtures.h"
#include "support/json.h"

namespace keyscope::testing {
namespace {

const std::string kSamples = std::string(KEYSCOPE_SOURCE_DIR) + "/samples/sample.";

// A zero byte is a byte of the key in every format: a value that holds one
// finds nothing, though the text before it does.
TEST(CliValues, ASeekValueKeepsItsZeroBytes) {
  for (std::string ext : {"cdx", "ndx", "mdx", "ntx"}) {
    SCOPED_TRACE(ext);
    const std::string path = kSamples + ext;
    std::vector<std::string> args = {"keys", path, "--json"};
    if (ext == "cdx" || ext == "mdx") args.insert(args.end(), {"--tag", "NAME"});
    CliResult keys = RunCli(args);
    ASSERT_EQ(keys.status, 0) << keys.err;
    std::optional<Json> doc = ParseJson(keys.out);
    ASSERT_TRUE(doc);
    const std::string prefix = (*doc)["entries"].items.at(0)["key"].text.substr(0, 3);
    std::vector<std::string> seek = {"seek", path, "-"};
    if (ext == "cdx" || ext == "mdx") seek.insert(seek.end(), {"--tag", "NAME"});
    CliResult r = RunCli(seek, "", prefix + std::string("\0zzz\n", 5) + prefix + "\n");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out.substr(0, 2), "-\n") << r.out;
    EXPECT_GT(r.out.size(), 2u);
    EXPECT_NE(r.out.substr(2), "-\n");
  }
}

TEST(CliValues, BatchSeekWritesItsAnswersThenTheError) {
  const std::string path = kSamples + "mdx";
  CliResult one = RunCli({"seek", path, "1250", "--tag", "AMOUNT"});
  ASSERT_EQ(one.status, 0) << one.err;
  CliResult r = RunCli({"seek", path, "-", "--tag", "AMOUNT"}, "", std::string("1250\nabc\n"));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, one.out);
  EXPECT_NE(r.err.find("'abc' is not a number"), std::string::npos) << r.err;
}

TEST(CliValues, ErrorLinesCutALongValue) {
  const std::string value(100000, '7');
  CliResult r = RunCli({"seek", kSamples + "mdx", "-", "--tag", "AMOUNT"}, "", value + "x\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_LT(r.err.size(), 400u) << r.err.size();
  EXPECT_NE(r.err.find("...' (100001 bytes)"), std::string::npos) << r.err.substr(0, 300);
}

TEST(CliValues, EvalShowsAnOverflowingNumberAsItsAsterisks) {
  const std::string table = kSamples + "dbf";
  CliResult r = RunCli({"eval", table, "AMOUNT*10000000000000000000"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("value:  ***", 0), 0u) << r.out;
  CliResult json = RunCli({"eval", table, "AMOUNT*10000000000000000000", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  std::optional<Json> doc = ParseJson(json.out);
  ASSERT_TRUE(doc);
  const std::string shown = (*doc)["value"].text;
  EXPECT_FALSE(shown.empty());
  EXPECT_EQ(shown.find_first_not_of('*'), std::string::npos) << json.out;
  // Every byte of the key is an asterisk ("2A" in hexadecimal), or a blank.
  const std::string hex = (*doc)["hex"].text;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    EXPECT_TRUE(hex.substr(i, 2) == "2A" || hex.substr(i, 2) == "20") << hex;
}

TEST(CliValues, AnExpressionMayBeginWithAMinus) {
  const std::string table = kSamples + "dbf";
  // The first record's AMOUNT is 1250.
  for (std::vector<std::string> args : {std::vector<std::string>{"eval", table, "-AMOUNT"},
                                        {"eval", "--record", "1", table, "-AMOUNT"},
                                        {"eval", table, "-AMOUNT", "--record=1"}}) {
    CliResult r = RunCli(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("value:  -1250\n", 0), 0u) << r.out;
  }
  // An option the command does not have is still refused.
  EXPECT_EQ(RunCli({"eval", table, "AMOUNT", "--bogus"}).status, 2);
}

// Text in FoxPro's double-byte code pages, as the table's header marks them:
// key and FOR expressions given in UTF-8 are written in the table's code
// page, UPPER changes only single-byte letters (a trail byte 0x5C or 0x61
// stays), keys show in UTF-8 and a seek value in UTF-8 is converted.
TEST(CliValues, DoubleByteTextInKeysSeeksAndExpressions) {
  struct Case {
    uint8_t mark;
    const char *text, *bytes;    // record 1, as UTF-8 and in the code page
    const char* upper;           // UPPER of it, as UTF-8
    const char *other, *others;  // record 2, which the FOR leaves out
  } const cases[] = {
      {0x7A, "\u4E2D\u6587a",
       "\xD6\xD0\xCE\xC4"
       "a",
       "\u4E2D\u6587A", "\u6587", "\xCE\xC4"},  // 936 (GBK)
      {0x78, "\u4E2D\u6587a",
       "\xA4\xA4\xA4\xE5"
       "a",
       "\u4E2D\u6587A", "\u6587", "\xA4\xE5"},  // 950 (Big5)
      {0x7B, "\u30BD\u65E5a",
       "\x83\x5C\x93\xFA"
       "a",
       "\u30BD\u65E5A", "\u65E5", "\x93\xFA"},  // 932 (Shift-JIS): the trail byte of \u30BD is '\\'
      {0x79, "\uD55C\uAD6Da",
       "\xC7\xD1\xB1\xB9"
       "a",
       "\uD55C\uAD6DA", "\uAD6D", "\xB1\xB9"},  // 949
      {0x7A, "\u766Eb",
       "\xB0\x61"
       "b",
       "\u766EB", "\u6587", "\xCE\xC4"},  // GBK trail 'a'
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ScratchDir dir("double-byte");
    DbfWriter w;
    w.codepageMark = c.mark;
    w.Field("NAME", 'C', 10);
    w.Record({c.bytes}).Record({c.others}).Record({"abc"});
    const std::string table = dir.file("T.DBF"), index = dir.file("T.CDX");
    w.Write(table);
    CliResult built = RunCli({"index", table, index, "--key", "UPPER(NAME)", "--for",
                              std::string("NAME <> '") + c.other + "'", "--tag", "N", "--quiet"});
    ASSERT_EQ(built.status, 0) << built.err;
    CliResult keys = RunCli({"keys", index, "--json", "--table", table});
    ASSERT_EQ(keys.status, 0) << keys.err;
    EXPECT_NE(keys.out.find(std::string("\"") + c.upper + "\""), std::string::npos) << keys.out;
    std::optional<Json> doc = ParseJson(keys.out);
    ASSERT_TRUE(doc);
    EXPECT_EQ((*doc)["entries"].items.size(), 2u) << keys.out;  // records 1 and 3
    CliResult found = RunCli({"seek", index, c.upper, "--table", table});
    EXPECT_EQ(found.status, 0) << found.out << found.err;
    EXPECT_EQ(found.out.substr(0, 2), "1\n") << found.out;
    EXPECT_EQ(RunCli({"seek", index, c.other, "--table", table}).status, 1);
  }
}

}  // namespace
}  // namespace keyscope::testing
