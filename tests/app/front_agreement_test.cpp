// The command line and the embedding API read values and show keys through
// the same front: every tag of every bundled sample, walked and sought with
// a table of good and bad values, gives the same answers and the same
// refusals through `keyscope keys`/`seek` and through the API.
#include <gtest/gtest.h>

#include <charconv>
#include <string>
#include <vector>

#include "keyscope/keyscope.h"
#include "run_cli.h"
#include "support/json.h"

namespace keyscope {
namespace {

using testing::RunCli;

const std::string kSamples = std::string(KEYSCOPE_SOURCE_DIR) + "/samples/";

// Values typed for a seek: numbers as a user types them and texts that no
// number reader should take, dates in both forms and broken ones, texts in
// and out of the code pages, and bytes that are not UTF-8.
const char* const kValues[] = {"Novak",      "nov",      "12.5",         " 7.75 ",
                               "-3",         "+12",      "1e3",          "0x10",
                               "inf",        "nan",      "seven",        "",
                               "1999-12-31", "19991231", "1999-13-45",   "2020-0101",
                               "1985-06-30", "\xce\xa9", "\xe2\x82\xac", "\xff"};

// The line `keyscope keys` prints for an entry, made from the API's entry.
std::string KeyLine(const api::Entry& e) {
  std::string num = std::to_string(e.RecNo);
  std::string line(num.size() < 10 ? 10 - num.size() : 0, ' ');
  line += num + "  ";
  if (e.Decoded.Kind == api::KeyKind::Bytes) line += "0x";
  return line + e.Decoded.Text + "\n";
}

struct TCase {
  const char* File;
  bool Table;
};

class FrontAgreement : public ::testing::TestWithParam<TCase> {};

TEST_P(FrontAgreement, KeysAndSeeksAnswerAlikeThroughTheCommandLineAndTheApi) {
  const TCase& c = GetParam();
  const std::string path = kSamples + c.File;
  const std::string table = c.Table ? kSamples + "sample.dbf" : "";
  std::vector<std::string> tableArgs;
  // The API opens no table unless it is given one; keyscope would take the
  // one beside the index.
  tableArgs =
      c.Table ? std::vector<std::string>{"--table", table} : std::vector<std::string>{"--no-table"};
  auto opened = api::Index::Open(path, {.Table = table});
  ASSERT_TRUE(opened.Ok()) << opened.GetError().Line;
  std::unique_ptr<api::Index> index = std::move(opened).Value();
  for (api::Tag* tag : index->Tags()) {
    SCOPED_TRACE(std::string(c.File) + " tag " + tag->Name());
    std::vector<std::string> args = {"keys", path, "--tag", tag->Name()};
    args.insert(args.end(), tableArgs.begin(), tableArgs.end());
    testing::CliResult listed = RunCli(args);
    args.push_back("--json");
    testing::CliResult json = RunCli(args);
    ASSERT_EQ(listed.status, 0) << listed.err;
    ASSERT_EQ(json.status, 0) << json.err;
    std::optional<testing::Json> doc = testing::ParseJson(json.out);
    ASSERT_TRUE(doc && doc->Find("entries"));
    const std::vector<testing::Json>& entries = doc->Find("entries")->items;
    std::string lines;
    size_t i = 0;
    for (const api::Entry& e : tag->Entries()) {
      lines += KeyLine(e);
      ASSERT_LT(i, entries.size());
      const testing::Json& key = *entries[i].Find("key");
      EXPECT_EQ(entries[i].Find("recno")->number, e.RecNo);
      if (key.kind == testing::Json::kNumber) {
        EXPECT_EQ(e.Decoded.Kind, api::KeyKind::Number) << e.Decoded.Text;
        EXPECT_EQ(key.number, e.Decoded.Number) << e.Decoded.Text;
      } else {
        EXPECT_NE(e.Decoded.Kind, api::KeyKind::Number) << e.Decoded.Text;
        EXPECT_EQ(key.text, e.Decoded.Text);
      }
      ++i;
    }
    EXPECT_EQ(i, entries.size());
    EXPECT_EQ(listed.out, lines);

    for (const char* value : kValues) {
      SCOPED_TRACE(std::string("value '") + value + "'");
      std::vector<std::string> seek = {"seek", path, "--tag", tag->Name(), value};
      seek.insert(seek.end(), tableArgs.begin(), tableArgs.end());
      testing::CliResult cli = RunCli(seek);
      auto found = tag->Seek(value);
      if (!found.Ok()) {
        EXPECT_EQ(cli.status, 2) << cli.out;
        EXPECT_EQ(cli.err, "keyscope: seek: " + found.GetError().Line + "\n");
      } else if (!found.Value()) {
        EXPECT_EQ(cli.status, 1) << cli.err;
        EXPECT_EQ(cli.out, "");
      } else {
        EXPECT_EQ(cli.status, 0) << cli.err;
        EXPECT_EQ(cli.out, std::to_string(*found.Value()) + "\n");
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Samples, FrontAgreement,
                         ::testing::Values(TCase{"sample.cdx", true}, TCase{"sample.cdx", false},
                                           TCase{"sample.mdx", true}, TCase{"sample.mdx", false},
                                           TCase{"sample.ndx", true}, TCase{"sample.ntx", true}),
                         [](const ::testing::TestParamInfo<TCase>& info) {
                           std::string name = info.param.File;
                           name = name.substr(7, 3) + (info.param.Table ? "_table" : "");
                           return name;
                         });

}  // namespace
}  // namespace keyscope
