// How keys are shown: each format's number, date and stored forms, and the
// shared fallbacks to text and hexadecimal.
#include "engine/core/key_text.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/cdx/cdx.h"
#include "engine/mdx/mdx.h"
#include "engine/ndx/ndx.h"
#include "engine/ntx/ntx.h"

namespace keyscope {
namespace {

// The byte-comparable image of a double: big-endian, sign bit set for
// values of 0 or more, every bit inverted for negative ones.
std::string Image(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  bits = (bits & (uint64_t{1} << 63)) ? ~bits : bits | (uint64_t{1} << 63);
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>(bits >> (56 - 8 * i));
  return out;
}

TEST(KeyText, NumbersOfEveryFormat) {
  struct Case {
    const TKeyDisplay& display;
    std::string key;
    const char* text;
  } cases[] = {
      {NtxKeyDisplay(), "0000012.50", "12.50"},
      {NtxKeyDisplay(), ",,###'&.&,", "-99956.60"},  // Clipper's complemented negative
      {NtxKeyDisplay(), "0000000.00", "0.00"},
      {NtxKeyDisplay(), "00042", "42"},
      {CdxKeyDisplay(), Image(-0.75), "-0.75"},
      {CdxKeyDisplay(), Image(0), "0"},
      {CdxKeyDisplay(), Image(1234.5), "1234.5"},
      {NdxKeyDisplay(), Image(100.01), "100.01"},
      {NdxKeyDisplay(), Image(-1e15), "-1e+15"},
      {MdxKeyDisplay(),
       std::string("\x03\x36"
                   "125"),
       "12.5"},
      {MdxKeyDisplay(),
       std::string("\x03\x34"
                   "5"),
       "0.5"},
      {MdxKeyDisplay(),
       std::string("\x03\x33"
                   "5"),
       "0.05"},
      {MdxKeyDisplay(),
       std::string("\x03\x37"
                   "1"),
       "100"},
      {MdxKeyDisplay(), std::string("\x02"), "0"},
      {MdxKeyDisplay(),
       std::string("\x01\xCA"
                   "C~"),
       "-3"},
      {MdxKeyDisplay(),
       std::string("\x01\xC9"
                   "8C~"),
       "-73"},
  };
  for (const Case& c : cases) {
    TKeyView v = ShowKey(c.display, TKeyKind::Number, c.key, 437);
    EXPECT_TRUE(v.Number) << c.text;
    EXPECT_EQ(v.Text, c.text);
  }
  // A key that is no number of the format falls back to its bytes.
  TKeyView bad = ShowKey(NtxKeyDisplay(), TKeyKind::Number, "AB", 437);
  EXPECT_FALSE(bad.Number);
  EXPECT_EQ(bad.Text, "AB");
}

TEST(KeyText, DatesOfEveryFormat) {
  EXPECT_EQ(ShowKey(NtxKeyDisplay(), TKeyKind::Date, "19850314", 437).Text, "1985-03-14");
  EXPECT_EQ(ShowKey(NtxKeyDisplay(), TKeyKind::Date, "", 437).Text, "");
  EXPECT_EQ(ShowKey(CdxKeyDisplay(), TKeyKind::Date, Image(2446139), 1252).Text, "1985-03-14");
  EXPECT_EQ(ShowKey(NdxKeyDisplay(), TKeyKind::Date, Image(2451545), 437).Text, "2000-01-01");
  EXPECT_EQ(ShowKey(CdxKeyDisplay(), TKeyKind::Date, Image(0), 1252).Text, "");
  EXPECT_EQ(ShowKey(NdxKeyDisplay(), TKeyKind::Date, Image(1e100), 437).Text, "");
  EXPECT_EQ(ShowKey(MdxKeyDisplay(), TKeyKind::Date, Image(21474835648.0), 437).Text, "");
}

TEST(KeyText, UnprintableKeysInHexadecimal) {
  TKeyView v = ShowKey(CdxKeyDisplay(), TKeyKind::Text, std::string("\x80\x00\x01", 3), 437);
  EXPECT_TRUE(v.Hex);
  EXPECT_EQ(v.Text, "800001");
  TKeyView t = ShowKey(CdxKeyDisplay(), TKeyKind::Text, "Adam", 1252);
  EXPECT_FALSE(t.Hex);
  EXPECT_EQ(t.Text, "Adam");
}

TEST(KeyText, StoredBytesAsTheFileHoldsThem) {
  // Character keys get their blanks back.
  EXPECT_EQ(StoredBytes(CdxKeyDisplay(), TKeyKind::Text, 6, "ab"), "ab    ");
  // NDX numbers are little-endian doubles on disk.
  EXPECT_EQ(HexOf(StoredBytes(NdxKeyDisplay(), TKeyKind::Number, 8, Image(-0.75))),
            "000000000000E8BF");
  // CDX keeps the image itself.
  EXPECT_EQ(HexOf(StoredBytes(CdxKeyDisplay(), TKeyKind::Number, 8, Image(100))),
            "C059000000000000");
  // MDX dates too; NTX keeps dates and numbers as their text.
  EXPECT_EQ(HexOf(StoredBytes(MdxKeyDisplay(), TKeyKind::Date, 8, Image(2451545))),
            "000000802CB44241");
  EXPECT_EQ(StoredBytes(NtxKeyDisplay(), TKeyKind::Date, 8, "19850314"), "19850314");
  // A shortened image (trailing zero bytes dropped) is widened again.
  EXPECT_EQ(HexOf(StoredBytes(CdxKeyDisplay(), TKeyKind::Number, 8, std::string("\xC0\x59", 2))),
            "C059000000000000");
}

}  // namespace
}  // namespace keyscope
