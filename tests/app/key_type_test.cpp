// The key type of CDX tags, whose headers do not record it: without the table
// a key that may be a number or a date is type "?" and shown as its bytes;
// with the table it is the evaluated type. Checked against the manifests of
// files that FoxPro-compatible programs wrote.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "app/run_cli.h"
#include "support/fixtures.h"
#include "support/json.h"
#include "support/manifest.h"

namespace keyscope::testing {
namespace {

// Tag name -> {key_type, key_length} as tags --json gives them.
std::map<std::string, std::pair<std::string, int64_t>> Types(const std::vector<std::string>& args) {
  std::map<std::string, std::pair<std::string, int64_t>> out;
  CliResult r = RunCli(args);
  EXPECT_EQ(r.status, 0) << r.err;
  if (auto doc = ParseJson(r.out))
    for (const Json& t : (*doc)["tags"].items)
      out[t["name"].text] = {t["key_type"].text, t["key_length"].Int()};
  return out;
}

TEST(CdxKeyType, UnknownWithoutTheTableEvaluatedWithIt) {
  KEYSCOPE_REQUIRE_FIXTURES();
  const std::vector<FixtureIndex> indexes = HarbourIndexes();
  ASSERT_FALSE(indexes.empty());
  int typed = 0;
  for (const FixtureIndex& ix : indexes) {
    if (ix.Format != "CDX") continue;
    const std::string path = ix.IndexFile.string();
    const std::string table = ix.TableFile.string();
    SCOPED_TRACE(path);
    auto bare = Types({"tags", path, "--json", "--no-table"});
    auto withTable = Types({"tags", path, "--json", "--table", table});
    for (const FixtureTag& t : ix.Tags) {
      const std::string& name = t.Name;
      const std::string type(1, t.KeyType);
      SCOPED_TRACE(name);
      ASSERT_TRUE(bare.count(name));
      const int64_t length = bare[name].second;
      if (type == "N" || type == "D") {
        ++typed;
        EXPECT_EQ(bare[name].first, "?");
        EXPECT_EQ(withTable[name].first, type);
        // Its keys are shown as bytes.
        CliResult keys = RunCli({"keys", path, "--tag", name, "--no-table"});
        ASSERT_EQ(keys.status, 0) << keys.err;
        for (size_t at = keys.out.find('\n'); at != std::string::npos && at + 1 < keys.out.size();
             at = keys.out.find('\n', at + 1)) {
          const std::string line = keys.out.substr(at + 1, keys.out.find('\n', at + 1) - at - 1);
          if (line.find_first_not_of(' ') == std::string::npos) continue;
          EXPECT_NE(line.find("0x"), std::string::npos) << line;
        }
      } else {
        // A character key of a length no number or date has is known as one.
        EXPECT_EQ(bare[name].first, length == 8 || length == 4 ? "?" : "C");
      }
    }
  }
  EXPECT_GT(typed, 3);
}

}  // namespace
}  // namespace keyscope::testing
