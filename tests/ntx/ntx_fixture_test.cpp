// Files written by other programs: the peer set (a Clipper-compatible
// compiler) and real Clipper files, each against its manifest.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/base/text.h"
#include "ntx/ntx_support.h"
#include "support/json.h"
#include "support/sha1.h"

namespace keyscope::testing {
namespace {

// Checks reading of existing NTX files against JSON manifests that record their tag properties and
// record orders. Both manifest tests open each file without a table, compare the tag's fields,
// then walk it forward and hold that order against the manifest. The forward walk then serves as
// the reference: the reversed backward walk must equal it, and CheckSeeks takes its expected
// results from it. The last test instead compares a copy's bytes before and after it is read.
class NtxFixtureTest : public NtxTest {};

// Seeks a sample of the walk: each key with its record finds that record,
// each key alone finds the first record holding it.
void CheckSeeks(TIndexTag& tag, const std::vector<Entry>& walk, const std::string& label) {
  // Without entries, walk.size() - 1 would wrap around and index 0 would not exist.
  if (walk.empty()) return;
  std::vector<size_t> picks = {0, walk.size() - 1, walk.size() / 2};
  // The step is at least 1, or a walk under 40 entries would never advance. 2000 entries give step
  // 50: 1, 51, ... 1951, on top of the three fixed picks.
  for (size_t i = 1; i < walk.size(); i += std::max<size_t>(walk.size() / 40, 1))
    picks.push_back(i);
  for (size_t i : picks) {
    const Entry& e = walk[i];
    EXPECT_EQ(tag.Seek(e.key, e.recNo), e.recNo) << label << " entry " << i;
    // Equal keys stand next to each other in either direction, so stepping back finds the first.
    // For keys A, B, B, B and i = 3 it stops at 1, whose record the seek by key alone must return.
    size_t first = i;
    while (first > 0 && walk[first - 1].key == e.key) --first;
    EXPECT_EQ(tag.Seek(e.key), walk[first].recNo) << label << " entry " << i;
    EXPECT_EQ(tag.CurKey, e.key) << label << " entry " << i;
  }
}

TEST_F(NtxFixtureTest, PeerFilesOpenWalkAndSeekAsTheirManifestSays) {
  KEYSCOPE_REQUIRE_FIXTURES();
  Json manifest;
  ASSERT_TRUE(ReadJsonFile((FixtureDir() / "peer" / "manifest.json").string(), manifest));
  int files = 0;
  for (const Json& index : manifest["indexes"].items) {
    if (index["format"].text != "NTX") continue;
    ++files;
    const std::string path = (FixtureDir() / "peer" / index["file"].text).string();
    SCOPED_TRACE(path);
    auto file = TNtxFile::Init(nullptr, path, 0);
    ASSERT_NE(file, nullptr) << ReportText();
    ASSERT_EQ(file->TagCount(), 1);
    TNtxTag& tag = *file->Tag();
    const Json& want = index["tags"][0];
    EXPECT_EQ(tag.KeyExpr, want["key"].text);
    EXPECT_EQ(tag.ForExpr, want["for"].text);
    EXPECT_EQ(tag.HasFor, !want["for"].text.empty());
    EXPECT_EQ(tag.KeyLength, want["key_size"].Int());
    EXPECT_EQ(tag.Unique, want["unique"].boolean);
    EXPECT_EQ(tag.Descending, want["descending"].boolean);
    if (want["key_type"].text == "N") {
      EXPECT_EQ(tag.KeyDecimals, want["key_dec"].Int());
    }
    // The tag name is expected to be the file name without its four-character extension, in upper
    // case: a_nm_amt.ntx gives A_NM_AMT.
    std::string base = index["file"].text.substr(0, index["file"].text.size() - 4);
    EXPECT_EQ(tag.TagName, UpperCase(base));

    std::vector<Entry> forward = Walk(tag, true);
    std::vector<int32_t> recnos = want["recnos"].Ints();
    EXPECT_EQ(RecNos(forward), recnos);
    // Comparing whole entries also checks that records sharing a key come back in exactly the
    // opposite order.
    std::vector<Entry> backward = Walk(tag, false);
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(backward, forward);

    // The stored bytes of the first keys.
    const Json& keys = want["keys"];
    // Both bounds are needed: a wrong record order above fails the test but does not stop it, so
    // the walk may be shorter than the key list.
    for (size_t i = 0; i < keys.size() && i < forward.size(); ++i) {
      const Json& k = keys[i];
      // The hex form comes first because it gives the exact bytes; the plain value is used only
      // when neither stored form is given.
      std::string stored = k.Has("hex")        ? FromHex(k["hex"].text)
                           : k.Has("ntx_text") ? k["ntx_text"].text
                                               : k["val"].text;
      EXPECT_EQ(forward[i].key, TrimBlanks(stored)) << "key " << i;
      EXPECT_EQ(forward[i].recNo, k["rec"].Int()) << "key " << i;
    }
    CheckSeeks(tag, forward, path);
  }
  // Guards against a loop that passes because it matched no entries.
  EXPECT_EQ(files, 15);
  EXPECT_TRUE(reports.empty()) << ReportText();
}

TEST_F(NtxFixtureTest, RealClipperFilesOpenWalkAndSeekAsTheirManifestSays) {
  KEYSCOPE_REQUIRE_FIXTURES();
  Json manifest;
  ASSERT_TRUE(ReadJsonFile((FixtureDir() / "real" / "manifest.json").string(), manifest));
  int files = 0;
  for (const Json& entry : manifest["files"].items) {
    // Format is the only filter: walks use the stored keys, so key expressions the build test
    // skips are no obstacle here.
    if (entry["format"].text != "ntx") continue;
    ++files;
    const std::string path = (FixtureDir() / "real" / entry["path"].text).string();
    SCOPED_TRACE(path);
    auto file = TNtxFile::Init(nullptr, path, 0);
    ASSERT_NE(file, nullptr) << ReportText();
    TNtxTag& tag = *file->Tag();
    const Json& want = entry["tags"][0];
    EXPECT_EQ(tag.KeyExpr, want["key_expr"].text);
    EXPECT_EQ(tag.ForExpr, want["for_expr"].text);
    EXPECT_EQ(tag.KeyLength, want["key_length"].Int());
    EXPECT_EQ(tag.MaxKeys, want["max_items"].Int());
    EXPECT_EQ(tag.MinKeys, want["half_page"].Int());
    EXPECT_EQ(tag.RootPage, want["root_offset"].Int());
    EXPECT_EQ(tag.Unique, want["unique"].boolean);
    EXPECT_EQ(tag.Descending, want["descending"].boolean);
    EXPECT_EQ(tag.KeyType, 'C');

    std::vector<Entry> forward = Walk(tag, true);
    std::vector<int32_t> recnos = RecNos(forward);
    // Stops here on a wrong count, since the head and tail comparisons below read as many records
    // as the manifest lists.
    ASSERT_EQ(static_cast<int64_t>(forward.size()), want["key_count"].Int());
    std::string joined;
    // The hash covers this exact text, so separators matter: records 3, 1, 2 become "3,1,2" with
    // no trailing comma.
    for (size_t i = 0; i < recnos.size(); ++i) {
      joined += (i ? "," : "") + std::to_string(recnos[i]);
    }
    EXPECT_EQ(Sha1Hex(joined), want["record_order_sha1"].text);
    if (want.Has("record_order")) {
      EXPECT_EQ(recnos, want["record_order"].Ints());
    } else {
      std::vector<int32_t> head = want["record_order_head"].Ints();
      std::vector<int32_t> tail = want["record_order_tail"].Ints();
      EXPECT_TRUE(std::equal(head.begin(), head.end(), recnos.begin()));
      // Reverse iterators align the two ends: a tail of 8, 9 compares 9 with the last record, then
      // 8 with the one before.
      EXPECT_TRUE(std::equal(tail.rbegin(), tail.rend(), recnos.rbegin()));
    }
    for (const Json& k : want["keys_sample"].items) {
      auto it = std::find_if(forward.begin(), forward.end(),
                             [&](const Entry& e) { return e.recNo == k["recno"].Int(); });
      // Must stop the test, as the next line dereferences the iterator.
      ASSERT_NE(it, forward.end());
      EXPECT_EQ(it->key, TrimBlanks(FromHex(k["key_hex"].text)));
    }
    std::vector<Entry> backward = Walk(tag, false);
    std::reverse(backward.begin(), backward.end());
    EXPECT_EQ(backward, forward);
    CheckSeeks(tag, forward, path);
  }
  EXPECT_EQ(files, 12);
  EXPECT_TRUE(reports.empty()) << ReportText();
}

// Reading writes nothing: the bytes of every fixture stay as they were.
TEST_F(NtxFixtureTest, ReadOnlyOpenWritesNothing) {
  KEYSCOPE_REQUIRE_FIXTURES();
  ScratchDir dir("ntx-readonly");
  for (const char* name : {"a_nm_desc.ntx", "a_nm_for.ntx", "a_nm_amt.ntx"}) {
    std::string copy = dir.file(name);
    CopyFixture(FixtureDir() / "peer" / name, copy);
    std::string before = ReadBytes(copy);
    {
      // The inner scope destroys the file before the bytes are compared, so anything written on
      // closing would show too.
      auto file = TNtxFile::Init(nullptr, copy, 0);
      ASSERT_NE(file, nullptr);
      std::vector<Entry> walk = Walk(*file->Tag(), true);
      ASSERT_FALSE(walk.empty());
      file->Tag()->Seek(walk[walk.size() / 3].key);
      Walk(*file->Tag(), false);
    }
    EXPECT_EQ(ReadBytes(copy), before) << name;
  }
}

}  // namespace
}  // namespace keyscope::testing
