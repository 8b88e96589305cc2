// Memory variables of key and FOR expressions given with --var: m.NAME,
// M->NAME and bare names that are no field, each typed as a literal of the
// dialect; a tag built with them holds what the application's index held.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/run_cli.h"
#include "support/dbf_writer.h"
#include "support/fixtures.h"

namespace keyscope::testing {
namespace {

TEST(MemoryVariables, KeyAndForExpressionsWithVar) {
  ScratchDir dir("memory-vars");
  DbfWriter w;
  w.Field("CODE", 'C', 4).Field("DUE", 'D', 8).Field("QTY", 'N', 5);
  w.Record({"A1", "20240130", "1"});
  w.Record({"A2", "20240131", "2"});
  w.Record({"A3", "20240201", "3"});
  w.Record({"A4", "20230101", "4"});
  const std::string table = dir.file("DUE.DBF");
  w.Write(table);

  struct Case {
    std::vector<std::string> vars;
    const char* expr;
    const char* value;  // the line eval shows, or "" for an error (exit 2)
  } const cases[] = {
      {{"cutoff={^2024-01-30}"}, "DUE >= m.cutoff", "value:  true"},
      {{"cutoff={^2024-02-01}"}, "DUE >= M->cutoff", "value:  false"},
      {{"tag=\"zz\""}, "CODE + tag", "value:  \"A1  zz\""},
      {{"rate=12.5", "n=2"}, "QTY * rate * n", "value:  25"},
      {{"on=.T."}, "IIF(on, CODE, 'none')", "value:  \"A1  \""},
      {{"CODE=\"shadowed\""}, "CODE", "value:  \"A1  \""},  // a field before a variable
      {{}, "m.cutoff", ""},                                 // no such variable
      {{"v=CODE"}, "v", ""},                                // a value is a literal, no field
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"eval", table, c.expr, "--dialect", "foxpro"};
    for (const std::string& v : c.vars) args.insert(args.end(), {"--var", v});
    CliResult r = RunCli(args);
    SCOPED_TRACE(c.expr);
    if (*c.value == 0) {
      EXPECT_EQ(r.status, 2) << r.out;
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out.substr(0, r.out.find('\n')), c.value);
    }
  }
  for (const char* bad : {"1x=3", "x", "x=", "m.=1"})
    EXPECT_EQ(RunCli({"eval", table, "CODE", "--var", bad}).status, 2) << bad;

  // The tag FoxPro builds with that value, and check of it with the same.
  const std::string index = dir.file("DUE.CDX");
  CliResult built = RunCli({"index", table, index, "--tag", "T", "--key", "CODE", "--for",
                            "DUE >= m.cutoff", "--var", "cutoff={^2024-01-31}", "--quiet"});
  ASSERT_EQ(built.status, 0) << built.err;
  CliResult keys = RunCli({"keys", index, "--json"});
  EXPECT_NE(keys.out.find("\"recno\":2"), std::string::npos);
  EXPECT_NE(keys.out.find("\"recno\":3"), std::string::npos);
  EXPECT_EQ(keys.out.find("\"recno\":1"), std::string::npos);
  EXPECT_EQ(keys.out.find("\"recno\":4"), std::string::npos);
  EXPECT_EQ(RunCli({"check", index, "--table", table, "--var", "cutoff={^2024-01-31}"}).status, 0);
  // Without the value the FOR cannot be evaluated: not compared.
  EXPECT_EQ(RunCli({"check", index, "--table", table}).status, 3);
}

}  // namespace
}  // namespace keyscope::testing
