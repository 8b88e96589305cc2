// Damaged and hostile files: each is reported as a damaged index with the
// file's name, and neither opening nor walking crashes, hangs or writes.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ntx/ntx_support.h"

namespace keyscope::testing {
namespace {

// Builds a sound index with the engine, patches chosen bytes of it, and checks that opening,
// walking and seeking report the damage. The small helpers find the root, an item or the first
// child by reading the bytes themselves, so patches follow the pages wherever the engine placed
// them. Most patches go through these helpers, and they need the root to be a branch. Two further
// tests shape trees by hand: a chain of branches that is too deep, and a root whose children are
// all the same page. Findings arrive in the fixture's reports list, which the tests inspect after
// the calls.
class NtxDamageTest : public NtxTest {
 protected:
  // A two-level file of 300 keys made by the engine: its bytes.
  std::string MakeBase(const std::string& path) {
    {
      // The inner scope closes the file before its bytes are read back.
      auto file = TNtxFile::Init(nullptr, path, 15);
      EXPECT_NE(file, nullptr);
      EXPECT_NE(file->AddTag("", "CODE", "", true, false), nullptr);
      for (int i = 0; i < 300; ++i) {
        char key[8];
        std::snprintf(key, sizeof key, "K%04d", i);
        EXPECT_TRUE(file->Tag()->AddKey(key, i + 1, i + 1));
      }
    }
    return ReadBytes(path);
  }
};

size_t RootOf(const std::string& b) {
  return Le32(b, 4);
}
// A page starts with a 2-byte count and then 2-byte offsets relative to the page. For page 1024
// and k = 1 the offset is read at 1028. The item found there holds a 4-byte child page, a 4-byte
// record number and the key. In a branch, k equal to the count selects the rightmost child, which
// has no key.
size_t ItemAt(const std::string& b, size_t page, int k) {
  return page + Le16(b, page + 2 + 2 * k);
}
size_t FirstChild(const std::string& b) {
  return Le32(b, ItemAt(b, RootOf(b), 0));
}

TEST_F(NtxDamageTest, DamageIsReportedNeverFollowed) {
  ScratchDir dir("ntx-damage");
  const std::string basePath = dir.file("base.ntx");
  const std::string base = MakeBase(basePath);
  ASSERT_GT(base.size(), 4u * 1024);
  // A leaf item has child 0, so FirstChild would then point at the header and the child cases
  // would patch the wrong bytes.
  ASSERT_NE(Le32(base, ItemAt(base, RootOf(base), 0)), 0u);  // the root is a branch

  using Mutate = std::function<void(std::string&)>;
  struct Case {
    const char* label;
    Mutate mutate;
    std::set<int16_t> subCodes;  // any of them
  };
  // A loop back to the root may be noticed as a bad child or as a bad tree shape; either is
  // accepted.
  const std::set<int16_t> cycle = {kSubNtxChild, kSubTreeShape};
  const std::vector<Case> cases = {
      {"key length 0", [](std::string& b) { PutLe16(b, 14, 0); }, {kSubNtxHeader}},
      {"key length 300", [](std::string& b) { PutLe16(b, 14, 300); }, {kSubNtxHeader}},
      {"entry size below key length + 8",
       [](std::string& b) { PutLe16(b, 12, 17); },
       {kSubNtxHeader}},
      {"MaxKeys beyond the page", [](std::string& b) { PutLe16(b, 18, 60); }, {kSubNtxHeader}},
      {"MaxKeys 0", [](std::string& b) { PutLe16(b, 18, 0); }, {kSubNtxHeader}},
      {"MaxKeys and entry size 0xFFFF",
       [](std::string& b) {
         // The product of the two, 4294836225, does not fit a signed 32-bit int, so the header
         // check also meets values of that size.
         PutLe16(b, 12, 0xFFFF);
         PutLe16(b, 18, 0xFFFF);
       },
       {kSubNtxHeader}},
      {"header cut short", [](std::string& b) { b.resize(600); }, {kSubNtxHeader}},
      {"key expression without terminator",
       [](std::string& b) { b.replace(22, 256, std::string(256, 'A')); },
       {kSubNtxExpr}},
      {"FOR expression without terminator",
       [](std::string& b) {
         // Mark 7 says that a FOR expression is recorded; the fill then leaves no zero byte in its
         // 256-byte field.
         PutLe16(b, 0, 7);
         b.replace(282, 256, std::string(256, 'F'));
       },
       {kSubNtxExpr}},
      {"root not a multiple of 1024",
       [](std::string& b) { PutLe32(b, 4, RootOf(b) + 4); },
       {kSubNtxRoot}},
      {"root 0", [](std::string& b) { PutLe32(b, 4, 0); }, {kSubNtxRoot}},
      {"root past the end", [](std::string& b) { PutLe32(b, 4, 5000 * 1024); }, {kSubNtxPageRef}},
      {"count above MaxKeys", [](std::string& b) { PutLe16(b, RootOf(b), 51); }, {kSubNtxCount}},
      {"count 0xFFFF", [](std::string& b) { PutLe16(b, RootOf(b), 0xFFFF); }, {kSubNtxCount}},
      {"offset-table entry outside the page",
       [](std::string& b) { PutLe16(b, RootOf(b) + 2, 1020); },
       {kSubNtxOffset}},
      {"leaf offset outside the page",
       [](std::string& b) { PutLe16(b, FirstChild(b) + 2 + 2 * 3, 1010); },
       {kSubNtxOffset}},
      {"child not a multiple of 1024",
       [](std::string& b) { PutLe32(b, ItemAt(b, RootOf(b), 1), FirstChild(b) + 10); },
       {kSubNtxPageRef}},
      {"child 0 inside a branch",
       [](std::string& b) { PutLe32(b, ItemAt(b, RootOf(b), 1), 0); },
       {kSubNtxChild}},
      {"child repeated",
       [](std::string& b) { PutLe32(b, ItemAt(b, RootOf(b), 1), FirstChild(b)); },
       {kSubNtxChild}},
      {"child is the page itself",
       [](std::string& b) {
         PutLe32(b, ItemAt(b, RootOf(b), 0), static_cast<uint32_t>(RootOf(b)));
       },
       {kSubNtxChild}},
      {"child past the end",
       [](std::string& b) { PutLe32(b, ItemAt(b, RootOf(b), 2), 900 * 1024); },
       {kSubNtxPageRef}},
      {"leaf turned into a branch back to the root",
       [](std::string& b) {
         // With a count of 0 and a nonzero child in slot 0, the former leaf reads as a branch with
         // only a rightmost child, so a descent goes root, leaf, root.
         size_t leaf = FirstChild(b);
         PutLe16(b, leaf, 0);
         PutLe32(b, ItemAt(b, leaf, 0), static_cast<uint32_t>(RootOf(b)));
       },
       cycle},
      {"file cut inside a page",
       [](std::string& b) { b.resize(b.size() - 500); },
       {kSubNtxPageRef}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Reports left from the previous case could otherwise satisfy this one.
    reports.clear();
    std::string bytes = base;
    c.mutate(bytes);
    const std::string path = dir.file("damaged.ntx");
    WriteBytes(path, bytes);
    {
      auto file = TNtxFile::Init(nullptr, path, 0);
      // Some damage may already make Init return null, while other damage shows only when pages
      // are read, so both outcomes are allowed and the reports decide.
      if (file != nullptr) {
        Walk(*file->Tag(), true, 100000);
        Walk(*file->Tag(), false, 100000);
        file->Tag()->Seek("K0150");
        // Sorts after the last key, K0299, so this search heads for the right edge, while K0150
        // lies in the middle.
        file->Tag()->Seek("K9999");
      }
    }
    ASSERT_FALSE(reports.empty());
    bool match = false;
    // Each report must name the damaged file and carry the damage code, but one expected subcode
    // is enough, since the walks and seeks may each add reports.
    for (const Report& r : reports) {
      EXPECT_EQ(r.code, kErrDamagedIndex) << ReportText();
      EXPECT_EQ(r.name, path);
      match = match || c.subCodes.count(r.subCode) != 0;
    }
    EXPECT_TRUE(match) << ReportText();
    EXPECT_EQ(ReadBytes(path), bytes);  // nothing written
  }
}

// Branch pages chained 40 deep, each with only its rightmost child.
TEST_F(NtxDamageTest, TreeDeeperThan32LevelsIsReported) {
  ScratchDir dir("ntx-deep");
  const std::string path = dir.file("deep.ntx");
  MakeBase(path);
  // Keeps just the header page, so the key definition stays valid and the depth of the tree is the
  // only damage.
  std::string b = ReadBytes(path).substr(0, 1024);
  const int levels = 40;
  // One header page, 40 branches and one leaf make 42 pages. The zero fill gives the last page a
  // count of 0 and no child.
  b.resize(static_cast<size_t>(levels + 2) * 1024, '\0');
  PutLe32(b, 4, 1024);
  for (int i = 0; i < levels; ++i) {
    size_t page = static_cast<size_t>(i + 1) * 1024;
    // Count 0 leaves only slot 0, whose offset 200 leads to the child number of the next page. The
    // last branch, at 40960, points to the leaf at 41984.
    PutLe16(b, page, 0);
    PutLe16(b, page + 2, 200);
    PutLe32(b, page + 200, static_cast<uint32_t>(page + 1024));
  }
  WriteBytes(path, b);  // the last page is an empty leaf
  {
    auto file = TNtxFile::Init(nullptr, path, 0);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(Walk(*file->Tag(), true, 1000).empty());
    EXPECT_TRUE(Walk(*file->Tag(), false, 1000).empty());
  }
  // The tree holds no keys, so an empty walk alone would prove nothing; the report shows that the
  // depth was noticed.
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports[0].code, kErrDamagedIndex);
  EXPECT_EQ(reports[0].name, path);
}

// Pages that share children form no cycle but would make a walk visit the
// same pages over and over: repeated children are refused.
TEST_F(NtxDamageTest, SharedChildrenAreRefused) {
  ScratchDir dir("ntx-shared");
  const std::string path = dir.file("shared.ntx");
  std::string b = MakeBase(path);
  size_t root = RootOf(b);
  int n = static_cast<int>(Le16(b, root));
  // Slot 0 is left alone, so FirstChild returns the same page on each pass. The loop includes k =
  // n to cover the rightmost child too.
  for (int k = 1; k <= n; ++k) PutLe32(b, ItemAt(b, root, k), static_cast<uint32_t>(FirstChild(b)));
  WriteBytes(path, b);
  auto file = TNtxFile::Init(nullptr, path, 0);
  ASSERT_NE(file, nullptr);
  // The file was built with 300 keys, so a longer walk would mean that the shared leaf was visited
  // repeatedly.
  EXPECT_LE(Walk(*file->Tag(), true, 100000).size(), 300u);
  EXPECT_TRUE(Reported(kErrDamagedIndex, kSubNtxChild)) << ReportText();
}

}  // namespace
}  // namespace keyscope::testing
