// How keys are shown: each format's number, date and stored forms, and the
// shared fallbacks to text and hexadecimal.
#include "engine/core/key_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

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

// Text typed as UTF-8 into a code page: ASCII runs of any length around
// other characters, and each way the text can fail.
TEST(KeyText, TextIntoTheCodePage) {
  struct Case {
    std::string utf8;
    int codepage;
    std::optional<std::string> bytes;  // nullopt: refused
    std::string bad;
  };
  const Case cases[] = {
      {"", 437, "", ""},
      {"Miller, Anna", 437, "Miller, Anna", ""},
      {std::string("A\t\x01\x7F", 4), 28591, std::string("A\t\x01\x7F", 4), ""},
      {"\xC3\xA4", 1252, "\xE4", ""},
      {"abcdefg\xC3\xA4", 1252, "abcdefg\xE4", ""},  // after 7, 8 and 9 ASCII bytes
      {"abcdefgh\xC3\xA4", 437, "abcdefgh\x84", ""},
      {"abcdefghi\xC3\xA4xyz", 850, "abcdefghi\x84xyz", ""},
      {"\xCE\xA3\xE2\x82\xAC", 437, std::nullopt, "\xE2\x82\xAC"},  // no euro in 437
      {"x\xE2\x82\xAC", 1252, "x\x80", ""},
      {"abcdefghij\xC4\x85", 1252, std::nullopt, "\xC4\x85"},  // ą
      {"abc\xE4"
       "def",
       1252, std::nullopt, "\xE4"},  // not UTF-8
      {"abcdefgh\x80", 1252, std::nullopt, "\x80"},
      {"ab\xC3", 1252, std::nullopt, "\xC3"},        // cut short
      {"ab\xC3z", 1252, std::nullopt, "\xC3"},       // no continuation
      {"\xC1\xA4", 1252, std::nullopt, "\xC1\xA4"},  // overlong
      {"\xF0\x9F\x98\x80", 1252, std::nullopt, "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(HexOf(c.utf8) + " " + std::to_string(c.codepage));
    std::string bad;
    std::optional<std::string> got = EncodeText(c.utf8, c.codepage, bad);
    EXPECT_EQ(got, c.bytes);
    if (!c.bytes) {
      EXPECT_EQ(bad, c.bad);
    }
    std::string out = "kept:";
    EXPECT_EQ(AppendEncoded(c.utf8, c.codepage, out, bad), c.bytes.has_value());
    if (c.bytes) {
      EXPECT_EQ(out, "kept:" + *c.bytes);
    }
  }
  // Every character that a code page shows goes back to its byte.
  for (int codepage : {437, 850, 1252, 28591}) {
    for (int b = 0x20; b <= 0xFF; ++b) {
      const std::string byte(1, static_cast<char>(b));
      std::optional<std::string> shown = DecodeText(byte, codepage);
      if (!shown) continue;
      std::string bad;
      EXPECT_EQ(EncodeText("0123456789" + *shown, codepage, bad), "0123456789" + byte)
          << codepage << " " << b;
    }
  }
}

}  // namespace
}  // namespace keyscope
