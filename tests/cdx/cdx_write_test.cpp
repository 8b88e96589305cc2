// Writing CDX files: inserts that split leaves and branches and move the
// root, new files, AddTag, and a second reader's view of the result.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "cdx/cdx_support.h"
#include "engine/base/dbf_table.h"
#include "engine/base/settings.h"
#include "support/dbf_writer.h"
#include "support/manifest.h"

namespace keyscope::testing {
namespace {

// Writes tags by insertion and by definition, then reads the file again and compares walks, seeks
// and header fields with what was put in. The writing TCdxFile lives in an inner block so that it
// is destroyed before the file is read by a second TCdxFile, as raw bytes or by a Perl reader.
// Expected orders come from a model built beside the inserts, from the fixture manifest, or from
// properties such as neighbouring keys never falling. The fixture tests work on copies in a
// ScratchDir, so the inserts do not touch the fixtures themselves.
class CdxWriteTest : public CdxTest {};

// The order the manifest gives for a tag of a peer CDX file.
std::vector<int32_t> PeerOrder(const std::string& file, const std::string& tag) {
  return ManifestOrder({"peer", "CDX", FixtureDir() / "peer" / file}, tag);
}

// The record order another reader (Perl's XBase::Index) sees, or nothing
// when it is not installed.
bool HavePerlXBase() {
  // Perl loads the module and runs the trivial program 1, so the status is zero just when both
  // perl and the module can be used; the output is discarded.
  return std::system("perl -MXBase::Index -e1 >/dev/null 2>&1") == 0;
}

std::vector<int32_t> PerlOrder(const ScratchDir& dir, const std::string& file,
                               const std::string& tag) {
  const std::string script = dir.file("order.pl");
  // The stream is a temporary, destroyed at the end of this statement, so the script is flushed
  // and closed before perl is started on it.
  std::ofstream(script) << "use XBase::Index;\n"
                           "my ($file, $tag) = @ARGV;\n"
                           "my $i = new XBase::Index $file, tag => $tag, type => 'C' or die;\n"
                           "$i->prepare_select;\n"
                           "while (my ($k, $v) = $i->fetch) { print \"$v\\n\"; }\n";
  std::vector<int32_t> out;
  FILE* p = popen(("perl " + script + " " + file + " " + tag).c_str(), "r");
  if (p == nullptr) return out;
  int v = 0;
  while (std::fscanf(p, "%d", &v) == 1) out.push_back(v);
  pclose(p);
  return out;
}

TEST_F(CdxWriteTest, FoxProLeavesWithNarrowEntriesWidenWhenWritten) {
  KEYSCOPE_REQUIRE_FIXTURES();
  ScratchDir dir("cdx-insert-foxpro");
  // Visual FoxPro wrote entries narrower than any written here (three bytes
  // and more) for this three-record table.
  const std::string path =
      CopyFixture(dir, FixtureDir() / "real" / "cdx" / "employees__go-dbase.cdx", "E.CDX");
  // The lookup names the fixture's own path and not the copy, since the manifest describes the
  // fixtures.
  const FixtureIndex* manifest =
      FindFixtureIndex({"real", "CDX", FixtureDir() / "real" / "cdx" / "employees__go-dbase.cdx"});
  ASSERT_NE(manifest, nullptr);
  // The orders of the tags that get no inserts are kept to show later that splitting LASTNAME's
  // pages left their trees alone.
  std::map<std::string, std::vector<int32_t>> orders;
  for (const FixtureTag& t : manifest->Tags) orders[t.Name] = t.Order;
  ASSERT_EQ(orders.size(), 5u);
  std::vector<WalkEntry> model;
  {
    auto file = TCdxFile::Init(nullptr, path, 2);
    ASSERT_NE(file, nullptr);
    TCdxTag* tag = file->FindTag("LASTNAME");
    // Confirms the premise of the test: the root page of this small tag has entries of fewer than
    // three bytes, so the inserts have to widen them.
    ASSERT_LT(ReadByteVector(path)[static_cast<size_t>(tag->RootPage) + kCdxLfEntryBytes], 3);
    model = WalkKeys(*tag, true);
    for (int32_t i = 0; i < 3000; ++i) {
      const std::string key = NameKey(static_cast<uint32_t>(i)) + "son";
      ASSERT_TRUE(tag->AddKey(key, 70000 + i, 0));  // record numbers past 16 bits
      model.push_back({70000 + i, key});
    }
  }
  // Sorts by key and then by record number, the order the tree keeps for equal keys. std::string
  // compares bytes as unsigned values, which suits raw keys.
  std::sort(model.begin(), model.end(), [](const WalkEntry& a, const WalkEntry& b) {
    return std::tie(a.key, a.recNo) < std::tie(b.key, b.recNo);
  });
  auto file = TCdxFile::Init(nullptr, path, 0);
  ASSERT_NE(file, nullptr);
  TCdxTag* tag = file->FindTag("LASTNAME");
  const auto walk = WalkKeys(*tag, true);
  ASSERT_EQ(walk.size(), model.size());
  for (size_t i = 0; i < walk.size(); ++i) {
    ASSERT_EQ(walk[i].key, model[i].key) << i;
    ASSERT_EQ(walk[i].recNo, model[i].recNo) << i;
  }
  // RootPage is taken from the reopened tag, since splits can move the root away from the page it
  // had before the inserts.
  CheckTreeShape(ReadByteVector(path), static_cast<uint32_t>(tag->RootPage), tag->KeyForm());
  for (const auto& [name, order] : orders) {
    if (name != "LASTNAME") {
      EXPECT_EQ(Walk(*file->FindTag(name), true), order) << name;
    }
  }
  EXPECT_TRUE(reports.empty()) << ReportText();
  if (HavePerlXBase()) {
    // An unrelated implementation reads the written file, which can show a layout error that this
    // engine would both write and read back in the same way.
    EXPECT_EQ(PerlOrder(dir, path, "LASTNAME"), RecNos(model));
  }
}

TEST_F(CdxWriteTest, DescendingAndNumericTagsTakeInsertsInTheirOrder) {
  KEYSCOPE_REQUIRE_FIXTURES();
  ScratchDir dir("cdx-insert-typed");
  const std::string path = CopyFixture(dir, FixtureDir() / "peer" / "a_medium.cdx");
  CopyFixture(dir, FixtureDir() / "peer" / "a_medium.dbf");
  // A CDX header does not record the type of its keys; it follows from the expression and the
  // table's fields, so the index is opened with the table and AMOUNT becomes 'N'.
  auto table = TDbfTable::Init(dir.file("a_medium.dbf"), 0);
  ASSERT_NE(table, nullptr);
  std::vector<double> values;
  {
    auto file = TCdxFile::Init(table.get(), path, 2);
    ASSERT_NE(file, nullptr) << ReportText();
    TCdxTag* amount = file->FindTag("AMOUNT");
    TCdxTag* damount = file->FindTag("DAMOUNT");
    TCdxTag* dname = file->FindTag("DNAME");
    ASSERT_EQ(amount->KeyType, 'N');
    for (int i = 0; i < 3000; ++i) {
      // 7919 and 20001 share no factor, so the 3000 values differ: i = 0 gives -1250, i = 1 gives
      // -260.125. Eighths are exact both in a double and in three decimals, so the text turns back
      // into the same number.
      const double v = (i * 7919 % 20001 - 10000) / 8.0;  // negative, zero, fractions
      char text[32];
      std::snprintf(text, sizeof text, "%.3f", v);
      const int32_t recNo = 2001 + i;  // beyond the table: the entries widen anyway
      ASSERT_TRUE(amount->AddKey(text, recNo, 0));
      ASSERT_TRUE(damount->AddKey(text, recNo, 0));
      // The remainder brings a name back every 1000 inserts, so records 2001, 3001 and 4001 share
      // a key and their order among themselves can be checked.
      ASSERT_TRUE(dname->AddKey(NameKey(static_cast<uint32_t>(i % 1000)), recNo, 0));
    }
  }
  auto file = TCdxFile::Init(table.get(), path, 0);
  ASSERT_NE(file, nullptr);
  TCdxTag* amount = file->FindTag("AMOUNT");
  TCdxTag* damount = file->FindTag("DAMOUNT");
  TCdxTag* dname = file->FindTag("DNAME");
  const auto up = WalkKeys(*amount, true);
  const auto down = WalkKeys(*damount, true);
  ASSERT_EQ(up.size(), 5000u);
  ASSERT_EQ(down.size(), 5000u);
  for (size_t i = 1; i < up.size(); ++i) {
    ASSERT_LE(up[i - 1].key, up[i].key) << i;
    // Equal keys must rise strictly by record number, which also rules out an entry stored twice.
    if (up[i - 1].key == up[i].key) {
      ASSERT_LT(up[i - 1].recNo, up[i].recNo) << i;
    }
    // A descending tag walks the same entries from the other end.
    ASSERT_EQ(down[i].recNo, up[up.size() - 1 - i].recNo) << i;
  }
  EXPECT_EQ(amount->Seek("-1250.0625"), 0);  // the inserts are eighths
  EXPECT_EQ(amount->Seek("-1250"), 2001);    // (0 - 10000) / 8
  EXPECT_EQ(amount->Seek("-1250.000"), 2001);
  const auto names = WalkKeys(*dname, true);
  ASSERT_EQ(names.size(), 5000u);
  for (size_t i = 1; i < names.size(); ++i) {
    ASSERT_GE(names[i - 1].key, names[i].key) << i;
    // The descending walk runs through the ascending tree backwards, so the record numbers of
    // equal keys fall too, as in 4001, 3001, 2001.
    if (names[i - 1].key == names[i].key) {
      ASSERT_GT(names[i - 1].recNo, names[i].recNo) << i;
    }
  }
  EXPECT_TRUE(reports.empty()) << ReportText();
}

TEST_F(CdxWriteTest, CreatingMakesADirectoryAndAnEmptyRootLeaf) {
  ScratchDir dir("cdx-create");
  const std::string path = dir.file("NEW.CDX");
  {
    auto file = TCdxFile::Init(nullptr, dir.file("NEW"), 15);
    ASSERT_NE(file, nullptr) << ReportText();
    EXPECT_EQ(file->TagCount(), 0);
    EXPECT_EQ(file->TagDirectory->KeyLength, 10);
  }
  const std::vector<uint8_t> bytes = ReadByteVector(path);
  ASSERT_EQ(bytes.size(), static_cast<size_t>(kCdxNewFileSize));
  EXPECT_EQ(LE32(bytes, kCdxHdrRoot), static_cast<uint32_t>(kCdxDirectoryRoot));
  EXPECT_EQ(LE16(bytes, kCdxHdrKeyLength), 10);
  EXPECT_EQ(bytes[kCdxHdrOptions], kCdxDirectoryOptions);
  EXPECT_EQ(bytes[kCdxHdrCollation], 0);  // the directory names no collation
  const TCdxPageHeader root = ReadPageHeader(bytes.data() + kCdxDirectoryRoot);
  // The empty directory is a tree of one page, root and leaf at once, with no neighbours and hence
  // -1 for both links.
  EXPECT_EQ(root.Attributes, kCdxAttrRoot | kCdxAttrLeaf);
  EXPECT_EQ(root.KeyCount, 0);
  EXPECT_EQ(root.Left, -1);
  EXPECT_EQ(root.Right, -1);
  EXPECT_EQ(bytes[kCdxDirectoryRoot + kCdxLfEntryBytes], 3);
  // Mode 15 on an existing file opens it.
  auto again = TCdxFile::Init(nullptr, path, 15);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(ReadByteVector(path).size(), static_cast<size_t>(kCdxNewFileSize));
  EXPECT_TRUE(reports.empty()) << ReportText();
}

TEST_F(CdxWriteTest, AddTagDefinesFirstThenReplacesTheOldDirectoryEntry) {
  KEYSCOPE_REQUIRE_FIXTURES();
  ScratchDir dir("cdx-addtag");
  const std::string path = CopyFixture(dir, FixtureDir() / "peer" / "a_small.cdx");
  {
    auto file = TCdxFile::Init(nullptr, path, 2);
    ASSERT_NE(file, nullptr);
    NewTagCollation = kCollationGeneral;
    // The last two arguments are ascending and unique, so this tag is descending and unique; the
    // checks after reopening confirm both.
    TIndexTag* added = file->AddTag("zip", "ZIP", "ZIP > 0", false, true);
    ASSERT_NE(added, nullptr) << ReportText();
    EXPECT_EQ(added->TagName, "ZIP");
    EXPECT_EQ(file->TagAt(file->TagCount() - 1), added);
    // Without a table the key is the tag name padded to ten, doubled for GENERAL.
    EXPECT_EQ(added->KeyLength, 20);
    // Replacing a tag of the same name in other case: the old object goes,
    // the new one comes last.
    NewTagCollation = kCollationMachine;
    const int before = file->TagCount();
    TIndexTag* name = file->AddTag("name", "UPPER(NAME)", "", true, false);
    ASSERT_NE(name, nullptr) << ReportText();
    EXPECT_EQ(file->TagCount(), before);
    EXPECT_EQ(file->TagAt(file->TagCount() - 1), name);
    // A name the directory cannot hold changes nothing.
    EXPECT_EQ(file->AddTag("", "NAME", "", true, false), nullptr);
    // Eleven characters do not fit the directory's 10-byte key.
    EXPECT_EQ(file->AddTag("ELEVENCHARS", "NAME", "", true, false), nullptr);
    EXPECT_TRUE(Reported(kErrBadDefinition, kSubCdxTagName));
    EXPECT_EQ(file->TagCount(), before);
  }
  // Drops the report of the rejected name, so the check at the end covers the reopening alone.
  reports.clear();
  auto file = TCdxFile::Init(nullptr, path, 0);
  ASSERT_NE(file, nullptr) << ReportText();
  const std::vector<std::string> names = TagNames(*file);
  // In memory a new tag stands last, but the directory is itself an index keyed by tag name, so
  // after reopening the names come in alphabetical order.
  EXPECT_EQ(names,
            (std::vector<std::string>{"AMOUNT", "BDATE", "BIGAMT", "DAMOUNT", "DATENAME", "DNAME",
                                      "LIVE", "NAME", "UCITY", "UNAMECITY", "ZIP"}));
  TCdxTag* zip = file->FindTag("ZIP");
  EXPECT_EQ(zip->KeyExpr, "ZIP");
  EXPECT_EQ(zip->ForExpr, "ZIP>0");
  EXPECT_TRUE(zip->Unique);
  EXPECT_TRUE(zip->HasFor);
  EXPECT_FALSE(zip->Ascending);
  EXPECT_EQ(zip->Collation, kCollationGeneral);
  EXPECT_EQ(zip->KeyLength, 20);
  TCdxTag* name = file->FindTag("NAME");
  EXPECT_EQ(name->KeyExpr, "UPPER(NAME)");
  EXPECT_EQ(name->Collation, kCollationMachine);
  EXPECT_EQ(Walk(*name, true), std::vector<int32_t>{});  // no table: an empty tree
  EXPECT_EQ(Walk(*file->FindTag("AMOUNT"), true), PeerOrder("a_small.cdx", "AMOUNT"));
  EXPECT_TRUE(reports.empty()) << ReportText();
}

TEST_F(CdxWriteTest, ATagStoredInLowerCaseIsReplacedToo) {
  ScratchDir dir("cdx-lower");
  const std::string path = dir.file("L.CDX");
  int32_t header = 0;
  {
    auto file = TCdxFile::Init(nullptr, path, 15);
    header = file->AddTag("CITY", "", "", true, false)->HeaderPos;
  }
  // Rewrite the directory leaf with the name in lower case.
  std::vector<uint8_t> b = ReadByteVector(path);
  const uint32_t root = LE32(b, kCdxHdrRoot);
  TNodeEntry e;
  e.Key = "city";
  // In the directory, the record number of an entry is the file position of the tag's header.
  e.Aux = e.Ref = header;
  const TNodeEntry* p = &e;
  // The layout is chosen for 10-byte keys and for numbers up to the file's size, which no header
  // position in it can exceed.
  TLeafLayout layout = CalcLeafLayout(10, static_cast<uint32_t>(b.size()));
  TCdxPageHeader h;
  h.Attributes = kCdxAttrRoot | kCdxAttrLeaf;
  h.KeyCount = 1;
  WritePageHeader(b.data() + root, h);
  EXPECT_TRUE(EncodeLeafEntries(b.data() + root, TCdxKeyForm{10, true, false}, layout, &p, 1));
  WriteBytes(path, b);
  {
    auto file = TCdxFile::Init(nullptr, path, 2);
    ASSERT_EQ(TagNames(*file), std::vector<std::string>{"CITY"});
    // Descending, unlike the first definition, so that the check on Ascending after reopening
    // tells the new entry from the old. The single name found there shows that the lower-case
    // entry did not stay beside it.
    ASSERT_NE(file->AddTag("City", "", "", false, false), nullptr);
  }
  auto file = TCdxFile::Init(nullptr, path, 0);
  ASSERT_EQ(TagNames(*file), std::vector<std::string>{"CITY"});
  EXPECT_FALSE(file->Tag(0)->Ascending);
  EXPECT_TRUE(reports.empty()) << ReportText();
}

TEST_F(CdxWriteTest, GeneralTagsStoreCollationKeysAndFindThemAgain) {
  ScratchDir dir("cdx-general");
  const std::string path = dir.file("G.CDX");
  // Values with accents, ligatures and a slash, whose weight is a blank.
  const std::vector<std::string> values = {"abc",
                                           "ABD",
                                           "\xC0"
                                           "b",
                                           "Ab",
                                           "a\xC0",
                                           "\x8Cuvre",
                                           "Stra\xDF"
                                           "e",
                                           "A/",
                                           "A",
                                           "\xE9t\xE9",
                                           "zz",
                                           "\xC6on"};
  {
    auto file = TCdxFile::Init(nullptr, path, 15);
    ASSERT_NE(file, nullptr);
    NewTagCollation = kCollationGeneral;
    TIndexTag* tag = file->AddTag("G", "", "", true, false);
    NewTagCollation = kCollationMachine;
    ASSERT_NE(tag, nullptr);
    for (size_t i = 0; i < values.size(); ++i)
      ASSERT_TRUE(tag->AddKey(values[i], static_cast<int32_t>(i + 1), 0));
  }
  auto file = TCdxFile::Init(nullptr, path, 0);
  ASSERT_NE(file, nullptr);
  TCdxTag* tag = file->FindTag("G");
  ASSERT_NE(tag, nullptr);
  std::vector<std::pair<std::string, int32_t>> want;
  for (size_t i = 0; i < values.size(); ++i) {
    // Without a table the key is 20 bytes long, the tag name padded to ten and doubled, so the
    // expected keys are cut to that length.
    std::string k = BuildGeneralKey(values[i]);
    want.push_back({k.substr(0, 20), static_cast<int32_t>(i + 1)});
  }
  std::sort(want.begin(), want.end());
  const auto walk = WalkKeys(*tag, true);
  ASSERT_EQ(walk.size(), want.size());
  for (size_t i = 0; i < walk.size(); ++i) {
    EXPECT_EQ(walk[i].key, want[i].first) << i;
    EXPECT_EQ(walk[i].recNo, want[i].second) << i;
  }
  // "A/" reads back with its trailing weight; a seek by value finds it.
  EXPECT_EQ(tag->Seek("A/"), 8);
  // Trimming the 0x20 as a blank would leave 60, which is the key of "A" in record 9.
  EXPECT_EQ(tag->CurKey, std::string("\x60\x20"));
  EXPECT_EQ(tag->Seek("ABC"), 1);  // case and accents ignored by the primary weights
  // The sharp s weighs as two letters s, so this text meets the key of record 7.
  EXPECT_EQ(tag->Seek("STRASSE"), 7);
  EXPECT_TRUE(reports.empty()) << ReportText();
}

TEST_F(CdxWriteTest, LongKeysSplitIntoSingleEntryPages) {
  ScratchDir dir("cdx-long");
  DbfWriter w;
  // A branch entry takes 240 + 8 = 248 bytes, so the 500 bytes of a page hold two, and the tree
  // grows deep with few keys.
  w.Field("TEXT", 'C', 240);
  for (int i = 0; i < 40; ++i)
    w.Record({std::string(1, static_cast<char>('A' + i % 26)) + std::to_string(i)});
  w.Write(dir.file("LONG.DBF"));
  auto table = TDbfTable::Init(dir.file("LONG.DBF"), 0);
  ASSERT_NE(table, nullptr);
  {
    auto file = TCdxFile::Init(table.get(), dir.file("LONG.CDX"), 15);
    ASSERT_NE(file, nullptr);
    TIndexTag* tag = file->AddTag("TEXT", "TEXT", "", true, false);
    ASSERT_NE(tag, nullptr) << ReportText();
    EXPECT_EQ(tag->KeyLength, 240);
    // Leaves drop shared leading bytes and trailing blanks, but the 200 letters x stay in each of
    // these keys, so a 512-byte page has room for at most two of them.
    for (int i = 0; i < 60; ++i)
      ASSERT_TRUE(tag->AddKey("Z" + std::to_string(i) + std::string(200, 'x'), 100 + i, 0));
  }
  auto file = TCdxFile::Init(table.get(), dir.file("LONG.CDX"), 0);
  ASSERT_NE(file, nullptr);
  TCdxTag* tag = file->FindTag("TEXT");
  const auto walk = WalkKeys(*tag, true);
  ASSERT_EQ(walk.size(), 100u);
  for (size_t i = 1; i < walk.size(); ++i) EXPECT_LE(walk[i - 1].key, walk[i].key) << i;
  // The forward walk above would not show a wrong left link or a stray root bit; CheckTreeShape
  // reads those from the pages.
  CheckTreeShape(ReadByteVector(dir.file("LONG.CDX")), static_cast<uint32_t>(tag->RootPage),
                 tag->KeyForm());
  EXPECT_TRUE(reports.empty()) << ReportText();
}

}  // namespace
}  // namespace keyscope::testing
