// Tags built from owner tables: the peer tables give the peers' record order,
// the tree's shape follows the builder's rules, Reindex rebuilds every tag,
// and an MDX file beside its table becomes the table's production index.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "engine/base/bytes.h"
#include "engine/base/dbf_table.h"
#include "engine/base/platform.h"
#include "engine/base/settings.h"
#include "engine/core/key_sorter.h"
#include "engine/core/tag_evaluation.h"
#include "engine/expr/evaluator.h"
#include "engine/expr/expression.h"
#include "engine/mdx/mdx.h"
#include "engine/mdx/mdx_builder.h"
#include "mdx_support.h"
#include "support/dbf_writer.h"
#include "support/json.h"

namespace keyscope {
namespace {

using testing::CopyFixture;
using testing::DbfWriter;
using testing::FixtureDir;
using testing::Json;
using testing::PerlWalk;
using testing::ReadByteVector;
using testing::ScratchDir;
using testing::Walk;
using testing::WalkEntries;

// Expressions the engine's key language can evaluate: field names and
// functions joined by "+", without operators or literals.
bool Evaluable(const std::string& expr) {
  // The test goes by characters alone and parses nothing: "NAME+DTOS(BORN)" passes, while a quote,
  // a point, "*" or "<" anywhere refuses the text. The empty text passes, which lets tags without
  // a FOR expression through.
  return expr.find_first_not_of(
             "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_+(), ") ==
         std::string::npos;
}

// The name must match exactly, including case. Null means the file has no such tag, which callers
// must expect for tags that were skipped when the file was built.
TMdxTag* FindTag(TMdxFile& file, const std::string& name) {
  for (int i = 0; i < file.TagCount(); ++i)
    if (file.TagAt(i)->TagName == name) return file.MdxTagAt(i);
  return nullptr;
}

class MdxBuildTest : public testing::MdxTest {
 protected:
  void SetUp() override {
    MdxTest::SetUp();
    // The setting is global, so it is pointed at this test's own scratch directory before any
    // build starts.
    TempDirectory = dir.path().string() + "/";
  }
  void TearDown() override {
    // A test may lower SortMemory and then leave early through a failed ASSERT, so it is put back
    // to 64 MB here, whatever the test did. Otherwise the small value would carry over into the
    // tests that follow.
    SortMemory = 64LL << 20;
    MdxTest::TearDown();
  }
  // As a member of the fixture the directory outlives the tables and index files that a test body
  // holds as locals, so these are closed before it goes.
  ScratchDir dir{"mdx-build"};
};

// Every peer tag whose expressions the engine evaluates, built anew on the
// peer's table, walks in the peer's record order.
TEST_F(MdxBuildTest, BuiltTagsMatchThePeerOrder) {
  KEYSCOPE_REQUIRE_FIXTURES();
  Json manifest;
  ASSERT_TRUE(
      testing::ReadJsonFile((FixtureDir() / "peer/manifest-ndx-mdx.json").string(), manifest));
  // Counts the tags really compared. Every filter below may skip some, and without the minimum
  // checked at the end a manifest that matched nothing would pass.
  int compared = 0;
  for (const auto& f : manifest["files"].items) {
    if (f["format"].text != "MDX") continue;
    SCOPED_TRACE(f["file"].text);
    if (f["file"].text == "mdx_t100k.mdx") SortMemory = kClassicSortMemory;  // many runs
    auto table = TDbfTable::Init((FixtureDir() / "peer" / f["table"].text).string(), 0);
    ASSERT_NE(table, nullptr) << ReportText();
    std::string path = dir.file("BUILT.MDX");
    // Every fixture is built under the same path, so the file of the previous round has to go
    // first, or its tags would still be there when the new ones are added.
    std::filesystem::remove(path);
    auto file = TMdxFile::Init(table.get(), path, 15);
    ASSERT_NE(file, nullptr) << ReportText();
    for (const auto& t : f["tags"].items) {
      // Both expressions have to pass: a tag whose FOR cannot be evaluated would be built over the
      // wrong set of records.
      if (!Evaluable(t["key_expr"].text) || !Evaluable(t["for_expr"].text)) continue;
      SCOPED_TRACE(t["name"].text);
      // The manifest records "descending" while AddTag takes ascending, hence the negation.
      TIndexTag* tag = file->AddTag(t["name"].text, t["key_expr"].text, t["for_expr"].text,
                                    !t["descending"].boolean, t["unique"].boolean);
      ASSERT_NE(tag, nullptr) << ReportText();
      EXPECT_EQ(tag->KeyLength, t["key_length"].Int());
      EXPECT_EQ(std::string(1, tag->KeyType), t["key_type"].text);
      std::vector<int32_t> want;
      for (const auto& r : t["recnos"].items) want.push_back(r.Int());
      EXPECT_EQ(Walk(*tag, true), want);
      // The backward walk must give the exact reverse, including among records with equal keys, so
      // one list serves both directions.
      std::reverse(want.begin(), want.end());
      EXPECT_EQ(Walk(*tag, false), want);
      ++compared;
    }
    SortMemory = 64LL << 20;
    // The file is closed before it is opened again by path, so the second half checks what was
    // written to disk and not what the builder still holds in memory. The reader gets no table, as
    // a walk needs only the index.
    file.reset();
    // The built file reads back, and a second reader agrees.
    auto again = TMdxFile::Init(nullptr, path, 0);
    ASSERT_NE(again, nullptr) << ReportText();
    for (const auto& t : f["tags"].items) {
      TMdxTag* tag = FindTag(*again, t["name"].text);
      // Tags that were not evaluable above were never added to this file.
      if (tag == nullptr) continue;
      std::vector<int32_t> want;
      for (const auto& r : t["recnos"].items) want.push_back(r.Int());
      EXPECT_EQ(Walk(*tag, true), want) << tag->TagName;
      // PerlWalk sets this when its outside reader gave an order. While it stays false the
      // returned order means nothing and is not compared, so the test also runs where that reader
      // is absent.
      bool perl = false;
      auto order = PerlWalk(path, tag->TagName, perl);
      if (perl && f["file"].text != "mdx_t100k.mdx") {
        EXPECT_EQ(order, want) << "XBase::Index " << tag->TagName;
      }
    }
  }
  EXPECT_GE(compared, 40);
  // Checked once over all files: no walk or reopening may have reported a damaged index, even
  // where the order came out right.
  for (const auto& r : reports) EXPECT_NE(r.code, kErrDamagedIndex) << ReportText();
}

// Each peer tag's key, defined anew, gets the entry size and keys per block
// that the peer chose (a 4-byte key leaves room for the reference after the
// last key: 126 keys, not 127).
TEST_F(MdxBuildTest, NodeShapeIsThePeers) {
  KEYSCOPE_REQUIRE_FIXTURES();
  Json manifest;
  ASSERT_TRUE(
      testing::ReadJsonFile((FixtureDir() / "peer/manifest-ndx-mdx.json").string(), manifest));
  int compared = 0;
  for (const auto& f : manifest["files"].items) {
    if (f["format"].text != "MDX" || f["record_count"].Int() > 5000) continue;
    SCOPED_TRACE(f["file"].text);
    auto peer = TMdxFile::Init(nullptr, (FixtureDir() / "peer" / f["file"].text).string(), 0);
    ASSERT_NE(peer, nullptr) << ReportText();
    auto table = TDbfTable::Init((FixtureDir() / "peer" / f["table"].text).string(), 0);
    ASSERT_NE(table, nullptr) << ReportText();
    std::string path = dir.file("SHAPE.MDX");
    std::filesystem::remove(path);
    auto file = TMdxFile::Init(table.get(), path, 15);
    ASSERT_NE(file, nullptr) << ReportText();
    // The expressions come from the peer's index itself, not from the manifest. FOR, direction and
    // the unique flag are left at plain values, because only key length, entry size and keys per
    // block are compared, and these are properties of the key.
    for (int i = 0; i < peer->TagCount(); ++i) {
      const TMdxTag& theirs = *peer->MdxTagAt(i);
      if (!Evaluable(theirs.KeyExpr)) continue;
      SCOPED_TRACE(theirs.TagName + ": " + theirs.KeyExpr);
      auto* ours =
          static_cast<TMdxTag*>(file->AddTag(theirs.TagName, theirs.KeyExpr, "", true, false));
      ASSERT_NE(ours, nullptr) << ReportText();
      EXPECT_EQ(ours->KeyLength, theirs.KeyLength);
      EXPECT_EQ(ours->EntrySize, theirs.EntrySize);
      EXPECT_EQ(ours->MaxKeys, theirs.MaxKeys);
      ++compared;
    }
  }
  EXPECT_GE(compared, 40);
}

// The sorter's texts keep the keys' order (reversed for descending builds)
// and turn back into the keys.
TEST(MdxSortKeys, KeepTheOrderAndTurnBack) {
  std::mt19937 rng(5);
  std::vector<std::pair<char, std::string>> keys;
  for (int i = 0; i < 3000; ++i) {
    // From -1000000 to 1000000, which is -10000.00 to 10000.00 before the exponent of -6 to 5 is
    // applied.
    long cents = static_cast<long>(rng() % 2000001) - 1000000;
    int scale = static_cast<int>(rng() % 12);
    char text[48];
    // The division truncates toward zero and labs drops the sign of the rest, so -1234 is written
    // as "-12.34" followed by the exponent. Between -99 and -1 the whole part is a plain 0 and the
    // minus sign is lost.
    std::snprintf(text, sizeof text, "%ld.%02lde%d", cents / 100, std::labs(cents % 100),
                  scale - 6);
    uint8_t bcd[kMdxNumericLength];
    uint16_t pos = 0;
    // Restores the sign lost for -99 to -1: for -5 the text starts "0.05", its first character is
    // dropped and "-" put in front, which gives "-.05" with the same exponent.
    NumToBcd(cents < 0 && cents > -100 ? "-" + std::string(text + 1) : text, bcd, pos);
    keys.emplace_back('N', MdxNumericKey(bcd));
    // The sort text made directly from the packed number must equal the one made by way of the
    // plain key.
    EXPECT_EQ(TMdxBuilder::NumericSortKey(bcd),
              TMdxBuilder::SortKey('N', false, keys.back().second));
    // Straight back to the stored form, as through the key text.
    const std::string sortKey = TMdxBuilder::NumericSortKey(bcd);
    uint8_t want[kMdxNumericLength], got[kMdxNumericLength];
    MdxNumericStored(TMdxBuilder::PlainKey('N', false, sortKey), want);
    TMdxBuilder::NumericStored(sortKey, got);
    EXPECT_EQ(0, std::memcmp(want, got, kMdxNumericLength)) << text;
    keys.emplace_back(
        'D',
        MdxDateKey(i % 50 == 0 ? kMdxEmptyDate : 2400000.0 + static_cast<double>(rng() % 200000)));
    // Character keys of zero to five bytes, none of them a zero byte. About one in six is empty,
    // so equal neighbours are sure to turn up after sorting, as they do for the empty dates.
    std::string c;
    for (int n = static_cast<int>(rng() % 6); n > 0; --n)
      c.push_back(static_cast<char>(1 + rng() % 255));
    keys.emplace_back('C', c);
  }
  for (char type : {'C', 'D', 'N'}) {
    std::vector<std::string> same;
    for (const auto& [t, k] : keys)
      if (t == type) same.push_back(k);
    // std::string compares its bytes as unsigned values. This plain byte order of the keys is the
    // order the sort texts have to reproduce.
    std::sort(same.begin(), same.end());
    for (bool descending : {false, true}) {
      SCOPED_TRACE(std::string(1, type) + (descending ? " descending" : ""));
      // Comparing neighbours is enough: in a sorted list, the right relation between each pair in
      // a row gives it for all pairs.
      for (size_t i = 0; i < same.size(); ++i) {
        std::string s = TMdxBuilder::SortKey(type, descending, same[i]);
        ASSERT_EQ(TMdxBuilder::PlainKey(type, descending, s), same[i]) << testing::ToHex(same[i]);
        if (i == 0) continue;
        std::string prior = TMdxBuilder::SortKey(type, descending, same[i - 1]);
        // Equal keys need equal texts in both directions, or the sorter would separate records
        // that share a key.
        if (same[i - 1] == same[i]) {
          EXPECT_EQ(prior, s);
        } else if (descending) {
          EXPECT_GT(prior, s) << testing::ToHex(same[i - 1]) << " " << testing::ToHex(same[i]);
        } else {
          EXPECT_LT(prior, s) << testing::ToHex(same[i - 1]) << " " << testing::ToHex(same[i]);
        }
      }
    }
  }
}

// Adds a generated table to the fixture. Its values follow from the record number alone, so the
// tests below can state exact counts of entries and distinct keys.
class MdxSmallTableTest : public MdxBuildTest {
 protected:
  // A table of n records: NAME C10 "K0001".., AMOUNT N8.2, the record
  // numbers given to odd records are deleted when asked.
  std::unique_ptr<TDbfTable> Table(int n, const std::string& name = "PEOPLE.DBF",
                                   uint8_t mode = 0) {
    DbfWriter w;
    w.Field("NAME", 'C', 10).Field("AMOUNT", 'N', 8, 2).Field("BORN", 'D', 8);
    for (int i = 1; i <= n; ++i) {
      char key[16], amount[16];
      // 10007 is prime, so the names differ for the first 10007 records. They do not simply rise
      // with the record number: record 270 gives K9990 and record 271 gives K0020, so a larger
      // table really has to be sorted.
      std::snprintf(key, sizeof key, "K%04d", (i * 37) % 10007);
      // Record 1 gets -24.01, record 25 gets 0.25 and record 50 gets -25.50. The values repeat
      // after 100 records, so a larger table holds exactly 100 distinct amounts.
      std::snprintf(amount, sizeof amount, "%d.%02d", (i % 50) - 25, i % 100);
      // Every tenth record has an empty date and the others share one date, so from ten records on
      // BORN has just two distinct keys.
      w.Record({key, amount, i % 10 == 0 ? "" : "20000101"});
    }
    tablePath = dir.file(name);
    w.Write(tablePath);
    return TDbfTable::Init(tablePath, mode);
  }
  std::string tablePath;
};

TEST_F(MdxSmallTableTest, BlocksFollowTheBuildOrder) {
  // C10 keys: entry size 16, 63 keys per block. 64 keys make two leaves and
  // a branch root, written in that order; each block links to the one
  // written before it.
  auto table = Table(64);
  ASSERT_NE(table, nullptr) << ReportText();
  auto file = TMdxFile::Init(table.get(), dir.file("SHAPE.MDX"), 15);
  ASSERT_NE(file, nullptr) << ReportText();
  TMdxTag* tag = static_cast<TMdxTag*>(file->AddTag("NAME", "NAME", "", true, false));
  ASSERT_NE(tag, nullptr) << ReportText();
  ASSERT_EQ(tag->MaxKeys, 63);
  // Positions count pages of 512 bytes. The tag header takes two pages and so does each block, so
  // the two leaves lie at p and p + 2 and the root at p + 4.
  int32_t p = tag->HeaderPos + 2;
  EXPECT_EQ(tag->FirstPage, p);
  EXPECT_EQ(tag->LastPage, p + 4);
  EXPECT_EQ(tag->RootPage, p + 4);
  file.reset();
  auto bytes = ReadByteVector(dir.file("SHAPE.MDX"));
  // Reads one 32-bit number of a block: its key count at 0, the block written before it at 4, and
  // from 8 on the entries of 16 bytes. That leaves 1016 bytes for entries, enough for 63 whole
  // ones.
  auto at = [&](int32_t page, size_t off) { return GetLe32(&bytes[page * 512 + off]); };
  EXPECT_EQ(at(p, 0), 63u);
  EXPECT_EQ(at(p, 4), 0u);
  EXPECT_EQ(at(p + 2, 0), 1u);
  EXPECT_EQ(at(p + 2, 4), static_cast<uint32_t>(p));
  EXPECT_EQ(at(p + 4, 0), 1u);  // two entries, the last without a key
  EXPECT_EQ(at(p + 4, 4), static_cast<uint32_t>(p + 2));
  EXPECT_EQ(at(p + 4, 8), static_cast<uint32_t>(p));
  // The second entry starts 16 bytes after the first, at 24, and holds only the reference to the
  // second leaf.
  EXPECT_EQ(at(p + 4, 8 + 16), static_cast<uint32_t>(p + 2));
  // The root's two pages end the file: nothing is allocated after it.
  EXPECT_EQ(bytes.size(), static_cast<size_t>(p + 6) * 512);
}

TEST_F(MdxSmallTableTest, SmallAndEmptyBuilds) {
  auto table = Table(1);
  ASSERT_NE(table, nullptr);
  auto file = TMdxFile::Init(table.get(), dir.file("SMALL.MDX"), 15);
  ASSERT_NE(file, nullptr);
  TMdxTag* one = static_cast<TMdxTag*>(file->AddTag("ONE", "NAME", "", true, false));
  ASSERT_NE(one, nullptr) << ReportText();
  EXPECT_EQ(one->RootPage, one->HeaderPos + 2);  // the first page after the header
  EXPECT_EQ(Walk(*one, true), std::vector<int32_t>{1});
  // A FOR that no record passes leaves an empty leaf root.
  TMdxTag* none = static_cast<TMdxTag*>(file->AddTag("NONE", "NAME", "DELETED()", true, false));
  ASSERT_NE(none, nullptr) << ReportText();
  EXPECT_EQ(Walk(*none, true), std::vector<int32_t>{});
  // A tree without keys still has one block, which is first, last and root at once.
  EXPECT_EQ(none->FirstPage, none->RootPage);
  EXPECT_EQ(none->LastPage, none->RootPage);
  EXPECT_TRUE(reports.empty()) << ReportText();
}

TEST_F(MdxSmallTableTest, KeysOfEveryTypeAndFlag) {
  auto table = Table(500);
  ASSERT_NE(table, nullptr);
  auto file = TMdxFile::Init(table.get(), dir.file("TYPES.MDX"), 15);
  ASSERT_NE(file, nullptr);
  struct Case {
    const char* name;
    const char* key;
    bool ascending, unique;
    char type;
    int length;
  };
  // A number takes 12 bytes in the index whatever its field width, a date 8. MIXED joins the 10
  // characters of NAME with the 8 of DTOS, which makes 18.
  const Case cases[] = {
      {"AMOUNT", "AMOUNT", true, false, 'N', 12},
      {"AMT_D", "AMOUNT", false, false, 'N', 12},
      {"AMT_U", "AMOUNT", true, true, 'N', 12},
      {"BORN", "BORN", true, false, 'D', 8},
      {"BORN_D", "BORN", false, true, 'D', 8},
      {"NAME_D", "NAME", false, false, 'C', 10},
      {"MIXED", "NAME+DTOS(BORN)", true, false, 'C', 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIndexTag* tag = file->AddTag(c.name, c.key, "", c.ascending, c.unique);
    ASSERT_NE(tag, nullptr) << ReportText();
    EXPECT_EQ(tag->KeyType, c.type);
    EXPECT_EQ(tag->KeyLength, c.length);
    // The model: every record's key in the tag's form, ordered as the tag is.
    std::vector<std::tuple<std::string, int32_t>> model;
    // The table is read in record order, so the model starts out sorted by record number. The
    // stable sort below relies on this.
    for (table->Move(kMoveFirst); !table->Eof; table->Move(kMoveNext)) {
      std::string text;
      char type = 'C';
      bool isVolatile = false;
      ASSERT_TRUE(EvaluateKey(*tag, tag->TagName, tag->KeyExpr, text, type, isVolatile));
      // EncodeKey brings the evaluated text into the form in which WalkEntries returns keys, so
      // both sides can be compared byte by byte.
      model.emplace_back(tag->EncodeKey(text), table->RecNo);
    }
    // Only the keys are compared, and stability keeps equal keys in rising record order. A
    // descending tag therefore reverses its keys but not the records within one key, which a
    // reversed ascending list would get wrong.
    std::stable_sort(model.begin(), model.end(), [&](const auto& a, const auto& b) {
      return c.ascending ? std::get<0>(a) < std::get<0>(b) : std::get<0>(a) > std::get<0>(b);
    });
    if (c.unique) {
      // The first record per key stays.
      std::vector<std::tuple<std::string, int32_t>> kept;
      // Equal keys are neighbours after the sort, so looking at the last kept entry is enough. The
      // lowest record number survives: AMT_U keeps 100 of the 500 entries and BORN_D keeps 2.
      for (const auto& e : model)
        if (kept.empty() || std::get<0>(kept.back()) != std::get<0>(e)) kept.push_back(e);
      model = kept;
    }
    auto entries = WalkEntries(*tag);
    ASSERT_EQ(entries.size(), model.size());
    for (size_t i = 0; i < model.size(); ++i) {
      EXPECT_EQ(entries[i].key, std::get<0>(model[i])) << i;
      EXPECT_EQ(entries[i].recNo, std::get<1>(model[i])) << i;
    }
    // Inserting into a built tag keeps the order.
    ASSERT_TRUE(tag->AddKey(c.type == 'D' ? tag->DateToKey("19991231") : "1", 9999, 0));
    EXPECT_EQ(WalkEntries(*tag).size(), model.size() + 1);
  }
  EXPECT_TRUE(reports.empty()) << ReportText();
}

// The sorter's texts of numbers made straight from their digits are the
// texts of their stored keys, and go back to the same stored form: edge
// values (one to fifteen digits, odd and even counts, trailing zeros, signs,
// every scale), random ones, values without an exact decimal and texts no
// number gives.
TEST_F(MdxSmallTableTest, NumberTextsAreThoseOfTheirStoredKeys) {
  auto table = Table(1);
  ASSERT_NE(table, nullptr);
  auto file = TMdxFile::Init(table.get(), dir.file("NUMBERS.MDX"), 15);
  ASSERT_NE(file, nullptr);
  auto* tag = static_cast<TMdxTag*>(file->AddTag("AMOUNT", "AMOUNT", "", true, false));
  ASSERT_NE(tag, nullptr) << ReportText();
  std::vector<TExprValue> values;
  auto add = [&](double n, int decimals) {
    // Each value goes in with both signs, which for 0.0 also adds a negative zero.
    for (double sign : {1.0, -1.0}) {
      TExprValue v;
      v.Type = 'N';
      v.Number = sign * n;
      v.Decimals = static_cast<int16_t>(decimals);
      values.push_back(v);
    }
  };
  double ten = 1;
  // Walks the powers of ten and their neighbours, where the digit count changes. With ten = 100
  // and d = 2 the values are 1.00, 0.99, 1.01, 3.00, 9.90 and 1.234567, and the last has more
  // digits than its two decimals can hold.
  for (int k = 0; k <= 16; ++k, ten *= 10) {
    for (int d = 0; d <= 16; ++d) {
      const double scale = std::pow(10.0, d);
      for (double m : {ten, ten - 1, ten + 1, 3 * ten, ten * 10 - ten / 10, 1234567 * ten / 1e6})
        add(m / scale, d);
    }
  }
  // Values that mostly do not equal their own decimals, such as 1/3 or the smallest double above
  // zero, so the text cannot come straight from a scaled integer.
  for (double n : {0.0, 0.01, 0.1 + 0.2, 1e20, 123.456789, 1.0 / 3, 9.995, 5e-324})
    for (int d : {0, 2, 3, 15, 16, 20}) add(n, d);
  std::mt19937_64 rng(17);
  for (int i = 0; i < 20000; ++i) {
    const int digits = 1 + static_cast<int>(rng() % 15);
    const auto m = static_cast<double>(rng() % static_cast<uint64_t>(std::pow(10.0, digits)));
    const int d = static_cast<int>(rng() % 16);
    add(m / std::pow(10.0, d), d);
  }
  for (bool descending : {false, true}) {
    // The builder's last argument is ascending, the opposite of the descending flag that SortKey
    // takes.
    TMdxBuilder builder(*tag, false, !descending);
    std::string stored;
    for (const TExprValue& v : values) {
      // The long way round gives the expected text: first the stored key, then its sort text.
      // ValueSortKey must reach the same bytes from the value alone.
      tag->StoredKey(v, stored);
      const std::string want = TMdxBuilder::SortKey('N', descending, stored);
      ASSERT_EQ(testing::ToHex(builder.ValueSortKey(v)), testing::ToHex(want))
          << v.Number << " at " << v.Decimals << (descending ? " descending" : "");
      // NumericStored takes no direction, so the way back is compared for ascending texts only.
      if (descending) continue;
      uint8_t wantStored[kMdxNumericLength], gotStored[kMdxNumericLength];
      tag->EncodeStored(TMdxBuilder::PlainKey('N', false, want), wantStored);
      TMdxBuilder::NumericStored(want, gotStored);
      ASSERT_EQ(0, std::memcmp(wantStored, gotStored, kMdxNumericLength)) << testing::ToHex(want);
    }
  }
  // Texts no number gives: digits of every byte value, a missing end,
  // trailing zero digits, more than twenty digits.
  std::vector<std::string> texts = {"",
                                    "\x03",
                                    "\x01",
                                    "\x02",
                                    "\x03\x35",
                                    "\x01\xCA\xFF",
                                    "\x03\x35\x02\x02",
                                    "\x01\xCA\x6D\xFF",
                                    "\x04\x35\x20"};
  for (int i = 0; i < 20000; ++i) {
    std::string t(1, rng() % 2 == 0 ? '\x01' : '\x03');
    // One to 14 bytes follow the first. About a quarter may have any value, the rest lie between 2
    // and 110.
    for (int n = 1 + static_cast<int>(rng() % 14); n > 0; --n)
      t.push_back(static_cast<char>(rng() % 4 == 0 ? rng() % 256 : 2 + rng() % 109));
    // Three of four texts that start with 1 get the closing 0xFF, so the missing end is covered as
    // well.
    if (t[0] == '\x01' && rng() % 4 != 0) t.push_back('\xFF');
    texts.push_back(t);
  }
  for (const std::string& t : texts) {
    uint8_t want[kMdxNumericLength], got[kMdxNumericLength];
    tag->EncodeStored(TMdxBuilder::PlainKey('N', false, t), want);
    TMdxBuilder::NumericStored(t, got);
    // There is no right number for such texts. What counts is that the short way and the way
    // through the plain key agree on the same stored bytes.
    ASSERT_EQ(0, std::memcmp(want, got, kMdxNumericLength)) << testing::ToHex(t);
  }
}

// The default platform, starting no thread.
class NoThreads : public Platform {
 public:
  // Installs itself for its lifetime. SetPlatform returns the platform it replaces, which the
  // destructor puts back, so objects of this kind must end in the reverse order of their creation.
  NoThreads() : previous_(SetPlatform(this)) {}
  ~NoThreads() override { SetPlatform(previous_); }
  // A copy would restore the previous platform a second time, and too early if it died first.
  NoThreads(const NoThreads&) = delete;
  NoThreads& operator=(const NoThreads&) = delete;
  // Null tells the caller that no thread was started, so it has to do the work on its own thread.
  std::unique_ptr<TThread> StartThread(std::function<void()>) override { return nullptr; }

 private:
  Platform* previous_;
};

// Large numeric builds make their texts on a second thread: the file is the
// one made on a single thread, for exact and inexact values, in both orders
// and under the unique rule.
TEST_F(MdxSmallTableTest, NumbersMadeOnASecondThreadBuildTheSameFile) {
  auto table = Table(70000);
  ASSERT_NE(table, nullptr);
  struct Case {
    const char* key;
    bool ascending, unique;
  };
  // Dividing by 7 gives mostly values without a short exact decimal, while the plain AMOUNT has
  // two. With 100 distinct amounts in 70000 records, each key also has hundreds of duplicates.
  const Case cases[] = {{"AMOUNT", true, false},
                        {"AMOUNT", false, false},
                        {"AMOUNT", true, true},
                        {"AMOUNT/7", true, false},
                        {"AMOUNT/7", false, true}};
  const std::string path = dir.file("NUMBERS.MDX");
  // Builds all five tags into a fresh file and returns its bytes, or nothing if a step fails. Both
  // builds use the same path, so the name cannot make the files differ.
  auto build = [&]() -> std::vector<uint8_t> {
    std::filesystem::remove(path);
    auto file = TMdxFile::Init(table.get(), path, 15);
    if (file == nullptr) return {};
    int i = 0;
    for (const Case& c : cases) {
      if (file->AddTag("T" + std::to_string(i++), c.key, "", c.ascending, c.unique) == nullptr)
        return {};
    }
    file.reset();
    return ReadByteVector(path);
  };
  const std::vector<uint8_t> two = build();
  // Two failed builds would both be empty and compare equal, so each result is checked before the
  // comparison.
  ASSERT_FALSE(two.empty()) << ReportText();
  std::vector<uint8_t> one;
  {
    // Lives only for the second build. The first one ran on the platform that was installed
    // before.
    NoThreads single;
    one = build();
  }
  ASSERT_FALSE(one.empty()) << ReportText();
  EXPECT_TRUE(two == one);
  EXPECT_TRUE(reports.empty()) << ReportText();
}

TEST_F(MdxSmallTableTest, ProgressCallsComeInTheirOrder) {
  auto table = Table(5);
  ASSERT_NE(table, nullptr);
  std::vector<std::tuple<int32_t, int32_t, int32_t>> calls;
  // Installed before the index is created, so the list also shows that creating an empty index
  // reports nothing.
  table->OnProgress = [&](int32_t code, int32_t value, int32_t total) {
    calls.emplace_back(code, value, total);
  };
  auto file = TMdxFile::Init(table.get(), dir.file("PROGRESS.MDX"), 15);
  ASSERT_NE(file, nullptr);
  ASSERT_NE(file->AddTag("NAME", "NAME", "", true, false), nullptr);
  // Each of the two phases opens with -1, its number and the count to expect, then reports its
  // number with a running count, and closes with three zeros. For five records that makes 14
  // calls, and the comparison allows no extra one.
  std::vector<std::tuple<int32_t, int32_t, int32_t>> want = {{-1, 1, 5}};
  for (int r = 1; r <= 5; ++r) want.emplace_back(1, r, 0);
  want.emplace_back(0, 0, 0);
  want.emplace_back(-1, 2, 5);
  for (int k = 1; k <= 5; ++k) want.emplace_back(2, k, 0);
  want.emplace_back(0, 0, 0);
  EXPECT_EQ(calls, want);
}

TEST_F(MdxSmallTableTest, FailedDefinitionLeavesTheTags) {
  auto table = Table(20);
  ASSERT_NE(table, nullptr);
  auto file = TMdxFile::Init(table.get(), dir.file("FAIL.MDX"), 15);
  ASSERT_NE(file, nullptr);
  ASSERT_NE(file->AddTag("NAME", "NAME", "", true, false), nullptr);
  auto before = Walk(*file->TagAt(0), true);
  int32_t header = file->TagAt(0)->HeaderPos;
  // Redefining an existing tag with an expression that fails must not cost the old definition. The
  // next attempt uses a new name, which must not leave a half-made tag behind.
  EXPECT_EQ(file->AddTag("NAME", "NOSUCHFIELD", "", true, false), nullptr);
  EXPECT_TRUE(Reported(kErrExpression, kSubExpression)) << ReportText();
  EXPECT_EQ(file->AddTag("OTHER", "NOSUCHFIELD", "", true, false), nullptr);
  ASSERT_EQ(file->TagCount(), 1);
  EXPECT_EQ(file->TagAt(0)->HeaderPos, header);
  EXPECT_EQ(file->TagAt(0)->KeyExpr, "NAME");
  EXPECT_EQ(Walk(*file->TagAt(0), true), before);
  file.reset();
  // Opened anew from disk, because a tag list that is right in memory does not show that the file
  // was left alone too.
  auto again = TMdxFile::Init(nullptr, dir.file("FAIL.MDX"), 0);
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(again->TagCount(), 1);
  EXPECT_EQ(again->TagAt(0)->KeyExpr, "NAME");
  EXPECT_EQ(Walk(*again->TagAt(0), true), before);
}

TEST_F(MdxSmallTableTest, ReindexRebuildsEveryTag) {
  auto table = Table(300);
  ASSERT_NE(table, nullptr);
  std::string path = dir.file("REINDEX.MDX");
  std::vector<std::vector<int32_t>> orders;
  std::vector<int32_t> headers;
  {
    auto file = TMdxFile::Init(table.get(), path, 15);
    ASSERT_NE(file, nullptr);
    ASSERT_NE(file->AddTag("NAME", "NAME", "", true, false), nullptr);
    ASSERT_NE(file->AddTag("AMOUNT", "AMOUNT", "", false, false), nullptr);
    ASSERT_NE(file->AddTag("BORN", "BORN", "", true, true), nullptr);
    // Stray keys that the rebuild must drop.
    ASSERT_TRUE(file->TagAt(0)->AddKey("ZZZ", 77, 0));
    // The places before the rebuild. Each tag must have a different one afterwards, since Reindex
    // writes the tags anew and does not refill the old blocks.
    for (int i = 0; i < file->TagCount(); ++i) headers.push_back(file->TagAt(i)->HeaderPos);
    ASSERT_TRUE(file->Reindex()) << ReportText();
    for (int i = 0; i < file->TagCount(); ++i) {
      EXPECT_NE(file->TagAt(i)->HeaderPos, headers[i]);
      orders.push_back(Walk(*file->TagAt(i), true));
    }
    // Name order: AMOUNT, BORN (unique: a date and the empty date), NAME.
    EXPECT_EQ(orders[0].size(), 300u);
    EXPECT_EQ(orders[1].size(), 2u);
    EXPECT_EQ(orders[2].size(), 300u);
  }
  auto bytes = ReadByteVector(path);
  auto file = TMdxFile::Init(table.get(), path, 2);
  ASSERT_NE(file, nullptr) << ReportText();
  ASSERT_EQ(file->TagCount(), 3);
  for (int i = 0; i < 3; ++i) {
    TIndexTag& tag = *file->TagAt(i);
    // The tag entries start at byte 544 and take 32 bytes each, so the three lie at 544, 576 and
    // 608. Each begins with the page of its tag's header, which has to point at the rebuilt tag.
    EXPECT_EQ(GetLe32(&bytes[544 + 32 * i]), static_cast<uint32_t>(tag.HeaderPos));
    EXPECT_EQ(Walk(tag, true), orders[static_cast<size_t>(i)]) << tag.TagName;
  }
  // Without an owner table every tag is emptied.
  file.reset();
  auto bare = TMdxFile::Init(nullptr, path, 2);
  ASSERT_NE(bare, nullptr);
  ASSERT_TRUE(bare->Reindex());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Walk(*bare->TagAt(i), true).empty());
  // Four pages come before the tags. Each of the three tags then has a header and one empty leaf
  // of two pages each, so the file is 16 pages or 8192 bytes long: the old blocks are gone.
  EXPECT_EQ(std::filesystem::file_size(path), (4u + 6u * 2u) * 512u);
}

TEST_F(MdxSmallTableTest, ReindexWithAFailingTagKeepsTheFileSound) {
  std::string path = dir.file("MIXED.MDX");
  {
    auto table = Table(50);
    ASSERT_NE(table, nullptr);
    auto file = TMdxFile::Init(table.get(), path, 15);
    ASSERT_NE(file, nullptr);
    // The tag that will fail, NAME, stands between two that could be rebuilt. A rebuild that wrote
    // tag by tag would already have changed AMOUNT by the time it met the error.
    ASSERT_NE(file->AddTag("AMOUNT", "AMOUNT", "", true, false), nullptr);
    ASSERT_NE(file->AddTag("NAME", "NAME", "", true, false), nullptr);
    ASSERT_NE(file->AddTag("ZAMOUNT", "AMOUNT", "", false, false), nullptr);
  }
  // Another table without the NAME field: that tag cannot be rebuilt.
  DbfWriter w;
  w.Field("AMOUNT", 'N', 8, 2);
  // 30 records against the 50 of the first table, so a tag rebuilt from this one would show in the
  // counts at the end.
  for (int i = 0; i < 30; ++i) w.Record({std::to_string(i % 7)});
  w.Write(dir.file("OTHER.DBF"));
  auto other = TDbfTable::Init(dir.file("OTHER.DBF"), 0);
  ASSERT_NE(other, nullptr);
  const std::vector<uint8_t> before = ReadByteVector(path);
  {
    // Refused before anything is written: the file stays as it was.
    auto file = TMdxFile::Init(other.get(), path, 2);
    ASSERT_NE(file, nullptr);
    EXPECT_FALSE(file->Reindex());
    EXPECT_TRUE(Reported(kErrExpression, kSubExpression)) << ReportText();
  }
  // The expected error is on record by now. Clearing it lets the last check speak for the
  // reopening and the walks alone.
  reports.clear();
  EXPECT_EQ(ReadByteVector(path), before);
  auto file = TMdxFile::Init(nullptr, path, 0);
  ASSERT_NE(file, nullptr) << ReportText();
  ASSERT_EQ(file->TagCount(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Walk(*file->TagAt(i), true).size(), 50u) << i;
  EXPECT_TRUE(reports.empty()) << ReportText();
}

TEST_F(MdxSmallTableTest, ProductionIndexBesideItsTable) {
  auto table = Table(10, "SALES.DBF", 2);
  ASSERT_NE(table, nullptr) << ReportText();
  // Byte 28 of the table file says whether the table has a production index. It must start at 0
  // for the change below to mean anything.
  ASSERT_EQ(ReadByteVector(tablePath)[28], 0);
  {
    auto other = TMdxFile::Init(table.get(), "OTHER.MDX", 15);  // the table's directory
    ASSERT_NE(other, nullptr) << ReportText();
    // A name without a directory is placed beside the table. As it is not the table's own name,
    // the index does not become the production index.
    EXPECT_EQ(other->FileName, dir.file("OTHER.MDX"));
    EXPECT_FALSE(table->ProductionIndex);
  }
  auto file = TMdxFile::Init(table.get(), "SALES", 15);
  ASSERT_NE(file, nullptr) << ReportText();
  // The extension was left out and .MDX is added. Now the name matches the table's, which makes
  // this file its production index.
  EXPECT_EQ(file->FileName, dir.file("SALES.MDX"));
  EXPECT_TRUE(table->ProductionIndex);
  EXPECT_TRUE(table->ProductionIndexOpen);
  // Read while table and index are still open, so the mark must have reached the disk during Init
  // and not only on closing.
  auto bytes = ReadByteVector(tablePath);
  EXPECT_EQ(bytes[28], 1);
  auto index = ReadByteVector(dir.file("SALES.MDX"));
  EXPECT_STREQ(reinterpret_cast<const char*>(&index[4]), "SALES");
  EXPECT_TRUE(reports.empty()) << ReportText();
}

}  // namespace
}  // namespace keyscope
