// The date functions: DTOS, DTOC and CTOD, YEAR, MONTH and DAY, DATE, TTOC.
#include <cstdio>

#include "engine/expr/dates.h"
#include "engine/expr/expr_text.h"
#include "engine/expr/functions.h"

namespace keyscope::expr {

const TExprValue* CallNode::ApplyDate() {
  switch (fn_) {
    case Fn::Dtos: {
      // The buffer has no room for a terminator, so the view carries the length.
      char buf[8];
      expr::DayToDtos(A(0).Julian, buf);
      return Text(std::string_view(buf, 8));
    }
    case Fn::Dtoc:
      if (Has(1) && A(1).Number == 1) return Text(expr::DayToDtos(A(0).Julian));
      return Text(expr::DayToDtoc(A(0).Julian));
    case Fn::Ctod:
      SetDate(v_, expr::CtodToDay(A(0).Text));
      return &v_;
    case Fn::Year:
    case Fn::Month:
    case Fn::Day: {
      int y, m, d;
      expr::SplitDay(A(0).Julian, y, m, d);
      // The widths matter later: STR without a length uses them in Clipper, so STR(YEAR(d)) takes
      // five places and STR(MONTH(d)) three.
      if (fn_ == Fn::Year) return Number(y, 5, 0, true);
      return Number(fn_ == Fn::Month ? m : d, 3, 0, true);
    }
    case Fn::Date:
      SetDate(v_, Today());
      return &v_;
    case Fn::Ttoc:
      return Ttoc();
    default:
      break;
  }
  return Fail();
}

const TExprValue* CallNode::Ttoc() {
  const TExprValue& t = A(0);
  const bool sortable = Has(1) && A(1).Number == 1;
  // A date counts as midnight, and milliseconds are cut, not rounded: 50399999 gives 13:59:59.
  const int32_t sec = t.Type == 'T' ? t.Millis / 1000 : 0;
  const bool empty = t.Julian == 0 && sec == 0;
  char buf[32];
  if (sortable) {
    if (empty) return Text(std::string(14, ' '));
    std::snprintf(buf, sizeof buf, "%02d%02d%02d", sec / 3600 % 100, sec / 60 % 60, sec % 60);
    return Text(expr::DayToDtos(t.Julian) + buf);
  }
  const std::string date = expr::DayToDtoc(t.Julian);
  // Twelve blanks are the length of " hh:mm:ss AM", so empty and filled values add equally many
  // characters.
  if (empty) return Text(date + std::string(12, ' '));
  int h = sec / 3600 % 24;
  const char* half = h < 12 ? "AM" : "PM";
  // Hour 0 is written as 12 AM, hour 12 as 12 PM and hour 13 as 01 PM.
  h = h % 12 == 0 ? 12 : h % 12;
  std::snprintf(buf, sizeof buf, " %02d:%02d:%02d %s", h, sec / 60 % 60, sec % 60, half);
  return Text(date + buf);
}

// Decides whether DTOS may hand out a field's bytes unchanged. A refusal is no error: the callers
// then take the general path through the day number.
bool CallNode::IsPlainDate(std::string_view s) {
  if (s.size() != 8) return false;
  for (char ch : s)
    if (ch < '0' || ch > '9') return false;
  const int y = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
  const int m = (s[4] - '0') * 10 + (s[5] - '0');
  const int d = (s[6] - '0') * 10 + (s[7] - '0');
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  // February passes with 29 days here, and the leap year is tested last: 19000229 gets past this
  // table but is refused, as 1900 was no leap year.
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (d > kDays[m - 1]) return false;
  return m != 2 || d < 29 || IsLeapYear(static_cast<uint16_t>(y));
}

}  // namespace keyscope::expr
