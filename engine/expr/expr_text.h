// Number and date texts of the expression language: STR, ROUND, INT,
// TRANSFORM pictures, DTOS, DTOC and CTOD, as xBase writes and reads them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace keyscope::expr {

// The number at the front of s: an optional sign, digits, a point ('.', or
// also ',' with comma) and digits; anything after them is ignored, no digits
// give 0. The correctly rounded double of that decimal (as strtod), the sign
// of a negative zero kept; decimals is the count of digits after the point.
double ReadDecimal(std::string_view s, bool comma, int& decimals);
// ROUND(x, d): halves away from zero on x·10^d, d may be negative.
double RoundHalfAway(double x, int decimals);
// INT(x): toward zero, after the same nudge ROUND gives (INT(0.29 * 100) = 29).
double TruncateNumber(double x);

// STR(n, width, decimals) with width >= 1 (asterisks when the value does not
// fit). A negative value that rounds to zero has no sign.
std::string FormatNumber(double n, int width, int decimals);
// FormatNumber by the general rule for every value: n's 16 significant
// digits (%.15e) rounded half away from zero at the decimals. FormatNumber
// gives the same text faster for the values ExactDecimal takes.
std::string FormatNumberDigits(double n, int width, int decimals);
// True when n is the double nearest to scaled / 10^decimals for an integer
// scaled with |scaled| < 10^15 (decimals 0..15): FormatNumber then shows
// exactly the digits of scaled at those decimals (no sign when it is 0), so
// the stored forms can be made from scaled without a text.
bool ExactDecimal(double n, int decimals, int64_t& scaled);
// The text of scaled / 10^decimals: at least one digit before the point, the
// point only with decimals, '-' for a negative value. out holds 24 bytes;
// returns the length.
size_t ScaledText(int64_t scaled, int decimals, char* out);
// STRZERO: FormatNumber with blanks written as '0' and the sign in front.
std::string ZeroFilled(std::string s);
// TRANSFORM of a number by a picture of 9 # , . and other literal characters.
std::string TransformNumber(double n, std::string_view picture);
// TRANSFORM of a text by a picture (X 9 A N # ! slots, @! function).
std::string TransformText(std::string_view s, std::string_view picture);

// DTOS: YYYYMMDD; 8 blanks for day <= 0; "00000000" for days before year 0.
std::string DayToDtos(int32_t day);
void DayToDtos(int32_t day, char out[8]);
// DTOC under DateFormat and ShowCentury; the bare picture for day <= 0.
std::string DayToDtoc(int32_t day);
// CTOD under DateFormat and DateEpoch: 0 for an empty or impossible date.
int32_t CtodToDay(std::string_view s);
// YEAR, MONTH, DAY of a day (0 for empty and pre-calendar days).
void SplitDay(int32_t day, int& year, int& month, int& dayOfMonth);
// The day of a calendar date, 0 when it is no date.
int32_t DayOf(int year, int month, int dayOfMonth);

}  // namespace keyscope::expr
