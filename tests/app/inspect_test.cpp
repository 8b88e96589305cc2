// The shared inspection operations: format choice, and how keys are shown.
#include "app/inspect/inspect.h"

#include <gtest/gtest.h>

#include <cstring>

#include "engine/core/key_text.h"

namespace keyscope {
namespace {

// The choice goes by everything after the first dot of the last path component, without regard to
// case, and a name with no dot counts as its own extension. So /data/NTX is an NTX file, while
// A.B.NTX has the extension B.NTX and matches nothing.
TEST(ChooseFormat, TextAfterTheFirstDotOfTheFileName) {
  struct Case {
    const char* path;
    TIndexFormat format;
  } cases[] = {
      {"/data/INDEX.NTX", TIndexFormat::Ntx},
      {"/data/index.ntx", TIndexFormat::Ntx},
      {"SALES.CDX", TIndexFormat::Cdx},
      {"/x/cust.Ndx", TIndexFormat::Ndx},
      {"/x/cust.mdx", TIndexFormat::Mdx},
      {"/data/MY.DATA.CDX", TIndexFormat::None},  // the extension is DATA.CDX
      {"/data/A.B.NTX", TIndexFormat::None},
      {"/data/NTX", TIndexFormat::Ntx},       // no dot: the whole name counts
      {"/dir.cdx/file", TIndexFormat::None},  // a directory's dot does not count
      {"/dir.x/file.cdx", TIndexFormat::Cdx},
      {"/data/file.dbf", TIndexFormat::None},
      {"/data/file.", TIndexFormat::None},
      {"", TIndexFormat::None},
  };
  for (const Case& c : cases) EXPECT_EQ(ChooseFormat(c.path), c.format) << c.path;
}

// The two rules must stay apart: MY.DATA.CDX is no format to ChooseFormat but CDX here. Both look
// only at the file name, so a dot in a directory decides nothing.
TEST(ChooseFormat, ExtensionRuleOfTheCommandLineTakesTheLastDot) {
  EXPECT_EQ(FormatFromExtension("/data/MY.DATA.CDX"), TIndexFormat::Cdx);
  EXPECT_EQ(FormatFromExtension("a.b.ntx"), TIndexFormat::Ntx);
  EXPECT_EQ(FormatFromExtension("/dir.cdx/file"), TIndexFormat::None);
}

TEST(ChooseFormat, FilterIndexAndNames) {
  // These numbers are the 1-based positions of the formats in kOpenDialogFilter below, with 0 for
  // no format. Reordering the filter string means renumbering them too.
  EXPECT_EQ(FilterIndexOf(TIndexFormat::Cdx), 1);
  EXPECT_EQ(FilterIndexOf(TIndexFormat::Ndx), 2);
  EXPECT_EQ(FilterIndexOf(TIndexFormat::Mdx), 3);
  EXPECT_EQ(FilterIndexOf(TIndexFormat::Ntx), 4);
  EXPECT_EQ(FilterIndexOf(TIndexFormat::None), 0);
  EXPECT_STREQ(FormatName(TIndexFormat::Mdx), "MDX");
  EXPECT_STREQ(kOpenDialogFilter,
               "FoxPro Index (*.CDX)|*.CDX|DBase 3 Index (*.NDX)|*.NDX|DBase 4 Index "
               "(*.MDX)|*.MDX|Clipper Index (*.NTX)|*.NTX");
}

TEST(ChooseFormat, NothingOpensWithoutAFormat) {
  EXPECT_EQ(OpenIndex(TIndexFormat::None, "/nonexistent/x.cdx"), nullptr);
}

TEST(KeyText, CodePagesToUtf8) {
  EXPECT_EQ(DecodeText("Zo\xEB", 1252), "Zo\xC3\xAB");
  EXPECT_EQ(DecodeText("\x81", 437), "\xC3\xBC");       // u with diaeresis
  EXPECT_EQ(DecodeText("\xE1", 437), "\xC3\x9F");       // sharp s
  EXPECT_EQ(DecodeText("\x80", 1252), "\xE2\x82\xAC");  // euro sign
  EXPECT_EQ(DecodeText("\x9B", 850), "\xC3\xB8");       // o with stroke
  EXPECT_EQ(DecodeText("\xDF", 28591), "\xC3\x9F");
  EXPECT_EQ(DecodeText("\x81", 1252), std::nullopt);  // no character in 1252
  // The explicit length keeps the zero byte in the string. One byte that cannot be shown fails the
  // whole text, so no shortened key is ever passed off as complete.
  EXPECT_EQ(DecodeText(std::string("A\0B", 3), 437), std::nullopt);
  EXPECT_EQ(DecodeText("\x7F", 437), std::nullopt);
  // Empty text is a valid result, distinct from the nullopt of a failed decoding.
  EXPECT_EQ(DecodeText("", 437), "");
  EXPECT_TRUE(CodepageKnown(850));
  EXPECT_FALSE(CodepageKnown(65001));
  EXPECT_EQ(DefaultCodepage(TIndexFormat::Cdx), 1252);
  EXPECT_EQ(DefaultCodepage(TIndexFormat::Ntx), 437);
}

// The byte-comparable image of a double: big-endian, sign bit set for
// values of 0 or more, every bit inverted for negative ones.
std::string Image(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  // Inverting negative values makes larger magnitudes sort lower. For example, -0.75 is
  // BFE8000000000000 and becomes 4017FFFFFFFFFFFF, below the 8000000000000000 of zero; 100 is
  // 4059000000000000 and becomes C059000000000000, above it.
  bits = (bits & (uint64_t{1} << 63)) ? ~bits : bits | (uint64_t{1} << 63);
  std::string out(8, '\0');
  // Shifting the integer puts the top byte first whatever the byte order of the host.
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>(bits >> (56 - 8 * i));
  return out;
}

TEST(KeyText, NumbersOfEveryFormat) {
  struct Case {
    TIndexFormat format;
    // The MDX literals below are split because a hex escape takes every hex digit that follows:
    // "\xCAC" would be one escape. In the positive rows the second byte less 0x34 is the number of
    // digits before the point, so 0x36 with 125 gives 12.5 and 0x33 with 5 gives 0.05.
    std::string key;
    const char* text;
  } cases[] = {
      {TIndexFormat::Ntx, "0000012.50", "12.50"},
      {TIndexFormat::Ntx, ",,###'&.&,", "-99956.60"},  // Clipper's complemented negative
      {TIndexFormat::Ntx, "0000000.00", "0.00"},
      {TIndexFormat::Ntx, "00042", "42"},
      {TIndexFormat::Cdx, Image(-0.75), "-0.75"},
      {TIndexFormat::Cdx, Image(0), "0"},
      {TIndexFormat::Cdx, Image(1234.5), "1234.5"},
      {TIndexFormat::Ndx, Image(100.01), "100.01"},
      {TIndexFormat::Ndx, Image(-1e15), "-1e+15"},
      {TIndexFormat::Mdx,
       std::string("\x03\x36"
                   "125"),
       "12.5"},
      {TIndexFormat::Mdx,
       std::string("\x03\x34"
                   "5"),
       "0.5"},
      {TIndexFormat::Mdx,
       std::string("\x03\x33"
                   "5"),
       "0.05"},
      {TIndexFormat::Mdx,
       std::string("\x03\x37"
                   "1"),
       "100"},
      {TIndexFormat::Mdx, std::string("\x02"), "0"},
      {TIndexFormat::Mdx,
       std::string("\x01\xCA"
                   "C~"),
       "-3"},
      {TIndexFormat::Mdx,
       std::string("\x01\xC9"
                   "8C~"),
       "-73"},
  };
  for (const Case& c : cases) {
    TKeyView v = ShowKey(c.format, TKeyKind::Number, c.key, 437);
    EXPECT_TRUE(v.Number) << c.text;
    EXPECT_EQ(v.Text, c.text);
  }
  // A key that is no number of the format falls back to its bytes.
  TKeyView bad = ShowKey(TIndexFormat::Ntx, TKeyKind::Number, "AB", 437);
  EXPECT_FALSE(bad.Number);
  EXPECT_EQ(bad.Text, "AB");
}

// NTX dates are YYYYMMDD text; the others here are images of a Julian day number, 2451545 being
// 2000-01-01. An empty key or day 0 is a blank date and shows as empty text.
TEST(KeyText, DatesOfEveryFormat) {
  EXPECT_EQ(ShowKey(TIndexFormat::Ntx, TKeyKind::Date, "19850314", 437).Text, "1985-03-14");
  EXPECT_EQ(ShowKey(TIndexFormat::Ntx, TKeyKind::Date, "", 437).Text, "");
  EXPECT_EQ(ShowKey(TIndexFormat::Cdx, TKeyKind::Date, Image(2446139), 1252).Text, "1985-03-14");
  EXPECT_EQ(ShowKey(TIndexFormat::Ndx, TKeyKind::Date, Image(2451545), 437).Text, "2000-01-01");
  EXPECT_EQ(ShowKey(TIndexFormat::Cdx, TKeyKind::Date, Image(0), 1252).Text, "");
  // 1e100 fits no integer type and the next value exceeds 32 bits. The range has to be checked
  // before the double is converted, since an out-of-range conversion is undefined in C++.
  EXPECT_EQ(ShowKey(TIndexFormat::Ndx, TKeyKind::Date, Image(1e100), 437).Text, "");
  EXPECT_EQ(ShowKey(TIndexFormat::Mdx, TKeyKind::Date, Image(21474835648.0), 437).Text, "");
}

TEST(KeyText, UnprintableKeysInHexadecimal) {
  // Byte 0x80 is a character in 437, but the zero byte is not shown as one, so the entire key
  // turns to hexadecimal rather than a mixture.
  TKeyView v = ShowKey(TIndexFormat::Cdx, TKeyKind::Text, std::string("\x80\x00\x01", 3), 437);
  EXPECT_TRUE(v.Hex);
  EXPECT_EQ(v.Text, "800001");
  TKeyView t = ShowKey(TIndexFormat::Cdx, TKeyKind::Text, "Adam", 1252);
  EXPECT_FALSE(t.Hex);
  EXPECT_EQ(t.Text, "Adam");
}

// StoredBytes turns a comparable key back into its form on disk. For NDX it has to undo the sign
// handling as well as the byte order: -0.75 returns to BFE8000000000000, then is reversed. Padding
// depends on the kind of key: blanks for text, zero bytes for a shortened CDX number.
TEST(KeyText, StoredBytesAsTheFileHoldsThem) {
  // Character keys get their blanks back.
  EXPECT_EQ(StoredBytes(TIndexFormat::Cdx, TKeyKind::Text, 6, "ab"), "ab    ");
  // NDX numbers are little-endian doubles on disk.
  EXPECT_EQ(HexOf(StoredBytes(TIndexFormat::Ndx, TKeyKind::Number, 8, Image(-0.75))),
            "000000000000E8BF");
  // CDX keeps the image itself.
  EXPECT_EQ(HexOf(StoredBytes(TIndexFormat::Cdx, TKeyKind::Number, 8, Image(100))),
            "C059000000000000");
  // A shortened image (trailing zero bytes dropped) is widened again.
  EXPECT_EQ(HexOf(StoredBytes(TIndexFormat::Cdx, TKeyKind::Number, 8, std::string("\xC0\x59", 2))),
            "C059000000000000");
}

}  // namespace
}  // namespace keyscope
