// The number functions: STR and STRZERO, VAL, INT, ROUND and ABS.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/expr/expr_text.h"
#include "engine/expr/functions.h"

namespace keyscope::expr {

const TExprValue* CallNode::ApplyNumber() {
  switch (fn_) {
    case Fn::Str:
      return Text(StrOf());
    case Fn::Strzero:
      return Text(expr::ZeroFilled(StrOf()));
    case Fn::Val:
      return Val(A(0).Text);
    case Fn::Int: {
      const TExprValue& n = A(0);
      const double r = expr::TruncateNumber(n.Number);
      return Number(r == 0 ? 0 : r, std::max<int>(1, n.Width), 0, true);
    }
    case Fn::Round: {
      const int d = static_cast<int>(std::max<int64_t>(-300, std::min<int64_t>(300, Count(A(1)))));
      const double r = expr::RoundHalfAway(A(0).Number, d);
      return Number(r == 0 ? 0 : r, 10, d > 0 ? d : 0, d <= 0);
    }
    case Fn::Abs: {
      const TExprValue& n = A(0);
      if (n.Integer && n.Number >= 0) {
        v_ = n;
        return &v_;
      }
      return Number(std::fabs(n.Number), 10, n.Decimals, n.Integer);
    }
    default:
      break;
  }
  return Fail();
}

std::string CallNode::FoxNumberText(const TExprValue& v) {
  const int decimals = std::clamp<int>(v.Decimals, 0, 30);
  std::string s = expr::FormatNumber(v.Number, 255, decimals);
  return s.substr(std::min(s.size(), s.find_first_not_of(' ')));
}

std::string CallNode::StrDefault(const TExprValue& v) const {
  if (dialect_ == TExprDialect::Clipper)
    return expr::FormatNumber(v.Number, DisplayWidth(v), v.Decimals);
  return expr::FormatNumber(v.Number, 10, 0);
}

std::string CallNode::StrOf() const {
  const TExprValue& n = A(0);
  if (!Has(1)) return StrDefault(n);
  int width = static_cast<int>(Count(A(1)));
  if (width < 1) width = 10;
  if (width > 255) width = 255;
  int decimals = Has(2) ? static_cast<int>(std::max<int64_t>(0, Count(A(2)))) : 0;
  if (dialect_ == TExprDialect::FoxPro && decimals > 0) {
    // Visual FoxPro's Help, STR( ): nLength counts the point and every
    // decimal; a length too short for nDecimalPlaces keeps the decimals
    // that fit (rounded there), and the asterisks of overflow come only
    // when the digits left of the point do not fit: STR(12.345, 5, 3) is
    // "12.35", STR(1234.5, 4, 2) is "1235".
    // The places before the point, unless a bound on them (the digits of
    // the whole part plus one, and the sign) leaves room for the decimals.
    const double magnitude = std::fabs(n.Number);
    int most = 1000;
    if (magnitude < 1e15) {
      most = n.Number < 0 ? 2 : 1;
      for (auto up = static_cast<uint64_t>(magnitude) + 1; up >= 10; up /= 10) ++most;
    }
    if (width - most - 1 < decimals) {
      const std::string whole = expr::FormatNumber(n.Number, 255, 0);
      const auto digits = static_cast<int>(whole.size() - whole.find_first_not_of(' '));
      const int room = width - digits - 1;  // places after the point
      if (room < decimals) decimals = std::max(0, room);
    }
  }
  return expr::FormatNumber(n.Number, width, decimals);
}

const TExprValue* CallNode::Val(const std::string& s) {
  size_t i = 0;
  while (i < s.size() && IsBlankChar(s[i])) ++i;
  int decimals = 0;
  double v = expr::ReadDecimal(std::string_view(s).substr(i), false, decimals);
  if (v == 0) v = 0;
  const int len = static_cast<int>(std::min<size_t>(s.size(), 255));
  const int width = decimals > 0 ? std::max(1, len - decimals - 1) : std::max(1, len);
  return Number(v, width, decimals, decimals == 0);
}

}  // namespace keyscope::expr
