// Building CDX tags from a table: the same record order as the peer program's
// files, the page shapes of small builds, progress, Reindex.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "cdx/cdx_support.h"
#include "engine/base/dbf_table.h"
#include "support/dbf_writer.h"
#include "support/fault_platform.h"
#include "support/file_bytes.h"
#include "support/json.h"

namespace keyscope::testing {
namespace {

// Builds CDX tags from tables and checks the results against recorded record orders, against the
// page bytes on disk and, where Perl's XBase module is installed, against a second reader. The
// larger tests copy a fixture table, add the tags listed in the manifest, close the file and open
// it again, so that the tree is read from disk. The small ones write their own table with a chosen
// number of keys and look at single pages. The Reindex tests compare a file before and after a
// rebuild, also with the lock refused.
class CdxBuildTest : public CdxTest {};

struct PeerTag {
  std::string name, key, forExpr;
  bool unique = false, descending = false;
  std::vector<int32_t> recnos;
};

// Loads the module in an empty program; a zero exit status means it is there. Without it the
// comparison with the second reader is skipped, not failed.
bool HavePerlXBase() {
  return std::system("perl -MXBase::Index -e1 >/dev/null 2>&1") == 0;
}

// The record order of a tag as Perl's XBase::Index reads it.
std::vector<int32_t> PerlOrder(const ScratchDir& dir, const std::string& file,
                               const std::string& tag) {
  const std::string script = dir.file("order.pl");
  // The unnamed stream closes at the end of the statement, so the script is complete on disk
  // before perl is started.
  std::ofstream(script) << "use XBase::Index;\n"
                           "my ($file, $tag) = @ARGV;\n"
                           "my $i = new XBase::Index $file, tag => $tag, type => 'C' or die;\n"
                           "$i->prepare_select;\n"
                           "while (my ($k, $v) = $i->fetch) { print \"$v\\n\"; }\n";
  std::vector<int32_t> out;
  FILE* p = popen(("perl " + script + " " + file + " " + tag).c_str(), "r");
  // A failed start gives an empty order, as does a script that dies before printing, and the
  // caller's comparison then fails.
  if (p == nullptr) return out;
  int v = 0;
  while (std::fscanf(p, "%d", &v) == 1) out.push_back(v);
  pclose(p);
  return out;
}

// Reads the manifest anew on each call and gathers the tags of the entries whose file name
// matches. An unknown name gives an empty list, not an error, so callers count what they compared.
std::vector<PeerTag> PeerTags(const std::string& file) {
  const Json manifest = ReadJson((FixtureDir() / "peer" / "manifest.json").string());
  std::vector<PeerTag> out;
  for (const Json& index : manifest["indexes"].items) {
    if (index["file"].text != file) continue;
    for (const Json& t : index["tags"].items) {
      PeerTag p{t["name"].text,
                t["key"].text,
                t["for"].text,
                t["unique"].Truthy(),
                t["descending"].Truthy(),
                {}};
      for (const Json& r : t["recnos"].items) p.recnos.push_back(r.Int());
      out.push_back(p);
    }
  }
  return out;
}

// Key expressions the engine's evaluator reads: fields, UPPER, DTOS, "+".
bool Evaluable(const PeerTag& t) {
  // Tags with a FOR expression are left out because the builds here pass an empty one. The search
  // for TRIM also catches LTRIM, RTRIM and ALLTRIM.
  return t.forExpr.empty() && t.key.find_first_of("<>!=*-") == std::string::npos &&
         t.key.find("LOWER") == std::string::npos && t.key.find("TRIM") == std::string::npos &&
         t.key.find("YEAR") == std::string::npos;
}

// A tag's pages level by level from the root, as bytes that do not depend
// on where the pages lie: key counts and leaf contents whole, branch entries
// without their child pages.
std::vector<std::vector<std::string>> PageContents(const std::vector<uint8_t>& file, uint32_t root,
                                                   const TCdxKeyForm& form) {
  std::vector<std::vector<std::string>> levels;
  std::vector<uint32_t> level{root};
  while (!level.empty() && levels.size() < 8) {
    std::vector<std::string>& out = levels.emplace_back();
    std::vector<uint32_t> next;
    for (uint32_t page : level) {
      if (page + kCdxPageSize > file.size()) return levels;
      const uint8_t* p = file.data() + page;
      const TCdxPageHeader h = ReadPageHeader(p);
      std::string bytes(reinterpret_cast<const char*>(p + 2), 2);
      if ((h.Attributes & kCdxAttrLeaf) != 0) {
        bytes.append(reinterpret_cast<const char*>(p + 12), kCdxPageSize - 12);
      } else {
        const int size = form.KeyLength + 8;
        for (int i = 0; i < h.KeyCount; ++i)
          bytes.append(reinterpret_cast<const char*>(p + 12 + i * size),
                       static_cast<size_t>(size - 4));
        std::vector<TNodeEntry> entries;
        EXPECT_EQ(DecodeBranchPage(p, form, entries), 0);
        for (const TNodeEntry& e : entries) next.push_back(static_cast<uint32_t>(e.Ref));
      }
      out.push_back(std::move(bytes));
    }
    level = std::move(next);
  }
  return levels;
}

void CheckBuiltLikePeer(const std::string& cdx, const std::string& dbf) {
  ScratchDir dir("cdx-build-" + cdx);
  CopyFixture(dir, FixtureDir() / "peer" / dbf);
  auto table = TDbfTable::Init(dir.file(dbf), 0);
  ASSERT_NE(table, nullptr);
  const std::string path = dir.file("BUILT.CDX");
  int compared = 0;
  {
    auto file = TCdxFile::Init(table.get(), path, 15);
    ASSERT_NE(file, nullptr);
    for (const PeerTag& t : PeerTags(cdx)) {
      if (!Evaluable(t)) continue;
      TIndexTag* tag = file->AddTag(t.name, t.key, "", !t.descending, t.unique);
      ASSERT_NE(tag, nullptr) << t.name;
      EXPECT_EQ(Walk(*tag, true), t.recnos) << t.name;
      ++compared;
    }
  }
  EXPECT_GE(compared, 3);
  // Opened again, every tree walks the same and has a sound shape.
  auto file = TCdxFile::Init(table.get(), path, 0);
  ASSERT_NE(file, nullptr);
  const std::vector<uint8_t> bytes = ReadByteVector(path);
  const std::string peerPath = CopyFixture(dir, FixtureDir() / "peer" / cdx, "PEER.CDX");
  auto peer = TCdxFile::Init(table.get(), peerPath, 0);
  ASSERT_NE(peer, nullptr);
  const std::vector<uint8_t> peerBytes = ReadByteVector(peerPath);
  for (const PeerTag& t : PeerTags(cdx)) {
    if (!Evaluable(t)) continue;
    TCdxTag* tag = file->FindTag(t.name);
    ASSERT_NE(tag, nullptr) << t.name;
    EXPECT_EQ(Walk(*tag, true), t.recnos) << t.name;
    std::vector<int32_t> back = Walk(*tag, false);
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, t.recnos) << t.name;
    CheckTreeShape(bytes, static_cast<uint32_t>(tag->RootPage), tag->KeyForm());
    // Pages as full as Harbour fills them: the same pages, byte for byte
    // but for where they lie.
    TCdxTag* theirs = peer->FindTag(t.name);
    ASSERT_NE(theirs, nullptr) << t.name;
    EXPECT_TRUE(PageContents(bytes, static_cast<uint32_t>(tag->RootPage), tag->KeyForm()) ==
                PageContents(peerBytes, static_cast<uint32_t>(theirs->RootPage), theirs->KeyForm()))
        << t.name;
    // A second reader sees the same order in the character tags.
    if (tag->KeyType == 'C' && !t.descending && HavePerlXBase()) {
      EXPECT_EQ(PerlOrder(dir, path, t.name), t.recnos) << t.name;
    }
  }
}

TEST_F(CdxBuildTest, BuiltTagsWalkLikeThePeerProgramsFiles) {
  KEYSCOPE_REQUIRE_FIXTURES();
  CheckBuiltLikePeer("a_medium.cdx", "a_medium.dbf");
  CheckBuiltLikePeer("a_many30.cdx", "a_tags30.dbf");
  EXPECT_TRUE(reports.empty()) << ReportText();
}

TEST_F(CdxBuildTest, ABigTableBuildsDeepTrees) {
  KEYSCOPE_REQUIRE_FIXTURES();
  CheckBuiltLikePeer("a_big.cdx", "a_big.dbf");
  EXPECT_TRUE(reports.empty()) << ReportText();
}

// Builds one small index per call and keeps a copy of its bytes, so tests can decode single pages
// at the offsets the tag reports.
class CdxSmallBuildTest : public CdxTest {
 protected:
  // A table of n records NAME C(10) = K0001.., an index file with tag NAME.
  TCdxTag* Build(int n, bool unique = false, int distinct = 0) {
    DbfWriter w;
    w.Field("NAME", 'C', 10);
    for (int i = 0; i < n; ++i) {
      char v[16];
      // Keys are six bytes and count from K00000. With distinct set they start over: Build(100,
      // true, 60) gives records 61 to 100 the keys K00000 to K00039 again.
      std::snprintf(v, sizeof v, "K%05d", distinct > 0 ? i % distinct : i);
      w.Record({v});
    }
    // A file left from an earlier call would already hold a tag NAME; the build has to start from
    // a new one.
    std::filesystem::remove(dir.file("T.CDX"));
    w.Write(dir.file("T.DBF"));
    table = TDbfTable::Init(dir.file("T.DBF"), 0);
    // Set before AddTag, because the build that makes these calls runs inside it.
    table->OnProgress = [this](int32_t code, int32_t value, int32_t total) {
      progress.push_back({code, value, total});
    };
    file = TCdxFile::Init(table.get(), dir.file("T.CDX"), 15);
    auto* tag = static_cast<TCdxTag*>(file->AddTag("NAME", "NAME", "", true, unique));
    // The pages must be on disk before the file is read into bytes. That copy is a snapshot and
    // does not follow later changes.
    EXPECT_TRUE(tag->Flush());
    bytes = ReadByteVector(dir.file("T.CDX"));
    return tag;
  }
  // The argument is a byte offset into the file, the form in which RootPage and the Ref of a
  // branch entry are held, not a page number.
  TCdxPageHeader Page(int32_t at) const { return ReadPageHeader(bytes.data() + at); }

  ScratchDir dir{"cdx-small-build"};
  // Members are destroyed in reverse order: the index file goes before the table it points to, and
  // the directory goes last.
  std::unique_ptr<TDbfTable> table;
  std::unique_ptr<TCdxFile> file;
  std::vector<uint8_t> bytes;
  std::vector<std::tuple<int32_t, int32_t, int32_t>> progress;
};

TEST_F(CdxSmallBuildTest, NoRecordsGiveAnEmptyRootLeaf) {
  TCdxTag* tag = Build(0);
  const TCdxPageHeader root = Page(tag->RootPage);
  // A lone page carries both bits: it is the root and a leaf at once.
  EXPECT_EQ(root.Attributes, kCdxAttrRoot | kCdxAttrLeaf);
  EXPECT_EQ(root.KeyCount, 0);
  EXPECT_EQ(Walk(*tag, true), std::vector<int32_t>{});
  EXPECT_TRUE(reports.empty()) << ReportText();
}

TEST_F(CdxSmallBuildTest, ThreeKeysGiveOneRootLeaf) {
  TCdxTag* tag = Build(3);
  const TCdxPageHeader root = Page(tag->RootPage);
  EXPECT_EQ(root.Attributes, kCdxAttrRoot | kCdxAttrLeaf);
  EXPECT_EQ(root.KeyCount, 3);
  // -1 stands for no sibling on that side.
  EXPECT_EQ(root.Left, -1);
  EXPECT_EQ(root.Right, -1);
  // The first key of a leaf is stored whole.
  std::vector<TNodeEntry> entries;
  TLeafLayout layout;
  ASSERT_EQ(DecodeLeafPage(bytes.data() + tag->RootPage, tag->KeyForm(), layout, entries), 0);
  // The field is ten wide, but the decoded key comes without its four trailing blanks.
  EXPECT_EQ(entries[0].Key, "K00000");
  // The progress calls of a build, in order.
  const std::vector<std::tuple<int32_t, int32_t, int32_t>> want = {
      {-1, 1, 3}, {1, 1, 0}, {1, 2, 0}, {1, 3, 0}, {0, 0, 0},
      {-1, 2, 3}, {2, 1, 0}, {2, 2, 0}, {2, 3, 0}, {0, 0, 0}};
  // The build makes two passes. Each opens with -1, the pass number and the total of 3, counts its
  // three steps under its own number, and closes with zeros.
  EXPECT_EQ(progress, want);
}

TEST_F(CdxSmallBuildTest, TwoLeavesAreLinkedUnderARootBranch) {
  // Leaves close when the next key does not fit: 6-byte keys sharing a
  // prefix take 3 + 1..2 bytes each.
  TCdxTag* tag = Build(150);
  const TCdxPageHeader root = Page(tag->RootPage);
  // The root bit alone, without the leaf bit, marks a branch.
  ASSERT_EQ(root.Attributes, kCdxAttrRoot);
  ASSERT_EQ(root.KeyCount, 2);
  std::vector<TNodeEntry> children;
  ASSERT_EQ(DecodeBranchPage(bytes.data() + tag->RootPage, tag->KeyForm(), children), 0);
  const TCdxPageHeader first = Page(children[0].Ref);
  const TCdxPageHeader second = Page(children[1].Ref);
  EXPECT_EQ(first.Attributes, kCdxAttrLeaf);
  EXPECT_EQ(first.Left, -1);
  EXPECT_EQ(first.Right, children[1].Ref);
  EXPECT_EQ(second.Left, children[0].Ref);
  EXPECT_EQ(second.Right, -1);
  // The branch keys are the leaves' last keys.
  std::vector<TNodeEntry> leaf;
  TLeafLayout layout;
  ASSERT_EQ(DecodeLeafPage(bytes.data() + children[0].Ref, tag->KeyForm(), layout, leaf), 0);
  EXPECT_EQ(children[0].Key, leaf.back().Key);
  // A branch entry uses Ref for the child page, so the record number that a leaf entry holds in
  // Ref stands in Aux.
  EXPECT_EQ(children[0].Aux, leaf.back().Ref);
  EXPECT_EQ(children[1].Key, "K00149");
  EXPECT_EQ(Walk(*tag, true).size(), 150u);
}

TEST_F(CdxSmallBuildTest, UniqueTagsEndWithoutADanglingSibling) {
  // Every leaf-closing count of keys, with the duplicates dropped by the
  // sorter after the last distinct key.
  for (int distinct = 60; distinct <= 260; ++distinct) {
    SCOPED_TRACE(distinct);
    // Forty records more than there are distinct keys, all repeating keys from the start. The
    // builder thus still has records to come when it has seen its last distinct key.
    TCdxTag* tag = Build(distinct + 40, true, distinct);
    std::vector<int32_t> walk = Walk(*tag, true);
    ASSERT_EQ(static_cast<int>(walk.size()), distinct);
    // Of equal keys the lowest record number stays: key i comes first in record i + 1, and the
    // later repeats are dropped.
    for (int i = 0; i < distinct; ++i) EXPECT_EQ(walk[static_cast<size_t>(i)], i + 1);
    CheckTreeShape(bytes, static_cast<uint32_t>(tag->RootPage), tag->KeyForm());
    // The index holds a plain pointer to the table, so it is closed first. Both must be closed
    // before the next Build replaces their files.
    file.reset();
    table.reset();
  }
  EXPECT_TRUE(reports.empty()) << ReportText();
}

TEST_F(CdxBuildTest, LongKeysBuildTreesThatEnd) {
  ScratchDir dir("cdx-build-long");
  DbfWriter w;
  // Keys are 156 bytes in a 200-byte field. Since 7 and 300 share no factor, i * 7 % 300 takes
  // each value from 0 to 299 once, out of order: 0, 7, 14 and so on.
  w.Field("TEXT", 'C', 200);
  for (int i = 0; i < 300; ++i)
    w.Record({std::to_string(100000 + i * 7 % 300) + std::string(150, 'q')});
  w.Write(dir.file("L.DBF"));
  auto table = TDbfTable::Init(dir.file("L.DBF"), 0);
  auto file = TCdxFile::Init(table.get(), dir.file("L.CDX"), 15);
  auto* tag = static_cast<TCdxTag*>(file->AddTag("TEXT", "TEXT", "", true, false));
  ASSERT_NE(tag, nullptr);
  // Two entries of 200 key bytes and two 4-byte numbers take 416 bytes of a 512-byte page; three
  // would need 624.
  EXPECT_EQ(tag->MaxKeys, 2);
  EXPECT_TRUE(tag->Flush());
  const auto walk = WalkKeys(*tag, true);
  ASSERT_EQ(walk.size(), 300u);
  for (size_t i = 1; i < walk.size(); ++i) EXPECT_LE(walk[i - 1].key, walk[i].key);
  EXPECT_LE(CheckTreeShape(ReadByteVector(dir.file("L.CDX")), static_cast<uint32_t>(tag->RootPage),
                           tag->KeyForm()),
            12);
  EXPECT_TRUE(reports.empty()) << ReportText();
}

TEST_F(CdxBuildTest, ReindexRebuildsEveryTagFromTheStart) {
  KEYSCOPE_REQUIRE_FIXTURES();
  ScratchDir dir("cdx-reindex");
  const std::string path = CopyFixture(dir, FixtureDir() / "peer" / "a_medium.cdx", "M.CDX");
  CopyFixture(dir, FixtureDir() / "peer" / "a_medium.dbf", "M.DBF");
  auto table = TDbfTable::Init(dir.file("M.DBF"), 0);
  ASSERT_NE(table, nullptr);
  std::vector<PeerTag> tags = PeerTags("a_medium.cdx");
  {
    auto file = TCdxFile::Init(table.get(), path, 2);
    ASSERT_NE(file, nullptr);
    // Only the tags the evaluator can build stay.
    for (const PeerTag& t : tags) {
      // Freeing a tag takes it out of the list that Reindex rebuilds from. Left in, it would ask
      // the evaluator for an expression it is not expected to read.
      if (!Evaluable(t)) file->Tags.Free(file->FindTag(t.name));
    }
    ASSERT_TRUE(file->Reindex());
    EXPECT_EQ(file->TagDirectory->RootPage, kCdxDirectoryRoot);
    // The first tag header sits right where a new, empty file ends, which shows that the rebuild
    // did not append behind the old pages.
    EXPECT_EQ(file->TagAt(0)->HeaderPos, kCdxNewFileSize);
  }
  auto file = TCdxFile::Init(table.get(), path, 0);
  ASSERT_NE(file, nullptr);
  int rebuilt = 0;
  for (const PeerTag& t : tags) {
    TCdxTag* tag = file->FindTag(t.name);
    if (!Evaluable(t)) {
      // A tag freed before the rebuild must not come back from the file.
      EXPECT_EQ(tag, nullptr) << t.name;
      continue;
    }
    ASSERT_NE(tag, nullptr) << t.name;
    EXPECT_EQ(Walk(*tag, true), t.recnos) << t.name;
    ++rebuilt;
  }
  EXPECT_GE(rebuilt, 5);
  // Without a table there is nothing to rebuild from: the file stays.
  auto bare = TCdxFile::Init(nullptr, path, 2);
  // Read after the open, so a difference below can come only from Reindex.
  const std::vector<uint8_t> before = ReadByteVector(path);
  EXPECT_FALSE(bare->Reindex());
  EXPECT_EQ(ReadByteVector(path), before);
  EXPECT_TRUE(reports.empty()) << ReportText();
}

// Equal keys in a CDX come lowest record first, whatever order a damaged
// or foreign tree held them in: a rebuild does not keep the other order,
// which the file's own searches and check would take for damage.
TEST_F(CdxBuildTest, ReindexPutsEqualKeysInRecordOrder) {
  ScratchDir dir("cdx-ties");
  auto write = [&](const char* first) {
    DbfWriter w;
    w.Field("NAME", 'C', 4);
    w.Record({first}).Record({"QQQA"});
    w.Write(dir.file("T.DBF"));
  };
  // Records 2 ("QQQA") then 1 ("QQQZ", stored as its last byte after the
  // three it shares); that byte made "A" gives equal keys, highest first.
  write("QQQZ");
  int32_t root = -1;
  {
    auto table = TDbfTable::Init(dir.file("T.DBF"), 0);
    auto file = TCdxFile::Init(table.get(), dir.file("T.CDX"), 15);
    TIndexTag* tag = file->AddTag("NAME", "NAME", "", true, false);
    ASSERT_NE(tag, nullptr) << ReportText();
    root = static_cast<TCdxTag*>(tag)->RootPage;
  }
  std::vector<uint8_t> bytes = ReadByteVector(dir.file("T.CDX"));
  auto page = bytes.begin() + root;
  auto z = std::find(page + 24, page + kCdxPageSize, 'Z');
  ASSERT_NE(z, page + kCdxPageSize);
  *z = 'A';
  WriteBytes(dir.file("T.CDX"), bytes);
  write("QQQA");
  auto table = TDbfTable::Init(dir.file("T.DBF"), 0);
  auto file = TCdxFile::Init(table.get(), dir.file("T.CDX"), 2);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(Walk(*file->FindTag("NAME"), true), (std::vector<int32_t>{2, 1}));
  ASSERT_TRUE(file->Reindex()) << ReportText();
  file.reset();
  file = TCdxFile::Init(table.get(), dir.file("T.CDX"), 0);
  EXPECT_EQ(Walk(*file->FindTag("NAME"), true), (std::vector<int32_t>{1, 2}));
  EXPECT_TRUE(reports.empty()) << ReportText();
}

TEST_F(CdxBuildTest, ReindexOfASharedFileHoldsTheWholeFileLock) {
  ScratchDir dir("cdx-reindex-shared");
  DbfWriter w;
  w.Field("NAME", 'C', 10);
  // 37 and 500 share no factor, so the 500 names are all different and arrive out of order.
  for (int i = 0; i < 500; ++i) w.Record({"N" + std::to_string(i * 37 % 500)});
  w.Write(dir.file("S.DBF"));
  auto table = TDbfTable::Init(dir.file("S.DBF"), 0);
  const std::string path = dir.file("S.CDX");
  {
    auto file = TCdxFile::Init(table.get(), path, 15);
    ASSERT_NE(file->AddTag("NAME", "NAME", "", true, false), nullptr);
    // Grown by inserts: pages out of order, the file longer than a build.
    for (int i = 0; i < 300; ++i)
      EXPECT_TRUE(file->TagAt(0)->AddKey("M" + std::to_string(i), 1000 + i, 0));
  }
  // The lambda's file object is gone when it returns, so this read-only open does not overlap the
  // shared one below.
  const std::vector<int32_t> before = [&] {
    auto file = TCdxFile::Init(table.get(), path, 0);
    return Walk(*file->TagAt(0), true);
  }();
  // Read and write, deny none: region locking is in force, and cutting the
  // file needs the whole-file lock.
  auto file = TCdxFile::Init(table.get(), path, 0x42);
  ASSERT_NE(file, nullptr);
  // Without sharing the lock path would not be tested at all.
  ASSERT_TRUE(file->Shared);
  ASSERT_TRUE(file->Reindex());
  EXPECT_FALSE(file->Locked);
  EXPECT_TRUE(reports.empty()) << ReportText();
  // The inserted keys are gone (the table does not hold them); the rest is as built.
  std::vector<int32_t> rebuilt = Walk(*file->TagAt(0), true);
  EXPECT_EQ(rebuilt.size(), 500u);
  // 500 built and 300 inserted keys: this shows that the inserts had reached the file, so their
  // absence after Reindex means something.
  EXPECT_EQ(before.size(), 800u);
}

TEST_F(CdxBuildTest, ReindexWithoutTheWholeFileLockChangesNothing) {
  ScratchDir dir("cdx-reindex-locked");
  DbfWriter w;
  w.Field("NAME", 'C', 10);
  for (int i = 0; i < 50; ++i) w.Record({"N" + std::to_string(i)});
  w.Write(dir.file("S.DBF"));
  auto table = TDbfTable::Init(dir.file("S.DBF"), 0);
  const std::string path = dir.file("S.CDX");
  {
    auto file = TCdxFile::Init(table.get(), path, 15);
    ASSERT_NE(file->AddTag("NAME", "NAME", "", true, false), nullptr);
  }
  // Taken after the building file was closed, so that its last writes are included.
  const std::vector<uint8_t> before = ReadByteVector(path);
  auto file = TCdxFile::Init(table.get(), path, 0x42);
  ASSERT_TRUE(file->Shared);
  {
    FaultPlatform platform;
    platform.Fail(Op::kLock, 1, dos::kLockViolation, -1);  // another program holds a region
    // The refused lock must stop Reindex before its first write; the byte comparison below would
    // show even a partly cut file.
    EXPECT_FALSE(file->Reindex());
  }
  EXPECT_TRUE(Reported(dos::kLockViolation, kSubLock)) << ReportText();
  EXPECT_EQ(ReadByteVector(path), before);
}

TEST_F(CdxBuildTest, ReindexOfAFileWithoutTagsLeavesAnEmptyDirectory) {
  ScratchDir dir("cdx-reindex-empty");
  DbfWriter w;
  w.Field("NAME", 'C', 10);
  w.Record({"A"});
  w.Write(dir.file("E.DBF"));
  auto table = TDbfTable::Init(dir.file("E.DBF"), 0);
  auto file = TCdxFile::Init(table.get(), dir.file("E.CDX"), 15);
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(file->Reindex());
  EXPECT_EQ(file->TagCount(), 0);
  // With no tags left, the rebuilt file has exactly the size of a newly created one.
  EXPECT_EQ(ReadByteVector(dir.file("E.CDX")).size(), static_cast<size_t>(kCdxNewFileSize));
  EXPECT_TRUE(reports.empty()) << ReportText();
}

}  // namespace
}  // namespace keyscope::testing
