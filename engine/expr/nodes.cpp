/*
 * Evaluates the nodes of a compiled expression against the record named by the caller's Context. A
 * parent asks its operands for their values, checks their types and writes the result into its own
 * v_, so a returned pointer holds until that same node is evaluated again. Null means that an
 * error has been reported, and parents pass it up unchanged. AppendText is a second path for text:
 * a concatenation lets both sides write straight into the caller's string, without filling the
 * buffers in between.
 */
#include "engine/expr/nodes.h"

#include <algorithm>
#include <cmath>

#include "engine/base/dbf_table.h"
#include "engine/base/errors.h"
#include "engine/base/settings.h"
#include "engine/expr/expr_text.h"

namespace keyscope::expr {

// Writes the record's bytes without going through v_. A blank field still gives its full length,
// so a blank field of length 5 adds 5 spaces and whatever follows keeps its column. A memo's text
// is not in the record, so it takes the way through Eval.
bool FieldNode::AppendText(Context& c, std::string& out) {
  if (fieldType_ == 'M') return Node::AppendText(c, out);
  const std::string_view raw = Raw(c);
  if (raw.empty())
    out.append(length_, ' ');
  else
    out.append(raw);
  return true;
}

const TExprValue* FieldNode::Eval(Context& c) {
  const std::string_view raw = Raw(c);
  const bool blank = raw.empty();
  switch (fieldType_) {
    case 'N':
    case 'F': {
      double d = 0;
      if (!raw.empty()) d = ReadNumber(raw);
      v_.Type = 'N';
      v_.Number = d;
      v_.Decimals = static_cast<int16_t>(decimals_);
      v_.Integer = decimals_ == 0;
      // Width counts the places before the point: length 10 with 2 decimals gives 10 - 2 - 1 = 7,
      // the last 1 being the point itself. At least 1 is kept when the decimals use up the whole
      // length.
      v_.Width = static_cast<int16_t>(decimals_ > 0 ? std::max<int>(1, int(length_) - decimals_ - 1)
                                                    : int(length_));
      return &v_;
    }
    case 'I':
      v_.Type = 'N';
      v_.Number = raw.empty() ? 0 : IntegerFieldValue(raw);
      v_.Decimals = 0, v_.Integer = true, v_.Width = 10;
      return &v_;
    case 'Y':
      v_.Type = 'N';
      v_.Number = raw.empty() ? 0 : CurrencyFieldValue(raw);
      v_.Decimals = 4, v_.Integer = false, v_.Width = 15;
      return &v_;
    case 'B':
      v_.Type = 'N';
      v_.Number = raw.empty() ? 0 : DoubleFieldValue(raw);
      v_.Decimals = static_cast<int16_t>(decimals_), v_.Integer = false, v_.Width = 10;
      return &v_;
    case 'D':
      SetDate(v_, raw.empty() ? 0 : ReadDate(raw));
      return &v_;
    case 'T':
      v_.Type = 'T';
      v_.Julian = 0, v_.Millis = 0;
      if (!raw.empty()) DateTimeFieldValue(raw, v_.Julian, v_.Millis);
      return &v_;
    case 'L':
      SetLogical(
          v_, !raw.empty() && (raw[0] == 'T' || raw[0] == 't' || raw[0] == 'Y' || raw[0] == 'y'));
      return &v_;
    case 'M':
      v_.Type = 'C';
      v_.Text.clear();
      if (blank) return &v_;
      {
        // The table reports a missing or damaged memo file itself.
        const int16_t before = LastError;
        // Cleared so that a failed read can be told from an older error: if it is still 0
        // afterwards, nothing was reported and this node reports its own Term. A successful read
        // puts the earlier value back.
        LastError = 0;
        const bool read = c.Table->MemoText(index_, v_.Text);
        if (!read) {
          if (LastError == 0) Report(Term);
          return nullptr;
        }
        LastError = before;
      }
      // An overlong memo is cut here, while a concatenation that grows past kMaxText is an error.
      if (v_.Text.size() > kMaxText) v_.Text.resize(kMaxText);
      return &v_;
    default:
      v_.Type = 'C';
      if (blank)
        v_.Text.assign(length_, ' ');
      else
        v_.Text.assign(raw.data(), raw.size());
      return &v_;
  }
}

double FieldNode::ReadNumber(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  int decimals = 0;
  return expr::ReadDecimal(s.substr(i), true, decimals);
}

int32_t FieldNode::ReadDate(std::string_view s) {
  if (s.size() < 8) return 0;
  int v[8];
  for (int i = 0; i < 8; ++i) {
    // The subtraction is unsigned, so a character below '0' wraps to a huge value and the one test
    // against 9 rejects both sides. Eight blanks therefore give 0, the empty date.
    const auto d = static_cast<unsigned>(static_cast<unsigned char>(s[i])) - '0';
    if (d > 9) return 0;
    v[i] = static_cast<int>(d);
  }
  return expr::DayOf(v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3], v[4] * 10 + v[5],
                     v[6] * 10 + v[7]);
}

const TExprValue* UnaryNode::Eval(Context& c) {
  const TExprValue* a = a_->Eval(c);
  if (!a) return nullptr;
  if (op_ == '!') {
    if (a->Type != 'L') return Mismatch();
    SetLogical(v_, !a->Logical);
    return &v_;
  }
  if (a->Type != 'N') return Mismatch();
  // The whole value is copied, so unary plus and minus keep the operand's decimals and
  // whole-number mark. Only a minus works out the width again.
  v_ = *a;
  if (op_ == '-') {
    v_.Number = -a->Number;
    if (v_.Number == 0) v_.Number = 0;  // no negative zero
    v_.Width = NumberLength(v_.Number);
  }
  return &v_;
}

// The parser calls this with static types, and BinaryNode::Eval calls it again with the actual
// ones when either side was 'U'. An undecided side makes the result undecided, which puts the
// check off until a record is read. Order matters for dates: a number plus a date is a date, but a
// number minus a date is a mismatch.
char ResultType(Op op, char a, char b) {
  if (a == 'U' || b == 'U') return 'U';
  const bool dateA = a == 'D' || a == 'T', dateB = b == 'D' || b == 'T';
  switch (op) {
    case Op::Add:
      if (a == 'C' && b == 'C') return 'C';
      if (a == 'N' && b == 'N') return 'N';
      if (dateA && b == 'N') return a;
      if (a == 'N' && dateB) return b;
      return 0;
    case Op::Sub:
      if (a == 'C' && b == 'C') return 'C';
      if (a == 'N' && b == 'N') return 'N';
      if (dateA && b == 'N') return a;
      if (dateA && dateB) return 'N';
      return 0;
    case Op::Mul:
    case Op::Div:
    case Op::Mod:
    case Op::Pow:
      return a == 'N' && b == 'N' ? 'N' : 0;
    case Op::Eq:
    case Op::ExactEq:
    case Op::Ne:
    case Op::Lt:
    case Op::Le:
    case Op::Gt:
    case Op::Ge:
      if (a == b || (dateA && dateB)) return 'L';
      return 0;
    case Op::Contains:
      return a == 'C' && b == 'C' ? 'L' : 0;
    case Op::And:
    case Op::Or:
      return a == 'L' && b == 'L' ? 'L' : 0;
  }
  return 0;
}

const TExprValue* BinaryNode::Eval(Context& c) {
  // The result of a_ stays valid while b_ is evaluated, because each node writes only to its own
  // buffer.
  const TExprValue* a = a_->Eval(c);
  if (!a) return nullptr;
  if (op_ == Op::And || op_ == Op::Or) {
    if (a->Type != 'L') return Mismatch();
    // The left side settles the result when it is true for OR or false for AND. The right side is
    // then not evaluated, so an error in it goes unreported. Otherwise the result is simply the
    // right side's value.
    if (a->Logical == (op_ == Op::Or)) {
      SetLogical(v_, a->Logical);
      return &v_;
    }
    const TExprValue* b = b_->Eval(c);
    if (!b) return nullptr;
    if (b->Type != 'L') return Mismatch();
    SetLogical(v_, b->Logical);
    return &v_;
  }
  const TExprValue* b = b_->Eval(c);
  if (!b) return nullptr;
  // Types the text decided need no second look.
  const char t = a_->Type != 'U' && b_->Type != 'U' ? Type : ResultType(op_, a->Type, b->Type);
  if (t == 0) return Mismatch();
  switch (op_) {
    case Op::Add:
      return Add(*a, *b);
    case Op::Sub:
      return Subtract(*a, *b);
    case Op::Mul:
      // Decimals add up, so 1.5 * 2.25 carries 3. The whole-number mark is dropped from 9.0e15 on,
      // just below 2^53, past which a double can no longer hold every whole number.
      SetNumber(v_, a->Number * b->Number, a->Decimals + b->Decimals,
                a->Integer && b->Integer && std::fabs(a->Number * b->Number) < 9.0e15);
      return &v_;
    case Op::Div:
    case Op::Mod:
    case Op::Pow:
      return Quotient(*a, *b);
    case Op::Eq:
      SetLogical(v_, CompareValues(*a, *b) == 0);
      return &v_;
    case Op::Ne:
      SetLogical(v_, CompareValues(*a, *b) != 0);
      return &v_;
    case Op::ExactEq:
      // Text must match byte for byte, length and trailing blanks included. Other types compare as
      // they do for Op::Eq.
      if (a->Type == 'C')
        SetLogical(v_, a->Text == b->Text);
      else
        SetLogical(v_, CompareValues(*a, *b) == 0);
      return &v_;
    case Op::Lt:
      SetLogical(v_, CompareValues(*a, *b) < 0);
      return &v_;
    case Op::Le:
      SetLogical(v_, CompareValues(*a, *b) <= 0);
      return &v_;
    case Op::Gt:
      SetLogical(v_, CompareValues(*a, *b) > 0);
      return &v_;
    case Op::Ge:
      SetLogical(v_, CompareValues(*a, *b) >= 0);
      return &v_;
    case Op::Contains:
      // The left text is looked for inside the right one. An empty text on either side gives
      // false, although find would report an empty left text as found.
      SetLogical(
          v_, !a->Text.empty() && !b->Text.empty() && b->Text.find(a->Text) != std::string::npos);
      return &v_;
    default:
      return Mismatch();
  }
}

bool BinaryNode::AppendText(Context& c, std::string& out) {
  if (op_ != Op::Add || Type != 'C') return Node::AppendText(c, out);
  if (!a_->AppendText(c, out) || !b_->AppendText(c, out)) return false;
  // The limit covers all of out, including what the caller had there before. Mismatch reports and
  // returns null, so the comparison yields false; out then still holds the text already appended.
  if (out.size() > kMaxText) return Mismatch() != nullptr;
  return true;
}

const TExprValue* BinaryNode::Add(const TExprValue& a, const TExprValue& b) {
  if (a.Type == 'C') {
    if (a.Text.size() + b.Text.size() > kMaxText) return Mismatch();
    v_.Type = 'C';
    v_.Text.assign(a.Text);
    v_.Text.append(b.Text);
    return &v_;
  }
  if (a.Type == 'N' && b.Type == 'N') {
    SetNumber(v_, a.Number + b.Number, std::max(a.Decimals, b.Decimals),
              a.Integer && b.Integer && std::fabs(a.Number + b.Number) < 9.0e15);
    return &v_;
  }
  const TExprValue& d = a.Type == 'N' ? b : a;
  const double n = a.Type == 'N' ? a.Number : b.Number;
  return Shift(d, n);
}

const TExprValue* BinaryNode::Shift(const TExprValue& d, double n) {
  // Checked before any conversion, so that the casts to int32_t below work only on values in
  // range.
  if (!std::isfinite(n) || std::fabs(n) > 1e9) return Mismatch();
  if (d.Type == 'D') {
    // The fraction of a day is dropped toward zero: adding 1.9 moves a date by 1 day, adding -1.9
    // moves it back by 1.
    const double day = double(d.Julian) + std::trunc(n);
    if (std::fabs(day) > kMaxDay) return Mismatch();
    SetDate(v_, static_cast<int32_t>(day));
    return &v_;
  }
  const double ms = Moment(d) + std::round(n * 1000);
  if (!std::isfinite(ms) || std::fabs(ms / 86400000.0) > kMaxDay) return Mismatch();
  v_.Type = 'T';
  // Rounding down rather than toward zero keeps Millis from going negative. For example, 23:59:59
  // on day 100 plus 2 seconds gives 86401000 ms past the start of day 100, which becomes day 101
  // with Millis 1000.
  v_.Julian = static_cast<int32_t>(std::floor(ms / 86400000.0));
  v_.Millis = static_cast<int32_t>(ms - double(v_.Julian) * 86400000.0);
  return &v_;
}

const TExprValue* BinaryNode::Subtract(const TExprValue& a, const TExprValue& b) {
  // "AB  " - "CD" gives "ABCD  ": keep is 2, and the 2 blanks return at the end, so the length is
  // that of a plain concatenation. For an all-blank left side find_last_not_of returns npos, and
  // adding 1 wraps keep to 0.
  if (a.Type == 'C') {
    // The left side's trailing blanks move to the end.
    const size_t keep = a.Text.find_last_not_of(' ') + 1;
    if (a.Text.size() + b.Text.size() > kMaxText) return Mismatch();
    v_.Type = 'C';
    v_.Text.assign(a.Text, 0, keep);
    v_.Text.append(b.Text);
    v_.Text.append(a.Text.size() - keep, ' ');
    return &v_;
  }
  if (a.Type == 'N') {
    SetNumber(v_, a.Number - b.Number, std::max(a.Decimals, b.Decimals),
              a.Integer && b.Integer && std::fabs(a.Number - b.Number) < 9.0e15);
    return &v_;
  }
  if (b.Type == 'N') return Shift(a, -b.Number);
  if (a.Type == 'D' && b.Type == 'D') {
    SetNumber(v_, double(a.Julian) - double(b.Julian), 0, true);
    return &v_;
  }
  // At least one side is a datetime here, so the difference is in seconds, whereas two dates
  // differ in days.
  SetNumber(v_, (Moment(a) - Moment(b)) / 1000.0, 0, false);
  v_.Decimals = 0;
  return &v_;
}

const TExprValue* BinaryNode::Quotient(const TExprValue& a, const TExprValue& b) {
  double r;
  if (op_ == Op::Pow) {
    r = std::pow(a.Number, b.Number);
  } else if (b.Number == 0) {
    r = 0;  // xBase's zero divisor gives 0
  } else if (op_ == Op::Div) {
    r = a.Number / b.Number;
  } else {
    r = std::fmod(a.Number, b.Number);
  }
  // A power can be infinite or not a number, as with 0 ** -1 or a negative base under a fractional
  // exponent; both become 0.
  if (!std::isfinite(r)) r = 0;
  // Only literals can give a whole number here: 6 / 3 does, 7 / 2 does not, and a field holding 6
  // divided by 3 does not either.
  const bool whole =
      wholeLiterals_ && a.Integer && b.Integer && r == std::trunc(r) && std::fabs(r) < 9.0e15;
  SetNumber(v_, r, Settings().DecimalPlaces, whole);
  return &v_;
}

}  // namespace keyscope::expr
