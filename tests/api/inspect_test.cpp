// The front layer's format table, and code pages.
#include "engine/api/inspect.h"

#include <gtest/gtest.h>

#include "engine/core/key_text.h"

namespace keyscope {
namespace {

// The directory is dropped first, then the text after the first dot is compared without regard to
// case. For "/data/A.B.NTX" that text is "B.NTX", which matches no format; for "/data/file." it is
// empty, which gives None as well.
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

// The two functions disagree on names with several dots, so one cannot replace the other:
// "/data/MY.DATA.CDX" is None to ChooseFormat and Cdx here. A dot in a directory name is ignored
// by both.
TEST(ChooseFormat, ExtensionRuleOfTheCommandLineTakesTheLastDot) {
  EXPECT_EQ(FormatFromExtension("/data/MY.DATA.CDX"), TIndexFormat::Cdx);
  EXPECT_EQ(FormatFromExtension("a.b.ntx"), TIndexFormat::Ntx);
  EXPECT_EQ(FormatFromExtension("/dir.cdx/file"), TIndexFormat::None);
}

TEST(ChooseFormat, FilterIndexAndNames) {
  // Positions count from 1, which leaves 0 to mean no format. They follow the order in which
  // IndexExtensions lists the extensions, .cdx first and .ntx last.
  EXPECT_EQ(FormatPosition(TIndexFormat::Cdx), 1);
  EXPECT_EQ(FormatPosition(TIndexFormat::Ndx), 2);
  EXPECT_EQ(FormatPosition(TIndexFormat::Mdx), 3);
  EXPECT_EQ(FormatPosition(TIndexFormat::Ntx), 4);
  EXPECT_EQ(FormatPosition(TIndexFormat::None), 0);
  EXPECT_STREQ(FormatName(TIndexFormat::Mdx), "MDX");
}

TEST(ChooseFormat, WhatEachFormatHolds) {
  EXPECT_EQ(IndexExtensions(), ".cdx, .ndx, .mdx or .ntx");
  EXPECT_TRUE(TraitsOf(TIndexFormat::Ntx).SingleOrder);
  EXPECT_FALSE(TraitsOf(TIndexFormat::Mdx).SingleOrder);
  // Of the traits checked here, NDX has neither a FOR condition nor descending order.
  EXPECT_FALSE(TraitsOf(TIndexFormat::Ndx).ForCondition);
  EXPECT_TRUE(TraitsOf(TIndexFormat::Cdx).ForCondition);
  EXPECT_FALSE(TraitsOf(TIndexFormat::Ndx).Descending);
  EXPECT_TRUE(TraitsOf(TIndexFormat::Ntx).Descending);
  EXPECT_FALSE(IsIndexFormat(TIndexFormat::None));
  // None still yields a usable code page, so a caller needs no special case before asking.
  EXPECT_EQ(DefaultCodepage(TIndexFormat::None), 437);
}

TEST(ChooseFormat, NothingOpensWithoutAFormat) {
  // The format argument decides, not the path: the name ends in .cdx, yet None gives a null
  // pointer.
  EXPECT_EQ(OpenIndex(TIndexFormat::None, "/nonexistent/x.cdx"), nullptr);
}

TEST(KeyText, CodePagesToUtf8) {
  // Byte EB is U+00EB in 1252, which UTF-8 writes as the two bytes C3 AB.
  EXPECT_EQ(DecodeText("Zo\xEB", 1252), "Zo\xC3\xAB");
  EXPECT_EQ(DecodeText("\x81", 437), "\xC3\xBC");       // u with diaeresis
  EXPECT_EQ(DecodeText("\xE1", 437), "\xC3\x9F");       // sharp s
  EXPECT_EQ(DecodeText("\x80", 1252), "\xE2\x82\xAC");  // euro sign
  EXPECT_EQ(DecodeText("\x9B", 850), "\xC3\xB8");       // o with stroke
  EXPECT_EQ(DecodeText("\xDF", 28591), "\xC3\x9F");
  // The same byte decodes under 437 above, so the result depends on the page and not on the byte
  // alone.
  EXPECT_EQ(DecodeText("\x81", 1252), std::nullopt);  // no character in 1252
  // The explicit length keeps the zero byte in the string. One such byte makes the whole text
  // fail; the A and B around it are not returned.
  EXPECT_EQ(DecodeText(std::string("A\0B", 3), 437), std::nullopt);
  EXPECT_EQ(DecodeText("\x7F", 437), std::nullopt);
  // Empty text is a success with an empty string, distinct from nullopt.
  EXPECT_EQ(DecodeText("", 437), "");
  EXPECT_TRUE(CodepageKnown(850));
  EXPECT_FALSE(CodepageKnown(65001));
  EXPECT_EQ(DefaultCodepage(TIndexFormat::Cdx), 1252);
  EXPECT_EQ(DefaultCodepage(TIndexFormat::Ntx), 437);
}

}  // namespace
}  // namespace keyscope
