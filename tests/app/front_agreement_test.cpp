// The command line and the embedding API read values and show keys through
// the same front: every tag of every bundled sample, and NDX and NTX files of
// a number and a date key built on the sample table (the samples' own hold
// character keys), walked and sought with a table of good and bad values,
// with and without the table, give the same answers and the same refusals
// through `keyscope keys`/`seek` and through the API.
#include <gtest/gtest.h>

#include <charconv>
#include <string>
#include <vector>

#include "keyscope/keyscope.h"
#include "run_cli.h"
#include "support/fixtures.h"
#include "support/json.h"

namespace keyscope {
namespace {

using testing::RunCli;

const std::string kSamples = std::string(KEYSCOPE_SOURCE_DIR) + "/samples/";

// Values typed for a seek: numbers as a user types them (some of the
// sample's) and texts that no number reader should take, dates in both
// forms (some of the sample's) and broken ones, texts in and out of the code
// pages, and bytes that are not UTF-8.
const char* const kValues[] = {
    "Novak",     "nov",        "12.5",       " 7.75 ",       "-3",
    "+12",       "1e3",        "0x10",       "inf",          "nan",
    "seven",     "",           "1999-12-31", "19991231",     "1999-13-45",
    "2020-0101", "1985-06-30", "\xce\xa9",   "\xe2\x82\xac", "\xff",
    "12",        "-75.5",      "99.99",      "1958-03-05",   "19650101"};

// The line `keyscope keys` prints for an entry, made from the API's entry.
std::string KeyLine(const api::Entry& e) {
  std::string num = std::to_string(e.RecNo);
  std::string line(num.size() < 10 ? 10 - num.size() : 0, ' ');
  line += num + "  ";
  if (e.Decoded.Kind == api::KeyKind::Bytes) line += "0x";
  return line + e.Decoded.Text + "\n";
}

struct TCase {
  const char* Name;
  const char* File;  // a bundled sample, or the file built with Key
  bool Table;
  const char* Key = nullptr;  // built by keyscope index on a copy of the sample table
};

class FrontAgreement : public ::testing::TestWithParam<TCase> {};

TEST_P(FrontAgreement, KeysAndSeeksAnswerAlikeThroughTheCommandLineAndTheApi) {
  const TCase& c = GetParam();
  testing::ScratchDir scratch(std::string("front-") + c.Name);
  std::string dir = kSamples;
  if (c.Key != nullptr) {
    dir = scratch.path().string() + "/";
    testing::CopyFixture(kSamples + "sample.dbf", dir + "sample.dbf");
    testing::CliResult built =
        RunCli({"index", dir + "sample.dbf", dir + c.File, "--key", c.Key, "--quiet"});
    ASSERT_EQ(built.status, 0) << built.err;
  }
  const std::string path = dir + c.File;
  const std::string table = c.Table ? dir + "sample.dbf" : "";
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

INSTANTIATE_TEST_SUITE_P(
    Samples, FrontAgreement,
    ::testing::Values(TCase{"cdx_table", "sample.cdx", true}, TCase{"cdx", "sample.cdx", false},
                      TCase{"mdx_table", "sample.mdx", true}, TCase{"mdx", "sample.mdx", false},
                      TCase{"ndx_table", "sample.ndx", true},
                      TCase{"ntx_table", "sample.ntx", true},
                      // Number and date keys: the type the file records, or none, without
                      // the table; the field's with it.
                      TCase{"ndx_number_table", "amount.ndx", true, "AMOUNT"},
                      TCase{"ndx_number", "amount.ndx", false, "AMOUNT"},
                      TCase{"ndx_date_table", "born.ndx", true, "BORN"},
                      TCase{"ntx_number_table", "amount.ntx", true, "AMOUNT"},
                      TCase{"ntx_number", "amount.ntx", false, "AMOUNT"},
                      TCase{"ntx_date_table", "born.ntx", true, "BORN"}),
    [](const ::testing::TestParamInfo<TCase>& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace keyscope
