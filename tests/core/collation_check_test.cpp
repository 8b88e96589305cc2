// check of keys sorted under another collation than the file declares: one
// note saying so when one order of the characters holds every neighbouring
// pair (as a national code page's collation sorts them), the findings of
// damage when none does.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/base/dbf_table.h"
#include "engine/core/tag_check.h"
#include "engine/ndx/ndx.h"
#include "support/dbf_writer.h"
#include "support/error_capture.h"
#include "support/file_bytes.h"
#include "support/fixtures.h"

namespace keyscope {
namespace {

struct Case {
  const char* Name;
  std::vector<std::string> Names;  // the table's values, built in this order
  std::vector<std::pair<std::string, std::string>> Patches;  // stored key bytes replaced
  bool Note;                                                 // one note rather than findings
};

TEST(CollationCheck, KeysInANationalOrderGiveOneNote) {
  testing::ErrorCapture errors{testing::kStartEngine};
  testing::ScratchDir dir("collation-check");
  const Case cases[] = {
      // A, Ä, B: an umlaut between its letter and the next, as German sorts.
      {"german", {"Apfel", "Axxxx", "Bank", "Baum"}, {{"Axxxx", "\xC4pfel"}}, true},
      // A, Ä, B, then Ä again after B: no order of the characters holds.
      {"cycle",
       {"Apfel", "Axxxx", "Bank", "Bzzzz"},
       {{"Axxxx", "\xC4pfel"}, {"Bzzzz", "\xC4xyzz"}},
       false},
      // ASCII out of order is damage whatever the collation.
      {"ascii", {"Apfel", "Bank", "Cxxxx", "Dorf"}, {{"Cxxxx", "Aaaaa"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    testing::DbfWriter w;
    w.Field("NAME", 'C', 10);
    for (const std::string& n : c.Names) w.Record({n});
    const std::string table = dir.file(std::string(c.Name) + ".DBF");
    const std::string path = dir.file(std::string(c.Name) + ".NDX");
    w.Write(table);
    auto t = TDbfTable::Init(table, 0);
    ASSERT_NE(t, nullptr);
    {
      auto file = TNdxFile::Init(t.get(), path, kModeCreate);
      ASSERT_NE(file, nullptr);
      ASSERT_NE(file->AddTag("", "NAME", "", true, false), nullptr);
    }
    std::string bytes = testing::ReadBytes(path);
    for (const auto& [from, to] : c.Patches) {
      const size_t at = bytes.rfind(from);
      ASSERT_NE(at, std::string::npos);
      bytes.replace(at, from.size(), to);
    }
    testing::WriteBytes(path, bytes);
    auto file = TNdxFile::Init(t.get(), path, 0);
    ASSERT_NE(file, nullptr);
    TCheckResult result;
    CheckTag(*file, *file->Tag(), false, result);
    std::string notes;
    for (const std::string& n : result.Notes) notes += n + "\n";
    if (c.Note) {
      EXPECT_TRUE(result.Findings.empty()) << result.Findings.front();
      EXPECT_NE(notes.find("1 of 4 keys are out of the order"), std::string::npos) << notes;
      EXPECT_NE(notes.find("in order under one order of the characters"), std::string::npos)
          << notes;
    } else {
      EXPECT_FALSE(result.Findings.empty()) << notes;
      EXPECT_EQ(notes.find("out of the order"), std::string::npos) << notes;
    }
  }
}

}  // namespace
}  // namespace keyscope
