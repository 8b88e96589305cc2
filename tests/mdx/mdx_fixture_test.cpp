// MDX files written by other programs: tag tables, walks and seeks against
// their manifests.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/base/text.h"
#include "engine/expr/evaluator.h"
#include "engine/mdx/mdx.h"
#include "mdx_support.h"
#include "support/json.h"

namespace keyscope {
namespace {

using testing::BytesOf;
using testing::FixtureDir;
using testing::FromHex;
using testing::Json;
using testing::ToHex;
using testing::Walk;

// Checks tag definitions, walks and seeks of MDX files against two JSON manifests. LoadFixtures
// brings both manifests into one list of FixtureFile, and each test opens the listed files in mode
// 0 without an owner table and compares what the tags report. Tags are matched by position, so a
// manifest has to list them in the order of TagAt. Compact puts a manifest's expressions through
// CompactExpr, because the reader keeps expressions in that form and a plain comparison would fail
// on blanks.
std::string Compact(std::string expr) {
  CompactExpr(expr);
  return expr;
}

// LoadFixtures fills this by position in a braced list, so moving a field can silently swap
// strings or flags. The list stops after keys, which leaves leading at 0 until it is set
// separately.
struct FixtureTag {
  std::string name, keyExpr, forExpr, keyType;
  int keyLength = 0;
  bool unique = false, descending = false;
  std::vector<int32_t> recnos;
  struct Key {
    int32_t recno;
    std::string hex, value;
  };
  std::vector<Key> keys;
  size_t leading = 0;  // keys[0..leading) are the first keys of the walk
};

struct FixtureFile {
  std::string path;
  std::vector<FixtureTag> tags;
};

// The MDX files of both fixture sets, in one shape.
std::vector<FixtureFile> LoadFixtures() {
  std::vector<FixtureFile> files;
  Json peer;
  // A manifest that cannot be read simply adds no files; the minimum count in the first test is
  // what notices the gap.
  if (testing::ReadJsonFile((FixtureDir() / "peer/manifest-ndx-mdx.json").string(), peer)) {
    for (const auto& f : peer["files"].items) {
      if (f["format"].text != "MDX") continue;
      FixtureFile file{(FixtureDir() / "peer" / f["file"].text).string(), {}};
      for (const auto& t : f["tags"].items) {
        FixtureTag tag{t["name"].text,
                       t["key_expr"].text,
                       t["for_expr"].text,
                       t["key_type"].text,
                       static_cast<int>(t["key_length"].Int()),
                       t["unique"].boolean,
                       t["descending"].boolean,
                       {},
                       {}};
        for (const auto& r : t["recnos"].items) tag.recnos.push_back(r.Int());
        for (const auto& k : t["first_keys"].items)
          tag.keys.push_back(
              {static_cast<int32_t>(k["recno"].Int()), k["hex"].text, k["value"].text});
        // Every entry of first_keys belongs to the start of the walk, so all of them can tell
        // which record a seek must reach.
        tag.leading = tag.keys.size();
        file.tags.push_back(tag);
      }
      files.push_back(file);
    }
  }
  Json real;
  if (testing::ReadJsonFile((FixtureDir() / "real/manifest.json").string(), real)) {
    for (const auto& f : real["files"].items) {
      if (f["format"].text != "mdx") continue;
      FixtureFile file{(FixtureDir() / "real" / f["path"].text).string(), {}};
      for (const auto& t : f["tags"].items) {
        FixtureTag tag{t["name"].text,
                       t["key_expr"].text,
                       t["for_expr"].text,
                       t["key_type"].text,
                       static_cast<int>(t["key_length"].Int()),
                       t["unique"].boolean,
                       t["descending"].boolean,
                       {},
                       {}};
        // This manifest leaves the 0x40 bit of the key format byte unexplained
        // and lists such tags as not unique; these writers also set byte 23 to
        // 64, which is the unique flag of the format.
        if (std::strtol(t["tag_header_key_format"].text.c_str(), nullptr, 16) & 0x40) {
          tag.unique = true;
        }
        for (const auto& r : t["record_order"].items) tag.recnos.push_back(r.Int());
        // A mismatch here fails the running test but does not stop the loading, as EXPECT is not
        // fatal.
        EXPECT_EQ(static_cast<int>(tag.recnos.size()), t["key_count"].Int()) << tag.name;
        for (const auto& k : t["keys_sample"].items) {
          const Json& v = k["value"];
          tag.keys.push_back({static_cast<int32_t>(k["recno"].Int()), k["key_hex"].text, v.text});
        }
        // In a walk of at most 12 records every sample counts as leading. In a longer one only the
        // first six do: 100 records with 10 samples give 6, and the other four are sought without
        // checking which record is found.
        tag.leading =
            tag.recnos.size() <= 12 ? tag.keys.size() : std::min<size_t>(6, tag.keys.size());
        file.tags.push_back(tag);
      }
      files.push_back(file);
    }
  }
  return files;
}

class MdxFixtureTest : public testing::MdxTest {};

TEST_F(MdxFixtureTest, TagTablesListTheManifestDefinitions) {
  KEYSCOPE_REQUIRE_FIXTURES();
  auto fixtures = LoadFixtures();
  // Without a minimum, an empty list would let the loop below pass without testing anything.
  ASSERT_GE(fixtures.size(), 11u);
  for (const auto& fx : fixtures) {
    SCOPED_TRACE(fx.path);
    auto file = TMdxFile::Init(nullptr, fx.path, 0);
    ASSERT_NE(file, nullptr) << ReportText();
    // This has to be fatal, because the loop below indexes the file's tags by the manifest's
    // count.
    ASSERT_EQ(file->TagCount(), static_cast<int>(fx.tags.size()));
    for (size_t i = 0; i < fx.tags.size(); ++i) {
      const FixtureTag& want = fx.tags[i];
      TIndexTag* tag = file->TagAt(static_cast<int>(i));
      EXPECT_EQ(tag->TagName, UpperCase(want.name));
      EXPECT_EQ(tag->KeyExpr, Compact(want.keyExpr));
      EXPECT_EQ(tag->ForExpr, Compact(want.forExpr));
      EXPECT_EQ(tag->HasFor, !want.forExpr.empty());
      EXPECT_EQ(tag->KeyLength, want.keyLength);
      EXPECT_EQ(std::string(1, tag->KeyType), want.keyType);
      EXPECT_EQ(tag->Unique, want.unique) << want.name;
      EXPECT_EQ(tag->Descending, want.descending) << want.name;
    }
  }
  EXPECT_TRUE(reports.empty()) << ReportText();
}

TEST_F(MdxFixtureTest, WalksGiveTheManifestOrderBothWays) {
  KEYSCOPE_REQUIRE_FIXTURES();
  for (const auto& fx : LoadFixtures()) {
    SCOPED_TRACE(fx.path);
    auto file = TMdxFile::Init(nullptr, fx.path, 0);
    ASSERT_NE(file, nullptr) << ReportText();
    for (size_t i = 0; i < fx.tags.size(); ++i) {
      TIndexTag& tag = *file->TagAt(static_cast<int>(i));
      SCOPED_TRACE(tag.TagName);
      EXPECT_EQ(Walk(tag, true), fx.tags[i].recnos);
      // The backward walk must be the exact reverse, so records that share a key also come out in
      // opposite order.
      std::vector<int32_t> back(fx.tags[i].recnos.rbegin(), fx.tags[i].recnos.rend());
      EXPECT_EQ(Walk(tag, false), back);
    }
  }
  EXPECT_TRUE(reports.empty()) << ReportText();
}

// The stored keys of the manifests decode to what EncodeKey makes of their
// values, and seeking the value finds the first record with that key.
TEST_F(MdxFixtureTest, SeeksFindSampledKeys) {
  KEYSCOPE_REQUIRE_FIXTURES();
  int seeks = 0;
  for (const auto& fx : LoadFixtures()) {
    SCOPED_TRACE(fx.path);
    auto file = TMdxFile::Init(nullptr, fx.path, 0);
    ASSERT_NE(file, nullptr) << ReportText();
    for (size_t i = 0; i < fx.tags.size(); ++i) {
      TMdxTag& tag = *file->MdxTagAt(static_cast<int>(i));
      SCOPED_TRACE(tag.TagName);
      const FixtureTag& want = fx.tags[i];
      for (size_t k = 0; k < want.keys.size(); ++k) {
        const auto& key = want.keys[k];
        auto stored = FromHex(key.hex);
        // DecodeStored gets a bare pointer, so the length has to be checked before the call.
        ASSERT_EQ(static_cast<int>(stored.size()), tag.KeyLength);
        std::string memory = tag.DecodeStored(BytesOf(stored));
        std::string text = key.value;
        if (tag.KeyType == 'D') {
          if (text.empty()) continue;  // empty dates: each writer has its own marker
          // The manifest's date text is first turned into the tag's key text, which both EncodeKey
          // and Seek then take.
          text = tag.DateToKey(text);
        }
        // A character key without value text is sought by its stored bytes instead.
        if (tag.KeyType == 'C' && text.empty()) {
          text = stored;
        }
        EXPECT_EQ(ToHex(tag.EncodeKey(text)), ToHex(memory)) << key.value;
        int32_t found = tag.Seek(text);
        EXPECT_NE(found, 0) << key.value;
        // A nonzero record number alone could belong to a neighbouring key; CurKey shows that the
        // seek stopped on the key asked for.
        EXPECT_EQ(ToHex(tag.CurKey), ToHex(memory)) << key.value;
        // Samples that start the walk tell which record comes first.
        if (k < want.leading) {
          // With duplicates a seek must give the earliest record, not the sampled one. For samples
          // A/5, A/9, B/2 the second sample (k = 1) still expects 5, since the loop stops at the
          // first sample with the same stored bytes.
          int32_t first = 0;
          for (size_t j = 0; j <= k && first == 0; ++j)
            if (want.keys[j].hex == key.hex) first = want.keys[j].recno;
          EXPECT_EQ(found, first) << key.value;
        }
        ++seeks;
      }
    }
  }
  // Guards against passing on fixtures that supply few or no sample keys.
  EXPECT_GT(seeks, 500);
  EXPECT_TRUE(reports.empty()) << ReportText();
}

}  // namespace
}  // namespace keyscope
