// The NDX page codec, definitions, Zap, and damaged or hostile files.
#include <algorithm>
#include <filesystem>

#include "engine/base/platform.h"
#include "ndx/ndx_test_support.h"

namespace keyscope::testing {
namespace {

namespace fs = std::filesystem;

// Indexes are made here without a table, through NewIndex and MakeIndex, and their files are then
// read as raw bytes at the offsets of the header, pages and entries. That fixes the layout on disk
// apart from the code that reads it back. The tests for bad input go the other way: they patch a
// good file or lay out blocks by hand, open the result read-only and expect a report in place of
// an endless walk or a wrong key. Most byte checks need the index object closed first, so the
// objects live in inner scopes. Entries of 20 bytes, 25 to a page, underlie the numbers
// throughout.
constexpr uint8_t kCreate = kModeCreate;

// A new index without an owner table: the key is the tag name padded to 10
// characters, so KeyLength 10, EntrySize 20, MaxKeys 25.
std::unique_ptr<TNdxFile> NewIndex(const std::string& path, const std::string& tagName = "CUSTNO") {
  std::unique_ptr<TNdxFile> file = TNdxFile::Init(nullptr, path, kCreate);
  if (file == nullptr || file->AddTag(tagName, tagName, "", true, false) == nullptr) return nullptr;
  return file;
}

std::string KeyText(int i) {
  char buf[16];
  // Three digits with leading zeros keep text order equal to number order up to 999.
  std::snprintf(buf, sizeof buf, "K%03d", i);
  return buf;
}

// An index of n keys K001.. with record numbers 1..n.
void MakeIndex(const std::string& path, int n) {
  // The object is closed on return, so callers find the finished file on disk. A failed ASSERT
  // leaves only this helper, not the test that called it.
  std::unique_ptr<TNdxFile> file = NewIndex(path);
  ASSERT_NE(file, nullptr);
  for (int i = 1; i <= n; ++i) ASSERT_TRUE(file->Tag()->AddKey(KeyText(i), i, 0));
}

TEST_F(NdxTest, NewFileWithoutTableHoldsAnEmptyTree) {
  ScratchDir dir("ndx-new");
  std::string path = dir.file("custno");
  {
    std::unique_ptr<TNdxFile> file = NewIndex(path);
    ASSERT_NE(file, nullptr) << ReportList();
    TNdxTag& tag = *file->Tag();
    EXPECT_EQ(tag.KeyLength, 10);
    EXPECT_EQ(tag.EntrySize, 20);
    EXPECT_EQ(tag.MaxKeys, 25);
    EXPECT_EQ(tag.KeyType, 'C');
    tag.Reset(false);
    // On an empty tree both moves return 0, and the flag tells the side: moving to the first key
    // sets Bof, moving to the last sets Eof.
    EXPECT_EQ(tag.Move(kMoveFirst), 0);
    EXPECT_TRUE(tag.Bof);
    EXPECT_EQ(tag.Move(kMoveLast), 0);
    EXPECT_TRUE(tag.Eof);
  }
  // The path was given without an extension, and creating the file added one in upper case.
  std::string b = ReadBytes(path + ".NDX");
  ASSERT_EQ(b.size(), 2u * kNdxBlockSize);
  EXPECT_EQ(Le32(b, kNdxHdrRoot), 1);
  EXPECT_EQ(Le32(b, kNdxHdrBlocks), 2);
  EXPECT_EQ(Le16(b, kNdxHdrKeyLength), 10);
  EXPECT_EQ(Le16(b, kNdxHdrMaxKeys), 25);
  EXPECT_EQ(Le16(b, kNdxHdrNumeric), 0);
  EXPECT_EQ(Le16(b, kNdxHdrEntrySize), 20);
  EXPECT_EQ(b.substr(kNdxHdrKeyExpr, 7), std::string("CUSTNO\0", 7));
  // An empty root is a block of zeros: a key count of 0, and a first child of 0, which makes it a
  // leaf.
  EXPECT_EQ(b.substr(kNdxBlockSize), std::string(kNdxBlockSize, '\0'));

  std::unique_ptr<TNdxFile> reopened = TNdxFile::Init(nullptr, path, 0);
  ASSERT_NE(reopened, nullptr);
  EXPECT_EQ(reopened->Tag()->TagName, "CUSTNO");
  EXPECT_EQ(reopened->Tag()->KeyExpr, "CUSTNO");
  EXPECT_TRUE(Walk(*reopened->Tag(), true).empty());
  EXPECT_TRUE(Reports().empty()) << ReportList();
}

TEST_F(NdxTest, DefinitionsTheFormatCannotHoldAreRefusedBeforeWriting) {
  struct Case {
    const char* what;
    std::string name;
    std::string keyExpr;
    std::string forExpr;
    bool ascending;
    int16_t subCode;  // 0: accepted
  };
  // Without a table the key is as long as the tag name, which is how the last two cases set its
  // length. An entry adds 8 bytes for child and record number and is rounded up to a multiple of
  // 4: 244 gives 252, and 245 gives 256, of which two no longer fit beside the count and the
  // rightmost child. An expression of 487 characters still leaves room in the header block for its
  // closing zero.
  const Case cases[] = {
      {"expression of 487 characters", "T", std::string(487, 'A'), "", true, 0},
      {"expression of 488 characters", "T", std::string(488, 'A'), "", true, kSubNdxExprTooLong},
      {"FOR expression", "T", "NAME", "AMOUNT>0", true, kSubNdxNoFor},
      {"descending", "T", "NAME", "", false, kSubNdxNoDescending},
      {"key of 244 bytes: two keys a block", std::string(244, 'N'), "NAME", "", true, 0},
      {"key of 245 bytes: one key a block", std::string(245, 'N'), "NAME", "", true,
       kSubExpression},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reports().clear();
    ScratchDir dir("ndx-refuse");
    std::string path = dir.file("t.ndx");
    std::unique_ptr<TNdxFile> file = TNdxFile::Init(nullptr, path, kCreate);
    ASSERT_NE(file, nullptr);
    TIndexTag* tag = file->AddTag(c.name, c.keyExpr, c.forExpr, c.ascending, false);
    if (c.subCode == 0) {
      ASSERT_NE(tag, nullptr) << ReportList();
      EXPECT_GE(tag->MaxKeys, 2);
      EXPECT_TRUE(Reports().empty()) << ReportList();
      continue;
    }
    EXPECT_EQ(tag, nullptr);
    EXPECT_EQ(file->TagCount(), 0);
    // A key the format cannot hold is the expression's fault.
    const int16_t code = c.subCode == kSubExpression ? kErrExpression : kErrBadDefinition;
    EXPECT_TRUE(Reported(code, c.subCode)) << ReportList();
    file.reset();
    // Creating the file leaves it empty, and the header is written only once AddTag has accepted
    // the definition. The object is closed first, so a late write would show as well.
    EXPECT_EQ(fs::file_size(path), 0u) << "written before refusing";
  }
}

TEST_F(NdxTest, AddTagOnAFileWithItsTagIsRefused) {
  ScratchDir dir("ndx-twice");
  std::unique_ptr<TNdxFile> file = NewIndex(dir.file("t.ndx"));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->AddTag("U", "U", "", true, false), nullptr);
  EXPECT_TRUE(Reported(kErrBadDefinition, kSubNdxHasTag));
  EXPECT_EQ(file->TagCount(), 1);
}

TEST_F(NdxTest, KeyImagesSortLikeTheirValues) {
  ScratchDir dir("ndx-encode");
  std::unique_ptr<TNdxFile> file = NewIndex(dir.file("t.ndx"));
  ASSERT_NE(file, nullptr);
  TNdxTag& tag = *file->Tag();

  // EncodeKey goes by the tag's KeyType, so setting the field by hand lets one tag stand in for
  // numeric, date and character tags.
  tag.KeyType = 'N';
  const char* ascending[] = {"-1e300", "-1e10", "-1", "-0.5",  "-1e-300", "0",
                             "1e-300", "0.5",   "1",  "12.75", "1e10",    "1e300"};
  for (size_t i = 1; i < std::size(ascending); ++i) {
    // The images are compared as strings, byte by byte. The encoding must therefore put negative
    // numbers below positive ones and, among the negatives, the larger magnitude first, which the
    // plain bytes of a double would not do.
    EXPECT_LT(tag.EncodeKey(ascending[i - 1]), tag.EncodeKey(ascending[i])) << ascending[i];
  }
  for (const char* v : ascending) {
    EXPECT_EQ(tag.EncodeKey(v).size(), 8u);
    // The image can be turned back into exactly the same double, so no digits are lost on the way.
    EXPECT_EQ(NdxImageValue(tag.EncodeKey(v)), std::strtod(v, nullptr)) << v;
  }
  // Texts that are not numbers are 0; blanks around a number are allowed.
  for (const char* zero : {"", "   ", "abc", "12abc", "inf", "nan", "0x10", "1e999"}) {
    EXPECT_EQ(tag.EncodeKey(zero), NdxKeyImage(0)) << zero;
  }
  // A negative zero is the key of 0, as xBase64 compares them (a build
  // stores its sign: the exact-number tests).
  EXPECT_EQ(tag.EncodeKey("-0"), NdxKeyImage(0));
  EXPECT_EQ(tag.EncodeKey("  12  "), NdxKeyImage(12));
  EXPECT_EQ(tag.EncodeKey("+12"), NdxKeyImage(12));

  tag.KeyType = 'D';
  std::string emptyDate = tag.DateToKey("");
  EXPECT_EQ(emptyDate, "~       ");
  // A date becomes its Julian day number, set to the right in eight characters: 1 January 2000 is
  // day 2451545.
  EXPECT_EQ(tag.DateToKey("20000101"), " 2451545");
  EXPECT_EQ(tag.EncodeKey(emptyDate), NdxKeyImage(kNdxEmptyDate));
  // The empty date has a number of its own above the day of 99991231, which is what puts blank
  // dates after real ones in an index.
  EXPECT_GT(tag.EncodeKey(emptyDate), tag.EncodeKey(tag.DateToKey("99991231")));
  EXPECT_EQ(tag.EncodeKey(tag.DateToKey("20000101")), NdxKeyImage(2451545));

  tag.KeyType = 'C';
  EXPECT_EQ(tag.EncodeKey("ABC   "), "ABC");
  // The cut comes before the trim: the first ten characters end in a blank, which is then dropped,
  // leaving nine.
  EXPECT_EQ(tag.EncodeKey("ABCDEFGHI KLMN"), "ABCDEFGHI") << "cut to the key length";
  // Only trailing blanks go. A zero byte inside the key is data and does not end it.
  EXPECT_EQ(tag.EncodeKey(std::string("A\0B", 3)), std::string("A\0B", 3));
}

TEST_F(NdxTest, NumericTagsAreWrittenWithTheNumericFlagAndKeyLength8) {
  for (char type : {'N', 'D', 'F', 'C'}) {
    SCOPED_TRACE(type);
    ScratchDir dir("ndx-numflag");
    std::string path = dir.file("t.ndx");
    {
      std::unique_ptr<TNdxFile> file = NewIndex(path);
      ASSERT_NE(file, nullptr);
      file->Tag()->KeyType = type;
      // The type is changed behind the tag's back, so the header must be marked as changed for
      // WriteHeader to store it.
      file->Tag()->HeaderDirty = true;
      ASSERT_TRUE(file->Tag()->WriteHeader());
    }
    std::string b = ReadBytes(path);
    // The tag was made with a key length of 10, yet a numeric key is an 8-byte double, and the
    // header has to say so for N, D and F alike.
    EXPECT_EQ(Le16(b, kNdxHdrKeyLength), type == 'C' ? 10 : 8);
    EXPECT_EQ(Le16(b, kNdxHdrNumeric), type == 'C' ? 0 : 1);
  }
}

TEST_F(NdxTest, AnOverflowingLeafSplitsIntoTheLargerLowerHalfAndABranch) {
  ScratchDir dir("ndx-split");
  std::string path = dir.file("t.ndx");
  MakeIndex(path, 26);  // MaxKeys + 1
  std::string b = ReadBytes(path);
  ASSERT_EQ(b.size(), 4u * kNdxBlockSize);
  int32_t root = Le32(b, kNdxHdrRoot);
  EXPECT_EQ(root, 3) << "the new root comes after the new leaf";
  EXPECT_EQ(Le32(b, kNdxHdrBlocks), 4);
  // The lambda holds b by reference, so after the file is read again further down it shows the new
  // pages.
  auto page = [&](int32_t block) {
    return b.substr(static_cast<size_t>(block) * kNdxBlockSize, kNdxBlockSize);
  };
  auto entryKey = [&](const std::string& p, int i) {
    return p.substr(kNdxPgEntries + i * 20 + kNdxItemKey, 10);
  };
  std::string r = page(root);
  EXPECT_EQ(Le16(r, kNdxPgCount), 1) << "one key and the rightmost child";
  int32_t lower = Le32(r, kNdxPgEntries + kNdxItemChild);
  int32_t upper = Le32(r, kNdxPgEntries + 20 + kNdxItemChild);
  EXPECT_EQ(lower, 2) << "the lower half goes to a new block";
  EXPECT_EQ(upper, 1) << "the upper half stays in the block written";
  // The branch key is the last key of the lower page. The 26 keys part into 13 and 13, so that is
  // K013.
  EXPECT_EQ(entryKey(r, 0), "K013      ");
  std::string lo = page(lower), hi = page(upper);
  EXPECT_EQ(Le16(lo, kNdxPgCount), 13);
  EXPECT_EQ(Le16(hi, kNdxPgCount), 13);
  EXPECT_EQ(entryKey(lo, 0), "K001      ");
  EXPECT_EQ(entryKey(lo, 12), "K013      ");
  EXPECT_EQ(Le32(lo, kNdxPgEntries + 12 * 20 + kNdxItemRecNo), 13);
  // A child of 0 in the first entry is what tells a leaf from a branch.
  EXPECT_EQ(Le32(lo, kNdxPgEntries + kNdxItemChild), 0);
  EXPECT_EQ(entryKey(hi, 0), "K014      ");

  {
    std::unique_ptr<TNdxFile> file = TNdxFile::Init(nullptr, path, kAccessReadWrite);
    ASSERT_NE(file, nullptr);
    TNdxTag& tag = *file->Tag();
    std::vector<WalkEntry> walk = Walk(tag, true);
    ASSERT_EQ(walk.size(), 26u);
    for (int i = 0; i < 26; ++i) EXPECT_EQ(walk[i], (WalkEntry{i + 1, KeyText(i + 1)}));
    // The branch's count 1 gives two entries in memory, the last without a key.
    tag.Reset(false);
    ASSERT_EQ(tag.Move(kMoveFirst), 1);
    ASSERT_EQ(tag.Root->Count(), 2);
    EXPECT_EQ(tag.Root->Entry(0).Key, "K013");
    EXPECT_EQ(tag.Root->Entry(1).Key, "");
    // K027 is above K013, so the search has to go through the last entry, which has no key, into
    // the upper page. That page grows from 13 keys to 14, and the root is left with its one key.
    ASSERT_TRUE(tag.AddKey("K027", 27, 0));
  }
  b = ReadBytes(path);
  EXPECT_EQ(Le16(page(root), kNdxPgCount), 1) << "written back with count 1 again";
  EXPECT_EQ(Le16(page(upper), kNdxPgCount), 14);
}

TEST_F(NdxTest, ZapLeavesAHeaderAndOneEmptyRoot) {
  ScratchDir dir("ndx-zap");
  std::string path = dir.file("t.ndx");
  MakeIndex(path, 300);
  {
    std::unique_ptr<TNdxFile> file = TNdxFile::Init(nullptr, path, kAccessReadWrite);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(Walk(*file->Tag(), true).size(), 300u);
    ASSERT_TRUE(file->Zap());
    EXPECT_TRUE(Walk(*file->Tag(), true).empty());
    // Read while the index is still open: Zap itself must have written the header and the empty
    // root, not the closing of the file.
    std::string b = ReadBytes(path);
    EXPECT_EQ(b.size(), 2u * kNdxBlockSize);
    EXPECT_EQ(Le32(b, kNdxHdrRoot), 1);
    EXPECT_EQ(Le32(b, kNdxHdrBlocks), 2);
    EXPECT_EQ(b.substr(kNdxBlockSize), std::string(kNdxBlockSize, '\0'));
    // Keys go in from K040 down to K001, so record 40 ends up first. Forty are more than one page
    // holds, so the emptied file also has to split and take new blocks again.
    for (int i = 1; i <= 40; ++i) ASSERT_TRUE(file->Tag()->AddKey(KeyText(41 - i), i, 0));
  }
  std::unique_ptr<TNdxFile> file = TNdxFile::Init(nullptr, path, 0);
  ASSERT_NE(file, nullptr);
  std::vector<WalkEntry> walk = Walk(*file->Tag(), true);
  ASSERT_EQ(walk.size(), 40u);
  EXPECT_EQ(walk.front(), (WalkEntry{40, "K001"}));
  EXPECT_TRUE(Reports().empty()) << ReportList();
}

TEST_F(NdxTest, EqualKeysGoAfterTheOnesAlreadyThere) {
  ScratchDir dir("ndx-equal");
  std::string path = dir.file("t.ndx");
  std::unique_ptr<TNdxFile> file = NewIndex(path);
  ASSERT_NE(file, nullptr);
  TNdxTag& tag = *file->Tag();
  // Enough equal keys to fill several pages, then keys on both sides.
  for (int i = 1; i <= 100; ++i) ASSERT_TRUE(tag.AddKey("SAME", i, 0));
  ASSERT_TRUE(tag.AddKey("AAA", 101, 0));
  ASSERT_TRUE(tag.AddKey("ZZZ", 102, 0));
  std::vector<WalkEntry> walk = Walk(tag, true);
  ASSERT_EQ(walk.size(), 102u);
  EXPECT_EQ(walk.front().recNo, 101);
  EXPECT_EQ(walk.back().recNo, 102);
  // AAA takes place 0 of the walk, so record i of the run stands at place i.
  for (int i = 1; i <= 100; ++i) EXPECT_EQ(walk[static_cast<size_t>(i)], (WalkEntry{i, "SAME"}));
  EXPECT_EQ(tag.Seek("SAME"), 1);
  // With a record number Seek looks for that very entry among the equal keys. Record 700 is not
  // there, so the answer is 0 even though the key exists.
  EXPECT_EQ(tag.Seek("SAME", 77), 77);
  EXPECT_EQ(tag.Seek("SAME", 700), 0);
}

// ------------------------------------------------------------ bad input

struct BadCase {
  const char* what;
  // Patches the bytes of a good index in place. root and child are the block numbers of its root
  // page and of the root's first child.
  void (*damage)(std::string& b, int32_t root, int32_t child);
  int16_t subCode;
  // Header faults are found by Init, which then gives no object. Faults in a page, or in the
  // root's number, come up only when that block is wanted, so the file opens and the walks or
  // seeks must report them.
  bool failsOpen;
  bool noPath = false;  // the root cannot be read: the tag has no search path
};

// In these cases an offset of 20 past kNdxPgEntries is the child number of the page's second
// entry, the first entry being 20 bytes long.
const BadCase kBadCases[] = {
    {"no whole header", [](std::string& b, int32_t, int32_t) { b.resize(100); }, kSubNdxHeaderShort,
     true},
    {"key length 0", [](std::string& b, int32_t, int32_t) { SetLe16(b, kNdxHdrKeyLength, 0); },
     kSubNdxKeyLength, true},
    {"key length 300", [](std::string& b, int32_t, int32_t) { SetLe16(b, kNdxHdrKeyLength, 300); },
     kSubNdxKeyLength, true},
    {"negative key length",
     [](std::string& b, int32_t, int32_t) { SetLe16(b, kNdxHdrKeyLength, -8); }, kSubNdxKeyLength,
     true},
    {"numeric keys of 10 bytes",
     [](std::string& b, int32_t, int32_t) { SetLe16(b, kNdxHdrNumeric, 1); }, kSubNdxKeyLength,
     true},
    {"entry size below the key",
     [](std::string& b, int32_t, int32_t) { SetLe16(b, kNdxHdrEntrySize, 12); },
     kSubNdxPageGeometry, true},
    {"more keys than a block holds",
     [](std::string& b, int32_t, int32_t) { SetLe16(b, kNdxHdrMaxKeys, 26); }, kSubNdxPageGeometry,
     true},
    {"one key a block", [](std::string& b, int32_t, int32_t) { SetLe16(b, kNdxHdrMaxKeys, 1); },
     kSubNdxPageGeometry, true},
    {"unterminated expression",
     [](std::string& b, int32_t, int32_t) {
       // Filling up to the end of the header block leaves no zero byte to end the expression.
       std::fill(b.begin() + kNdxHdrKeyExpr, b.begin() + kNdxBlockSize, 'A');
     },
     kSubNdxExprUnterminated, true},
    {"root outside the file",
     [](std::string& b, int32_t, int32_t) { SetLe32(b, kNdxHdrRoot, 9999); }, kSubNdxBlockOutside,
     false},
    {"root 0", [](std::string& b, int32_t, int32_t) { SetLe32(b, kNdxHdrRoot, 0); },
     kSubNdxBlockOutside, false, true},
    {"negative root", [](std::string& b, int32_t, int32_t) { SetLe32(b, kNdxHdrRoot, -3); },
     kSubNdxBlockOutside, false, true},
    {"branch key count too large",
     [](std::string& b, int32_t root, int32_t) { SetLe16(b, root * kNdxBlockSize, 30000); },
     kSubNdxKeyCount, false},
    {"negative key count",
     [](std::string& b, int32_t root, int32_t) { SetLe16(b, root * kNdxBlockSize, -1); },
     kSubNdxKeyCount, false},
    {"leaf key count one above the block",
     [](std::string& b, int32_t, int32_t child) { SetLe16(b, child * kNdxBlockSize, 26); },
     kSubNdxKeyCount, false},
    {"child outside the file",
     [](std::string& b, int32_t root, int32_t) {
       SetLe32(b, root * kNdxBlockSize + kNdxPgEntries + 20, 9999);
     },
     kSubNdxBlockOutside, false, true},
    {"child is the header",
     [](std::string& b, int32_t root, int32_t) {
       // Block 0 is inside the file but holds the header, so a check against the file size alone
       // would let it pass as a page.
       SetLe32(b, root * kNdxBlockSize + kNdxPgEntries + 20, 0);
     },
     kSubNdxBlockOutside, false},
    {"child in a partial last block",
     [](std::string& b, int32_t root, int32_t) {
       // The number of whole blocks is also the number of the next one. The 100 bytes added below
       // start that block without completing it, so it begins inside the file and ends outside.
       int32_t partial = static_cast<int32_t>(b.size() / kNdxBlockSize);
       b.append(100, 'x');
       SetLe32(b, root * kNdxBlockSize + kNdxPgEntries + 20, partial);
     },
     kSubNdxBlockOutside, false},
    {"root is its own child",
     [](std::string& b, int32_t root, int32_t) {
       SetLe32(b, root * kNdxBlockSize + kNdxPgEntries + 20, root);
     },
     kSubNdxSharedBlock, false},
    {"two entries, one child",
     [](std::string& b, int32_t root, int32_t child) {
       SetLe32(b, root * kNdxBlockSize + kNdxPgEntries + 20, child);
     },
     kSubNdxSharedBlock, false},
    {"a leaf turned into a branch back to the root",
     [](std::string& b, int32_t root, int32_t child) {
       // The zeros give the page a key count of 0, and the child number set next turns it into a
       // branch whose only way leads back up to the root.
       std::fill(b.begin() + child * kNdxBlockSize, b.begin() + (child + 1) * kNdxBlockSize, 0);
       SetLe32(b, child * kNdxBlockSize + kNdxPgEntries, root);
     },
     kSubNdxSharedBlock, false},
};

TEST_F(NdxTest, DamagedFilesAreReportedNeverFollowed) {
  ScratchDir dir("ndx-bad");
  std::string good = dir.file("good.ndx");
  // 200 keys need more than one page, which gives the root the children that the cases damage.
  MakeIndex(good, 200);
  const std::string base = ReadBytes(good);
  const int32_t root = Le32(base, kNdxHdrRoot);
  const int32_t child = Le32(base, root * kNdxBlockSize + kNdxPgEntries);
  ASSERT_GT(Le32(base, root * kNdxBlockSize + kNdxPgEntries), 0) << "root must be a branch";
  ASSERT_TRUE(Reports().empty()) << ReportList();

  for (const BadCase& c : kBadCases) {
    SCOPED_TRACE(c.what);
    Reports().clear();
    std::string bytes = base;
    c.damage(bytes, root, child);
    std::string path = dir.file("bad.ndx");
    WriteBytes(path, bytes);
    {
      std::unique_ptr<TNdxFile> file = TNdxFile::Init(nullptr, path, 0);
      if (c.failsOpen) {
        EXPECT_EQ(file, nullptr);
      } else {
        ASSERT_NE(file, nullptr) << ReportList();
        TNdxTag& tag = *file->Tag();
        // The limit of 1000 ends a walk that goes round in a circle, so the test fails and does
        // not hang. The good index has 200 keys, so a longer walk would have met some key twice.
        EXPECT_LE(Walk(tag, true, 1000).size(), 200u);
        EXPECT_LE(Walk(tag, false, 1000).size(), 200u);
        tag.Seek("K100");
        // K999 is above every key, so this seek goes down by the rightmost children, where K100
        // has keys to compare with. The results are not checked, as they depend on the damage.
        tag.Seek("K999");
        if (c.noPath) {
          EXPECT_EQ(tag.Root, nullptr) << "a path over a root that is not there";
          EXPECT_FALSE(tag.AddKey("K500", 500, 0));
        }
      }
    }
    // A cycle may be caught first by the search path's own check.
    EXPECT_TRUE(Reported(kErrDamagedIndex, c.subCode) ||
                (c.subCode == kSubNdxSharedBlock && Reported(kErrDamagedIndex, kSubTreeShape)))
        << ReportList();
    // Damage must not bring up other errors in its wake: each report carries the same code and
    // names the damaged file.
    for (const Report& r : Reports()) {
      EXPECT_EQ(r.code, kErrDamagedIndex) << r.subCode;
      EXPECT_EQ(fs::path(r.name).filename(), "bad.ndx");
    }
    EXPECT_EQ(ReadBytes(path), bytes) << "a read-only open wrote";
  }
}

// Every level's two pages point to both pages of the next level, down 24
// levels to empty leaves: followed naively, one step visits 2^24 paths.
TEST_F(NdxTest, ASubtreeReachedFromTwoPagesIsReportedNotWalkedAgain) {
  constexpr int kLevels = 24;
  // 2 * 24 + 3 is 51 blocks: the header, 24 pairs of branch pages in blocks 1 to 48, and the two
  // empty leaves in 49 and 50.
  std::string b(static_cast<size_t>(2 * kLevels + 3) * kNdxBlockSize, '\0');
  SetLe32(b, kNdxHdrRoot, 1);
  SetLe32(b, kNdxHdrBlocks, 2 * kLevels + 3);
  SetLe16(b, kNdxHdrKeyLength, 10);
  SetLe16(b, kNdxHdrMaxKeys, 25);
  SetLe16(b, kNdxHdrEntrySize, 20);
  b.replace(kNdxHdrKeyExpr, 4, "NAME");
  for (int level = 0; level < kLevels; ++level) {
    for (int side = 0; side < 2; ++side) {
      size_t at = static_cast<size_t>(1 + 2 * level + side) * kNdxBlockSize;
      SetLe16(b, at + kNdxPgCount, 1);
      // Both pages of a level get the same two children. Level 0 points to blocks 3 and 4, and
      // level 23, the last, to blocks 49 and 50.
      SetLe32(b, at + kNdxPgEntries + kNdxItemChild, 3 + 2 * level);
      SetLe32(b, at + kNdxPgEntries + 20 + kNdxItemChild, 4 + 2 * level);
      b.replace(at + kNdxPgEntries + kNdxItemKey, 10, "K         ");
    }
  }
  ScratchDir dir("ndx-dag");
  std::string path = dir.file("dag.ndx");
  WriteBytes(path, b);
  std::unique_ptr<TNdxFile> file = TNdxFile::Init(nullptr, path, 0);
  ASSERT_NE(file, nullptr);
  TNdxTag& tag = *file->Tag();
  EXPECT_TRUE(Walk(tag, true).empty());
  // Stepping on from the first empty leaf tries every path below.
  EXPECT_EQ(tag.Move(kMoveNext), 0);
  EXPECT_TRUE(Walk(tag, false).empty());
  EXPECT_EQ(tag.Move(kMovePrior), 0);
  EXPECT_TRUE(Reported(kErrDamagedIndex, kSubNdxSharedBlock)) << ReportList();
  // A report for each path would run into millions, so the bound also shows that a shared block is
  // not entered again from every side.
  EXPECT_LT(Reports().size(), 1000u);
}

// A chain of 40 branch pages of one child each above one leaf.
TEST_F(NdxTest, ATreeDeeperThan32LevelsIsReported) {
  constexpr int kChain = 40;
  std::string b(static_cast<size_t>(kChain + 2) * kNdxBlockSize, '\0');
  SetLe32(b, kNdxHdrRoot, 1);
  SetLe32(b, kNdxHdrBlocks, kChain + 2);
  SetLe16(b, kNdxHdrKeyLength, 10);
  SetLe16(b, kNdxHdrMaxKeys, 25);
  SetLe16(b, kNdxHdrEntrySize, 20);
  b.replace(kNdxHdrKeyExpr, 4, "NAME");
  for (int i = 1; i <= kChain; ++i) {
    // The key count stays 0, so the page has only its rightmost child: block 1 leads to 2, and so
    // on to the leaf in block 41.
    SetLe32(b, static_cast<size_t>(i) * kNdxBlockSize + kNdxPgEntries + kNdxItemChild, i + 1);
  }
  size_t leaf = static_cast<size_t>(kChain + 1) * kNdxBlockSize;
  // The leaf holds a sound key for record 7. The empty walk and the failed seek must therefore
  // come from the depth of the tree, not from a lack of keys.
  SetLe16(b, leaf + kNdxPgCount, 1);
  SetLe32(b, leaf + kNdxPgEntries + kNdxItemRecNo, 7);
  b.replace(leaf + kNdxPgEntries + kNdxItemKey, 10, "K         ");
  ScratchDir dir("ndx-deep");
  std::string path = dir.file("deep.ndx");
  WriteBytes(path, b);
  std::unique_ptr<TNdxFile> file = TNdxFile::Init(nullptr, path, 0);
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(Walk(*file->Tag(), true).empty());
  EXPECT_EQ(file->Tag()->Seek("K"), 0);
  EXPECT_TRUE(Reported(kErrDamagedIndex, kSubTreeShape)) << ReportList();
}

TEST_F(NdxTest, AMissingFileGivesNoObjectAndNoReport) {
  ScratchDir dir("ndx-missing");
  // A missing file is told by the null result alone, while damage to an existing file is reported
  // too.
  EXPECT_EQ(TNdxFile::Init(nullptr, dir.file("none.ndx"), 0), nullptr);
  EXPECT_TRUE(Reports().empty()) << ReportList();
}

TEST_F(NdxTest, NamesAreCleanedAndGetTheExtension) {
  ScratchDir dir("ndx-names");
  MakeIndex(dir.file("CUSTNO.NDX"), 3);
  // The name comes with blanks outside the quotes and without an extension. Both have to be put
  // right before the file CUSTNO.NDX can be found.
  std::unique_ptr<TNdxFile> file = TNdxFile::Init(nullptr, " \"" + dir.file("CUSTNO") + "\" ", 0);
  ASSERT_NE(file, nullptr) << ReportList();
  EXPECT_EQ(file->Tag()->TagName, "CUSTNO");
  EXPECT_EQ(fs::path(file->FileName).filename(), "CUSTNO.NDX");
  EXPECT_EQ(Walk(*file->Tag(), true).size(), 3u);
}

}  // namespace
}  // namespace keyscope::testing
