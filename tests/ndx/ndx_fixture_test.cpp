// NDX files written by other programs: definitions, walks, seeks, and
// thousands of inserts into copies, read back by a second reader.
#include <algorithm>
#include <filesystem>
#include <random>

#include "engine/core/platform.h"
#include "ndx/ndx_test_support.h"

namespace keyscope::testing {
namespace {

namespace fs = std::filesystem;

// Gives the tag name expected for a file: its stem in capitals, cut to kNdxMaxTagName. The cast to
// unsigned char is needed because toupper is undefined for negative values.
std::string TagNameOf(const std::string& path) {
  std::string name = fs::path(path).stem().string();
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (name.size() > static_cast<size_t>(kNdxMaxTagName)) name.resize(kNdxMaxTagName);
  return name;
}

// Counts the levels of the tree by moving to the first key and following the Child links down from
// the root. This resets the tag and changes its position, so a caller must not rely on where it
// stood before.
int PathDepth(TIndexTag& tag) {
  tag.Reset(false);
  tag.Move(kMoveFirst);
  int depth = 0;
  for (TIndexNode* n = tag.Root.get(); n != nullptr; n = n->Child.get()) ++depth;
  return depth;
}

// A full order over entries, used to compare two lists as sets. The walk itself is only required
// to be in key order.
bool ByKeyThenRecNo(const WalkEntry& a, const WalkEntry& b) {
  return a.key != b.key ? a.key < b.key : a.recNo < b.recNo;
}

TEST_F(NdxTest, FixturesOpenWithTheirDefinitionWalkBothWaysAndSeek) {
  KEYSCOPE_REQUIRE_FIXTURES();
  std::vector<NdxFixture> fixtures = NdxFixtures();
  // Guards against manifests that yield nothing, with which the loop would pass untested.
  ASSERT_GE(fixtures.size(), 20u) << "manifests not read";
  for (const NdxFixture& x : fixtures) {
    SCOPED_TRACE(x.path);
    std::string before = ReadBytes(x.path);
    {
      // No table is passed, so the definition checked below has to come from the index file alone.
      std::unique_ptr<TNdxFile> file = TNdxFile::Init(nullptr, x.path, 0);
      ASSERT_NE(file, nullptr) << ReportList();
      ASSERT_EQ(file->TagCount(), 1);
      TIndexTag& tag = *file->TagAt(0);
      EXPECT_EQ(tag.TypeCode, "NDX");
      EXPECT_EQ(tag.TagName, TagNameOf(x.path));
      EXPECT_EQ(tag.KeyExpr, x.keyExpr);
      EXPECT_TRUE(tag.ForExpr.empty());
      EXPECT_EQ(tag.KeyLength, x.keyLength);
      EXPECT_EQ(tag.Unique, x.unique);
      // Only character against other types is compared, because a date key and a number key are
      // both stored as doubles and the file does not tell them apart.
      EXPECT_EQ(tag.KeyType == 'C', x.keyType == 'C');

      std::vector<WalkEntry> forward = Walk(tag, true);
      EXPECT_EQ(RecNos(forward), x.recNos);
      std::vector<WalkEntry> backward = Walk(tag, false);
      std::reverse(backward.begin(), backward.end());
      EXPECT_EQ(backward, forward);
      EXPECT_TRUE(
          std::is_sorted(forward.begin(), forward.end(),
                         [](const WalkEntry& a, const WalkEntry& b) { return a.key < b.key; }))
          << "stored forms out of order";

      for (const NdxFixture::Sample& s : x.samples) {
        // The sample holds the stored bytes. For keys that are not text they are turned into a
        // number's text first, since EncodeKey and Seek take text.
        std::string text = tag.KeyType == 'C' ? s.stored : DoubleText(s.stored);
        std::string key = tag.EncodeKey(text);
        EXPECT_NE(std::find(forward.begin(), forward.end(), WalkEntry{s.recNo, key}), forward.end())
            << "record " << s.recNo << " not under its key";
        // Seek must stop at the first of several equal keys, so the expected record is the first
        // in the walk and not necessarily the sample's own.
        auto first = std::find_if(forward.begin(), forward.end(),
                                  [&](const WalkEntry& e) { return e.key == key; });
        ASSERT_NE(first, forward.end());
        EXPECT_EQ(tag.Seek(text), first->recNo) << text;
        EXPECT_EQ(tag.CurKey, key);
        if (tag.KeyType != 'C' && !s.value.empty()) {
          // The value as a program would give it: a number, or a date text.
          std::string value = x.keyType == 'D' ? tag.DateToKey(s.value) : s.value;
          EXPECT_EQ(tag.Seek(value), first->recNo) << s.value;
        }
      }
      // Both values lie above the keys of their type, so the search runs off the end: it returns 0
      // and sets Eof.
      EXPECT_EQ(tag.Seek(tag.KeyType == 'C' ? std::string("\xFF\xFF") : std::string("1e300")), 0);
      EXPECT_TRUE(tag.Eof);
    }
    EXPECT_TRUE(Reports().empty()) << ReportList();
    // Compared after the file is closed, so a write made while closing would be found too.
    EXPECT_EQ(ReadBytes(x.path), before) << "a read-only open wrote";
  }
}

struct InsertCase {
  const char* file;
  int keys;
};

// GoogleTest finds this by argument lookup and prints the file name instead of the raw bytes of
// the struct.
void PrintTo(const InsertCase& c, std::ostream* os) {
  *os << c.file;
}

class NdxInsertTest : public NdxTest, public ::testing::WithParamInterface<InsertCase> {};

TEST_P(NdxInsertTest, ThousandsOfInsertsSplitEveryLevelAndSurviveReopening) {
  KEYSCOPE_REQUIRE_FIXTURES();
  const InsertCase& c = GetParam();
  ScratchDir dir(std::string("ndx-insert-") + c.file);
  std::string path = dir.file(c.file);
  fs::copy_file(FixtureDir() / "peer" / c.file, path);
  // The copy takes over the permissions of the fixture, which may be read-only, so the right to
  // write is added.
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);

  std::vector<WalkEntry> model;
  std::vector<WalkEntry> walked;
  {
    std::unique_ptr<TNdxFile> file = TNdxFile::Init(nullptr, path, kAccessReadWrite);
    ASSERT_NE(file, nullptr) << ReportList();
    TIndexTag& tag = *file->TagAt(0);
    // The model starts with what the file already holds, so old keys lost in a split are noticed
    // as well as new ones.
    model = Walk(tag, true);
    int32_t oldRoot = tag.RootPage;
    int oldDepth = PathDepth(tag);

    std::vector<std::pair<std::string, int32_t>> inserted;
    std::mt19937 rng(611);
    bool numeric = tag.KeyType != 'C';
    for (int i = 0; i < c.keys; ++i) {
      std::string text;
      if (numeric) {
        // The whole part runs from -1000000 to 1000000. The fraction is not padded, so 5 means .5;
        // that does no harm, as the model encodes the same text.
        text = std::to_string(static_cast<int>(rng() % 2000001) - 1000000) + "." +
               std::to_string(rng() % 100);
      } else {
        // Many repeats, so that equal keys span pages.
        size_t len = 1 + rng() % (i % 3 == 0 ? 2 : 20);
        for (size_t k = 0; k < len; ++k) text += static_cast<char>('A' + rng() % 26);
      }
      // Every insert gets a record number of its own, which tells equal keys apart.
      int32_t recNo = 100000 + i;
      ASSERT_TRUE(tag.AddKey(text, recNo, 0)) << i;
      // The encoded form goes into the model because that is what Walk returns.
      model.push_back({recNo, tag.EncodeKey(text)});
      inserted.emplace_back(text, recNo);
    }
    walked = Walk(tag, true);
    std::vector<WalkEntry> backward = Walk(tag, false);
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(backward, walked);
    EXPECT_TRUE(tag.Flush());
    // The file is still open here, so the header must be right after Flush and not only after
    // closing.
    std::string now = ReadBytes(path);
    EXPECT_EQ(Le32(now, kNdxHdrRoot), tag.RootPage) << "header root not current";
    EXPECT_EQ(Le32(now, kNdxHdrBlocks), static_cast<int32_t>(now.size() / kNdxBlockSize))
        << "header block count not current";
    // A deeper path and a new root page show that the splits went all the way up, not just through
    // the leaves.
    EXPECT_GT(PathDepth(tag), oldDepth);
    EXPECT_NE(tag.RootPage, oldRoot);
    for (int i = 0; i < 50; ++i) {
      const auto& [text, recNo] = inserted[rng() % inserted.size()];
      // With a record number, Seek has to find that very entry among equal keys, even when they
      // span pages.
      EXPECT_EQ(tag.Seek(text, recNo), recNo) << text;
    }
  }
  ASSERT_EQ(walked.size(), model.size());
  EXPECT_TRUE(std::is_sorted(walked.begin(), walked.end(),
                             [](const WalkEntry& a, const WalkEntry& b) { return a.key < b.key; }));
  std::vector<WalkEntry> sortedWalk = walked;
  // Both lists are sorted the same way before comparing, so the order among equal keys does not
  // matter here, only that no entry is lost, added or changed.
  std::sort(sortedWalk.begin(), sortedWalk.end(), ByKeyThenRecNo);
  std::sort(model.begin(), model.end(), ByKeyThenRecNo);
  EXPECT_EQ(sortedWalk, model) << "keys lost or changed";

  std::string bytes = ReadBytes(path);
  ASSERT_EQ(bytes.size() % kNdxBlockSize, 0u);
  EXPECT_EQ(Le32(bytes, kNdxHdrBlocks), static_cast<int32_t>(bytes.size() / kNdxBlockSize));
  {
    std::unique_ptr<TNdxFile> file = TNdxFile::Init(nullptr, path, 0);
    ASSERT_NE(file, nullptr) << ReportList();
    TIndexTag& tag = *file->TagAt(0);
    EXPECT_EQ(tag.RootPage, Le32(bytes, kNdxHdrRoot));
    // A fresh object reads the tree from disk and must give the same walk, including the order
    // among equal keys.
    EXPECT_EQ(Walk(tag, true), walked);
  }
  bool perl = false;
  std::vector<int32_t> second = PerlWalk(path, perl);
  if (perl) {
    EXPECT_EQ(second, RecNos(walked)) << "XBase::Index reads another order";
  }
  EXPECT_TRUE(Reports().empty()) << ReportList();
}

INSTANTIATE_TEST_SUITE_P(Peer, NdxInsertTest,
                         ::testing::Values(InsertCase{"ndx_t2k_name.ndx", 8000},
                                           InsertCase{"ndx_t2k_amount.ndx", 20000},
                                           InsertCase{"ndx_t5_born.ndx", 3000}),
                         [](const auto& info) {
                           std::string n = info.param.file;
                           // Test names may not contain a dot, so the extension is cut off:
                           // ndx_t2k_name.ndx becomes ndx_t2k_name.
                           return n.substr(0, n.find('.'));
                         });

TEST_F(NdxTest, UniqueFixtureRefusesAKeyItHolds) {
  KEYSCOPE_REQUIRE_FIXTURES();
  ScratchDir dir("ndx-unique");
  std::string path = dir.file("code_u.ndx");
  fs::copy_file(FixtureDir() / "peer" / "ndx_t2k_code_u.ndx", path);
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
  std::unique_ptr<TNdxFile> file = TNdxFile::Init(nullptr, path, kAccessReadWrite);
  ASSERT_NE(file, nullptr);
  TIndexTag& tag = *file->TagAt(0);
  ASSERT_TRUE(tag.Unique);
  std::vector<WalkEntry> before = Walk(tag, true);
  ASSERT_FALSE(before.empty());
  // The key comes from the middle of the walk and the record number is new, so the refusal rests
  // on the key alone. The tree must be unchanged afterwards.
  EXPECT_FALSE(tag.AddKey(before[before.size() / 2].key, 99999, 0));
  EXPECT_EQ(Walk(tag, true), before);
  // A key not yet present is still accepted, so the refusal above was not a general one. The tilde
  // sorts after letters and digits, which puts the entry last.
  EXPECT_TRUE(tag.AddKey("~~~~~~", 99999, 0));
  EXPECT_EQ(Walk(tag, true).back(), (WalkEntry{99999, "~~~~~~"}));
}

}  // namespace
}  // namespace keyscope::testing
