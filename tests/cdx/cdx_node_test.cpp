// Writing single nodes: where leaves and branches split, how the halves are
// linked to their neighbours, and what the parent learns.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cdx/cdx_support.h"

namespace keyscope::testing {
namespace {

class CdxNodeTest : public CdxTest {
 protected:
  void SetUp() override {
    CdxTest::SetUp();
    file = TCdxFile::Init(nullptr, dir.file("N.CDX"), 15);
    ASSERT_NE(file, nullptr);
    tag = static_cast<TCdxTag*>(file->AddTag("T", "", "", true, false));  // key length 10
    ASSERT_NE(tag, nullptr);
  }
  // The entries of a page as it is in the file now.
  std::vector<TNodeEntry> Entries(int32_t page, TCdxPageHeader* header = nullptr) {
    uint8_t buf[kCdxPageSize];
    EXPECT_TRUE(file->ReadPage(page, buf, kCdxPageSize));
    const TCdxPageHeader h = ReadPageHeader(buf);
    if (header != nullptr) *header = h;
    std::vector<TNodeEntry> out;
    TLeafLayout layout;
    EXPECT_EQ((h.Attributes & kCdxAttrLeaf) ? DecodeLeafPage(buf, tag->KeyForm(), layout, out)
                                            : DecodeBranchPage(buf, tag->KeyForm(), out),
              0);
    return out;
  }
  static std::string Key(int i) {
    char k[16];
    std::snprintf(k, sizeof k, "%c%03d", 'A' + i % 26, i);  // no shared prefixes
    return k;
  }

  ScratchDir dir{"cdx-node"};
  std::unique_ptr<TCdxFile> file;
  TCdxTag* tag = nullptr;
};

TEST_F(CdxNodeTest, BranchesSplitIntoHalvesTheLowerOneLarger) {
  struct Case {
    int keyLength, entries, left, right;
  };
  for (const Case& c : {Case{10, 28, 14, 14}, Case{11, 27, 14, 13}, Case{10, 27, 0, 27}}) {
    SCOPED_TRACE(c.entries);
    tag->KeyLength = static_cast<int16_t>(c.keyLength);  // MaxKeys 27, 26, 27
    auto node = std::make_unique<TIndexNode>(tag, nullptr, file->AllocPage());
    node->NodeType = kNodeBranch;
    for (int i = 0; i < c.entries; ++i) node->AppendEntry(4096 + 512 * i, i + 1, Key(i));
    const int32_t own = node->PageNo;
    ASSERT_TRUE(tag->WriteNode(*node, own));
    TCdxPageHeader h;
    EXPECT_EQ(static_cast<int>(Entries(own, &h).size()), c.right);
    if (c.left == 0) {
      EXPECT_EQ(node->Parent, nullptr);
      EXPECT_EQ(h.Attributes, kCdxAttrRoot);
      continue;
    }
    // The lower half went to a new page in front; the parent, a new root,
    // holds both with their last keys.
    const int32_t lower = h.Left;
    TCdxPageHeader lh;
    const auto left = Entries(lower, &lh);
    EXPECT_EQ(static_cast<int>(left.size()), c.left);
    EXPECT_EQ(lh.Left, -1);
    EXPECT_EQ(lh.Right, own);
    EXPECT_EQ(h.Right, -1);
    EXPECT_EQ(h.Attributes, 0);
    EXPECT_EQ(lh.Attributes, 0);
    ASSERT_NE(node->Parent, nullptr);
    ASSERT_EQ(node->Parent->Count(), 2);
    EXPECT_EQ(node->Parent->Entry(0).Ref, lower);
    EXPECT_EQ(node->Parent->Entry(0).Key, Key(c.left - 1));
    EXPECT_EQ(node->Parent->Entry(0).Aux, c.left);
    EXPECT_EQ(node->Parent->Entry(1).Ref, own);
    node->Dirty = false;
    node.reset();  // writes the new root
    EXPECT_TRUE(tag->HeaderDirty);
    TCdxPageHeader rh;
    EXPECT_EQ(Entries(tag->RootPage, &rh).size(), 2u);
    EXPECT_EQ(rh.Attributes, kCdxAttrRoot);
  }
  EXPECT_TRUE(reports.empty()) << ReportText();
}

TEST_F(CdxNodeTest, LeavesSplitAtTheirSizeAndRelinkTheLeftNeighbour) {
  // A left neighbour already on file, pointing at the node's page.
  auto neighbour = std::make_unique<TIndexNode>(tag, nullptr, file->AllocPage());
  const int32_t own = file->AllocPage();
  neighbour->NodeType = kNodeLeaf;
  neighbour->RightPage = own;
  neighbour->AppendEntry(1, 1, "0");
  ASSERT_TRUE(tag->WriteNode(*neighbour, neighbour->PageNo));

  // Four-byte distinct keys take 3 + 4 bytes each: 69 fit (483), 70 do not (490).
  for (int count : {69, 70}) {
    SCOPED_TRACE(count);
    auto node = std::make_unique<TIndexNode>(tag, nullptr, own);
    node->NodeType = kNodeLeaf;
    node->LeftPage = neighbour->PageNo;
    for (int i = 0; i < count; ++i) node->AppendEntry(i + 2, i + 2, Key(i));
    ASSERT_TRUE(tag->WriteNode(*node, own));
    TCdxPageHeader h;
    const auto upper = Entries(own, &h);
    if (count == 69) {
      EXPECT_EQ(upper.size(), 69u);
      EXPECT_EQ(h.Left, neighbour->PageNo);
      EXPECT_EQ(node->Parent, nullptr);
      continue;
    }
    // The lower part stays below 250 bytes: 35 entries of 7.
    TCdxPageHeader lh;
    const auto lower = Entries(h.Left, &lh);
    EXPECT_EQ(lower.size(), 35u);
    EXPECT_EQ(upper.size(), 35u);
    EXPECT_EQ(lh.Left, neighbour->PageNo);
    EXPECT_EQ(lh.Right, own);
    EXPECT_EQ(lh.Attributes, kCdxAttrLeaf);
    TCdxPageHeader nh;
    Entries(neighbour->PageNo, &nh);
    EXPECT_EQ(nh.Right, h.Left);
    EXPECT_EQ(node->Parent->Entry(0).Key, lower.back().Key);
    node->Dirty = false;
    node.reset();
  }
  neighbour->Dirty = false;
  EXPECT_TRUE(reports.empty()) << ReportText();
}

}  // namespace
}  // namespace keyscope::testing
