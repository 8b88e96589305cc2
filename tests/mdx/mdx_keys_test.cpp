// Packed decimals, dates and the byte-comparable in-memory key forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/expr/expr_text.h"
#include "engine/mdx/mdx.h"
#include "mdx_support.h"
#include "support/manifest.h"

namespace keyscope {
namespace {

using testing::BytesOf;
using testing::FromHex;
using testing::ToHex;

// Checks the forms a key takes: number text packed by NumToBcd into 12 stored bytes, those bytes
// turned by MdxNumericKey into a string that sorts by value, and MdxNumericStored leading back;
// dates go through MdxDateKey and MdxDateValue. Packed shows the stored bytes as hex, while
// NumericKey goes on to the in-memory string. Some tests pin exact bytes; others compare order
// over many values, bytes from fixture files, or the results of NumToBcd and ScaledToBcd.
std::string Packed(std::string_view text, uint16_t* errPos = nullptr) {
  uint8_t bcd[kMdxNumericLength];
  uint16_t pos = 0;
  NumToBcd(text, bcd, pos);
  if (errPos != nullptr) *errPos = pos;
  return ToHex(std::string_view(reinterpret_cast<char*>(bcd), sizeof bcd));
}

// The error position is dropped here, so bad text would go unnoticed; the callers pass only
// well-formed numbers.
std::string NumericKey(std::string_view text) {
  uint8_t bcd[kMdxNumericLength];
  uint16_t pos = 0;
  NumToBcd(text, bcd, pos);
  return MdxNumericKey(bcd);
}

// Fills up to 24 hex digits, the 12 stored bytes. The argument must not be longer: the unsigned
// subtraction would wrap and the string constructor would throw.
std::string Pad(std::string hex) {
  return hex + std::string(24 - hex.size(), '0');
}

TEST(MdxKeys, NumToBcdPacksNormalisedMantissas) {
  struct Case {
    const char* text;
    const char* hex;
  };
  // In these cases the first byte is 34 hex plus the decimal exponent, and the second is four
  // times the digit count plus 1, with the top bit set for a minus. So 12.5 has exponent 2 and
  // three digits: 36, 0D, then 125. Zero has no digits and no sign, and the 25-digit number keeps
  // its first 20 digits while its exponent still counts all 25.
  const Case cases[] = {
      {"12.5", "360D125"},
      {"-3", "358530"},
      {"0", "3401"},
      {"", "3401"},
      {"-0", "3401"},
      {"0.000", "3401"},
      {"7", "350570"},
      {"007", "350570"},    // leading zeros are not digits
      {"-0.75", "348975"},  // as dBase-compatible programs store it
      {"0.05", "330550"},
      {"1000", "381110"},  // integer digits count
      {"1E3", "381110"},   // the same value, the same bytes
      {"-20", "368920"},
      {"12.50", "360D125"},  // trailing fraction zeros do not count
      {"   207031.09", "3A2120703109"},
      {"-1000000000000000", "44C110"},
      {"1234567890123456789012345", "4D5112345678901234567890"},
      {"2.5e-3", "320925"},
      {"x12", "360912"},  // a bad first character is skipped
  };
  for (const Case& c : cases) {
    uint16_t errPos = 99;
    EXPECT_EQ(Packed(c.text, &errPos), Pad(c.hex)) << c.text;
    EXPECT_EQ(errPos, 0) << c.text;
  }
}

TEST(MdxKeys, NumToBcdReportsBadText) {
  uint16_t errPos = 0;
  Packed("12a5", &errPos);
  // Positions count from 0, so the letter in 12a5 is at 2. A bad character at position 0 therefore
  // reports 0, the same as no error, as the x12 case above shows.
  EXPECT_EQ(errPos, 2);
  Packed("1,2,3", &errPos);
  EXPECT_EQ(errPos, 3);  // the last bad character counts
  EXPECT_EQ(Packed("1e300", &errPos), Pad("3401"));
  EXPECT_NE(errPos, 0);  // beyond the exponent byte
  // The lower end behaves like the upper one: the exponent would fall below 0, so the result is
  // packed zero with an error position.
  EXPECT_EQ(Packed("1e-60", &errPos), Pad("3401"));
  EXPECT_NE(errPos, 0);
}

TEST(MdxKeys, HexDigits) {
  char hi = 0, lo = 0;
  ByteToHex(0xAF, hi, lo);
  EXPECT_EQ(hi, 'A');
  EXPECT_EQ(lo, 'F');
  ByteToHex(0x09, hi, lo);
  EXPECT_EQ(std::string({hi, lo}), "09");
  uint8_t b = 0;
  HexToByte('A', 'F', b);
  EXPECT_EQ(b, 0xAF);
  HexToByte('g', '1', b);  // anything else counts as 0
  EXPECT_EQ(b, 0x01);
  // Only upper-case hex letters are accepted, so the lower-case a counts as 0 as well.
  HexToByte('7', 'a', b);
  EXPECT_EQ(b, 0x70);
}

TEST(MdxKeys, NumericKeysOrderAsTheirValues) {
  // The fixed values cover both signs, zero, steps between powers of ten, and pairs such as 0.12
  // and 0.125 where one digit string begins the other. For negatives that pair must sort the other
  // way round.
  std::vector<std::string> texts = {"-1000000000000000",
                                    "-99743316.14",
                                    "-100",
                                    "-20",
                                    "-10",
                                    "-5",
                                    "-0.75",
                                    "-0.125",
                                    "-0.12",
                                    "-0.05",
                                    "0",
                                    "0.05",
                                    "0.12",
                                    "0.125",
                                    "0.5",
                                    "1",
                                    "5",
                                    "10",
                                    "12.5",
                                    "20",
                                    "100",
                                    "1000000000000000"};
  // The fixed seed makes a failure repeatable with the same standard library.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> whole(-100000, 100000);
  std::uniform_int_distribution<int> cents(0, 99);
  for (int i = 0; i < 2000; ++i) {
    int w = whole(rng), c = cents(rng);
    char buf[32];
    // The sign is printed apart from the whole part, so -5 with 25 cents becomes -5.25.
    std::snprintf(buf, sizeof buf, "%s%d.%02d", w < 0 ? "-" : "", std::abs(w), c);
    texts.push_back(buf);
  }
  std::vector<std::pair<double, std::string>> byValue;
  for (const auto& t : texts) byValue.emplace_back(std::strtod(t.c_str(), nullptr), NumericKey(t));
  // Sorting by value first puts equal numbers side by side, for instance 5 and 5.00, so the loop
  // below can demand equal keys for them and strictly rising keys otherwise.
  std::sort(byValue.begin(), byValue.end());
  for (size_t i = 1; i < byValue.size(); ++i) {
    const auto& [va, ka] = byValue[i - 1];
    const auto& [vb, kb] = byValue[i];
    if (va == vb) {
      EXPECT_EQ(ToHex(ka), ToHex(kb)) << va;
    } else {
      // std::string compares its characters as unsigned bytes, so bytes from 80 hex up sort above
      // the ASCII ones.
      EXPECT_LT(ka, kb) << va << " before " << vb;
    }
  }
}

TEST(MdxKeys, EqualValuesShareOneKey) {
  for (const char* t : {"007", "7.00", "0.7E1", " +7", "70e-1"})
    EXPECT_EQ(NumericKey(t), NumericKey("7")) << t;
  // The first byte separates negative (1), zero (2) and positive (3). The literals are split
  // because a hex escape takes in every hex digit that follows, so 125 would become part of it.
  EXPECT_EQ(NumericKey("12.5"), std::string("\x03\x36") + "125");
  EXPECT_EQ(NumericKey("0"), std::string("\x02"));
  // A negative key holds the complement of the exponent byte, CA for 35, so larger magnitudes sort
  // first. The closing ~ lets a shorter number sort after a longer one with the same leading
  // digits, as -0.12 after -0.125.
  EXPECT_EQ(NumericKey("-3"), std::string("\x01\xCA") + "C~");
}

TEST(MdxKeys, StoredNumbersWithLeadingZerosReadAsNormalised) {
  // -0.75 written with its leading zero as a digit: exponent 1, digits 0 7 5.
  auto plain = FromHex(Pad("348975"));
  auto padded = FromHex(Pad("358D075"));
  EXPECT_EQ(MdxNumericKey(BytesOf(padded)), MdxNumericKey(BytesOf(plain)));
  uint8_t back[kMdxNumericLength];
  // The way back gives the normalised bytes, not the padded ones that were read.
  MdxNumericStored(MdxNumericKey(BytesOf(padded)), back);
  EXPECT_EQ(ToHex(std::string_view(reinterpret_cast<char*>(back), sizeof back)), Pad("348975"));
}

// The expected key is the double with its highest byte first and the sign bit flipped, 41 becoming
// C1, so that positive values sort above negative ones in a byte comparison.
TEST(MdxKeys, DateForms) {
  // Julian day 2451545 as an IEEE double, bytes in file order 00 00 00 80 2C B4 42 41.
  EXPECT_EQ(ToHex(MdxDateKey(2451545)), "C142B42C80000000");
  EXPECT_EQ(MdxDateValue(MdxDateKey(2451545)), 2451545);
  EXPECT_EQ(MdxDateValue(MdxDateKey(kMdxEmptyDate)), kMdxEmptyDate);
  // The list must stay in rising order, since each value is compared with the one before. The
  // negative ones matter because their raw bytes grow as the value falls, and the empty date has
  // to sort last.
  const double values[] = {-1e10, -2.5, -1, 0, 1, 2451545, 2451546, 21474835648.0, kMdxEmptyDate};
  for (size_t i = 1; i < std::size(values); ++i) {
    EXPECT_LT(MdxDateKey(values[i - 1]), MdxDateKey(values[i])) << values[i];
    EXPECT_EQ(MdxDateValue(MdxDateKey(values[i])), values[i]);
  }
}

// Every numeric key that the peer programs wrote packs from its value text to
// the same 12 bytes, and survives the trip through the in-memory form.
TEST(MdxKeys, PeerNumericKeysRoundTrip) {
  KEYSCOPE_REQUIRE_FIXTURES();
  int checked = 0;
  for (const testing::FixtureIndex& file : testing::Xbase64Indexes()) {
    if (file.Format != "MDX") continue;
    for (const testing::FixtureTag& tag : file.Tags) {
      if (tag.KeyType != 'N') continue;
      for (const testing::FixtureTag::KeySample& key : tag.Keys) {
        const std::string& stored = key.Bytes;
        const std::string hex = ToHex(stored);
        // The decoder takes only a pointer, so a shorter sample would be read past its end.
        ASSERT_EQ(stored.size(), 12u);
        EXPECT_EQ(Packed(key.Value), hex) << key.Value;
        uint8_t back[kMdxNumericLength];
        MdxNumericStored(MdxNumericKey(BytesOf(stored)), back);
        EXPECT_EQ(ToHex(std::string_view(reinterpret_cast<char*>(back), sizeof back)), hex);
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 100);
}

// The packed decimal made from a number's digits is the one its text gives.
TEST(MdxScaledToBcd, SameAsTheText) {
  std::mt19937_64 rng(11);
  // A pair is an integer and its number of decimals: 120050 with 2 is 1200.50. The fixed pairs
  // cover zero with decimals, trailing zeros that must drop out, and 15 digits on either side of
  // the point.
  std::vector<std::pair<int64_t, int>> cases = {{0, 0},
                                                {0, 2},
                                                {1, 0},
                                                {-1, 0},
                                                {5, 2},
                                                {-5, 3},
                                                {100, 2},
                                                {120050, 2},
                                                {-999999999999999, 0},
                                                {999999999999999, 15},
                                                {1000, 0},
                                                {-100, 4}};
  for (int i = 0; i < 20000; ++i) {
    const int digits = 1 + static_cast<int>(rng() % 15);
    // Choosing the digit count first makes short numbers as frequent as long ones; a plain draw
    // below 10^15 would give almost only long ones.
    auto m = static_cast<int64_t>(rng() % static_cast<uint64_t>(std::pow(10.0, digits)));
    if (rng() % 2) m = -m;
    // The decimals may exceed the digits, as in 5 with 3 decimals, 0.005, which needs a negative
    // exponent.
    cases.emplace_back(m, static_cast<int>(rng() % 16));
  }
  for (const auto& [scaled, decimals] : cases) {
    char text[24];
    const size_t len = expr::ScaledText(scaled, decimals, text);
    uint8_t want[kMdxNumericLength], got[kMdxNumericLength];
    uint16_t errPos = 0;
    NumToBcd(std::string_view(text, len), want, errPos);
    ASSERT_EQ(errPos, 0) << std::string(text, len);
    ScaledToBcd(scaled, decimals, got);
    // All 12 bytes are compared and neither buffer is initialised, so ScaledToBcd also has to
    // write the zeros after the last digit.
    EXPECT_EQ(0, std::memcmp(want, got, kMdxNumericLength)) << std::string(text, len);
  }
}

}  // namespace
}  // namespace keyscope
