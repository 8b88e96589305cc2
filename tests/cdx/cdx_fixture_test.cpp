// Files written by FoxPro, Visual FoxPro and an independent FoxPro-compatible
// program: every tag with its definition, walks both ways, keys and seeks.
#include <algorithm>
#include <bit>
#include <string>
#include <vector>

#include "cdx/cdx_support.h"
#include "engine/base/dbf_table.h"
#include "engine/base/text.h"
#include "engine/expr/evaluator.h"
#include "support/file_bytes.h"
#include "support/json.h"

namespace keyscope::testing {
namespace {

class CdxRealTest : public CdxTest {};

std::string Compact(std::string s) {
  CompactExpr(s);
  return s;
}

// The key a reader without a table holds: the stored bytes without their
// filler, GENERAL accent bytes back in their 0xF0-0xFF form.
std::string ExpectedKey(const Json& tag, const std::string& hex) {
  std::string key = FromHex(hex);
  const char fill = tag["trailing_fill_byte"].text == "0x20" ? ' ' : '\0';
  while (!key.empty() && key.back() == fill) key.pop_back();
  if (tag["collation"].text == "GENERAL") {
    for (size_t i = key.size(); i > 1; --i) {
      auto b = static_cast<uint8_t>(key[i - 1]);
      if (b >= 0x10) break;
      key[i - 1] = static_cast<char>(b | 0xF0);
    }
  } else if (tag["signature"].Int() != kCdxSigCollated) {
    // Read as character keys: blanks at the end are filler too.
    while (!key.empty() && key.back() == ' ') key.pop_back();
  }
  return key;
}

TEST_F(CdxRealTest, EveryFileListsWalksAndSeeksLikeTheManifest) {
  KEYSCOPE_REQUIRE_FIXTURES();
  const Json manifest = ReadJson((FixtureDir() / "real" / "manifest.json").string());
  int files = 0;
  for (const Json& entry : manifest["files"].items) {
    if (entry["format"].text != "cdx") continue;
    ++files;
    const std::string path = (FixtureDir() / "real" / entry["path"].text).string();
    SCOPED_TRACE(path);
    reports.clear();
    auto file = TCdxFile::Init(nullptr, path, 0);
    ASSERT_NE(file, nullptr) << ReportText();
    EXPECT_TRUE(file->ReadOnly);

    // The directory is in key order; the manifest lists the same names.
    std::vector<std::string> want;
    for (const Json& t : entry["tags"].items) want.push_back(t["name"].text);
    std::sort(want.begin(), want.end());
    ASSERT_EQ(TagNames(*file), want);

    for (const Json& t : entry["tags"].items) {
      SCOPED_TRACE(t["name"].text);
      TCdxTag* tag = file->FindTag(t["name"].text);
      ASSERT_NE(tag, nullptr);
      EXPECT_EQ(tag->KeyExpr, Compact(t["key_expr"].text));
      EXPECT_EQ(tag->ForExpr, Compact(t["for_expr"].text));
      EXPECT_EQ(tag->KeyLength, t["key_length"].Int());
      EXPECT_EQ(tag->Unique, t["unique"].Truthy());
      EXPECT_EQ(tag->HasFor, t["has_for"].Truthy());
      EXPECT_EQ(tag->Ascending, !t["descending"].Truthy());
      EXPECT_EQ(tag->ReverseNav, t["descending"].Truthy());
      const std::string collation = t["collation"].text;
      EXPECT_EQ(tag->Collation, collation == "GENERAL" ? kCollationGeneral : kCollationNone);
      const bool binary = t["signature"].Int() == kCdxSigBinary;
      EXPECT_EQ(tag->IsBinary(), binary);

      reports.clear();
      if (binary) {
        // Listed with its definition; a walk reports that there is no key order.
        tag->Reset(false);
        EXPECT_EQ(tag->Move(kMoveFirst), 0);
        EXPECT_EQ(tag->Root, nullptr);
        EXPECT_TRUE(Reported(kErrBadDefinition, kSubCdxBinaryTag)) << ReportText();
        reports.clear();
        continue;
      }

      // Physical order; descending tags walk it in reverse.
      const std::vector<WalkEntry> walk = WalkKeys(*tag, true);
      std::vector<int32_t> stored = RecNos(walk);
      if (tag->ReverseNav) std::reverse(stored.begin(), stored.end());
      ASSERT_EQ(static_cast<int>(stored.size()), t["key_count"].Int());
      if (t.Has("record_order_head")) {
        const Json& head = t["record_order_head"];
        const Json& tail = t["record_order_tail"];
        for (size_t i = 0; i < head.size(); ++i) EXPECT_EQ(stored[i], head[i].Int()) << i;
        for (size_t i = 0; i < tail.size(); ++i)
          EXPECT_EQ(stored[stored.size() - tail.size() + i], tail[i].Int()) << i;
      } else {
        std::vector<int32_t> order;
        for (const Json& r : t["record_order"].items) order.push_back(r.Int());
        EXPECT_EQ(stored, order);
      }
      std::vector<int32_t> back = Walk(*tag, false);
      std::reverse(back.begin(), back.end());
      EXPECT_EQ(back, RecNos(walk));
      EXPECT_TRUE(reports.empty()) << ReportText();

      // The sampled keys, as stored, at their places in the walk.
      std::vector<WalkEntry> physical = walk;
      if (tag->ReverseNav) std::reverse(physical.begin(), physical.end());
      const Json& sample = t["keys_sample"];
      const size_t n = sample.size();
      for (size_t i = 0; i < n; ++i) {
        const size_t at = n == physical.size() || i < n / 2 ? i : physical.size() - (n - i);
        if (at >= physical.size()) continue;
        EXPECT_EQ(physical[at].recNo, sample[i]["recno"].Int()) << i;
        const std::string key = ExpectedKey(t, sample[i]["key_hex"].text);
        EXPECT_EQ(physical[at].key, key) << i;
        if (collation == "GENERAL") continue;  // a seek would build the collation key again
        // A value is sought without the null-flag byte that its key carries.
        const bool nullFlag = (tag->Options & kCdxOptNullFlag) != 0;
        if (nullFlag && (key.empty() || static_cast<uint8_t>(key[0]) != kCdxNotNull)) continue;
        const int32_t found = tag->Seek(nullFlag ? key.substr(1) : key);
        EXPECT_NE(found, 0) << i;
        EXPECT_EQ(tag->CurKey, key) << i;
        // The first of equal keys in stored order.
        size_t first = 0;
        while (physical[first].key != key) ++first;
        EXPECT_EQ(found, physical[first].recNo) << i;
      }
    }
    EXPECT_TRUE(reports.empty()) << ReportText();
  }
  EXPECT_EQ(files, 29);
}

class CdxPeerTest : public CdxTest {};

// The stored form of a manifest key: character keys without their blanks,
// numbers and dates as 8-byte doubles.
std::string PeerKey(const Json& tag, const Json& key) {
  const std::string type = tag["key_type"].text;
  if (type == "N") {
    uint64_t bits = 0;
    for (char c : FromHex(key["ieee"].text)) bits = (bits << 8) | static_cast<uint8_t>(c);
    return NumberKey(std::bit_cast<double>(bits));
  }
  if (type == "D") return NumberKey(key["jd"].number);
  std::string s = FromHex(key["hex"].text);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

TEST_F(CdxPeerTest, EveryFileListsWalksAndSeeksLikeTheManifest) {
  KEYSCOPE_REQUIRE_FIXTURES();
  const Json manifest = ReadJson((FixtureDir() / "peer" / "manifest.json").string());
  int files = 0;
  for (const Json& index : manifest["indexes"].items) {
    if (index["format"].text != "CDX") continue;
    ++files;
    const std::string path = (FixtureDir() / "peer" / index["file"].text).string();
    SCOPED_TRACE(path);
    // With the table the tags learn their key types.
    auto table = TDbfTable::Init((FixtureDir() / "peer" / index["table"].text).string(), 0);
    ASSERT_NE(table, nullptr) << ReportText();
    auto file = TCdxFile::Init(table.get(), path, 0);
    ASSERT_NE(file, nullptr) << ReportText();
    // a_small.cdx is the table's structural index; opened read-only it
    // writes nothing, not even the table header.
    if (index["file"].text != "a_many30.cdx") {
      EXPECT_TRUE(table->ProductionIndex);
    }
    EXPECT_NE(table->HeaderState, 3);

    std::vector<std::string> want;
    for (const Json& t : index["tags"].items) want.push_back(t["name"].text);
    std::sort(want.begin(), want.end());
    ASSERT_EQ(TagNames(*file), want);

    for (const Json& t : index["tags"].items) {
      SCOPED_TRACE(t["name"].text);
      TCdxTag* tag = file->FindTag(t["name"].text);
      ASSERT_NE(tag, nullptr);
      EXPECT_EQ(UpperCase(tag->KeyExpr), UpperCase(Compact(t["key"].text)));
      EXPECT_EQ(UpperCase(tag->ForExpr), UpperCase(Compact(t["for"].text)));
      EXPECT_EQ(tag->KeyLength, t["key_size"].Int());
      EXPECT_EQ(tag->Unique, t["unique"].Truthy());
      EXPECT_EQ(tag->ReverseNav, t["descending"].Truthy());

      reports.clear();
      const std::vector<WalkEntry> walk = WalkKeys(*tag, true);
      std::vector<int32_t> order;
      for (const Json& r : t["recnos"].items) order.push_back(r.Int());
      EXPECT_EQ(RecNos(walk), order);
      std::vector<int32_t> back = Walk(*tag, false);
      std::reverse(back.begin(), back.end());
      EXPECT_EQ(back, order);

      // Keys whose type the table tells (fields alone and DTOS of one) are
      // compared with the manifest's and sought.
      const std::string type = t["key_type"].text;
      const bool typed = tag->KeyType == type[0] || (type == "C" && tag->KeyType == 'C');
      if (!typed) continue;
      const Json& keys = t["keys"];
      for (size_t i = 0; i < keys.size() && i < walk.size(); ++i) {
        const std::string key = PeerKey(t, keys[i]);
        EXPECT_EQ(walk[i].recNo, keys[i]["rec"].Int()) << i;
        EXPECT_EQ(walk[i].key, key) << i;
      }
      if (type != "C") continue;  // numbers are sought by their texts below
      for (size_t i = 0; i < keys.size() && i < walk.size(); i += 7) {
        const std::string key = walk[i].key;
        EXPECT_NE(tag->Seek(key), 0) << i;
        EXPECT_EQ(tag->CurKey, key) << i;
      }
    }
  }
  EXPECT_EQ(files, 5);
}

TEST_F(CdxPeerTest, NumbersAndDatesAreSoughtByTheirTexts) {
  KEYSCOPE_REQUIRE_FIXTURES();
  auto table = TDbfTable::Init((FixtureDir() / "peer" / "a_small.dbf").string(), 0);
  ASSERT_NE(table, nullptr);
  auto file = TCdxFile::Init(table.get(), (FixtureDir() / "peer" / "a_small.cdx").string(), 0);
  ASSERT_NE(file, nullptr);
  TCdxTag* amount = file->FindTag("AMOUNT");
  ASSERT_NE(amount, nullptr);
  EXPECT_EQ(amount->KeyType, 'N');
  // -0.75 (record 2), 0, 100.00, 100.01, 1234.50 in a_small.dbf.
  EXPECT_EQ(amount->Seek("  -0.75"), 2);
  EXPECT_NE(amount->Seek("1234.5"), 0);
  EXPECT_EQ(amount->Seek("1234.49"), 0);
  EXPECT_FALSE(amount->Eof);  // stands on the next greater key
  EXPECT_EQ(amount->Seek("99999"), 0);
  EXPECT_TRUE(amount->Eof);
  TCdxTag* damount = file->FindTag("DAMOUNT");
  ASSERT_NE(damount, nullptr);
  EXPECT_EQ(damount->Seek("-0.75"), 2);
  EXPECT_EQ(damount->Move(kMoveNext), 0);  // descending: -0.75 is the last key
  TCdxTag* bdate = file->FindTag("BDATE");
  ASSERT_NE(bdate, nullptr);
  EXPECT_EQ(bdate->KeyType, 'D');
  const std::vector<WalkEntry> walk = WalkKeys(*bdate, true);
  ASSERT_FALSE(walk.empty());
  EXPECT_TRUE(reports.empty()) << ReportText();
}

TEST_F(CdxRealTest, NamesWithoutExtensionAndBlanksOpenTheCdx) {
  KEYSCOPE_REQUIRE_FIXTURES();
  ScratchDir dir("cdx-names");
  CopyFixture(dir, FixtureDir() / "peer" / "a_small.cdx", "SMALL.CDX");
  auto file = TCdxFile::Init(nullptr, "  \"" + dir.file("SMALL") + "\"  ", 0);
  ASSERT_NE(file, nullptr) << ReportText();
  EXPECT_EQ(file->FileName, dir.file("SMALL.CDX"));
  EXPECT_EQ(file->TagCount(), 10);
  // A name with another extension keeps it; a missing file yields nothing
  // and reports nothing.
  EXPECT_EQ(TCdxFile::Init(nullptr, dir.file("SMALL.IDX"), 0), nullptr);
  EXPECT_TRUE(reports.empty()) << ReportText();
  EXPECT_TRUE(file->RecNoOrdered);
  EXPECT_EQ(NewTagCollation, kCollationMachine);
}

}  // namespace
}  // namespace keyscope::testing

namespace keyscope::testing {
namespace {

// With their tables, tags on a numeric or date field know their key type:
// the keys read back whole and are sought by their values' texts.
TEST_F(CdxRealTest, TypedKeysWithTheirTablesReadWholeAndAreSoughtByValue) {
  KEYSCOPE_REQUIRE_FIXTURES();
  const Json manifest = ReadJson((FixtureDir() / "real" / "manifest.json").string());
  int sought = 0;
  for (const Json& entry : manifest["files"].items) {
    if (entry["format"].text != "cdx") continue;
    std::string dbf = (FixtureDir() / "real" / entry["path"].text).string();
    dbf.replace(dbf.size() - 3, 3, "dbf");
    bool simple = false;
    for (const Json& t : entry["tags"].items) {
      const std::string type = t["key_type"].text;
      simple |= (type == "N" || type == "D") && t["key_expr"].text.find('(') == std::string::npos &&
                t["key_expr"].text.find('+') == std::string::npos;
    }
    if (!simple) continue;
    SCOPED_TRACE(entry["path"].text);
    auto table = TDbfTable::Init(dbf, 0);
    ASSERT_NE(table, nullptr);
    auto file =
        TCdxFile::Init(table.get(), (FixtureDir() / "real" / entry["path"].text).string(), 0);
    ASSERT_NE(file, nullptr);
    for (const Json& t : entry["tags"].items) {
      const std::string type = t["key_type"].text;
      if ((type != "N" && type != "D") ||
          t["key_expr"].text.find_first_of("(+") != std::string::npos)
        continue;
      // Visual FoxPro databases give fields long names the table does not hold.
      if (table->FindField(t["key_expr"].text) < 0) continue;
      SCOPED_TRACE(t["name"].text);
      TCdxTag* tag = file->FindTag(t["name"].text);
      ASSERT_NE(tag, nullptr);
      EXPECT_EQ(tag->KeyType, type[0]);
      std::vector<WalkEntry> physical = WalkKeys(*tag, true);
      if (tag->ReverseNav) std::reverse(physical.begin(), physical.end());
      const Json& sample = t["keys_sample"];
      for (size_t i = 0; i < sample.size() && i < physical.size() && physical.size() <= 12; ++i) {
        EXPECT_EQ(physical[i].key, FromHex(sample[i]["key_hex"].text)) << i;
        char text[64];
        std::snprintf(text, sizeof text, "%.6f", sample[i]["value"].number);
        size_t first = 0;
        while (physical[first].key != physical[i].key) ++first;
        EXPECT_EQ(tag->Seek(text), physical[first].recNo) << text;
        ++sought;
      }
    }
  }
  EXPECT_GE(sought, 10);
}

// A new tag over a datetime field keeps Visual FoxPro's 8-byte keys: the
// same bytes, in the same order, as the tag Visual FoxPro built on it.
TEST_F(CdxRealTest, ANewTagOverADatetimeFieldHasVisualFoxProsKeys) {
  KEYSCOPE_REQUIRE_FIXTURES();
  const std::string base = (FixtureDir() / "real" / "cdx" / "expense_reports__go-dbase").string();
  auto table = TDbfTable::Init(base + ".dbf", 0);
  ASSERT_NE(table, nullptr);
  auto real = TCdxFile::Init(table.get(), base + ".cdx", 0);
  ASSERT_NE(real, nullptr);
  TCdxTag* theirs = real->FindTag("DATESUBMIT");
  ASSERT_NE(theirs, nullptr);
  ScratchDir dir{"cdx-datetime"};
  auto built = TCdxFile::Init(table.get(), dir.file("built.cdx"), 15);
  ASSERT_NE(built, nullptr);
  auto* ours = static_cast<TCdxTag*>(built->AddTag("DS", "datesubmitted", "", true, false));
  ASSERT_NE(ours, nullptr) << ReportText();
  EXPECT_EQ(ours->KeyLength, 8);
  EXPECT_EQ(ours->KeyType, 'T');
  std::vector<std::pair<int32_t, std::string>> expected, got;
  for (const WalkEntry& e : WalkKeys(*theirs, true)) expected.emplace_back(e.recNo, e.key);
  for (const WalkEntry& e : WalkKeys(*ours, true)) got.emplace_back(e.recNo, e.key);
  EXPECT_EQ(got, expected);
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_EQ(expected[0].second, FromHex("C142B0AA80000000"));
  EXPECT_TRUE(reports.empty()) << ReportText();
}

}  // namespace
}  // namespace keyscope::testing
