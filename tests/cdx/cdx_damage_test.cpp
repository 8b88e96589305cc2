// Damaged and hostile CDX files: every one is reported as a damaged index
// with the file's name, and nothing crashes, hangs or reads outside a page.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cdx/cdx_support.h"

namespace keyscope::testing {
namespace {

// Builds small CDX files byte by byte, spoils one thing in each, and checks that opening or
// walking them gives the expected report under the file's path. OneTagFile lays out the directory
// and one tag header; a test then fills the tag's pages with PutLeaf and PutBranch, writes the
// bytes to a scratch directory and hands the path to TCdxFile::Init or OpenAndWalk. Results are
// read from the fixture's reports list, so tests that loop over cases must clear it before each
// one. The last two tests start from a real index file, to check that read-only use leaves its
// bytes alone and that cut-off copies are reported.
class CdxDamageTest : public CdxTest {
 protected:
  // Opens path read-only and walks every tag both ways; the tags listed.
  int OpenAndWalk(const std::string& path) {
    auto file = TCdxFile::Init(nullptr, path, 0);
    // -1 keeps a refused open apart from a file that opens but lists 0 tags.
    if (!file) return -1;
    for (int i = 0; i < file->TagCount(); ++i) {
      TIndexTag& tag = *file->TagAt(i);
      WalkKeys(tag, true, 100000);
      WalkKeys(tag, false, 100000);
      // The result is ignored: the seek is one more way down the tree, and only the reports it may
      // cause matter.
      tag.Seek("M");
    }
    return file->TagCount();
  }
  // Code, subcode and name must match in the same report; other reports in the list do not disturb
  // the result.
  bool ReportedDamage(int16_t subCode, const std::string& path) const {
    for (const CdxReport& r : reports)
      if (r.code == kErrDamagedIndex && r.subCode == subCode && r.name == path) return true;
    return false;
  }
};

// Stores the low byte first, as CDX integers are: 400 (0x0190) becomes 0x90, 0x01. The caller must
// keep at + 1 inside the buffer, since nothing checks it here.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// A tag header: key length, root, options and a key expression.
void PutHeader(std::vector<uint8_t>& b, size_t at, uint16_t keyLength, uint32_t root,
               uint8_t options, const std::string& expr) {
  // Clearing the whole header first lets a test write over an older one, and leaves the zeros that
  // end the expression.
  std::memset(b.data() + at, 0, kCdxHeaderSize);
  Put32(b, at + kCdxHdrRoot, root);
  Put16(b, at + kCdxHdrKeyLength, keyLength);
  b[at + kCdxHdrOptions] = options;
  b[at + kCdxHdrSignature] = 1;
  // Only the characters are copied; the zero byte after them comes from the memset above, so expr
  // must be shorter than the pool.
  std::memcpy(b.data() + at + kCdxHdrPool, expr.data(), expr.size());
}

// Overwrites the whole page at that offset, so a spoil step can replace a page written earlier.
// The key count is taken from entries, and tests that want a wrong count patch it afterwards.
void PutLeaf(std::vector<uint8_t>& b, size_t at, int keyLength, uint16_t attributes,
             const std::vector<TNodeEntry>& entries, const TCdxKeyForm& form) {
  std::memset(b.data() + at, 0, kCdxPageSize);
  TCdxPageHeader h;
  h.Attributes = attributes;
  h.KeyCount = static_cast<int16_t>(entries.size());
  WritePageHeader(b.data() + at, h);
  TLeafLayout layout = CalcLeafLayout(keyLength, 100000);
  std::vector<const TNodeEntry*> p;
  // The loop must bind by reference: the encoder gets pointers into entries, and a copy would be
  // gone after each turn.
  for (const TNodeEntry& e : entries) p.push_back(&e);
  EXPECT_TRUE(EncodeLeafEntries(b.data() + at, form, layout, p.data(), static_cast<int>(p.size())));
}

// In a branch entry Ref is the file offset of the child page, whereas in a tag's leaf it is the
// record number. The offset is written unchecked, which lets tests name bad children.
void PutBranch(std::vector<uint8_t>& b, size_t at, uint16_t attributes,
               const std::vector<TNodeEntry>& entries, const TCdxKeyForm& form) {
  std::memset(b.data() + at, 0, kCdxPageSize);
  TCdxPageHeader h;
  h.Attributes = attributes;
  h.KeyCount = static_cast<int16_t>(entries.size());
  WritePageHeader(b.data() + at, h);
  std::vector<const TNodeEntry*> p;
  for (const TNodeEntry& e : entries) p.push_back(&e);
  EncodeBranchEntries(b.data() + at, form, p.data(), static_cast<int>(p.size()));
}

TNodeEntry Entry(const std::string& key, int32_t ref, int32_t aux) {
  TNodeEntry e;
  e.Key = key;
  e.Ref = ref;
  e.Aux = aux;
  return e;
}

// The directory header fills bytes 0 to 1023 and the directory leaf 1024 to 1535, so the tag
// header starts at 1536 and, being 1024 bytes long, ends where the root page begins.
constexpr size_t kTagHeader = 1536;
constexpr size_t kTagRoot = 2560;
// The directory and the tag both use key length 10, so one form serves the pages of both.
const TCdxKeyForm kForm{10, true, false};

// A file with one tag T whose root is at 2560: pages pages-many after it.
std::vector<uint8_t> OneTagFile(size_t pages) {
  // The tag's pages stay all zero here; the caller has to fill at least the root at 2560 to get a
  // valid tree.
  std::vector<uint8_t> b(kTagRoot + pages * kCdxPageSize, 0);
  PutHeader(b, 0, 10, kCdxDirectoryRoot, kCdxDirectoryOptions, "");
  PutLeaf(b, kCdxDirectoryRoot, 10, kCdxAttrRoot | kCdxAttrLeaf,
          {Entry("T", kTagHeader, kTagHeader)}, kForm);
  PutHeader(b, kTagHeader, 10, kTagRoot, kCdxOptNew, "NAME");
  return b;
}

TEST_F(CdxDamageTest, DirectoryHeadersThatBreakTheRulesAreRefused) {
  ScratchDir dir("cdx-damage-header");
  const std::string path = dir.file("BAD.CDX");
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> spoil;
    int16_t subCode;
  };
  // The values sit at or near the limits: 241 is one past the longest CDX key of 240, 0x8000 is
  // -32768 as a signed 16-bit number, 1030 is 6 past a multiple of 512, and 700 bytes end inside
  // the 1024-byte header.
  const Case cases[] = {
      {"key length 0", [](auto& b) { Put16(b, kCdxHdrKeyLength, 0); }, kSubCdxKeyLength},
      {"key length 241", [](auto& b) { Put16(b, kCdxHdrKeyLength, 241); }, kSubCdxKeyLength},
      {"negative key length", [](auto& b) { Put16(b, kCdxHdrKeyLength, 0x8000); },
       kSubCdxKeyLength},
      {"expression without its zero byte",
       [](auto& b) { std::memset(b.data() + kCdxHdrPool, 'A', kCdxHeaderSize - kCdxHdrPool); },
       kSubCdxExpression},
      {"root off a page boundary", [](auto& b) { Put32(b, kCdxHdrRoot, 1030); }, kSubCdxPageOffset},
      {"root in the header", [](auto& b) { Put32(b, kCdxHdrRoot, 0); }, kSubCdxPageOffset},
      {"file shorter than a header", [](auto& b) { b.resize(700); }, kSubCdxPageOffset},
  };
  for (const Case& c : cases) {
    // All cases share one path, so a report left from the case before could make this one pass
    // wrongly.
    reports.clear();
    std::vector<uint8_t> b = OneTagFile(1);
    // A valid root leaf leaves the spoiled directory header as the only damage.
    PutLeaf(b, kTagRoot, 10, 3, {Entry("A", 1, 1)}, kForm);
    c.spoil(b);
    WriteBytes(path, b);
    // Damage in the directory's own header refuses the whole file, unlike damage in a single tag,
    // which the next test covers.
    EXPECT_EQ(TCdxFile::Init(nullptr, path, 0), nullptr) << c.what;
    EXPECT_TRUE(ReportedDamage(c.subCode, path)) << c.what << ": " << ReportText();
  }
}

TEST_F(CdxDamageTest, DamagedTagsAndPagesAreReportedAndSkipped) {
  ScratchDir dir("cdx-damage-pages");
  const std::string path = dir.file("BAD.CDX");
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> spoil;
    int16_t code;
    int16_t subCode;
    int tags;  // tags listed
  };
  // Damage in a tag's header or directory entry drops the tag, so 0 are listed. Damage in its
  // pages is met only by walking, so the tag is still listed; the binary tag stays listed too,
  // with a different error code.
  const Case cases[] = {
      {"tag key length 300", [](auto& b) { Put16(b, kTagHeader + kCdxHdrKeyLength, 300); },
       kErrDamagedIndex, kSubCdxKeyLength, 0},
      {"FOR expression without its zero byte",
       [](auto& b) {
         b[kTagHeader + kCdxHdrOptions] |= kCdxOptFor;
         // "NAME" and its zero byte take the first 5 bytes of the pool. Filling from there to the
         // end of the header leaves the key expression whole and only the FOR expression unended.
         std::memset(b.data() + kTagHeader + kCdxHdrPool + 5, 'X',
                     kCdxHeaderSize - kCdxHdrPool - 5);
       },
       kErrDamagedIndex, kSubCdxExpression, 0},
      {"tag header outside the file", [](auto& b) { b.resize(kTagHeader + 600); }, kErrDamagedIndex,
       kSubCdxPageOffset, 0},
      {"directory entry off a page boundary",
       [](auto& b) {
         // 1536 + 3 = 1539 is not a multiple of 512.
         PutLeaf(b, kCdxDirectoryRoot, 10, 3, {Entry("T", kTagHeader + 3, kTagHeader + 3)}, kForm);
       },
       kErrDamagedIndex, kSubCdxDirectory, 0},
      {"leaf key count beyond the page", [](auto& b) { Put16(b, kTagRoot + kCdxPgKeyCount, 400); },
       kErrDamagedIndex, kSubCdxKeyCount, 1},
      {"leaf bit counts", [](auto& b) { b[kTagRoot + kCdxLfTrailBits] = 9; }, kErrDamagedIndex,
       kSubCdxLeafLayout, 1},
      {"first duplicate count", [](auto& b) { b[kTagRoot + kCdxLeafArea + 3] |= 0x01; },
       kErrDamagedIndex, kSubCdxDupCount, 1},
      {"branch naming its own page",
       [](auto& b) { PutBranch(b, kTagRoot, kCdxAttrRoot, {Entry("A", kTagRoot, 1)}, kForm); },
       kErrDamagedIndex, kSubCdxChildPage, 1},
      {"branch child outside the file",
       [](auto& b) { PutBranch(b, kTagRoot, kCdxAttrRoot, {Entry("A", 1 << 20, 1)}, kForm); },
       kErrDamagedIndex, kSubCdxPageOffset, 1},
      {"branch child off a page boundary",
       [](auto& b) {
         PutBranch(b, kTagRoot, kCdxAttrRoot, {Entry("A", kTagRoot + 100, 1)}, kForm);
       },
       kErrDamagedIndex, kSubCdxPageOffset, 1},
      {"branch entries beyond the page",
       [](auto& b) {
         PutBranch(b, kTagRoot, kCdxAttrRoot, {Entry("A", kTagRoot + 512, 1)}, kForm);
         // The child is valid and only the count is wrong. An entry takes 10 key bytes plus two
         // 4-byte numbers, 18 in all; 27 entries (486 bytes) fit the 500 bytes after the page
         // header, 28 (504) do not.
         Put16(b, kTagRoot + kCdxPgKeyCount, 28);
       },
       kErrDamagedIndex, kSubCdxKeyCount, 1},
      // Two branches naming each other: a cycle of page references.
      {"cycle of branches",
       [](auto& b) {
         // The pages go 2560, 3072, 2560. Each child is aligned, inside the file and not its own
         // page, so looking at one page alone shows nothing wrong.
         PutBranch(b, kTagRoot, kCdxAttrRoot, {Entry("A", kTagRoot + 512, 1)}, kForm);
         PutBranch(b, kTagRoot + 512, 0, {Entry("A", kTagRoot, 1)}, kForm);
       },
       kErrDamagedIndex, kSubTreeShape, 1},
      {"binary tag", [](auto& b) { b[kTagHeader + kCdxHdrSignature] = kCdxSigBinary; },
       kErrBadDefinition, kSubCdxBinaryTag, 1},
  };
  for (const Case& c : cases) {
    reports.clear();
    // Four pages make the file 4608 bytes long, so the child at 1 << 20 is aligned but far past
    // the end.
    std::vector<uint8_t> b = OneTagFile(4);
    PutLeaf(b, kTagRoot, 10, 3, {Entry("ALPHA", 1, 1), Entry("BETA", 2, 2)}, kForm);
    // Nothing refers to this leaf until a spoil step puts a branch in the root that names it.
    PutLeaf(b, kTagRoot + 512, 10, 2, {Entry("GAMMA", 3, 3)}, kForm);
    c.spoil(b);
    WriteBytes(path, b);
    EXPECT_EQ(OpenAndWalk(path), c.tags) << c.what;
    bool found = false;
    // The walks and the seek may each add reports, so one match anywhere in the list is enough.
    for (const CdxReport& r : reports)
      found |= r.code == c.code && r.subCode == c.subCode && r.name == path;
    EXPECT_TRUE(found) << c.what << ": " << ReportText();
  }
}

TEST_F(CdxDamageTest, TreesDeeperThan32LevelsAreReported) {
  ScratchDir dir("cdx-damage-deep");
  const std::string path = dir.file("DEEP.CDX");
  const size_t levels = 40;
  std::vector<uint8_t> b = OneTagFile(levels);
  // Writes 39 branches, each naming the next page, and leaves page 40 for the leaf. Each page is
  // visited once on the way down, so only the depth is at fault.
  for (size_t i = 0; i + 1 < levels; ++i) {
    const auto page = static_cast<int32_t>(kTagRoot + (i + 1) * kCdxPageSize);
    PutBranch(b, kTagRoot + i * kCdxPageSize, i == 0 ? kCdxAttrRoot : 0, {Entry("Z", page, 1)},
              kForm);
  }
  PutLeaf(b, kTagRoot + (levels - 1) * kCdxPageSize, 10, kCdxAttrLeaf, {Entry("Z", 1, 1)}, kForm);
  WriteBytes(path, b);
  EXPECT_EQ(OpenAndWalk(path), 1);
  EXPECT_TRUE(ReportedDamage(kSubTreeShape, path)) << ReportText();
}

TEST_F(CdxDamageTest, BranchesRepeatingTheirChildDoNotMultiplyTheWalk) {
  // Thirty levels of branches whose two entries name the same page below:
  // 2^30 paths to one leaf unless the repeat is caught.
  ScratchDir dir("cdx-damage-fan");
  const std::string path = dir.file("FAN.CDX");
  // Thirty branches and a leaf make 31 levels, within the 32 of the test above, so the repeated
  // child must be caught by itself and not by the depth.
  const size_t levels = 30;
  std::vector<uint8_t> b = OneTagFile(levels + 1);
  for (size_t i = 0; i < levels; ++i) {
    const auto below = static_cast<int32_t>(kTagRoot + (i + 1) * kCdxPageSize);
    PutBranch(b, kTagRoot + i * kCdxPageSize, i == 0 ? kCdxAttrRoot : 0,
              {Entry("Y", below, 1), Entry("Z", below, 2)}, kForm);
  }
  PutLeaf(b, kTagRoot + levels * kCdxPageSize, 10, kCdxAttrLeaf, {Entry("Z", 1, 1)}, kForm);
  WriteBytes(path, b);
  EXPECT_EQ(OpenAndWalk(path), 1);
  EXPECT_TRUE(ReportedDamage(kSubCdxSharedPage, path)) << ReportText();
}

TEST_F(CdxDamageTest, ReadOnlyOpensWriteNothing) {
  KEYSCOPE_REQUIRE_FIXTURES();
  ScratchDir dir("cdx-readonly");
  const std::string path = CopyFixture(dir, FixtureDir() / "peer" / "a_medium.cdx");
  const std::vector<uint8_t> before = ReadByteVector(path);
  {
    // The enclosing block destroys the file object before the bytes are compared, so a write made
    // on closing would show too.
    auto file = TCdxFile::Init(nullptr, path, 0);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(file->ReadOnly);
    for (int i = 0; i < file->TagCount(); ++i) {
      WalkKeys(*file->TagAt(i), true);
      file->TagAt(i)->Seek("Q");
    }
    // Even an insert tried on it leaves the file alone (the write is refused).
    // The insert, or at the latest the flush that writes it, fails.
    TCdxTag* name = file->FindTag("NAME");
    EXPECT_FALSE(name->AddKey("Zzz", 9999, 0) && name->Flush());
  }
  EXPECT_EQ(ReadByteVector(path), before);
}

TEST_F(CdxDamageTest, EveryPrefixOfARealFileFailsCleanly) {
  KEYSCOPE_REQUIRE_FIXTURES();
  ScratchDir dir("cdx-damage-cut");
  const std::vector<uint8_t> whole =
      ReadByteVector((FixtureDir() / "peer" / "a_medium.cdx").string());
  const std::string path = dir.file("CUT.CDX");
  // The step is above 1/37 of the size, giving at most 37 cuts: 10000 bytes would give 0, 271, and
  // so on to 9756. The + 1 keeps the step from being 0 for a tiny file. The empty file is
  // included, the whole one never.
  for (size_t size = 0; size < whole.size(); size += whole.size() / 37 + 1) {
    WriteBytes(path, std::vector<uint8_t>(whole.begin(),
                                          whole.begin() + static_cast<std::ptrdiff_t>(size)));
    reports.clear();
    // The tag count is ignored because it depends on where the cut falls; what counts is that each
    // cut leaves at least one report and that they all say damaged index.
    OpenAndWalk(path);
    for (const CdxReport& r : reports) {
      EXPECT_EQ(r.code, kErrDamagedIndex) << size;
      EXPECT_EQ(r.name, path);
    }
    EXPECT_FALSE(reports.empty()) << size;
  }
}

}  // namespace
}  // namespace keyscope::testing
