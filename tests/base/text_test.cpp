// Heap strings, trimming and padding, comparisons and the case tables.
#include "engine/base/text.h"

#include <gtest/gtest.h>

#include <cstring>

namespace keyscope {
namespace {

// Checks the heap strings, padding, trimming, comparison and translation that work on single
// bytes, with code page 437 as the character set. The fixture fills the shared UpperTable and
// LowerTable before each test, since comparisons and translations take such a table as an
// argument. A null table means that bytes are used as they are.
class TextTest : public ::testing::Test {
 protected:
  void SetUp() override { InitCaseTables(); }
};

TEST_F(TextTest, HeapStringsKnowTheirBlockSize) {
  // Empty text gets no block: it is represented by null, which the dispose call accepts.
  EXPECT_EQ(HeapStrNew(""), nullptr);
  EXPECT_EQ(HeapStrNew(nullptr), nullptr);
  HeapStrDispose(nullptr);
  char* p = HeapStrNew("0123456789");
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "0123456789");
  // The size is 13 for ten characters, so it is not simply the length plus the closing zero.
  EXPECT_EQ(HeapStrBlockSize(p), 13);
  HeapStrDispose(p);
}

TEST_F(TextTest, PadAndTrim) {
  std::string s = "abc";
  PadRight(s, ' ', 8);
  EXPECT_EQ(s, "abc     ");
  std::string longer = "0123456789";
  // The width is a minimum: longer text is not cut.
  PadRight(longer, ' ', 8);
  EXPECT_EQ(longer, "0123456789");
  TrimRight(s);
  EXPECT_EQ(s, "abc");
  std::string blanks = "   ";
  TrimRight(blanks);
  EXPECT_EQ(blanks, "");
  EXPECT_EQ(TrimLeftStr("  a b "), "a b ");
  EXPECT_EQ(TrimLeftStr("   "), "");
  EXPECT_EQ(TrimRightStr(" a b  "), " a b");
  EXPECT_EQ(TrimRightStr(""), "");
}

TEST_F(TextTest, CompareStrThroughUpperTable) {
  int pos = -5;
  EXPECT_EQ(CompareStr("abc", "ABC", UpperTable, &pos), 0);
  EXPECT_EQ(pos, 4);  // one past the end when equal
  // The position counts from 1 and names the first difference; here that is 3, just past the end
  // of the shorter text.
  EXPECT_EQ(CompareStr("AB", "ABC", UpperTable, &pos), -1);
  EXPECT_EQ(pos, 3);
  EXPECT_EQ(CompareStr("ABC", "AB", nullptr, &pos), 1);
  EXPECT_EQ(pos, 3);
  EXPECT_EQ(CompareStr("\x82", "E", UpperTable, &pos), 0);  // é and E both map to 69
  EXPECT_EQ(CompareStr("abc", "ABC", nullptr, &pos), 1);
  EXPECT_EQ(pos, 1);
  std::string a = "A";
  pos = 42;
  EXPECT_EQ(CompareStr(nullptr, &a, UpperTable, &pos), -1);
  EXPECT_EQ(CompareStr(&a, nullptr, UpperTable, &pos), 1);
  // The cast selects the overload for string pointers. An absent text sorts before a present one,
  // and two absent texts are equal.
  EXPECT_EQ(CompareStr(static_cast<const std::string*>(nullptr), nullptr, UpperTable, &pos), 0);
  EXPECT_EQ(pos, 42);  // untouched for absent texts
}

TEST_F(TextTest, ZeroBytesCompareLikeAnyByte) {
  using namespace std::string_literals;
  int pos = 0;
  // The s suffix keeps the embedded zeros; a plain literal would end at the first one.
  EXPECT_EQ(CompareStr("\0\0\x01"s, "\0\0\x02"s, nullptr, &pos), -1);
  EXPECT_EQ(pos, 3);
  EXPECT_EQ(CompareStr("\0"s, ""s, nullptr, &pos), 1);  // a proper prefix sorts first
  EXPECT_EQ(CompareStr("\xff"s, "\x01"s, nullptr), 1);  // bytes are unsigned
}

TEST_F(TextTest, CompareChar) {
  EXPECT_EQ(CompareChar('a', 'A', nullptr), 1);
  EXPECT_EQ(CompareChar('a', 'A', UpperTable), 0);
  EXPECT_EQ(CompareChar('A', 'b', UpperTable), -1);
  // As a signed byte 200 would be -56 and sort below 100.
  EXPECT_EQ(CompareChar(200, 100, nullptr), 1);
}

TEST_F(TextTest, CaseTables) {
  // The tables are not inverses: 130 (é) loses its accent and becomes a plain E, while 144 (É) is
  // left alone in both.
  EXPECT_EQ(UpperTable[130], 69);
  EXPECT_EQ(UpperTable[129], 154);
  EXPECT_EQ(UpperTable[static_cast<uint8_t>('z')], 'Z');
  EXPECT_EQ(UpperTable[144], 144);
  EXPECT_EQ(LowerTable[154], 129);
  EXPECT_EQ(LowerTable[144], 144);
  EXPECT_EQ(LowerTable[static_cast<uint8_t>('Q')], 'q');
  // Exactly the seven capitals of code page 437 map back down.
  int mapped = 0;
  for (int c = 128; c < 256; ++c) mapped += LowerTable[c] != c;
  EXPECT_EQ(mapped, 7);
  // Six of the seven pairs; the seventh, 154 to 129, is checked above.
  for (auto [from, to] :
       {std::pair{142, 132}, {143, 134}, {128, 135}, {146, 145}, {153, 148}, {165, 164}}) {
    EXPECT_EQ(LowerTable[from], to) << from;
  }
  EXPECT_EQ(SortCharTable, nullptr);
  EXPECT_EQ(KeyCompareTable, nullptr);
}

TEST_F(TextTest, Translation) {
  std::string s = "ab\x82z";
  TranslateStr(s, UpperTable);
  EXPECT_EQ(s, "ABEZ");
  std::string same = "ab";
  TranslateText(same, nullptr);
  EXPECT_EQ(same, "ab");
  EXPECT_EQ(TranslatedCopy("", UpperTable), "");
  EXPECT_EQ(UpperCase("cust.ntx"), "CUST.NTX");
}

}  // namespace
}  // namespace keyscope
