// The bundled samples: one index of each format on samples/sample.dbf, each
// whole and in step with the table.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/run_cli.h"
#include "engine/api/inspect.h"

namespace keyscope::testing {
namespace {

TEST(Samples, EveryFormatChecksCleanAgainstTheTable) {
  std::string dir = std::string(KEYSCOPE_SOURCE_DIR) + "/samples/";
  ASSERT_TRUE(std::filesystem::exists(dir + "sample.dbf"));
  for (const char* ext : {"cdx", "ndx", "mdx", "ntx"}) {
    std::string path = dir + "sample." + ext;
    ASSERT_TRUE(std::filesystem::exists(path)) << path;
    CliResult r = RunCli({"check", path, "--table", dir + "sample.dbf"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("no findings"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace keyscope::testing
