// Values as the commands take and show them: seek values with zero bytes,
// batch answers before an error, long values in error lines, numbers too
// wide for their width, and expressions that begin with '-'.
#include <gtest/gtest.h>

#include <string>

#include "app/run_cli.h"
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

}  // namespace
}  // namespace keyscope::testing
