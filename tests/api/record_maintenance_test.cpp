// The host's two record maintenance calls in every format: a host writes
// the table itself (changes, appends, deletes and recalls) between
// BeforeChange and AfterChange, and after each change every tag holds what
// a check against the table expects: FOR tags follow the condition, a
// unique tag's key passes to the next record that has it.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "keyscope/keyscope.h"
#include "support/dbf_writer.h"
#include "support/fixtures.h"

namespace keyscope {
namespace {

using api::Index;
using api::TagDefinition;
using testing::DbfWriter;

struct Row {
  std::string Name;
  bool Deleted = false;
};

void WriteRows(const std::string& path, const std::vector<Row>& rows) {
  DbfWriter w;
  w.Field("NAME", 'C', 8);
  for (const Row& r : rows) w.Record({r.Name}, r.Deleted);
  w.Write(path);
}

struct Case {
  const char* extension;
  bool multiTag;
};

class RecordMaintenance : public ::testing::TestWithParam<Case> {};

TEST_P(RecordMaintenance, EveryChangeOfARecordReachesEveryTag) {
  const Case& c = GetParam();
  testing::ScratchDir dir("record-maintenance");
  const std::string table = dir.file("T.DBF");
  std::mt19937 rng(3);
  auto name = [&] { return std::string(1, static_cast<char>('A' + rng() % 6)) + "X"; };
  std::vector<Row> rows;
  for (int i = 0; i < 200; ++i) rows.push_back({name()});
  WriteRows(table, rows);

  // One file a tag for NTX and NDX; the FOR tag where the format holds one.
  std::vector<TagDefinition> defs = {{"NAME", "NAME", "", false, false},
                                     {"UNAME", "NAME", "", false, true}};
  const bool holdsFor = std::string(c.extension) != ".ndx";
  if (holdsFor) defs.push_back({"LIVE", "NAME", "!DELETED()", false, false});
  std::vector<std::unique_ptr<Index>> indexes;
  for (size_t i = 0; i < defs.size(); ++i) {
    const std::string path =
        dir.file(c.multiTag ? std::string("T") + c.extension : defs[i].Name + c.extension);
    if (c.multiTag && i > 0) {
      ASSERT_TRUE(indexes.front()->Build(defs[i]).Ok());
      continue;
    }
    auto opened = Index::Open(path, {.Table = table, .Create = true});
    ASSERT_TRUE(opened.Ok()) << opened.GetError().Line;
    indexes.push_back(std::move(opened).Value());
    ASSERT_TRUE(indexes.back()->Build(defs[i]).Ok());
  }

  for (int step = 0; step < 120; ++step) {
    const int kind = static_cast<int>(rng() % 4);
    int32_t recNo = 1 + static_cast<int32_t>(rng() % rows.size());
    if (kind == 3) recNo = static_cast<int32_t>(rows.size()) + 1;  // an append
    for (auto& index : indexes) ASSERT_TRUE(index->BeforeChange(recNo).Ok());
    if (kind == 0 || kind == 1) {
      rows[static_cast<size_t>(recNo - 1)].Name = name();
    } else if (kind == 2) {
      rows[static_cast<size_t>(recNo - 1)].Deleted = !rows[static_cast<size_t>(recNo - 1)].Deleted;
    } else {
      rows.push_back({name()});
    }
    WriteRows(table, rows);
    for (auto& index : indexes) {
      api::Result<void> done = index->AfterChange(recNo);
      ASSERT_TRUE(done.Ok()) << done.GetError().Line;
      auto report = index->Check();
      ASSERT_TRUE(report.Ok());
      std::string all;
      for (const std::string& f : report.Value().Findings) all += f + "\n";
      ASSERT_TRUE(report.Value().Sound()) << "step " << step << "\n" << all;
      ASSERT_TRUE(report.Value().Compared);
    }
  }
  // Without a BeforeChange the record's entries are looked for.
  rows[0].Name = "ZZ";
  WriteRows(table, rows);
  for (auto& index : indexes) {
    ASSERT_TRUE(index->AfterChange(1).Ok());
    EXPECT_TRUE(index->Check().Value().Sound());
  }
  // Read-only: refused.
  auto reader = Index::Open(dir.file(std::string(c.multiTag ? "T" : "NAME") + c.extension),
                            {.Table = table});
  ASSERT_TRUE(reader.Ok());
  EXPECT_FALSE(reader.Value()->AfterChange(1).Ok());
}

INSTANTIATE_TEST_SUITE_P(Formats, RecordMaintenance,
                         ::testing::Values(Case{".ntx", false}, Case{".ndx", false},
                                           Case{".mdx", true}, Case{".cdx", true}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.extension + 1);
                         });

}  // namespace
}  // namespace keyscope
