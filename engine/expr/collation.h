// Collation sequences of CDX character keys.
//
// A CDX tag names its collation in its header: "MACHINE", "GENERAL" or
// nothing. MACHINE and none store a value's bytes unchanged (character-code
// order, case distinguished). GENERAL builds a sort key for code page 1252:
// one primary weight per character that ignores case and accents (two for
// the ligatures Œ, Æ, ß and Þ), followed by the accent marks (0xF0-0xFF) as a
// tie-breaker. Once built, keys of every collation compare bytewise.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace keyscope {

// TCdxTag::Collation codes.
constexpr uint8_t kCollationNone = 0;
constexpr uint8_t kCollationMachine = 1;
constexpr uint8_t kCollationGeneral = 2;

// Primary weight per character code; 0x00, 0x06, 0x0C and 0x12 are ligature
// codes that address GeneralLigatures.
extern const uint8_t GeneralWeights[256];
// Accent class per character code: 0x20 a base letter with accented forms,
// 0x21-0x28 acute .. caron, 0x80 a ligature, 0 everything else.
extern const uint8_t GeneralAccents[256];
// Four records of six bytes at their ligature code: (unused), letter count,
// first weight, first accent, second weight, second accent.
extern const uint8_t GeneralLigatures[24];

// The GENERAL key of a value without trailing blanks: the primary weights,
// then the accent bytes with trailing 0xF0 (unaccented base letters) removed.
// The result can be up to four bytes per character; callers cut it to their
// key length.
std::string BuildGeneralKey(std::string_view text);

// "GENERAL" and "MACHINE" (any case) give their codes, anything else none.
uint8_t CollationFromName(std::string_view name);
// The name a header stores for a code; empty for none.
std::string_view CollationName(uint8_t collation);

}  // namespace keyscope
