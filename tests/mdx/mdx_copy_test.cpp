// Changing copies of peer-written MDX files: thousands of inserted keys, a
// new tag, the other tags untouched, and Perl's XBase::Index as a second
// reader of the result.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/mdx/mdx.h"
#include "mdx_support.h"
#include "support/json.h"

namespace keyscope {
namespace {

using testing::CopyFixture;
using testing::Entry;
using testing::FixtureDir;
using testing::Json;
using testing::PerlWalk;
using testing::ScratchDir;
using testing::Walk;
using testing::WalkEntries;

// Adds keys and tags to scratch copies of a peer-written MDX file and checks that the whole file
// still reads correctly. Expected orders come from the manifest for the peer's own keys and from a
// sorted model for the added ones. The changed tag is checked after its path is opened again, the
// other tags must still follow the manifest, and Perl gives a further reading when it is
// available.
int Depth(TIndexTag& tag) {
  tag.Reset(false);
  // The Child chain counted below is the path to the current key, so the tag must first be moved
  // to one.
  tag.Move(kMoveFirst);
  int depth = 0;
  for (TIndexNode* n = tag.Root.get(); n != nullptr; n = n->Child.get()) ++depth;
  return depth;
}

std::vector<int32_t> RecNos(const std::vector<Entry>& entries) {
  std::vector<int32_t> out;
  for (const Entry& e : entries) out.push_back(e.recNo);
  return out;
}

class MdxCopyTest : public testing::MdxTest {
 protected:
  void SetUp() override {
    MdxTest::SetUp();
    // Skipping in SetUp keeps the test body from running, so the tests may rely on t2k and path
    // being set.
    if (!testing::HaveFixtures()) GTEST_SKIP() << "no fixtures";
    ASSERT_TRUE(
        testing::ReadJsonFile((FixtureDir() / "peer/manifest-ndx-mdx.json").string(), manifest));
    for (const auto& f : manifest["files"].items)
      if (f["file"].text == "mdx_t2k.mdx") t2k = &f;
    ASSERT_NE(t2k, nullptr);
    path = CopyFixture(dir, FixtureDir() / "peer/mdx_t2k.mdx");
  }

  // Returns an empty list for a tag the manifest doesn't name; ExpectOtherTagsUntouched takes that
  // as nothing to compare.
  std::vector<int32_t> ManifestOrder(const std::string& tag) const {
    std::vector<int32_t> out;
    for (const auto& t : (*t2k)["tags"].items)
      if (t["name"].text == tag)
        for (const auto& r : t["recnos"].items) out.push_back(r.Int());
    return out;
  }

  // Every tag but skip walks as the manifest says.
  void ExpectOtherTagsUntouched(TMdxFile& file, const std::string& skip) {
    for (int i = 0; i < file.TagCount(); ++i) {
      TIndexTag& tag = *file.TagAt(i);
      if (tag.TagName == skip || ManifestOrder(tag.TagName).empty()) continue;
      EXPECT_EQ(Walk(tag, true), ManifestOrder(tag.TagName)) << tag.TagName;
    }
  }

  Json manifest;
  // Points into manifest, which must therefore stay unchanged after SetUp.
  const Json* t2k = nullptr;
  ScratchDir dir{"mdx-copy"};
  std::string path;
};

struct InsertCase {
  const char* tag;
  int count;
  // Makes one key text from the random source. The tag is passed in because date texts need its
  // DateToKey.
  std::function<std::string(std::mt19937&, TIndexTag&)> key;
};

TEST_F(MdxCopyTest, InsertedKeysSplitEveryLevelAndSurviveAReopen) {
  const InsertCase cases[] = {
      {"NAMECITY", 8000,
       [](std::mt19937& rng, TIndexTag&) {
         std::string s;
         int n = 3 + static_cast<int>(rng() % 31);
         for (int i = 0; i < n; ++i) s += static_cast<char>('A' + rng() % 26);
         return s;
       }},
      {"AMOUNT", 6000,
       [](std::mt19937& rng, TIndexTag&) {
         long cents = static_cast<long>(rng() % 2000001) - 1000000;
         char buf[32];
         // The sign is printed separately, since -50 / 100 truncates to 0 and would lose it: -50
         // cents becomes "-0.50".
         std::snprintf(buf, sizeof buf, "%s%ld.%02ld", cents < 0 ? "-" : "", std::labs(cents) / 100,
                       std::labs(cents) % 100);
         return std::string(buf);
       }},
      {"AMT_DESC", 6000,
       [](std::mt19937& rng, TIndexTag&) {
         return std::to_string(static_cast<int>(rng() % 20001) - 10000);
       }},
      {"BORN", 6000,
       [](std::mt19937& rng, TIndexTag& tag) {
         char buf[16];
         // Days stop at 28, so each date exists in whatever month is drawn.
         std::snprintf(buf, sizeof buf, "%04d%02d%02d", 1900 + static_cast<int>(rng() % 130),
                       1 + static_cast<int>(rng() % 12), 1 + static_cast<int>(rng() % 28));
         return tag.DateToKey(buf);
       }},
  };
  for (const InsertCase& c : cases) {
    SCOPED_TRACE(c.tag);
    // Each case starts from a fresh copy, so keys added by the previous case don't count.
    path = CopyFixture(dir, FixtureDir() / "peer/mdx_t2k.mdx");
    std::vector<Entry> expected;
    std::vector<std::string> texts;
    {
      auto file = TMdxFile::Init(nullptr, path, 2);
      ASSERT_NE(file, nullptr) << ReportText();
      TIndexTag* tag = nullptr;
      for (int i = 0; i < file->TagCount(); ++i)
        if (file->TagAt(i)->TagName == c.tag) tag = file->TagAt(i);
      ASSERT_NE(tag, nullptr);
      std::vector<Entry> before = WalkEntries(*tag);
      ASSERT_EQ(RecNos(before), ManifestOrder(c.tag));
      int depthBefore = Depth(*tag);
      int32_t rootBefore = tag->RootPage;

      std::mt19937 rng(11);
      std::vector<Entry> added;
      for (int i = 0; i < c.count; ++i) {
        std::string text = c.key(rng, *tag);
        int32_t recNo = 5001 + i;
        ASSERT_TRUE(tag->AddKey(text, recNo, 0)) << text;
        added.push_back({tag->EncodeKey(text), recNo});
        texts.push_back(text);
      }
      // Equal keys: ascending tags add after the equal ones, descending tags before.
      if (tag->Descending) {
        expected.assign(added.rbegin(), added.rend());
        expected.insert(expected.end(), before.begin(), before.end());
        std::stable_sort(expected.begin(), expected.end(),
                         [](const Entry& a, const Entry& b) { return a.key > b.key; });
      } else {
        expected = before;
        expected.insert(expected.end(), added.begin(), added.end());
        std::stable_sort(expected.begin(), expected.end(),
                         [](const Entry& a, const Entry& b) { return a.key < b.key; });
      }
      auto after = WalkEntries(*tag);
      ASSERT_EQ(after.size(), expected.size());
      EXPECT_EQ(RecNos(after), RecNos(expected));
      // A deeper tree with a different root page shows that the splits went all the way up.
      EXPECT_GT(Depth(*tag), depthBefore);
      EXPECT_NE(tag->RootPage, rootBefore);
    }
    auto file = TMdxFile::Init(nullptr, path, 0);
    ASSERT_NE(file, nullptr) << ReportText();
    for (int i = 0; i < file->TagCount(); ++i) {
      TIndexTag& tag = *file->TagAt(i);
      if (tag.TagName != c.tag) continue;
      auto again = WalkEntries(tag);
      ASSERT_EQ(again.size(), expected.size());
      for (size_t k = 0; k < again.size(); ++k) {
        ASSERT_EQ(again[k].key, expected[k].key) << k;
        ASSERT_EQ(again[k].recNo, expected[k].recNo) << k;
      }
      std::vector<int32_t> back = Walk(tag, false);
      std::reverse(back.begin(), back.end());
      EXPECT_EQ(back, RecNos(expected));
      // Samples every 97th text. Seek must land on the first of several equal keys in walk order,
      // which is the first match in the model.
      for (size_t k = 0; k < texts.size(); k += 97) {
        std::string key = tag.EncodeKey(texts[k]);
        auto first = std::find_if(expected.begin(), expected.end(),
                                  [&](const Entry& e) { return e.key == key; });
        ASSERT_NE(first, expected.end());
        EXPECT_EQ(tag.Seek(texts[k]), first->recNo) << texts[k];
      }
    }
    ExpectOtherTagsUntouched(*file, c.tag);
    bool perl = false;
    auto perlOrder = PerlWalk(path, c.tag, perl);
    if (perl) {
      EXPECT_EQ(perlOrder, RecNos(expected)) << "XBase::Index";
    }
  }
  EXPECT_TRUE(reports.empty()) << ReportText();
}

TEST_F(MdxCopyTest, AddTagOnACopyOpensAgainWithItsDefinition) {
  {
    auto file = TMdxFile::Init(nullptr, path, 2);
    ASSERT_NE(file, nullptr) << ReportText();
    // There is no owner table to build from, so the tag starts empty and holds just the keys added
    // below. The spaces in both expressions are gone when the definition is read back.
    TIndexTag* tag = file->AddTag("EXTRA", "NAME + CITY", "AMOUNT > 0", false, true);
    ASSERT_NE(tag, nullptr) << ReportText();
    // K1001 to K1300 have equal length, so text order is number order, and the descending tag
    // walks from record 300 down to 1.
    for (int i = 1; i <= 300; ++i) ASSERT_TRUE(tag->AddKey("K" + std::to_string(1000 + i), i, 0));
    EXPECT_EQ(file->TagCount(), 11);
  }
  auto file = TMdxFile::Init(nullptr, path, 0);
  ASSERT_NE(file, nullptr) << ReportText();
  ASSERT_EQ(file->TagCount(), 11);
  TIndexTag* extra = nullptr;
  for (int i = 0; i < file->TagCount(); ++i)
    if (file->TagAt(i)->TagName == "EXTRA") extra = file->TagAt(i);
  ASSERT_NE(extra, nullptr);
  EXPECT_EQ(extra->KeyExpr, "NAME+CITY");
  EXPECT_EQ(extra->ForExpr, "AMOUNT>0");
  EXPECT_TRUE(extra->Unique);
  EXPECT_TRUE(extra->Descending);
  std::vector<int32_t> want;
  for (int i = 300; i >= 1; --i) want.push_back(i);
  EXPECT_EQ(Walk(*extra, true), want);
  ExpectOtherTagsUntouched(*file, "EXTRA");
  bool perl = false;
  auto perlOrder = PerlWalk(path, "EXTRA", perl);
  if (perl) {
    EXPECT_EQ(perlOrder, want) << "XBase::Index";
  }
  EXPECT_TRUE(reports.empty()) << ReportText();
}

}  // namespace
}  // namespace keyscope
