/*
 * Checks the sort keys that BuildGeneralKey makes from code page 1252 text, the tables behind
 * them, and the mapping between collation names and codes. A key holds the weights of the whole
 * text first and the accent bytes after them, so accents sort behind any further letters. The
 * literal cases fix exact key bytes, while the loop over all 256 characters bounds key lengths and
 * the table test pins single entries. The order tests then compare finished keys as plain byte
 * strings.
 */
#include "engine/expr/collation.h"

#include <gtest/gtest.h>

#include <string>

namespace keyscope {
namespace {

// Takes ints because a braced list of char would reject values such as 0xF2 as narrowing where
// char is signed.
std::string Bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

struct GeneralCase {
  const char* text;  // code page 1252
  std::string key;
};

// An unmarked letter leaves a 0xF0 placeholder if a marked one follows: "aÀ" gives 60 60, then F0
// F2. With nothing marked behind it the placeholder is dropped, so "Ab" ends after its two
// weights. The split literals stop a hex escape from swallowing a following b, which is itself a
// hex digit.
TEST(GeneralKeyTest, BuildsPrimaryWeightsThenAccents) {
  const GeneralCase cases[] = {
      {"abc", Bytes({0x60, 0x61, 0x62})},
      {"ABC", Bytes({0x60, 0x61, 0x62})},
      {"\xC0"
       "b",
       Bytes({0x60, 0x61, 0xF2})},  // Àb
      {"Ab", Bytes({0x60, 0x61})},
      {"a\xC0", Bytes({0x60, 0x60, 0xF0, 0xF2})},                 // aÀ
      {"\x8Cuvre", Bytes({0x72, 0x66, 0x78, 0x7A, 0x75, 0x66})},  // Œuvre
      {"!", Bytes({0x77, 0x69})},                                 // weighs like Þ: T, H
      {"\xDE", Bytes({0x77, 0x69})},                              // Þ: no accent bytes
      {"\x01\x02\x1F", Bytes({0x10, 0x10, 0x10})},
      {"\t ", Bytes({0x11, 0x11})},
      {"A/", Bytes({0x60, 0x20})},
      {"\xE9t\xE9", Bytes({0x66, 0x77, 0x66, 0xF1, 0xF1})},  // été: t adds no mark
      {"\xC6"
       "x",
       Bytes({0x60, 0x66, 0x7C})},                                // Æx: ligature accents are 0xF0
      {"\xC6\xC9", Bytes({0x60, 0x66, 0x66, 0xF0, 0xF0, 0xF1})},  // ÆÉ
      {"\x8A", Bytes({0x76, 0xF8})},                              // Š: caron
      {"\xD8\xF0", Bytes({0x81, 0x65})},                          // Ø after Z, ð between D and E
      {"\xB2", Bytes({0x58})},                                    // superscript two weighs like 2
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BuildGeneralKey(c.text), c.key) << c.text;
  }
}

TEST(GeneralKeyTest, EveryCharacterHasAKey) {
  for (int c = 0; c < 256; ++c) {
    // The count constructor keeps character 0 as a text of length one, where a C string would be
    // empty.
    const std::string key = BuildGeneralKey(std::string(1, static_cast<char>(c)));
    EXPECT_GE(key.size(), 1u) << c;
    EXPECT_LE(key.size(), 4u) << c;
    // The cast matters because Ø weighs 0x81, which a signed char would turn negative.
    EXPECT_GE(static_cast<uint8_t>(key[0]), 0x10) << c;  // no ligature code is ever stored
  }
}

TEST(GeneralKeyTest, LigaturesEqualTheirLetters) {
  EXPECT_EQ(BuildGeneralKey("Stra\xDF"
                            "e"),
            BuildGeneralKey("STRASSE"));
  EXPECT_EQ(BuildGeneralKey("\x9C"), BuildGeneralKey("OE"));
  EXPECT_EQ(BuildGeneralKey("\xE6"), BuildGeneralKey("AE"));
}

TEST(GeneralKeyTest, StoredKeysOrderAccentsAfterLongerValues) {
  // As stored keys: AB before ABC, but ÀB after ABC.
  EXPECT_LT(BuildGeneralKey("AB"), BuildGeneralKey("ABC"));
  // ÀB is 60 61 F2 and ABC is 60 61 62, so the third byte decides, and std::string compares it as
  // unsigned.
  EXPECT_GT(BuildGeneralKey("\xC0"
                            "B"),
            BuildGeneralKey("ABC"));
  EXPECT_LT(BuildGeneralKey("ABC"), BuildGeneralKey("ABD"));
}

TEST(GeneralKeyTest, TablesAsPrinted) {
  EXPECT_EQ(GeneralWeights[uint8_t{'0'}], 0x56);
  EXPECT_EQ(GeneralWeights[uint8_t{'9'}], 0x5F);
  EXPECT_EQ(GeneralWeights[uint8_t{'Z'}], 0x7E);
  EXPECT_EQ(GeneralWeights[uint8_t{'z'}], 0x7E);
  EXPECT_EQ(GeneralWeights[0x7F], 0x10);
  EXPECT_EQ(GeneralWeights[0xA0], 0x20);
  EXPECT_EQ(GeneralWeights[0xF7], 0x55);
  // Lies below 0x10, the lowest weight a key may start with; the key of ß holds the weights of two
  // S instead.
  EXPECT_EQ(GeneralWeights[0xDF], 0x0C);
  EXPECT_EQ(GeneralAccents[0xA0], 0x21);
  EXPECT_EQ(GeneralAccents[0x9F], 0x24);
  EXPECT_EQ(GeneralAccents[uint8_t{'y'}], 0x20);
  EXPECT_EQ(GeneralAccents[uint8_t{'b'}], 0x00);
  EXPECT_EQ(GeneralAccents[0xFE], 0x80);
  // Weights of letters stay inside 0x60..0x81; control codes weigh 0x10.
  for (int c = 'A'; c <= 'Z'; ++c) EXPECT_EQ(GeneralWeights[c], GeneralWeights[c + 32]);
  // 0x77 and 0x69 are the two weights that make up the key of \xDE above.
  const uint8_t thorn[6] = {0x00, 0x02, 0x77, 0x00, 0x69, 0x00};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(GeneralLigatures[0x12 + i], thorn[i]);
}

TEST(CollationNameTest, NamesIgnoreCaseOthersAreNone) {
  EXPECT_EQ(CollationFromName("GENERAL"), kCollationGeneral);
  EXPECT_EQ(CollationFromName("general"), kCollationGeneral);
  EXPECT_EQ(CollationFromName("Machine"), kCollationMachine);
  // An unknown name gives kCollationNone, the same result as the empty name.
  EXPECT_EQ(CollationFromName("SPANISH"), kCollationNone);
  EXPECT_EQ(CollationFromName("PINYIN"), kCollationNone);
  EXPECT_EQ(CollationFromName(""), kCollationNone);
  EXPECT_EQ(CollationName(kCollationGeneral), "GENERAL");
  EXPECT_EQ(CollationName(kCollationMachine), "MACHINE");
  EXPECT_EQ(CollationName(kCollationNone), "");
}

}  // namespace
}  // namespace keyscope
