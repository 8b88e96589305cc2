// The tag base: construction defaults, the stored definition, release and
// the base conversion of date values into key text.
#include "engine/core/index_tag.h"

#include <gtest/gtest.h>

#include "engine/base/settings.h"
#include "engine/base/text.h"
#include "engine/expr/dates.h"
#include "expr/test_clock.h"
#include "support/fixtures.h"
#include "test_tag.h"

namespace keyscope {
namespace {

using namespace keyscope::testing;

// File paths live in a scratch directory, and the index file gets a null table, so these tests
// work on tags alone, without records.
class IndexTagTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both settings live outside the fixture, so each test sets them again; the slashed date in
    // DateToKey is read under them.
    InitCaseTables();
    DateFormat = 0;
    CenturyPivot = 0;
  }
  ScratchDir dir{"index-tag"};
  // Must stay below dir: members are initialized in declaration order, and this path comes from
  // dir.
  TestIndexFile file{nullptr, dir.file("TAGS.IDX")};
  FixedClock clock{1995, 6, 15};
};

TEST_F(IndexTagTest, ConstructionDefaults) {
  TestTag tag(&file, "CUSTNAME");
  EXPECT_EQ(tag.TypeCode, "UNK");
  EXPECT_EQ(tag.TagName, "CUSTNAME");
  EXPECT_EQ(tag.TagFile, &file);
  EXPECT_TRUE(tag.KeyExpr.empty());
  EXPECT_TRUE(tag.ForExpr.empty());
  EXPECT_FALSE(tag.ScopeBottom || tag.ScopeTop);
  EXPECT_EQ(tag.KeyLength + tag.EntrySize + tag.MaxKeys + tag.MinKeys + tag.RootPage, 0);
  EXPECT_EQ(tag.CurRecNo, 0);
  EXPECT_EQ(tag.Root, nullptr);
  EXPECT_TRUE(tag.Ascending);
  EXPECT_FALSE(tag.Unique || tag.HasFor || tag.HeaderDirty || tag.Bof || tag.Eof ||
               tag.Descending || tag.ReverseNav);
  EXPECT_EQ(tag.KeyType, 'C');
}

// The three calls reuse one tag, so the last one shows that an empty FOR text also clears the flag
// and text left by the second.
TEST_F(IndexTagTest, StoreDefinitionSetsHasForOnlyForAText) {
  TestTag tag(&file, "T");
  tag.StoreDefinition("UPPER(NAME)", "", false, true);
  EXPECT_EQ(tag.KeyExpr, "UPPER(NAME)");
  EXPECT_FALSE(tag.HasFor);
  EXPECT_FALSE(tag.Ascending);
  EXPECT_TRUE(tag.Unique);
  tag.StoreDefinition("NAME", "!DELETED()", true, false);
  EXPECT_TRUE(tag.HasFor);
  EXPECT_EQ(tag.ForExpr, "!DELETED()");
  tag.StoreDefinition("NAME", "", true, false);
  EXPECT_FALSE(tag.HasFor);
  EXPECT_TRUE(tag.ForExpr.empty());
}

TEST_F(IndexTagTest, ReleaseWritesADirtyHeaderOnce) {
  // The tag adds its header writes to this counter; leaving the block destroys the tag, and the
  // count must outlive it. The second tag is never made dirty, so the count stays at 1.
  int writes = 0;
  {
    TestTag tag(&file, "T", &writes);
    tag.HeaderDirty = true;
  }
  EXPECT_EQ(writes, 1);
  { TestTag tag(&file, "T", &writes); }
  EXPECT_EQ(writes, 1);
}

TEST_F(IndexTagTest, DateToKey) {
  TestTag tag(&file, "T");
  struct Case {
    const char* text;
    // The day number right-aligned in 8 characters: 20000101 is day 2451545, seven digits after
    // one space. Blank, zero or invalid input gives 8 spaces.
    const char* key;
  } cases[] = {
      {"20000101", " 2451545"},   {"  19991231  ", " 2451544"},
      {"2000010199", " 2451545"},  // cut to 8 characters
      {"", "        "},           {"        ", "        "},
      {"20000230", "        "},  // invalid date
      {"2451545", " 2451545"},   // a day number
      {" 2451545", " 2451545"},   {"12", "      12"},
      {"abc", "        "},        {"0", "        "},
      {"  /  /  ", "        "},   {"12/31/99", " 2451544"},
  };
  for (const Case& c : cases) EXPECT_EQ(tag.DateToKey(c.text), c.key) << "'" << c.text << "'";
}

}  // namespace
}  // namespace keyscope
