// The values of the expression language and how they compare: the setters
// the nodes and functions fill their results with, emptiness, and the
// comparisons of text under SET EXACT, of numbers, dates and logicals.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base/ascii.h"
#include "engine/expr/expression.h"

namespace keyscope::expr {

inline constexpr size_t kMaxText = 65535;  // the longest text a value may hold
inline constexpr double kMaxDay = 1e9;     // the largest day number date arithmetic gives
inline constexpr int kMaxDecimals = 99;    // decimals a number carries at most

// The expression error 1006/5212 naming term.
void Report(std::string_view term);

// Names compare without regard to ASCII letter case.
bool SameName(std::string_view a, std::string_view b);

// The static type letter of a field type; 0 for a type no value has.
char ValueTypeOfField(char fieldType);

// xBase's length of a computed number: 10 places, 20 for large values.
inline int16_t NumberLength(double d) {
  return (d >= 1e10 || d <= -1e9) ? 20 : 10;
}

inline void SetNumber(TExprValue& v, double d, int decimals, bool integer) {
  v.Type = 'N';
  v.Number = d;
  v.Decimals = static_cast<int16_t>(integer ? 0 : std::clamp(decimals, 0, kMaxDecimals));
  v.Integer = integer;
  v.Width = NumberLength(d);
}

inline void SetLogical(TExprValue& v, bool b) {
  v.Type = 'L';
  v.Logical = b;
}

inline void SetDate(TExprValue& v, int32_t day) {
  v.Type = 'D';
  v.Julian = day;
  v.Millis = 0;
}

inline bool IsBlankChar(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsEmpty(const TExprValue& v);

// String comparison under SET EXACT: <0, 0, >0.
int CompareText(std::string_view a, std::string_view b);

inline int Sign(double d) {
  return d < 0 ? -1 : d > 0 ? 1 : 0;
}

// The time of a date or datetime value in milliseconds from day 0.
inline double Moment(const TExprValue& v) {
  return double(v.Julian) * 86400000.0 + v.Millis;
}

// -1, 0 or 1; -2 when the types cannot be compared.
int CompareValues(const TExprValue& a, const TExprValue& b);

// Copies what the value's type uses, keeping out's text buffer.
void CopyValue(const TExprValue& v, TExprValue& out);

}  // namespace keyscope::expr
