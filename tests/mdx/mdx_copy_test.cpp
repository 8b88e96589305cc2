// Changing copies of peer-written MDX files: a new tag, the other tags
// untouched, and Perl's XBase::Index as a second reader of the result.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/mdx/mdx.h"
#include "mdx_support.h"
#include "support/manifest.h"

namespace keyscope {
namespace {

using testing::CopyFixture;
using testing::Entry;
using testing::FixtureDir;
using testing::PerlWalk;
using testing::ScratchDir;
using testing::Walk;
using testing::WalkEntries;

// Each test works on its own scratch copy of a peer fixture, so the fixture itself stays as the
// reference. SetUp makes the copy and leaves its location in path; a skip or failed assertion
// there keeps the test body from running. The test adds and fills a tag, opens the copy again, and
// compares walks with orders taken from the manifest or built by hand.
class MdxCopyTest : public testing::MdxTest {
 protected:
  void SetUp() override {
    MdxTest::SetUp();
    if (!testing::HaveFixtures()) GTEST_SKIP() << "no fixtures";
    ASSERT_NE(testing::FindFixtureIndex({"peer", "MDX", FixtureDir() / "peer" / "mdx_t2k.mdx"}),
              nullptr);
    path = CopyFixture(dir, FixtureDir() / "peer/mdx_t2k.mdx");
  }

  std::vector<int32_t> ManifestOrder(const std::string& tag) const {
    return testing::ManifestOrder({"peer", "MDX", FixtureDir() / "peer" / "mdx_t2k.mdx"}, tag);
  }

  // Every tag but skip walks as the manifest says.
  void ExpectOtherTagsUntouched(TMdxFile& file, const std::string& skip) {
    for (int i = 0; i < file.TagCount(); ++i) {
      TIndexTag& tag = *file.TagAt(i);
      // A tag for which the manifest gives no order is passed over, not failed.
      if (tag.TagName == skip || ManifestOrder(tag.TagName).empty()) continue;
      EXPECT_EQ(Walk(tag, true), ManifestOrder(tag.TagName)) << tag.TagName;
    }
  }

  ScratchDir dir{"mdx-copy"};
  std::string path;
};

TEST_F(MdxCopyTest, AddTagOnACopyOpensAgainWithItsDefinition) {
  {
    // This handle's scope closes before the second Init, so the later checks use a new object
    // opened from the path.
    auto file = TMdxFile::Init(nullptr, path, 2);
    ASSERT_NE(file, nullptr) << ReportText();
    TIndexTag* tag = file->AddTag("EXTRA", "NAME + CITY", "AMOUNT > 0", false, true);
    ASSERT_NE(tag, nullptr) << ReportText();
    // Keys run from K1001 to K1300, all distinct and equally long, so text order matches record
    // order and the unique tag has no duplicates to drop.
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
  // The expressions come back without the spaces given to AddTag.
  EXPECT_EQ(extra->KeyExpr, "NAME+CITY");
  EXPECT_EQ(extra->ForExpr, "AMOUNT>0");
  EXPECT_TRUE(extra->Unique);
  EXPECT_TRUE(extra->Descending);
  std::vector<int32_t> want;
  // The tag is descending, so K1300, record 300, comes first and record 1 last.
  for (int i = 300; i >= 1; --i) want.push_back(i);
  EXPECT_EQ(Walk(*extra, true), want);
  ExpectOtherTagsUntouched(*file, "EXTRA");
  bool perl = false;
  // The order is compared only if PerlWalk sets perl; otherwise this second reading is skipped.
  auto perlOrder = PerlWalk(path, "EXTRA", perl);
  if (perl) {
    EXPECT_EQ(perlOrder, want) << "XBase::Index";
  }
  EXPECT_TRUE(reports.empty()) << ReportText();
}

}  // namespace
}  // namespace keyscope
