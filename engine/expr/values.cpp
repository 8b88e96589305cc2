/*
 * Formats, tests, compares and copies expression values by switching on the type letter, which
 * decides the fields that are read. CompareValues passes two texts on to CompareText, which reads
 * the exact-compare setting at every call, so one pair can compare differently after the setting
 * changes. Dates and datetimes meet on one millisecond scale, and mixed types otherwise yield a
 * code outside the usual -1, 0 and 1.
 */
#include "engine/expr/values.h"

#include <cstdio>
#include <cstring>

#include "engine/base/errors.h"
#include "engine/expr/expr_text.h"

namespace keyscope {

int DisplayWidth(const TExprValue& v) {
  // Width excludes the point and decimals here: width 10 with 2 decimals gives 13.
  return v.Decimals > 0 ? v.Width + v.Decimals + 1 : v.Width;
}

std::string NumberToStr(double n, int width, int decimals) {
  return expr::FormatNumber(n, width, decimals);
}

std::string KeyText(const TExprValue& v) {
  switch (v.Type) {
    case 'N':
      return expr::FormatNumber(v.Number, DisplayWidth(v), v.Decimals);
    case 'D':
      return expr::DayToDtos(v.Julian);
    case 'L':
      return v.Logical ? "T" : "F";
    case 'T': {
      char buf[48];
      // The time becomes a fraction of the day: day 2451545 with 43200000 ms gives
      // 2451545.50000000. Eight decimals still separate neighbouring milliseconds, about
      // 0.0000000116 day apart.
      std::snprintf(buf, sizeof buf, "%.8f", double(v.Julian) + v.Millis / 86400000.0);
      return buf;
    }
    default:
      return v.Text;
  }
}

}  // namespace keyscope

namespace keyscope::expr {

void Report(std::string_view term) {
  ReportError(kErrExpression, kSubExpression, std::string(term));
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  return true;
}

char ValueTypeOfField(char fieldType) {
  switch (fieldType) {
    case 'N':
    case 'F':
    case 'I':
    case 'Y':
    case 'B':
      return 'N';
    case 'D':
      return 'D';
    case 'L':
      return 'L';
    case 'T':
      return 'T';
    case 'C':
    case 'M':
    case 'V':
    case 'Q':
      return 'C';
    default:
      return 0;
  }
}

bool IsEmpty(const TExprValue& v) {
  switch (v.Type) {
    case 'C':
      // Text of length zero is empty too, as all_of holds for an empty range.
      return std::all_of(v.Text.begin(), v.Text.end(), IsBlankChar);
    case 'N':
      return v.Number == 0;
    case 'D':
      return v.Julian == 0;
    case 'T':
      return v.Julian == 0 && v.Millis == 0;
    case 'L':
      return !v.Logical;
    default:
      return true;
  }
}

int CompareText(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  // Bytes compare as unsigned. The test of n keeps a possibly null pointer of an empty view away
  // from memcmp.
  const int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c;
  if (a.size() == b.size()) return 0;
  // Without exact comparison the order of the sides matters: "ABC" against "AB" gives 0, but "AB"
  // against "ABC" gives -1.
  if (Settings().ExactCompare) {
    // The longer side's tail counts against blanks.
    const std::string_view tail = a.size() > b.size() ? a.substr(n) : b.substr(n);
    for (char ch : tail) {
      const int d = static_cast<unsigned char>(ch) - ' ';
      // The sign flips when the tail is b's: "A" against "AB" gives -34, the reverse 34.
      if (d != 0) return a.size() > b.size() ? d : -d;
    }
    return 0;
  }
  // Only as many characters as the right side has count.
  return a.size() > b.size() ? 0 : -1;
}

int CompareValues(const TExprValue& a, const TExprValue& b) {
  if (a.Type == 'C' && b.Type == 'C') return Sign(CompareText(a.Text, b.Text));
  if (a.Type == 'N' && b.Type == 'N') return a.Number < b.Number ? -1 : a.Number > b.Number ? 1 : 0;
  // A date equals a datetime of the same day with zero milliseconds.
  if ((a.Type == 'D' || a.Type == 'T') && (b.Type == 'D' || b.Type == 'T'))
    return Sign(Moment(a) - Moment(b));
  if (a.Type == 'L' && b.Type == 'L') return int(a.Logical) - int(b.Logical);
  return -2;
}

// Copies what the value's type uses, keeping out's text buffer.
void CopyValue(const TExprValue& v, TExprValue& out) {
  // Fields the type doesn't use keep out's earlier contents.
  out.Type = v.Type;
  switch (v.Type) {
    case 'C':
      out.Text.assign(v.Text);
      break;
    case 'N':
      out.Number = v.Number, out.Width = v.Width, out.Decimals = v.Decimals;
      out.Integer = v.Integer;
      break;
    case 'L':
      out.Logical = v.Logical;
      break;
    default:
      out.Julian = v.Julian, out.Millis = v.Millis;
  }
}

}  // namespace keyscope::expr
