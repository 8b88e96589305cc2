// Filtered and logical tags built the same way by every format: a FOR
// condition keeps exactly the records for which it holds (NDX, which cannot
// store one, refuses it), the condition is there again after re-opening, and
// a logical key is the text "F" or "T", false before true.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/base/dbf_table.h"
#include "engine/base/errors.h"
#include "engine/base/shutdown.h"
#include "support/dbf_writer.h"
#include "support/error_capture.h"
#include "support/fixtures.h"
#include "support/index_formats.h"
#include "support/xbase_perl.h"

namespace keyscope {
namespace {

using testing::IndexFormat;
using testing::ScratchDir;

struct Row {
  std::string Name;
  std::string Born;
  bool Deleted;
};

// Names repeat, a third of the dates are empty, every fifth record is deleted.
std::vector<Row> Rows() {
  static const char* names[] = {"Miller", "Adams", "Zeller", "adams", "Brown", "Miller "};
  std::vector<Row> rows;
  for (int i = 0; i < 40; ++i) {
    rows.push_back({names[(i * 5) % 6],
                    i % 3 == 1 ? "" : "2001" + std::to_string(10 + i % 3) + "15", i % 5 == 2});
  }
  return rows;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

struct FilterCase {
  const char* Name;
  const char* Key;
  const char* For;
  // The entries of a record, in key order: (key, record number); none when
  // the record is filtered out.
  bool (*Keeps)(const Row&);
  std::string (*KeyOf)(const Row&);
};

const FilterCase kCases[] = {
    {"ForEmptyDate", "NAME", "EMPTY(BORN)", [](const Row& r) { return r.Born.empty(); },
     [](const Row& r) { return Trimmed(r.Name); }},
    {"ForDeleted", "NAME", "DELETED()", [](const Row& r) { return r.Deleted; },
     [](const Row& r) { return Trimmed(r.Name); }},
    {"KeyDeleted", "DELETED()", "", [](const Row&) { return true; },
     [](const Row& r) { return std::string(r.Deleted ? "T" : "F"); }},
    {"KeyEmptyDate", "EMPTY(BORN)", "", [](const Row&) { return true; },
     [](const Row& r) { return std::string(r.Born.empty() ? "T" : "F"); }},
};

void PrintTo(const FilterCase& c, std::ostream* os) {
  *os << c.Name;
}

class ConformanceFilter : public ::testing::TestWithParam<std::tuple<IndexFormat, FilterCase>> {
 protected:
  const IndexFormat& Format() const { return std::get<0>(GetParam()); }
  const FilterCase& Case() const { return std::get<1>(GetParam()); }

  testing::ErrorCapture errors_{testing::kStartEngine};
  std::vector<testing::Report>& reports_ = errors_.reports;
};

TEST_P(ConformanceFilter, BuildKeepsTheRecordsTheConditionSelects) {
  const IndexFormat& format = Format();
  const FilterCase& c = Case();
  ScratchDir dir(std::string("conform-filter-") + format.Name + "-" + c.Name);
  const std::vector<Row> rows = Rows();
  testing::DbfWriter w;
  w.Field("NAME", 'C', 12).Field("BORN", 'D', 8);
  std::vector<std::pair<std::string, int32_t>> expected;
  for (size_t i = 0; i < rows.size(); ++i) {
    w.Record({rows[i].Name, rows[i].Born}, rows[i].Deleted);
    if (c.Keeps(rows[i])) expected.push_back({c.KeyOf(rows[i]), static_cast<int32_t>(i + 1)});
  }
  std::sort(expected.begin(), expected.end());
  w.Write(dir.file("DATA.DBF"));
  std::unique_ptr<TDbfTable> table = TDbfTable::Init(dir.file("DATA.DBF"), 0);
  ASSERT_NE(table, nullptr);

  const std::string path = dir.file(std::string("F") + format.Extension);
  {
    std::unique_ptr<TIndexFile> file = format.Init(table.get(), path, testing::kOpenCreate);
    ASSERT_NE(file, nullptr);
    TIndexTag* tag = file->AddTag("SEL", c.Key, c.For, true, false);
    if ((format.Name == "NDX" || !format.HoldsFor) && *c.For != '\0') {
      // Nowhere to store the condition: refused before anything is built.
      EXPECT_EQ(tag, nullptr);
      ASSERT_EQ(reports_.size(), 1u);
      EXPECT_EQ(reports_[0].code, kErrBadDefinition);
      if (format.Name == "NDX") {
        EXPECT_EQ(reports_[0].subCode, kSubNdxNoFor);
      }
      if (format.Name == "MDX512") {
        EXPECT_EQ(reports_[0].subCode, kSubMdxForExprLength);
      }
      return;
    }
    ASSERT_NE(tag, nullptr);
  }
  std::unique_ptr<TIndexFile> file = format.Init(table.get(), path, testing::kOpenReadOnly);
  ASSERT_NE(file, nullptr);
  TIndexTag* tag = testing::FindTag(format, *file, "SEL");
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(tag->ForExpr, c.For);
  EXPECT_EQ(tag->HasFor, *c.For != '\0');

  std::vector<std::pair<std::string, int32_t>> walk;
  tag->Reset(false);
  for (int32_t r = tag->Move(kMoveFirst); r != 0 && walk.size() <= rows.size();
       r = tag->Move(kMoveNext)) {
    walk.push_back({tag->CurKey, r});
  }
  EXPECT_EQ(walk, expected);
  EXPECT_TRUE(reports_.empty());

  // XBase::Index cannot open an NTX file that holds a FOR expression.
  const bool perlReads = !(format.Name == "NTX" && *c.For != '\0');
  if (testing::HavePerlXBase() && perlReads) {
    bool ok = false;
    const std::vector<int32_t> perl =
        testing::PerlXBaseWalk(path, format.MultiTag ? "SEL" : "", ok);
    EXPECT_TRUE(ok);
    std::vector<int32_t> recNos;
    for (const auto& e : expected) recNos.push_back(e.second);
    EXPECT_EQ(perl, recNos) << "XBase::Index";
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, ConformanceFilter,
                         ::testing::Combine(::testing::ValuesIn(testing::IndexFormats()),
                                            ::testing::ValuesIn(kCases)),
                         [](const ::testing::TestParamInfo<ConformanceFilter::ParamType>& info) {
                           return std::get<0>(info.param).Name + "_" + std::get<1>(info.param).Name;
                         });

}  // namespace
}  // namespace keyscope
