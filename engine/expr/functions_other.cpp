// The rest of the functions: IIF (evaluated by CallNode::Eval), EMPTY,
// BETWEEN, MAX and MIN, DELETED and RECNO of the record, DESCEND.
#include "engine/base/settings.h"
#include "engine/expr/functions.h"

namespace keyscope::expr {

const TExprValue* CallNode::ApplyOther(Context& c) {
  switch (fn_) {
    case Fn::Iif:
      return nullptr;  // handled in Eval
    case Fn::Empty:
      SetLogical(v_, IsEmpty(A(0)));
      return &v_;
    case Fn::Between: {
      // Both limits are inclusive, since 0 satisfies either test. A result of -2 means that the
      // two values cannot be compared.
      const int lo = CompareValues(A(0), A(1)), hi = CompareValues(A(0), A(2));
      if (lo == -2 || hi == -2) return Fail();
      SetLogical(v_, lo >= 0 && hi <= 0);
      return &v_;
    }
    case Fn::Max:
    case Fn::Min: {
      const int cmp = CompareValues(A(0), A(1));
      if (cmp == -2) return Fail();
      // When both are equal the first argument stays, with its own width and decimals.
      const bool second = fn_ == Fn::Max ? cmp < 0 : cmp > 0;
      v_ = A(second ? 1 : 0);
      return &v_;
    }
    case Fn::Deleted:
      SetLogical(v_, !c.Blank && !c.Table->RecordBuffer.empty() && c.Table->RecordBuffer[0] == '*');
      return &v_;
    case Fn::Recno:
      // The addition is done in double, so a large record count cannot overflow an integer.
      return Number(c.Blank ? double(c.Table->RecCount) + 1 : double(c.Table->RecNo), 10, 0, true);
    case Fn::Descend:
      return Descend();
    default:
      break;
  }
  return Fail();
}

const TExprValue* CallNode::Descend() {
  const TExprValue& v = A(0);
  switch (v.Type) {
    case 'C':
      v_.Type = 'C';
      v_.Text.assign(v.Text);
      for (char& ch : v_.Text)
        ch = static_cast<char>(static_cast<uint8_t>(256 - static_cast<uint8_t>(ch)));
      return &v_;
    case 'N': {
      // Negating zero would give a negative zero, so zero is kept as it is.
      const double r = v.Number == 0 ? 0 : -v.Number;
      return Number(r, NumberLength(r), Settings().DecimalPlaces, false);
    }
    case 'D':
    case 'T':
      // A later day gives a smaller number: day 2451545 becomes 2780263. The time of a datetime
      // does not count.
      return Number(5231808.0 - v.Julian, 10, 0, true);
    case 'L':
      SetLogical(v_, !v.Logical);
      return &v_;
    default:
      return Fail();
  }
}

}  // namespace keyscope::expr
