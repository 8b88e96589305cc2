// What the window reads through the front: entries from any entry on in
// either direction, the entry a seek stands on, and a check of the whole
// file that reports its steps and stops when asked.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "keyscope/keyscope.h"
#include "support/fixtures.h"

namespace keyscope {
namespace {

using api::Entry;
using api::Index;
using api::Tag;

struct TCase {
  const char* index;
  const char* table;
};

const TCase kCases[] = {{"peer/a_medium.cdx", "peer/a_medium.dbf"},
                        {"peer/ndx_t2k_name.ndx", "peer/ndx_t2k.dbf"},
                        {"peer/mdx_t2k.mdx", "peer/mdx_t2k.dbf"},
                        {"peer/a_nm_name.ntx", "peer/a_nmedium.dbf"}};

std::vector<Entry> Walk(Tag& tag, bool reverse) {
  std::vector<Entry> all;
  for (const Entry& e : tag.Entries(reverse)) all.push_back(e);
  return all;
}

bool SameEntry(const Entry& a, const Entry& b) {
  return a.RecNo == b.RecNo && a.Key == b.Key;
}

class WindowReads : public ::testing::TestWithParam<TCase> {
 protected:
  void SetUp() override {
    if (!testing::HaveFixtures()) GTEST_SKIP() << "no fixtures";
    auto opened = Index::Open((testing::FixtureDir() / GetParam().index).string(),
                              {.Table = (testing::FixtureDir() / GetParam().table).string()});
    ASSERT_TRUE(opened.Ok()) << opened.GetError().Line;
    index_ = std::move(opened).Value();
  }
  std::unique_ptr<Index> index_;
};

TEST_P(WindowReads, ReadsFromAnyEntryInEitherDirectionAgreeWithTheWalk) {
  Tag& tag = *index_->Tags().front();
  for (bool backward : {false, false, true}) {
    const std::vector<Entry> walk = Walk(tag, backward);
    ASSERT_GT(walk.size(), 10u);
    // In steps of 7, each from the last entry read.
    std::vector<Entry> read;
    for (;;) {
      auto got = tag.Read(read.empty() ? nullptr : &read.back(), backward, 7);
      ASSERT_TRUE(got.Ok()) << got.GetError().Line;
      read.insert(read.end(), got.Value().begin(), got.Value().end());
      if (got.Value().size() < 7) break;
    }
    ASSERT_EQ(read.size(), walk.size());
    for (size_t i = 0; i < walk.size(); ++i) ASSERT_TRUE(SameEntry(read[i], walk[i])) << i;
    // From an entry amid equal keys or not, the other way: what precedes it.
    const size_t mid = walk.size() / 2;
    auto before = tag.Read(&walk[mid], !backward, 5);
    ASSERT_TRUE(before.Ok());
    ASSERT_EQ(before.Value().size(), 5u);
    for (size_t i = 0; i < 5; ++i) EXPECT_TRUE(SameEntry(before.Value()[i], walk[mid - 1 - i]));
    // Nothing after the last.
    auto after = tag.Read(&walk.back(), backward, 5);
    ASSERT_TRUE(after.Ok());
    EXPECT_TRUE(after.Value().empty());
  }
}

TEST_P(WindowReads, SeekKeyStandsOnTheEntryThatSeekFinds) {
  Tag* text = nullptr;
  for (Tag* t : index_->Tags())
    if (text == nullptr && t->Kind() == api::KeyKind::Text && t->ForExpr().empty()) text = t;
  ASSERT_NE(text, nullptr);
  Tag& tag = *text;
  const std::vector<Entry> walk = Walk(tag, false);
  const Entry& wanted = walk[walk.size() / 3];
  auto found = tag.SeekKey(wanted.Key);
  ASSERT_TRUE(found.Ok()) << found.GetError().Line;
  ASSERT_TRUE(found.Value().has_value());
  // The first of the entries with that key.
  size_t first = 0;
  while (walk[first].Key != wanted.Key) ++first;
  EXPECT_TRUE(SameEntry(*found.Value(), walk[first]));
}

TEST_P(WindowReads, CheckCountsEachTagsKeysAndStopsWhenAsked) {
  std::vector<std::pair<int, int>> steps;
  auto whole = index_->Check([&](int done, int total) {
    steps.emplace_back(done, total);
    return true;
  });
  ASSERT_TRUE(whole.Ok()) << whole.GetError().Line;
  const int total = (static_cast<int>(index_->Tags().size()) + 1) * Index::kCheckParts;
  ASSERT_FALSE(steps.empty());
  EXPECT_EQ(steps.back(), std::make_pair(total, total));
  EXPECT_FALSE(whole.Value().Cancelled);
  ASSERT_EQ(whole.Value().TagKeys.size(), index_->Tags().size());
  EXPECT_EQ(whole.Value().TagKeys.front(),
            static_cast<int64_t>(Walk(*index_->Tags().front(), false).size()));
  // Stopped before the first step: nothing checked.
  auto stopped = index_->Check([](int, int) { return false; });
  ASSERT_TRUE(stopped.Ok());
  EXPECT_TRUE(stopped.Value().Cancelled);
  EXPECT_TRUE(stopped.Value().TagKeys.empty());
  EXPECT_EQ(stopped.Value().Keys, 0);
}

INSTANTIATE_TEST_SUITE_P(Formats, WindowReads, ::testing::ValuesIn(kCases));

TEST(WindowCheck, StopsWithinATagAndReportsNothingOfIt) {
  const auto path = testing::FixtureDir() / "peer" / "mdx_t100k.mdx";
  if (!testing::HaveFixtures() || !std::filesystem::exists(path)) GTEST_SKIP() << "no fixture";
  auto opened = Index::Open(path.string());
  ASSERT_TRUE(opened.Ok()) << opened.GetError().Line;
  std::unique_ptr<Index> index = std::move(opened).Value();
  // The parts go up while the first tag's tree is read; the second answer
  // stops it there.
  std::vector<int> parts;
  auto stopped = index->Check([&](int done, int) {
    parts.push_back(done);
    return parts.size() < 2;
  });
  ASSERT_TRUE(stopped.Ok()) << stopped.GetError().Line;
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_LT(parts[1], Index::kCheckParts);  // within the first tag
  EXPECT_TRUE(stopped.Value().Cancelled);
  EXPECT_TRUE(stopped.Value().TagKeys.empty());
  EXPECT_TRUE(stopped.Value().Findings.empty()) << stopped.Value().Findings.front();
  EXPECT_EQ(stopped.Value().Keys, 0);
  // The same index checks whole afterwards.
  auto whole = index->Check();
  ASSERT_TRUE(whole.Ok());
  EXPECT_FALSE(whole.Value().Cancelled);
  EXPECT_EQ(whole.Value().TagKeys.size(), index->Tags().size());
  EXPECT_EQ(whole.Value().TagKeys.front(), 100000);
}

}  // namespace
}  // namespace keyscope
