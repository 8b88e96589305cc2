// The compiled expressions against the keys Harbour wrote: for every tag of
// the expression fixture set, the key and FOR expressions are evaluated on
// every record under the set's settings, and the resulting keys, key
// length, admitted records and record order must be Harbour's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/dbf_table.h"
#include "engine/base/errors.h"
#include "engine/base/settings.h"
#include "engine/base/text.h"
#include "engine/core/index_tag.h"
#include "engine/expr/expression.h"
#include "support/error_capture.h"
#include "support/file_bytes.h"
#include "support/fixtures.h"
#include "support/json.h"
#include "support/manifest.h"

namespace keyscope {
namespace {

using testing::CdxOrderedDouble;
using testing::DoubleBits;
using testing::ErrorCapture;
using testing::FixtureDir;
using testing::HarbourKeyBytes;
using testing::Json;
using testing::ReadJson;

// Turns raw key bytes into readable text for failure messages. The loop variable is unsigned so
// that a byte above 0x7F does not give a negative index.
std::string Hex(std::string_view s) {
  static const char* digits = "0123456789ABCDEF";
  std::string h;
  for (unsigned char c : s) h += digits[c >> 4], h += digits[c & 15];
  return h;
}

// An NTX numeric key: STR(v, len, dec) with leading blanks as '0'; a
// negative value has its '-' as '0' and every digit d as 92 - d.
std::string NtxNumberKey(double v, int len, int dec) {
  // For -7 at width 5 STR gives "   -7", then "00007", then ",,,,%", because '0' (48) becomes 44
  // and '7' (55) becomes 37. For -8 the last byte is '$' (36), so it sorts before -7, and both
  // sort before positive keys, whose digits start at 48.
  std::string s = NumberToStr(v, len, dec);
  // A number too wide for its key stays as STR's asterisks.
  if (s.find('*') != std::string::npos) return s;
  // Must be asked before the loop below replaces the '-' with '0'.
  const bool negative = s.find('-') != std::string::npos;
  for (char& c : s)
    if (c == ' ' || c == '-') c = '0';
  if (negative)
    for (char& c : s)
      if (c >= '0' && c <= '9') c = static_cast<char>(92 - c);
  return s;
}

// The key bytes a format stores for a value of the tag.
std::string StoredKey(const TExprValue& v, bool cdx, int size, int dec) {
  switch (v.Type) {
    case 'C': {
      std::string s = v.Text;
      // Cuts as well as pads, so a character key has exactly the tag's size.
      s.resize(static_cast<size_t>(size), ' ');
      return s;
    }
    case 'N':
      // Negative zero equals 0.0 but has another bit pattern, so it is replaced to keep one key
      // for zero.
      if (cdx) return CdxOrderedDouble(DoubleBits(v.Number == 0 ? 0.0 : v.Number));
      return NtxNumberKey(v.Number, size, dec);
    case 'D':
      // A CDX date key is the day number as a double; the other format stores the date's text.
      if (cdx) return CdxOrderedDouble(DoubleBits(static_cast<double>(v.Julian)));
      return KeyText(v);
    default:
      return KeyText(v);
  }
}

class ExprFixtures : public ::testing::Test {
 protected:
  void SetUp() override { InitCaseTables(); }
  // The test below sets these process-wide variables from the manifest, so later tests in the same
  // program need the defaults back.
  void TearDown() override {
    ExpressionDialect.reset();
    DateFormat = 0;
    ShowCentury = false;
    DateEpoch = 1900;
    DecimalPlaces = 2;
    ExactCompare = false;
  }
  ErrorCapture errors;
};

TEST_F(ExprFixtures, EveryTagsKeysAndOrderAreHarbours) {
  KEYSCOPE_REQUIRE_FIXTURES();
  const auto dir = FixtureDir() / "expr";
  if (!std::filesystem::exists(dir / "manifest.json")) GTEST_SKIP() << "no expression fixtures";
  const Json m = ReadJson((dir / "manifest.json").string());
  const Json& set = m["settings"];
  // DateFormat is set by a fixed number below, which is right only for this format text. A set
  // made with another format stops here instead of failing on many keys.
  ASSERT_EQ(set["date_format"].text, "dd/mm/yyyy");
  DateFormat = 2;  // british
  ShowCentury = set["century"].boolean;
  DateEpoch = static_cast<int16_t>(set["epoch"].Int());
  DecimalPlaces = static_cast<uint8_t>(set["decimals"].Int());
  ExactCompare = set["exact"].boolean;

  int tagsChecked = 0, keysChecked = 0;
  std::map<std::string, std::unique_ptr<TDbfTable>> tables;
  for (const Json& ix : m["indexes"].items) {
    const bool cdx = ix["format"].text == "CDX";
    // A reference to the map's slot, so the table opened below is stored there and shared by later
    // indexes that name the same file.
    auto& table = tables[ix["table"].text];
    if (!table) table = TDbfTable::Init((dir / ix["table"].text).string());
    ASSERT_NE(table, nullptr) << ix["table"].text;
    for (const Json& t : ix["tags"].items) {
      SCOPED_TRACE(ix["file"].text + " " + t["name"].text + ": " + t["key"].text + " FOR " +
                   t["for"].text);
      errors.Clear();
      auto key = TExpression::Compile(t["key"].text, table.get(), TExprDialect::Clipper);
      ASSERT_NE(key, nullptr) << errors.Text();
      std::unique_ptr<TExpression> cond;
      if (!t["for"].text.empty()) {
        cond = TExpression::Compile(t["for"].text, table.get(), TExprDialect::Clipper);
        ASSERT_NE(cond, nullptr) << errors.Text();
      }

      // Type and length from the blank record.
      TExprValue v;
      ASSERT_TRUE(key->EvaluateBlank(v));
      const char type = t["key_type"].text[0];
      ASSERT_EQ(v.Type, type);
      const int size = static_cast<int>(t["key_size"].Int());
      const int dec = static_cast<int>(t["key_dec"].Int());
      if (type == 'C') {
        EXPECT_EQ(static_cast<int>(v.Text.size()), size);
      }
      // Width and decimals matter only to NTX, whose numeric keys are STR texts. A CDX key is
      // built from the double alone.
      if (type == 'N' && !cdx) {
        EXPECT_EQ(DisplayWidth(v), size);
        EXPECT_EQ(v.Decimals, dec);
      }

      // Every record's key and FOR value.
      struct Entry {
        std::string Key;
        int32_t RecNo;
      };
      std::vector<Entry> entries;
      // The list serves the order check, and the map finds a key by record number for the
      // manifest's key list.
      std::map<int32_t, std::string> keyOf;
      // Evaluate takes no record argument and reads the table's current record, so this walk
      // decides which record the key and the condition see.
      for (int32_t r = table->Move(kMoveFirst); r != 0 && !table->Eof; r = table->Move(kMoveNext)) {
        TExprValue f;
        if (cond) {
          ASSERT_TRUE(cond->Evaluate(f)) << "record " << r;
        }
        if (cond && f.Type != 'L') FAIL() << "record " << r << " FOR type " << f.Type;
        // The condition comes first, so the key is not evaluated for a record the tag leaves out.
        if (cond && !f.Logical) continue;
        ASSERT_TRUE(key->Evaluate(v)) << "record " << r;
        ASSERT_EQ(v.Type, type) << "record " << r;
        entries.push_back({StoredKey(v, cdx, size, dec), r});
        keyOf[r] = entries.back().Key;
      }
      for (const Json& k : t["keys"].items) {
        const auto r = static_cast<int32_t>(k["rec"].Int());
        // Checked before keyOf[r], which would silently insert an empty key for a record that was
        // not admitted.
        ASSERT_EQ(keyOf.count(r), 1u) << "record " << r << " not admitted";
        EXPECT_EQ(Hex(keyOf[r]), Hex(HarbourKeyBytes(k, cdx))) << "record " << r;
        ++keysChecked;
      }

      // The order Harbour walks.
      std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.Key != b.Key ? a.Key < b.Key : a.RecNo < b.RecNo;
      });
      // Needs the sorted list, where equal keys are neighbours, and keeps the lowest record number
      // of each. It must also come before the descending step, as a reversed CDX order would keep
      // the highest.
      if (t["unique"].boolean) {
        std::vector<Entry> kept;
        for (const Entry& e : entries)
          if (kept.empty() || kept.back().Key != e.Key) kept.push_back(e);
        entries = kept;
      }
      // With key A on records 1 and 2 and key B on record 3, CDX gives 3, 2, 1 and NTX gives 3, 1,
      // 2.
      if (t["descending"].boolean) {
        // CDX reverses the whole order; NTX keeps equal keys in record order.
        if (cdx)
          std::reverse(entries.begin(), entries.end());
        else
          std::stable_sort(entries.begin(), entries.end(),
                           [](const Entry& a, const Entry& b) { return a.Key > b.Key; });
      }
      std::vector<int32_t> order;
      for (const Entry& e : entries) order.push_back(e.RecNo);
      EXPECT_EQ(order, testing::RecNoList(t["recnos"]));
      EXPECT_TRUE(errors.Empty()) << errors.Text();
      ++tagsChecked;
    }
  }
  // An exact count, so that a manifest with missing tags cannot pass just by checking less.
  EXPECT_EQ(tagsChecked, 55);
  EXPECT_GT(keysChecked, 2000);
}

// Harbour refused these keys: they are empty on the blank record.
TEST_F(ExprFixtures, RejectedKeysAreEmptyOnTheBlankRecord) {
  KEYSCOPE_REQUIRE_FIXTURES();
  const auto dir = FixtureDir() / "expr";
  if (!std::filesystem::exists(dir / "manifest.json")) GTEST_SKIP() << "no expression fixtures";
  const Json m = ReadJson((dir / "manifest.json").string());
  // Without this an empty list would let the loop pass with nothing tested.
  ASSERT_FALSE(m["rejected"].items.empty());
  for (const Json& r : m["rejected"].items) {
    auto table = TDbfTable::Init((dir / r["table"].text).string());
    ASSERT_NE(table, nullptr);
    auto key = TExpression::Compile(r["key"].text, table.get(), TExprDialect::Clipper);
    ASSERT_NE(key, nullptr) << r["key"].text;
    TExprValue v;
    // Compiling and evaluating both succeed here, so the empty text is the one sign that such a
    // key is unusable.
    ASSERT_TRUE(key->EvaluateBlank(v));
    EXPECT_EQ(v.Type, 'C');
    EXPECT_EQ(v.Text, "") << r["key"].text;
  }
}

}  // namespace
}  // namespace keyscope
