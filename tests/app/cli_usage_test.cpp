// The command line's usage: help, version, bad arguments and exit statuses.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/run_cli.h"

namespace keyscope::testing {
namespace {

// Each test hands RunCli an argument list and checks three things it returns: exit status,
// standard output and standard error. A successful request gives status 0 and an empty error text;
// bad usage gives status 2, an empty output and a single error line.
TEST(CliUsage, Version) {
  CliResult r = RunCli({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "keyscope " KEYSCOPE_VERSION_TEXT "\n");
  EXPECT_EQ(r.err, "");
}

TEST(CliUsage, HelpForEveryCommand) {
  CliResult main = RunCli({"--help"});
  EXPECT_EQ(main.status, 0);
  EXPECT_NE(main.out.find("Usage: keyscope"), std::string::npos);
  for (const char* cmd : {"tags", "keys", "seek", "check", "index", "reindex"}) {
    CliResult r = RunCli({cmd, "--help"});
    EXPECT_EQ(r.status, 0) << cmd;
    EXPECT_NE(r.out.find(std::string("keyscope ") + cmd), std::string::npos) << cmd;
    EXPECT_EQ(r.err, "") << cmd;
    // `help tags` and `tags --help` must print the same bytes, so a change to one route has to
    // reach the other.
    EXPECT_EQ(RunCli({"help", cmd}).out, r.out) << cmd;
  }
}

TEST(CliUsage, BadUsageIsStatusTwoWithNothingOnStandardOutput) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--bogus"},
      {"tags"},
      {"keys"},
      {"keys", "a.cdx", "b.cdx"},
      {"keys", "a.cdx", "--tag"},
      {"seek", "a.cdx"},
      {"check"},
      {"tags", "--json=yes", "a.cdx"},
      {"tags", "file.txt"},
      {"keys", "a.cdx", "--codepage", "99"},
      {"index", "t.dbf"},
      {"index", "t.dbf", "x.cdx", "--tag", "A"},
      {"index", "t.dbf", "x.ndx", "--key", "NAME", "--for", "AMOUNT"},
      {"index", "t.dbf", "x.txt", "--key", "NAME"},
      {"reindex", "x.cdx"},
      {"help", "nosuch"},
      {"frob"},
      {"keys", "a.cdx", "--reverse=no"},
      {"seek", "a.cdx", "x", "--tag", "A", "--tag"},
  };
  for (const auto& args : cases) {
    CliResult r = RunCli(args);
    // Joins the arguments so that a failure names its case; the empty command line shows as an
    // empty text.
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_EQ(r.out, "") << shown;
    // One line, naming the program.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << shown << r.err;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // Engine errors also give status 2 but begin with "Ordix Error".
    EXPECT_EQ(r.err.rfind("keyscope: ", 0), 0u) << shown << r.err;
  }
}

}  // namespace
}  // namespace keyscope::testing
