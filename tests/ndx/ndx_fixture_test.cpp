// NDX files written by other programs: definitions, walks, seeks, and a
// unique tag's refusal of a key it holds.
#include <algorithm>
#include <filesystem>

#include "engine/base/platform.h"
#include "ndx/ndx_test_support.h"

namespace keyscope::testing {
namespace {

namespace fs = std::filesystem;

// Index files from the fixture set are opened without a table, so whatever is checked comes from
// the index file alone. The first test compares each tag with its manifest entry, walks it in both
// directions, then uses the walk as the reference for its seeks. The second works on a writable
// copy, because it adds keys. TagNameOf gives the name a tag must get from its file: the stem in
// upper case, cut to the longest tag name.
std::string TagNameOf(const std::string& path) {
  std::string name = fs::path(path).stem().string();
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (name.size() > static_cast<size_t>(kNdxMaxTagName)) name.resize(kNdxMaxTagName);
  return name;
}

TEST_F(NdxTest, FixturesOpenWithTheirDefinitionWalkBothWaysAndSeek) {
  KEYSCOPE_REQUIRE_FIXTURES();
  std::vector<NdxFixture> fixtures = NdxFixtures();
  ASSERT_GE(fixtures.size(), 20u) << "manifests not read";
  for (const NdxFixture& x : fixtures) {
    SCOPED_TRACE(x.path);
    std::string before = ReadBytes(x.path);
    {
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
      // Only character or not is compared, since the header has a single numeric flag that dates
      // and numbers share.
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
        // EncodeKey takes text, so a stored number is first turned back into digits, while a
        // character key goes in as it is.
        std::string text = tag.KeyType == 'C' ? s.stored : DoubleText(s.stored);
        std::string key = tag.EncodeKey(text);
        EXPECT_NE(std::find(forward.begin(), forward.end(), WalkEntry{s.recNo, key}), forward.end())
            << "record " << s.recNo << " not under its key";
        // A seek by key alone stops at the first of several equal keys, whose record may be
        // another than the sample's.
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
      // Both texts sort above the fixtures' keys, so the seek finds nothing and runs off the end.
      EXPECT_EQ(tag.Seek(tag.KeyType == 'C' ? std::string("\xFF\xFF") : std::string("1e300")), 0);
      EXPECT_TRUE(tag.Eof);
    }
    EXPECT_TRUE(Reports().empty()) << ReportList();
    EXPECT_EQ(ReadBytes(x.path), before) << "a read-only open wrote";
  }
}

TEST_F(NdxTest, UniqueFixtureRefusesAKeyItHolds) {
  KEYSCOPE_REQUIRE_FIXTURES();
  ScratchDir dir("ndx-unique");
  std::string path = dir.file("code_u.ndx");
  fs::copy_file(FixtureDir() / "peer" / "ndx_t2k_code_u.ndx", path);
  // The copy takes over the fixture's permissions, which may be read-only, and the open below
  // needs to write.
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::add);
  std::unique_ptr<TNdxFile> file = TNdxFile::Init(nullptr, path, kAccessReadWrite);
  ASSERT_NE(file, nullptr);
  TIndexTag& tag = *file->TagAt(0);
  ASSERT_TRUE(tag.Unique);
  std::vector<WalkEntry> before = Walk(tag, true);
  ASSERT_FALSE(before.empty());
  // The record number is new and only the key is taken, so the refusal must rest on the key.
  EXPECT_FALSE(tag.AddKey(before[before.size() / 2].key, 99999, 0));
  EXPECT_EQ(Walk(tag, true), before);
  // The tilde sorts above letters and digits, so the accepted key must turn up last.
  EXPECT_TRUE(tag.AddKey("~~~~~~", 99999, 0));
  EXPECT_EQ(Walk(tag, true).back(), (WalkEntry{99999, "~~~~~~"}));
}

}  // namespace
}  // namespace keyscope::testing
