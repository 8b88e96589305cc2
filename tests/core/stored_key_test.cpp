// A tag's key straight from a value (StoredKey) against the key of the
// value's text (RecordKey of ValueText), for every format and key type: the
// builders take the first, the text path was there before it, and the two
// must agree byte for byte.
#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/base/dbf_table.h"
#include "engine/expr/expression.h"
#include "support/dbf_writer.h"
#include "support/error_capture.h"
#include "support/fixtures.h"
#include "support/index_formats.h"

namespace keyscope {
namespace {

using testing::IndexFormat;

// Type must match what Expr yields, since it alone picks the values that ValuesOf makes for the
// tag built on Expr.
struct KeyField {
  const char* Expr;
  char Type;
};
// The last entry is a computed expression, so a tag whose key is not a plain field is covered too.
constexpr KeyField kKeyFields[] = {{"AMOUNT", 'N'}, {"COUNT", 'N'}, {"RATE", 'N'},
                                   {"BORN", 'D'},   {"NAME", 'C'},  {"AMOUNT*3", 'N'}};

// Builds values by hand instead of reading them from a table, so they can go beyond what a field
// holds. A type other than 'N' or 'D' gets the text values.
std::vector<TExprValue> ValuesOf(char type) {
  std::vector<TExprValue> out;
  auto number = [&](double n, int decimals) {
    TExprValue v;
    v.Type = 'N';
    v.Number = n;
    v.Decimals = static_cast<int16_t>(decimals);
    v.Width = 10;
    out.push_back(v);
  };
  if (type == 'N') {
    // Signed zeros, a subnormal, infinity and NaN stand beside rounding cases: 0.125 is an exact
    // tie at two decimals, while 2.675 and 1.005 have no exact binary form.
    const double table[] = {0.0,
                            -0.0,
                            1234.56,
                            -1234.56,
                            0.05,
                            -0.05,
                            0.125,
                            -0.125,
                            999999999.99,
                            -99999999.99,
                            1e9,
                            -1e10,
                            1e15,
                            1e20,
                            1e-7,
                            -1e-320,
                            12.345,
                            2.675,
                            1.005,
                            1e300,
                            -1e300,
                            std::numeric_limits<double>::infinity(),
                            std::numeric_limits<double>::quiet_NaN(),
                            99999.5};
    for (double n : table)
      for (int decimals : {0, 2, 4, 17}) number(n, decimals);
    // The fixed seed gives the same numbers on every run, so a failure can be repeated.
    std::mt19937_64 rng(5);
    for (int i = 0; i < 3000; ++i) {
      // The remainder is cast to signed before the subtraction, giving -100000000000 to
      // 99999999999, or -1000000000.00 to 999999999.99 once divided by 100.
      const auto cents = static_cast<int64_t>(rng() % 200000000000ULL) - 100000000000LL;
      number(static_cast<double>(cents) / 100.0, 2);
      // Four fractional digits with 0 to 4 decimals: 12345 gives 1.2345, which has to be rounded
      // when Decimals is 2.
      number(static_cast<double>(cents) / 10000.0, static_cast<int>(rng() % 5));
      // Random bits taken as a double reach every exponent, including subnormals, infinities and
      // NaNs.
      number(std::bit_cast<double>(rng()), 2);
    }
  } else if (type == 'D') {
    // Neighbouring day numbers would show a limit that is off by one.
    for (int32_t day : {0, -1, 1, 1721426, 1721425, 2451545, 2440588, 5373482, 5373483, 5373484,
                        9999999, INT32_MAX}) {
      TExprValue v;
      v.Type = 'D';
      v.Julian = day;
      out.push_back(v);
    }
  } else {
    // The lengths lie around the 10 characters of NAME: empty, shorter, exactly 10 and longer,
    // with blanks in front and behind.
    for (const char* text : {"", " ", "Smith", "Smith     ", "  lead", "exactly10c",
                             "longer than ten", "nine char ", "x"}) {
      TExprValue v;
      v.Type = 'C';
      v.Text = text;
      out.push_back(v);
    }
  }
  return out;
}

class StoredKeyTest : public ::testing::TestWithParam<IndexFormat> {
 protected:
  testing::ErrorCapture errors_{testing::kStartEngine};
  testing::ScratchDir dir_{"stored-key"};
};

TEST_P(StoredKeyTest, SameBytesAsTheValueText) {
  const IndexFormat& format = GetParam();
  testing::DbfWriter w;
  w.Field("AMOUNT", 'N', 12, 2)
      .Field("COUNT", 'N', 5)
      .Field("RATE", 'N', 10, 4)
      .Field("BORN", 'D', 8)
      .Field("NAME", 'C', 10);
  // These records only fill the table; the values compared below come from ValuesOf.
  w.Record({"1234.56", "42", "3.1415", "19991231", "Smith"});
  w.Record({"-7.25", "-3", "-0.0001", "", "Jones"});
  const std::string table = dir_.file("T.DBF");
  w.Write(table);
  auto t = TDbfTable::Init(table, 0);
  ASSERT_NE(t, nullptr);
  int n = 0;
  for (const KeyField& k : kKeyFields) {
    // The counter gives each expression its own file, K0, K1 and so on; "AMOUNT*3" would not do as
    // a file name everywhere.
    const std::string name = "K" + std::to_string(n++);
    auto file = format.Init(t.get(), dir_.file(name + format.Extension), testing::kOpenCreate);
    ASSERT_NE(file, nullptr);
    TIndexTag* tag = file->AddTag(name, k.Expr, "", true, false);
    ASSERT_NE(tag, nullptr) << k.Expr << " " << errors_.Text();
    for (const TExprValue& v : ValuesOf(k.Type)) {
      // Old content in the buffer shows whether StoredKey replaces it or merely appends.
      std::string key = "stale";
      tag->StoredKey(v, key);
      // Keys are compared as bytes, so even NaN, which never equals itself as a number, can be
      // checked.
      EXPECT_EQ(key, tag->RecordKey(tag->ValueText(v)))
          << format.Name << " " << k.Expr << " value " << v.Number << "/" << v.Decimals << " day "
          << v.Julian << " text [" << v.Text << "]";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, StoredKeyTest, ::testing::ValuesIn(testing::IndexFormats()),
                         [](const auto& info) { return info.param.Name; });

}  // namespace
}  // namespace keyscope
