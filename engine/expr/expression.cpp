// The expression compiler and its evaluation.
//
// The compiler is a recursive-descent parser over the text, xBase precedence
// from the loosest: .OR.; .AND.; .NOT. and !; the comparisons; + and -; * /
// and %; ** and ^; unary + and -; parentheses. It builds a tree of nodes,
// each keeping its own value buffer so that an evaluation allocates nothing
// once the buffers have grown. Field nodes hold the field's offset, length,
// type and decimals; types are checked as the tree is built wherever the
// text decides them, and again per record where an IIF's branches differ.

#include "engine/expr/expression.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/base/dbf_table.h"
#include "engine/base/errors.h"
#include "engine/base/platform.h"
#include "engine/base/table_file.h"
#include "engine/base/text.h"
#include "engine/expr/dates.h"
#include "engine/expr/expr_text.h"

namespace keyscope {

std::function<void(const std::string& note)> ExprNoteHandler;

int DisplayWidth(const TExprValue& v) {
  return v.Decimals > 0 ? v.Width + v.Decimals + 1 : v.Width;
}

std::string NumberToStr(double n, int width, int decimals) {
  return expr::FormatNumber(n, width, decimals);
}

std::string MemoryVariableKey(std::string_view name) {
  std::string s;
  for (char c : name) s += c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
  if (s.rfind("M.", 0) == 0)
    s.erase(0, 2);
  else if (s.rfind("M->", 0) == 0)
    s.erase(0, 3);
  if (s.empty() || !(s[0] == '_' || (s[0] >= 'A' && s[0] <= 'Z'))) return {};
  for (char c : s)
    if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return {};
  return s;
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
      std::snprintf(buf, sizeof buf, "%.8f", double(v.Julian) + v.Millis / 86400000.0);
      return buf;
    }
    default:
      return v.Text;
  }
}

TExprDialect DefaultDialect(std::string_view typeCode) {
  if (typeCode == "CDX") return TExprDialect::FoxPro;
  if (typeCode == "NTX") return TExprDialect::Clipper;
  return TExprDialect::dBase;
}

namespace {

constexpr size_t kMaxText = 65535;  // the longest text a value may hold
constexpr double kMaxDay = 1e9;     // the largest day number date arithmetic gives
constexpr int kMaxDecimals = 99;    // decimals a number carries at most
constexpr int kMaxDepth = 1000;     // the deepest tree an expression may build
constexpr int kMaxNesting =
    600;  // parser levels: 3 for each parenthesis or call, 1 for each unary operator

void Report(std::string_view term) {
  ReportError(kErrExpression, kSubExpression, std::string(term));
}

char Upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

std::string UpperAscii(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = Upper(c);
  return r;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Upper(a[i]) != Upper(b[i])) return false;
  return true;
}

// The static type letter of a field type.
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

// xBase's length of a computed number: 10 places, 20 for large values.
int16_t NumberLength(double d) {
  return (d >= 1e10 || d <= -1e9) ? 20 : 10;
}

void SetNumber(TExprValue& v, double d, int decimals, bool integer) {
  v.Type = 'N';
  v.Number = d;
  v.Decimals = static_cast<int16_t>(integer ? 0 : std::clamp(decimals, 0, kMaxDecimals));
  v.Integer = integer;
  v.Width = NumberLength(d);
}

void SetLogical(TExprValue& v, bool b) {
  v.Type = 'L';
  v.Logical = b;
}

void SetDate(TExprValue& v, int32_t day) {
  v.Type = 'D';
  v.Julian = day;
  v.Millis = 0;
}

bool IsBlankChar(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsEmpty(const TExprValue& v) {
  switch (v.Type) {
    case 'C':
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

// String comparison under SET EXACT: <0, 0, >0.
int CompareText(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  const int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  if (c != 0) return c;
  if (a.size() == b.size()) return 0;
  if (Settings().ExactCompare) {
    // The longer side's tail counts against blanks.
    const std::string_view tail = a.size() > b.size() ? a.substr(n) : b.substr(n);
    for (char ch : tail) {
      const int d = static_cast<unsigned char>(ch) - ' ';
      if (d != 0) return a.size() > b.size() ? d : -d;
    }
    return 0;
  }
  // Only as many characters as the right side has count.
  return a.size() > b.size() ? 0 : -1;
}

int Sign(double d) {
  return d < 0 ? -1 : d > 0 ? 1 : 0;
}

// The time of a date or datetime value in milliseconds from day 0.
double Moment(const TExprValue& v) {
  return double(v.Julian) * 86400000.0 + v.Millis;
}

// -2 when the types cannot be compared.
int CompareValues(const TExprValue& a, const TExprValue& b) {
  if (a.Type == 'C' && b.Type == 'C') return Sign(CompareText(a.Text, b.Text));
  if (a.Type == 'N' && b.Type == 'N') return a.Number < b.Number ? -1 : a.Number > b.Number ? 1 : 0;
  if ((a.Type == 'D' || a.Type == 'T') && (b.Type == 'D' || b.Type == 'T'))
    return Sign(Moment(a) - Moment(b));
  if (a.Type == 'L' && b.Type == 'L') return int(a.Logical) - int(b.Logical);
  return -2;
}

// Copies what the value's type uses, keeping out's text buffer.
void CopyValue(const TExprValue& v, TExprValue& out) {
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

struct Context {
  TTableFile* Table = nullptr;
  bool Blank = false;  // the blank record past the end
};

class Node {
 public:
  virtual ~Node() = default;
  // The value, or null after a report.
  virtual const TExprValue* Eval(Context& c) = 0;
  // A text value appended to out (the node's Type is 'C'); false after a
  // report. Concatenations of fields and functions of fields write each
  // byte once this way.
  virtual bool AppendText(Context& c, std::string& out) {
    const TExprValue* v = Eval(c);
    if (!v) return false;
    if (v->Type != 'C') {
      Report(Term);
      return false;
    }
    out.append(v->Text);
    return true;
  }
  // The value copied into out; false after a report.
  virtual bool EvalInto(Context& c, TExprValue& out) {
    const TExprValue* v = Eval(c);
    if (!v) return false;
    CopyValue(*v, out);
    return true;
  }

  char Type = 'U';        // static result type; 'U' when the record decides
  int Depth = 1;          // levels of the tree below and including this node
  bool Constant = false;  // a literal, or folded from literals
  bool Volatile = false;
  std::string Term;  // the text naming this node in a report

 protected:
  TExprValue v_;
};

using NodePtr = std::unique_ptr<Node>;

class ConstNode : public Node {
 public:
  explicit ConstNode(TExprValue v) {
    v_ = std::move(v);
    Type = v_.Type;
    Constant = true;
  }
  const TExprValue* Eval(Context&) override { return &v_; }
};

class FieldNode : public Node {
 public:
  FieldNode(int index, char fieldType, size_t offset, size_t length, int decimals)
      : index_(index),
        fieldType_(fieldType),
        offset_(offset),
        length_(length),
        decimals_(decimals) {
    Type = ValueTypeOfField(fieldType);
  }

  bool Nullable = false;  // the table keeps null flags for the field
  int Index() const { return index_; }

  char FieldType() const { return fieldType_; }

  // The field's bytes in the current record; empty for a blank or null field.
  std::string_view Raw(const Context& c) const {
    const std::string& rec = c.Table->RecordBuffer;
    const bool blank =
        c.Blank || offset_ + length_ > rec.size() || (Nullable && c.Table->FieldIsNull(index_));
    return blank ? std::string_view() : std::string_view(rec).substr(offset_, length_);
  }

  bool AppendText(Context& c, std::string& out) override {
    if (fieldType_ == 'M') return Node::AppendText(c, out);
    const std::string_view raw = Raw(c);
    if (raw.empty())
      out.append(length_, ' ');
    else
      out.append(raw);
    return true;
  }

  const TExprValue* Eval(Context& c) override {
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
        v_.Width = static_cast<int16_t>(
            decimals_ > 0 ? std::max<int>(1, int(length_) - decimals_ - 1) : int(length_));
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
          LastError = 0;
          const bool read = c.Table->MemoText(index_, v_.Text);
          if (!read) {
            if (LastError == 0) Report(Term);
            return nullptr;
          }
          LastError = before;
        }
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

 private:
  // A number field's text: leading blanks, a sign, digits with '.' or ','
  // as the point; the correctly rounded double ("-0.00" keeps its sign).
  static double ReadNumber(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    int decimals = 0;
    return expr::ReadDecimal(s.substr(i), true, decimals);
  }
  static int32_t ReadDate(std::string_view s) {
    // YYYYMMDD; anything else is the empty date.
    if (s.size() < 8) return 0;
    int v[8];
    for (int i = 0; i < 8; ++i) {
      const auto d = static_cast<unsigned>(static_cast<unsigned char>(s[i])) - '0';
      if (d > 9) return 0;
      v[i] = static_cast<int>(d);
    }
    return expr::DayOf(v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3], v[4] * 10 + v[5],
                       v[6] * 10 + v[7]);
  }

  int index_;
  char fieldType_;
  size_t offset_, length_;
  int decimals_;
};

// .NOT., unary minus and plus.
class UnaryNode : public Node {
 public:
  UnaryNode(char op, NodePtr a) : op_(op), a_(std::move(a)) {
    Type = a_->Type;
    Depth = a_->Depth + 1;
    Volatile = a_->Volatile;
  }
  const TExprValue* Eval(Context& c) override {
    const TExprValue* a = a_->Eval(c);
    if (!a) return nullptr;
    if (op_ == '!') {
      if (a->Type != 'L') return Mismatch();
      SetLogical(v_, !a->Logical);
      return &v_;
    }
    if (a->Type != 'N') return Mismatch();
    v_ = *a;
    if (op_ == '-') {
      v_.Number = -a->Number;
      if (v_.Number == 0) v_.Number = 0;  // no negative zero
      v_.Width = NumberLength(v_.Number);
    }
    return &v_;
  }

 private:
  const TExprValue* Mismatch() {
    Report(Term);
    return nullptr;
  }
  char op_;
  NodePtr a_;
};

enum class Op { Add, Sub, Mul, Div, Mod, Pow, Eq, ExactEq, Ne, Lt, Le, Gt, Ge, Contains, And, Or };

// The result type of a binary operation on two known types; 0 for a mismatch.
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

class BinaryNode : public Node {
 public:
  BinaryNode(Op op, NodePtr a, NodePtr b, char type) : op_(op), a_(std::move(a)), b_(std::move(b)) {
    Type = type;
    Volatile = a_->Volatile || b_->Volatile;
    Depth = std::max(a_->Depth, b_->Depth) + 1;
    // Whole literals divide into a whole number where they can.
    wholeLiterals_ = a_->Constant && b_->Constant && a_->Type == 'N' && b_->Type == 'N';
  }

  const TExprValue* Eval(Context& c) override {
    const TExprValue* a = a_->Eval(c);
    if (!a) return nullptr;
    if (op_ == Op::And || op_ == Op::Or) {
      if (a->Type != 'L') return Mismatch();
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
        SetLogical(
            v_, !a->Text.empty() && !b->Text.empty() && b->Text.find(a->Text) != std::string::npos);
        return &v_;
      default:
        return Mismatch();
    }
  }

 private:
  const TExprValue* Mismatch() {
    Report(Term);
    return nullptr;
  }

  // A concatenation appends both sides straight to the caller's text.
  bool AppendText(Context& c, std::string& out) override {
    if (op_ != Op::Add || Type != 'C') return Node::AppendText(c, out);
    if (!a_->AppendText(c, out) || !b_->AppendText(c, out)) return false;
    if (out.size() > kMaxText) return Mismatch() != nullptr;
    return true;
  }

  const TExprValue* Add(const TExprValue& a, const TExprValue& b) {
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

  // A date moved by n days, a datetime by n seconds.
  // A result outside the days a date can hold is an error of the operator.
  const TExprValue* Shift(const TExprValue& d, double n) {
    if (!std::isfinite(n) || std::fabs(n) > 1e9) return Mismatch();
    if (d.Type == 'D') {
      const double day = double(d.Julian) + std::trunc(n);
      if (std::fabs(day) > kMaxDay) return Mismatch();
      SetDate(v_, static_cast<int32_t>(day));
      return &v_;
    }
    const double ms = Moment(d) + std::round(n * 1000);
    if (!std::isfinite(ms) || std::fabs(ms / 86400000.0) > kMaxDay) return Mismatch();
    v_.Type = 'T';
    v_.Julian = static_cast<int32_t>(std::floor(ms / 86400000.0));
    v_.Millis = static_cast<int32_t>(ms - double(v_.Julian) * 86400000.0);
    return &v_;
  }

  const TExprValue* Subtract(const TExprValue& a, const TExprValue& b) {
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
    SetNumber(v_, (Moment(a) - Moment(b)) / 1000.0, 0, false);
    v_.Decimals = 0;
    return &v_;
  }

  const TExprValue* Quotient(const TExprValue& a, const TExprValue& b) {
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
    if (!std::isfinite(r)) r = 0;
    const bool whole =
        wholeLiterals_ && a.Integer && b.Integer && r == std::trunc(r) && std::fabs(r) < 9.0e15;
    SetNumber(v_, r, Settings().DecimalPlaces, whole);
    return &v_;
  }

  Op op_;
  NodePtr a_, b_;
  bool wholeLiterals_ = false;
};

enum class Fn {
  Alltrim,
  Trim,
  Ltrim,
  Upper,
  Lower,
  Padr,
  Padl,
  Padc,
  Substr,
  Left,
  Right,
  Len,
  At,
  Strtran,
  Replicate,
  Space,
  Chr,
  Asc,
  Str,
  Strzero,
  Val,
  Transform,
  Dtos,
  Dtoc,
  Ctod,
  Year,
  Month,
  Day,
  Date,
  Ttoc,
  Iif,
  Empty,
  Between,
  Max,
  Min,
  Int,
  Round,
  Abs,
  Deleted,
  Recno,
  Descend
};

constexpr uint8_t kFox = 1, kClip = 2, kDb = 4, kAll = 7;

struct FnInfo {
  const char* Name;
  Fn Id;
  int8_t MinArgs, MaxArgs;
  uint8_t Dialects;
  bool ClipperReserved;  // Clipper accepts a cut to 4 letters or more
};

const FnInfo kFunctions[] = {
    {"ALLTRIM", Fn::Alltrim, 1, 1, kAll, false},
    {"TRIM", Fn::Trim, 1, 1, kAll, true},
    {"RTRIM", Fn::Trim, 1, 1, kAll, true},
    {"LTRIM", Fn::Ltrim, 1, 1, kAll, true},
    {"UPPER", Fn::Upper, 1, 1, kAll, true},
    {"LOWER", Fn::Lower, 1, 1, kAll, true},
    {"PADR", Fn::Padr, 2, 3, kAll, false},
    {"PADL", Fn::Padl, 2, 3, kAll, false},
    {"PADC", Fn::Padc, 2, 3, kAll, false},
    {"PAD", Fn::Padr, 2, 3, kClip, false},
    {"SUBSTR", Fn::Substr, 2, 3, kAll, true},
    {"LEFT", Fn::Left, 2, 2, kAll, true},
    {"RIGHT", Fn::Right, 2, 2, kAll, false},
    {"LEN", Fn::Len, 1, 1, kAll, true},
    {"AT", Fn::At, 2, 2, kAll, true},
    {"STRTRAN", Fn::Strtran, 2, 5, kAll, false},
    {"REPLICATE", Fn::Replicate, 2, 2, kAll, true},
    {"SPACE", Fn::Space, 1, 1, kAll, true},
    {"CHR", Fn::Chr, 1, 1, kAll, true},
    {"ASC", Fn::Asc, 1, 1, kAll, true},
    {"STR", Fn::Str, 1, 3, kAll, true},
    {"STRZERO", Fn::Strzero, 1, 3, kClip, false},
    {"VAL", Fn::Val, 1, 1, kAll, true},
    {"TRANSFORM", Fn::Transform, 1, 2, kAll, true},
    {"DTOS", Fn::Dtos, 1, 1, kAll, true},
    {"DTOC", Fn::Dtoc, 1, 2, kAll, true},
    {"CTOD", Fn::Ctod, 1, 1, kAll, true},
    {"YEAR", Fn::Year, 1, 1, kAll, true},
    {"MONTH", Fn::Month, 1, 1, kAll, true},
    {"DAY", Fn::Day, 1, 1, kAll, true},
    {"DATE", Fn::Date, 0, 0, kAll, true},
    {"TTOC", Fn::Ttoc, 1, 2, kAll, false},
    {"IIF", Fn::Iif, 3, 3, kAll, false},
    {"IF", Fn::Iif, 3, 3, kClip, false},
    {"EMPTY", Fn::Empty, 1, 1, kAll, true},
    {"BETWEEN", Fn::Between, 3, 3, kAll, false},
    {"MAX", Fn::Max, 2, 2, kAll, true},
    {"MIN", Fn::Min, 2, 2, kAll, true},
    {"INT", Fn::Int, 1, 1, kAll, true},
    {"ROUND", Fn::Round, 2, 2, kAll, true},
    {"ABS", Fn::Abs, 1, 1, kAll, true},
    {"DELETED", Fn::Deleted, 0, 0, kAll, true},
    {"RECNO", Fn::Recno, 0, 0, kAll, true},
    {"DESCEND", Fn::Descend, 1, 1, kClip, false},
};

const FnInfo* FindInfo(std::string_view name) {
  for (const FnInfo& f : kFunctions)
    if (name == f.Name) return &f;
  return nullptr;
}

uint8_t DialectBit(TExprDialect d) {
  return d == TExprDialect::FoxPro ? kFox : d == TExprDialect::Clipper ? kClip : kDb;
}

// The eleven original functions are found by where their name first occurs
// in this text, so that their old abbreviations (UP, SUB, DE, REC) keep working.
constexpr std::string_view kOriginalNames = "DTOCDTOSSUBSTRUPPERLEFTRIGHTDELETEDRECNODATEEMPTY";

const FnInfo* LookUpFunction(std::string_view written, TExprDialect dialect) {
  const std::string name = UpperAscii(written);
  if (name.empty()) return nullptr;
  const size_t at = kOriginalNames.find(name);
  if (at != std::string_view::npos) {
    static constexpr std::pair<size_t, const char*> kPositions[] = {
        {0, "DTOC"},   {4, "DTOS"},     {8, "SUBSTR"}, {11, "STR"},  {14, "UPPER"}, {19, "LEFT"},
        {23, "RIGHT"}, {28, "DELETED"}, {35, "RECNO"}, {40, "DATE"}, {44, "EMPTY"}};
    for (auto [pos, full] : kPositions)
      if (pos == at) return FindInfo(full);
  }
  const uint8_t bit = DialectBit(dialect);
  for (const FnInfo& f : kFunctions)
    if ((f.Dialects & bit) && name == f.Name) return &f;
  if (name.size() < 4) return nullptr;
  for (const FnInfo& f : kFunctions) {
    if (!(f.Dialects & bit)) continue;
    if (dialect == TExprDialect::Clipper && !f.ClipperReserved) continue;
    if (std::string_view(f.Name).starts_with(name)) return &f;
  }
  return nullptr;
}

// Clipper's UPPER and LOWER: a-z or A-Z only, eight bytes at a time. A byte
// changes when it is below 0x80 and in the range; its 0x20 bit flips.
void SwapAsciiCase(const char* from, char* to, size_t n, bool upper) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const uint64_t first = (upper ? 'a' : 'A') * kOnes, last = (upper ? 'z' : 'Z') * kOnes;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    std::memcpy(&x, from + i, 8);
    const uint64_t low = x & ~kHigh;
    const uint64_t atLeast = low + (kHigh - first);        // high bit: byte >= first
    const uint64_t beyond = low + (kHigh - last - kOnes);  // high bit: byte > last
    const uint64_t in = (atLeast ^ beyond) & ~x & kHigh;
    x ^= in >> 2;
    std::memcpy(to + i, &x, 8);
  }
  const auto a = static_cast<uint8_t>(upper ? 'a' : 'A');
  for (; i < n; ++i) {
    const auto ch = static_cast<uint8_t>(from[i]);
    to[i] = static_cast<char>(static_cast<uint8_t>(ch - a) < 26 ? ch ^ 0x20 : ch);
  }
}

// The lead bytes of the double-byte code pages that FoxPro marks in a
// table's header (byte 29): 0x7B Japanese 932 (Shift-JIS), 0x79 Korean 949,
// 0x7A Chinese 936 (GBK) and 0x78 Chinese 950 (Big5). A lead byte and the
// byte after it are one character, whatever that byte is.
using TLeadByte = bool (*)(uint8_t b);
bool ShiftJisLead(uint8_t b) {
  return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}
bool DoubleByteLead(uint8_t b) {
  return b >= 0x81 && b <= 0xFE;
}
TLeadByte LeadBytesOf(const TTableFile* table) {
  if (table == nullptr) return nullptr;
  switch (table->HeaderImage[29]) {
    case 0x7B:
      return ShiftJisLead;
    case 0x78:
    case 0x79:
    case 0x7A:
      return DoubleByteLead;
    default:
      return nullptr;
  }
}

// s through a case table, the two bytes of a double-byte character as they are.
void MapCase(const uint8_t* table, TLeadByte lead, const char* from, char* to, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const auto b = static_cast<uint8_t>(from[i]);
    if (lead != nullptr && lead(b) && i + 1 < n) {
      to[i] = from[i];
      to[i + 1] = from[i + 1];
      ++i;
    } else {
      to[i] = table ? static_cast<char>(table[b]) : from[i];
    }
  }
}

class CallNode : public Node {
 public:
  TLeadByte Lead = nullptr;  // the table's double-byte code page, if it has one
  CallNode(const FnInfo& info, std::vector<NodePtr> args, TExprDialect dialect)
      : fn_(info.Id), args_(std::move(args)), dialect_(dialect) {
    for (const NodePtr& a : args_) {
      Volatile = Volatile || a->Volatile;
      Depth = std::max(Depth, a->Depth + 1);
    }
    if (fn_ == Fn::Date) Volatile = true;
    values_.resize(args_.size());
    auto* f = args_.size() == 1 ? dynamic_cast<FieldNode*>(args_[0].get()) : nullptr;
    if (f && fn_ == Fn::Dtos && f->FieldType() == 'D') dtosField_ = f;
    if (f && (fn_ == Fn::Upper || fn_ == Fn::Lower) && f->FieldType() == 'C') caseField_ = f;
  }

  // The static type, or 0 when the argument types are wrong for the function.
  char Check() const {
    auto t = [this](size_t i) { return i < args_.size() ? args_[i]->Type : 'U'; };
    auto is = [&](size_t i, std::string_view types) {
      return i >= args_.size() || t(i) == 'U' || types.find(t(i)) != std::string_view::npos;
    };
    switch (fn_) {
      case Fn::Alltrim:
      case Fn::Trim:
      case Fn::Ltrim:
      case Fn::Upper:
      case Fn::Lower:
        return is(0, "C") ? 'C' : 0;
      case Fn::Padr:
      case Fn::Padl:
      case Fn::Padc:
        return is(0, "CNDLT") && is(1, "N") && is(2, "C") ? 'C' : 0;
      case Fn::Substr:
        return is(0, "C") && is(1, "N") && is(2, "N") ? 'C' : 0;
      case Fn::Left:
      case Fn::Right:
        return is(0, "C") && is(1, "N") ? 'C' : 0;
      case Fn::Len:
        return is(0, "C") ? 'N' : 0;
      case Fn::At:
        return is(0, "C") && is(1, "C") ? 'N' : 0;
      case Fn::Strtran:
        return is(0, "C") && is(1, "C") && is(2, "C") && is(3, "N") && is(4, "N") ? 'C' : 0;
      case Fn::Replicate:
        return is(0, "C") && is(1, "N") ? 'C' : 0;
      case Fn::Space:
      case Fn::Chr:
        return is(0, "N") ? 'C' : 0;
      case Fn::Asc:
        return is(0, "C") ? 'N' : 0;
      case Fn::Str:
      case Fn::Strzero:
        return is(0, "N") && is(1, "N") && is(2, "N") ? 'C' : 0;
      case Fn::Val:
        return is(0, "C") ? 'N' : 0;
      case Fn::Transform:
        return is(0, "CNDLT") && is(1, "C") ? 'C' : 0;
      case Fn::Dtos:
        return is(0, "DT") ? 'C' : 0;
      case Fn::Dtoc:
        return is(0, "DT") && is(1, "N") ? 'C' : 0;
      case Fn::Ctod:
        return is(0, "C") ? 'D' : 0;
      case Fn::Year:
      case Fn::Month:
      case Fn::Day:
        return is(0, "DT") ? 'N' : 0;
      case Fn::Date:
        return 'D';
      case Fn::Ttoc:
        return is(0, "DT") && is(1, "N") ? 'C' : 0;
      case Fn::Iif:
        if (!is(0, "L")) return 0;
        return t(1) == t(2) ? t(1) : 'U';
      case Fn::Empty:
        return 'L';
      case Fn::Between:
        if (ResultType(Op::Le, t(0), t(1)) == 0 || ResultType(Op::Le, t(0), t(2)) == 0) return 0;
        return 'L';
      case Fn::Max:
      case Fn::Min:
        if (!is(0, "CNDLT") || ResultType(Op::Lt, t(0), t(1)) == 0) return 0;
        return t(0) == t(1) ? t(0) : 'U';
      case Fn::Int:
      case Fn::Abs:
        return is(0, "N") ? 'N' : 0;
      case Fn::Round:
        return is(0, "N") && is(1, "N") ? 'N' : 0;
      case Fn::Deleted:
        return 'L';
      case Fn::Recno:
        return 'N';
      case Fn::Descend:
        if (!is(0, "CNDLT")) return 0;
        return t(0) == 'C' ? 'C' : t(0) == 'L' ? 'L' : t(0) == 'U' ? 'U' : 'N';
    }
    return 0;
  }

  bool AppendText(Context& c, std::string& out) override {
    if (dtosField_) {
      const std::string_view raw = dtosField_->Raw(c);
      if (IsPlainDate(raw)) {
        out.append(raw);
        return true;
      }
    }
    if (caseField_ && dialect_ == TExprDialect::Clipper) {
      const std::string_view raw = caseField_->Raw(c);
      if (!raw.empty()) {
        const size_t at = out.size();
        out.resize(at + raw.size());
        SwapAsciiCase(raw.data(), out.data() + at, raw.size(), fn_ == Fn::Upper);
        return true;
      }
    }
    return Node::AppendText(c, out);
  }

  const TExprValue* Eval(Context& c) override {
    // DTOS of a date field whose bytes already are a valid YYYYMMDD.
    if (dtosField_) {
      const std::string_view raw = dtosField_->Raw(c);
      if (IsPlainDate(raw)) return Text(raw);
    }
    // UPPER and LOWER of a character field translate its bytes directly.
    if (caseField_) {
      const std::string_view raw = caseField_->Raw(c);
      if (!raw.empty()) {
        v_.Type = 'C';
        v_.Text.resize(raw.size());
        char* to = v_.Text.data();
        const size_t n = raw.size();
        if (dialect_ == TExprDialect::Clipper) {
          SwapAsciiCase(raw.data(), to, n, fn_ == Fn::Upper);
        } else {
          MapCase(CaseTable(fn_ == Fn::Upper), Lead, raw.data(), to, n);
        }
        return &v_;
      }
    }
    // IIF evaluates only the branch it takes.
    if (fn_ == Fn::Iif) {
      const TExprValue* cond = args_[0]->Eval(c);
      if (!cond) return nullptr;
      if (cond->Type != 'L') return Fail();
      return args_[cond->Logical ? 1 : 2]->Eval(c);
    }
    for (size_t i = 0; i < args_.size(); ++i) {
      values_[i] = args_[i]->Eval(c);
      if (!values_[i]) return nullptr;
    }
    return Apply(c);
  }

 private:
  const TExprValue* Fail() {
    Report(Term);
    return nullptr;
  }
  const TExprValue& A(size_t i) const { return *values_[i]; }
  bool Has(size_t i) const { return i < values_.size(); }
  bool ArgIs(size_t i, char type) const { return Has(i) && A(i).Type == type; }

  // A count argument, clamped to what a text may hold.
  static int64_t Count(const TExprValue& v) {
    if (!std::isfinite(v.Number)) return 0;
    return static_cast<int64_t>(std::max(-1e9, std::min(1e9, std::trunc(v.Number))));
  }

  const TExprValue* Text(std::string_view s) {
    v_.Type = 'C';
    v_.Text.assign(s);
    return &v_;
  }
  const TExprValue* Number(double d, int width, int decimals, bool integer) {
    v_.Type = 'N';
    v_.Number = d;
    v_.Width = static_cast<int16_t>(width);
    v_.Decimals = static_cast<int16_t>(decimals);
    v_.Integer = integer;
    return &v_;
  }

  // The text PADR, PADL and PADC pad: numbers without their leading blanks,
  // dates in their DTOC form.
  std::string PadSource(const TExprValue& v) const {
    switch (v.Type) {
      case 'C':
        return v.Text;
      case 'N': {
        // Visual FoxPro's Help, PADL( ) | PADR( ) | PADC( ): "eExpression
        // ... numeric" is padded as TRANSFORM(eExpression) gives it, its
        // decimals kept (PADL(12.5, 6) is "  12.5", not a rounded STR).
        if (dialect_ == TExprDialect::FoxPro) return FoxNumberText(v);
        std::string s = StrDefault(v);
        return s.substr(std::min(s.size(), s.find_first_not_of(' ')));
      }
      case 'D':
        return expr::DayToDtoc(v.Julian);
      case 'T':
        return expr::DayToDtoc(v.Julian);
      default:
        return {};
    }
  }

  // Visual FoxPro's Help, TRANSFORM( ): without cFormatCodes a number
  // becomes its digits with the decimals it carries (a field's own, a
  // computed value's), no leading blanks: TRANSFORM(12.50) is "12.50".
  static std::string FoxNumberText(const TExprValue& v) {
    const int decimals = std::clamp<int>(v.Decimals, 0, 30);
    std::string s = expr::FormatNumber(v.Number, 255, decimals);
    return s.substr(std::min(s.size(), s.find_first_not_of(' ')));
  }

  // Clipper changes only a-z and A-Z; the others go by the engine's case tables.
  const uint8_t* CaseTable(bool upper) const {
    static const auto ascii = [] {
      std::array<std::array<uint8_t, 256>, 2> t{};
      for (int i = 0; i < 256; ++i) {
        t[0][static_cast<size_t>(i)] = static_cast<uint8_t>(i >= 'A' && i <= 'Z' ? i + 32 : i);
        t[1][static_cast<size_t>(i)] = static_cast<uint8_t>(i >= 'a' && i <= 'z' ? i - 32 : i);
      }
      return t;
    }();
    if (dialect_ == TExprDialect::Clipper) return ascii[upper ? 1 : 0].data();
    return upper ? UpperTable : LowerTable;
  }

  std::string StrDefault(const TExprValue& v) const {
    if (dialect_ == TExprDialect::Clipper)
      return expr::FormatNumber(v.Number, DisplayWidth(v), v.Decimals);
    return expr::FormatNumber(v.Number, 10, 0);
  }

  std::string StrOf() const {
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
      const std::string whole = expr::FormatNumber(n.Number, 255, 0);
      const auto digits = static_cast<int>(whole.size() - whole.find_first_not_of(' '));
      const int room = width - digits - 1;  // places after the point
      if (room < decimals) decimals = std::max(0, room);
    }
    return expr::FormatNumber(n.Number, width, decimals);
  }

  const TExprValue* Apply(Context& c) {
    // Argument types the text could not decide are checked here.
    for (size_t i = 0; i < values_.size(); ++i)
      if (args_[i]->Type == 'U' && !ArgTypeFits(i)) return Fail();
    switch (fn_) {
      case Fn::Alltrim: {
        const std::string& s = A(0).Text;
        size_t from = 0;
        while (from < s.size() && IsBlankChar(s[from])) ++from;
        size_t to = s.size();
        while (to > from && s[to - 1] == ' ') --to;
        return Text(std::string_view(s).substr(from, to - from));
      }
      case Fn::Trim: {
        const std::string& s = A(0).Text;
        size_t to = s.size();
        while (to > 0 && s[to - 1] == ' ') --to;
        return Text(std::string_view(s).substr(0, to));
      }
      case Fn::Ltrim: {
        const std::string& s = A(0).Text;
        size_t from = 0;
        while (from < s.size() && IsBlankChar(s[from])) ++from;
        return Text(std::string_view(s).substr(from));
      }
      case Fn::Upper:
      case Fn::Lower: {
        const uint8_t* table = CaseTable(fn_ == Fn::Upper);
        v_.Type = 'C';
        v_.Text.assign(A(0).Text);
        if (table) MapCase(table, Lead, A(0).Text.data(), v_.Text.data(), v_.Text.size());
        return &v_;
      }
      case Fn::Padr:
      case Fn::Padl:
      case Fn::Padc: {
        const int64_t n = Count(A(1));
        if (n > static_cast<int64_t>(kMaxText)) return Fail();
        std::string s = PadSource(A(0));
        if (n <= 0) return Text("");
        const size_t len = static_cast<size_t>(n);
        const char fill = Has(2) && !A(2).Text.empty() ? A(2).Text[0] : ' ';
        if (s.size() >= len) return Text(std::string_view(s).substr(0, len));
        const size_t pad = len - s.size();
        const size_t left = fn_ == Fn::Padr ? 0 : fn_ == Fn::Padl ? pad : pad / 2;
        v_.Type = 'C';
        v_.Text.assign(left, fill);
        v_.Text.append(s);
        v_.Text.append(pad - left, fill);
        return &v_;
      }
      case Fn::Substr: {
        const std::string& s = A(0).Text;
        const auto size = static_cast<int64_t>(s.size());
        int64_t pos = Count(A(1));
        if (pos < 0) {
          pos += size;
          if (pos < 0) pos = 0;
        } else if (pos > 0) {
          --pos;
        }
        if (pos >= size) return Text("");
        int64_t count = Has(2) ? Count(A(2)) : size - pos;
        if (count <= 0) return Text("");
        count = std::min(count, size - pos);
        return Text(
            std::string_view(s).substr(static_cast<size_t>(pos), static_cast<size_t>(count)));
      }
      case Fn::Left: {
        const int64_t n = Count(A(1));
        if (n <= 0) return Text("");
        return Text(std::string_view(A(0).Text).substr(0, static_cast<size_t>(n)));
      }
      case Fn::Right: {
        const int64_t n = Count(A(1));
        const std::string& s = A(0).Text;
        if (n <= 0) return Text("");
        if (static_cast<size_t>(n) >= s.size()) return Text(s);
        return Text(std::string_view(s).substr(s.size() - static_cast<size_t>(n)));
      }
      case Fn::Len:
        return Number(static_cast<double>(A(0).Text.size()), 10, 0, true);
      case Fn::At: {
        const std::string& needle = A(0).Text;
        const size_t at = needle.empty() ? std::string::npos : A(1).Text.find(needle);
        return Number(at == std::string::npos ? 0 : static_cast<double>(at + 1), 10, 0, true);
      }
      case Fn::Strtran:
        return Strtran();
      case Fn::Replicate:
      case Fn::Space: {
        const std::string unit = fn_ == Fn::Space ? std::string(" ") : A(0).Text;
        const int64_t n = Count(fn_ == Fn::Space ? A(0) : A(1));
        if (n <= 0 || unit.empty()) return Text("");
        if (static_cast<double>(n) * static_cast<double>(unit.size()) > double(kMaxText))
          return Fail();
        v_.Type = 'C';
        v_.Text.clear();
        for (int64_t i = 0; i < n; ++i) v_.Text.append(unit);
        return &v_;
      }
      case Fn::Chr: {
        const int64_t n = Count(A(0));
        const char ch = static_cast<char>(static_cast<uint8_t>(((n % 256) + 256) % 256));
        return Text(std::string_view(&ch, 1));
      }
      case Fn::Asc: {
        const std::string& s = A(0).Text;
        return Number(s.empty() ? 0 : static_cast<uint8_t>(s[0]), 10, 0, true);
      }
      case Fn::Str:
        return Text(StrOf());
      case Fn::Strzero:
        return Text(expr::ZeroFilled(StrOf()));
      case Fn::Val:
        return Val(A(0).Text);
      case Fn::Transform:
        return Transform();
      case Fn::Dtos: {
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
        if (fn_ == Fn::Year) return Number(y, 5, 0, true);
        return Number(fn_ == Fn::Month ? m : d, 3, 0, true);
      }
      case Fn::Date:
        SetDate(v_, Today());
        return &v_;
      case Fn::Ttoc:
        return Ttoc();
      case Fn::Iif:
        return nullptr;  // handled in Eval
      case Fn::Empty:
        SetLogical(v_, IsEmpty(A(0)));
        return &v_;
      case Fn::Between: {
        const int lo = CompareValues(A(0), A(1)), hi = CompareValues(A(0), A(2));
        if (lo == -2 || hi == -2) return Fail();
        SetLogical(v_, lo >= 0 && hi <= 0);
        return &v_;
      }
      case Fn::Max:
      case Fn::Min: {
        const int cmp = CompareValues(A(0), A(1));
        if (cmp == -2) return Fail();
        const bool second = fn_ == Fn::Max ? cmp < 0 : cmp > 0;
        v_ = A(second ? 1 : 0);
        return &v_;
      }
      case Fn::Int: {
        const TExprValue& n = A(0);
        const double r = expr::TruncateNumber(n.Number);
        return Number(r == 0 ? 0 : r, std::max<int>(1, n.Width), 0, true);
      }
      case Fn::Round: {
        const int d =
            static_cast<int>(std::max<int64_t>(-300, std::min<int64_t>(300, Count(A(1)))));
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
      case Fn::Deleted:
        SetLogical(v_,
                   !c.Blank && !c.Table->RecordBuffer.empty() && c.Table->RecordBuffer[0] == '*');
        return &v_;
      case Fn::Recno:
        return Number(c.Blank ? double(c.Table->RecCount) + 1 : double(c.Table->RecNo), 10, 0,
                      true);
      case Fn::Descend:
        return Descend();
    }
    return Fail();
  }

  bool ArgTypeFits(size_t i) const {
    const char t = A(i).Type;
    switch (fn_) {
      case Fn::Padr:
      case Fn::Padl:
      case Fn::Padc:
      case Fn::Transform:
        return i == 0 || t == (i == 1 && fn_ != Fn::Transform ? 'N' : 'C');
      case Fn::Substr:
      case Fn::Left:
      case Fn::Right:
      case Fn::Replicate:
        return t == (i == 0 ? 'C' : 'N');
      case Fn::Strtran:
        return t == (i < 3 ? 'C' : 'N');
      case Fn::Alltrim:
      case Fn::Trim:
      case Fn::Ltrim:
      case Fn::Upper:
      case Fn::Lower:
      case Fn::Len:
      case Fn::At:
      case Fn::Asc:
      case Fn::Val:
      case Fn::Ctod:
        return t == 'C';
      case Fn::Space:
      case Fn::Chr:
      case Fn::Str:
      case Fn::Strzero:
      case Fn::Int:
      case Fn::Abs:
      case Fn::Round:
        return t == 'N';
      case Fn::Dtos:
      case Fn::Dtoc:
      case Fn::Year:
      case Fn::Month:
      case Fn::Day:
      case Fn::Ttoc:
        return i == 0 ? (t == 'D' || t == 'T') : t == 'N';
      default:
        return true;  // compared or tested by the function itself
    }
  }

  const TExprValue* Strtran() {
    const std::string& s = A(0).Text;
    const std::string& search = A(1).Text;
    const std::string replace = Has(2) ? A(2).Text : std::string();
    const int64_t start = Has(3) ? std::max<int64_t>(1, Count(A(3))) : 1;
    const int64_t count = Has(4) ? Count(A(4)) : -1;
    if (search.empty() || (Has(4) && count <= 0)) return Text(s);
    std::string out;
    int64_t seen = 0, done = 0;
    size_t from = 0;
    for (;;) {
      const size_t at = s.find(search, from);
      if (at == std::string::npos || (count >= 0 && done >= count)) break;
      out.append(s, from, at - from);
      if (++seen >= start) {
        out.append(replace);
        ++done;
      } else {
        out.append(search);
      }
      from = at + search.size();
      if (out.size() > kMaxText) return Fail();
    }
    out.append(s, from, std::string::npos);
    if (out.size() > kMaxText) return Fail();
    return Text(out);
  }

  const TExprValue* Val(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && IsBlankChar(s[i])) ++i;
    int decimals = 0;
    double v = expr::ReadDecimal(std::string_view(s).substr(i), false, decimals);
    if (v == 0) v = 0;
    const int len = static_cast<int>(std::min<size_t>(s.size(), 255));
    const int width = decimals > 0 ? std::max(1, len - decimals - 1) : std::max(1, len);
    return Number(v, width, decimals, decimals == 0);
  }

  const TExprValue* Transform() {
    const TExprValue& v = A(0);
    static const std::string kNone;
    const std::string& pic = Has(1) ? A(1).Text : kNone;  // FoxPro allows no picture
    switch (v.Type) {
      case 'N':
        if (pic.empty() && dialect_ == TExprDialect::FoxPro) return Text(FoxNumberText(v));
        if (pic.empty()) return Text(StrDefault(v));
        return Text(expr::TransformNumber(v.Number, pic));
      case 'C':
        return Text(expr::TransformText(v.Text, pic));
      case 'D':
        return Text(expr::DayToDtoc(v.Julian));
      case 'L':
        return Text(v.Logical ? "T" : "F");
      default:
        return Text(KeyText(v));
    }
  }

  const TExprValue* Ttoc() {
    const TExprValue& t = A(0);
    const bool sortable = Has(1) && A(1).Number == 1;
    const int32_t sec = t.Type == 'T' ? t.Millis / 1000 : 0;
    const bool empty = t.Julian == 0 && sec == 0;
    char buf[32];
    if (sortable) {
      if (empty) return Text(std::string(14, ' '));
      std::snprintf(buf, sizeof buf, "%02d%02d%02d", sec / 3600 % 100, sec / 60 % 60, sec % 60);
      return Text(expr::DayToDtos(t.Julian) + buf);
    }
    const std::string date = expr::DayToDtoc(t.Julian);
    if (empty) return Text(date + std::string(12, ' '));
    int h = sec / 3600 % 24;
    const char* half = h < 12 ? "AM" : "PM";
    h = h % 12 == 0 ? 12 : h % 12;
    std::snprintf(buf, sizeof buf, " %02d:%02d:%02d %s", h, sec / 60 % 60, sec % 60, half);
    return Text(date + buf);
  }

  const TExprValue* Descend() {
    const TExprValue& v = A(0);
    switch (v.Type) {
      case 'C':
        v_.Type = 'C';
        v_.Text.assign(v.Text);
        for (char& ch : v_.Text)
          ch = static_cast<char>(static_cast<uint8_t>(256 - static_cast<uint8_t>(ch)));
        return &v_;
      case 'N': {
        const double r = v.Number == 0 ? 0 : -v.Number;
        return Number(r, NumberLength(r), Settings().DecimalPlaces, false);
      }
      case 'D':
      case 'T':
        return Number(5231808.0 - v.Julian, 10, 0, true);
      case 'L':
        SetLogical(v_, !v.Logical);
        return &v_;
      default:
        return Fail();
    }
  }

  // Eight digits of a date from year 1 to 9999.
  static bool IsPlainDate(std::string_view s) {
    if (s.size() != 8) return false;
    for (char ch : s)
      if (ch < '0' || ch > '9') return false;
    const int y = (s[0] - '0') * 1000 + (s[1] - '0') * 100 + (s[2] - '0') * 10 + (s[3] - '0');
    const int m = (s[4] - '0') * 10 + (s[5] - '0');
    const int d = (s[6] - '0') * 10 + (s[7] - '0');
    if (y < 1 || m < 1 || m > 12 || d < 1) return false;
    static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (d > kDays[m - 1]) return false;
    return m != 2 || d < 29 || IsLeapYear(static_cast<uint16_t>(y));
  }

  Fn fn_;
  std::vector<NodePtr> args_;
  std::vector<const TExprValue*> values_;
  TExprDialect dialect_;
  FieldNode* dtosField_ = nullptr;  // DTOS(date field): the bytes are the text
  FieldNode* caseField_ = nullptr;  // UPPER or LOWER of a character field
};

// ---------------------------------------------------------------------------
// The parser.

enum class Tok { End, Number, String, Ident, Date, Logical, And, Or, Not, Op, Bad };

struct Token {
  Tok Kind = Tok::End;
  std::string_view Text;  // as written
  size_t Pos = 0;
  std::string Value;   // the string's characters, the operator's canonical form
  bool Glued = false;  // no blank before the token
};

class Parser {
 public:
  Parser(std::string_view text, TTableFile* table, TExprDialect dialect)
      : s_(text), table_(table), dialect_(dialect), lead_(LeadBytesOf(table)) {}

  NodePtr Parse() {
    Next();
    NodePtr n = OrExpr();
    if (!n) return nullptr;
    if (tok_.Kind != Tok::End) return Error(tok_.Text);
    return n;
  }

 private:
  // Lexer.
  static bool IsIdentStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  }
  // Letters of the table's code page (AÑO under 1252) are letters of a name.
  static bool IsCodepageLetter(char c) { return static_cast<uint8_t>(c) >= 0x80; }
  // The end of the name that begins at p: a double-byte character whole.
  size_t NameEnd(size_t p) const {
    while (p < s_.size()) {
      if (lead_ != nullptr && lead_(static_cast<uint8_t>(s_[p])) && p + 1 < s_.size())
        p += 2;
      else if (IsIdentChar(s_[p]) || IsCodepageLetter(s_[p]))
        ++p;
      else
        break;
    }
    return p;
  }
  // The first close at or after p, past double-byte characters.
  size_t FindClose(char close, size_t p) const {
    for (; p < s_.size(); ++p) {
      if (s_[p] == close) return p;
      if (lead_ != nullptr && lead_(static_cast<uint8_t>(s_[p]))) ++p;
    }
    return std::string_view::npos;
  }
  static bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // A dotted word at p (.T. .AND. ...): its length, or 0.
  size_t DottedWord(size_t p, std::string& word) const {
    if (p >= s_.size() || s_[p] != '.') return 0;
    size_t q = p + 1;
    while (q < s_.size() && IsIdentStart(s_[q]) && s_[q] != '_') ++q;
    if (q >= s_.size() || s_[q] != '.' || q == p + 1) return 0;
    word = UpperAscii(s_.substr(p + 1, q - p - 1));
    // dBase also spells the logical literals out.
    if (word == "TRUE") word = "T";
    if (word == "FALSE") word = "F";
    if (word == "T" || word == "F" || word == "Y" || word == "N" || word == "AND" || word == "OR" ||
        word == "NOT")
      return q + 1 - p;
    return 0;
  }

  void Next() {
    prev_ = tok_;
    size_t p = pos_;
    while (p < s_.size() && (s_[p] == ' ' || s_[p] == '\t' || s_[p] == '\r' || s_[p] == '\n')) ++p;
    tok_ = Token{};
    tok_.Glued = p == pos_;
    tok_.Pos = p;
    if (p >= s_.size()) {
      pos_ = p;
      tok_.Kind = Tok::End;
      return;
    }
    const char c = s_[p];
    size_t q = p + 1;
    std::string word;
    if (IsDigit(c) || (c == '.' && p + 1 < s_.size() && IsDigit(s_[p + 1]))) {
      q = p;
      while (q < s_.size() && IsDigit(s_[q])) ++q;
      if (q < s_.size() && s_[q] == '.' && !DottedWord(q, word)) {
        ++q;
        while (q < s_.size() && IsDigit(s_[q])) ++q;
      }
      tok_.Kind = Tok::Number;
    } else if (c == '"' || c == '\'' || c == '[') {
      const char close = c == '[' ? ']' : c;
      const size_t end = FindClose(close, p + 1);
      if (end == std::string_view::npos) {
        q = s_.size();
        tok_.Kind = Tok::Bad;
      } else {
        q = end + 1;
        tok_.Kind = Tok::String;
        tok_.Value.assign(s_.substr(p + 1, end - p - 1));
      }
    } else if (c == '{') {
      const size_t end = s_.find('}', p);
      q = end == std::string_view::npos ? s_.size() : end + 1;
      tok_.Kind = end == std::string_view::npos ? Tok::Bad : Tok::Date;
      if (end != std::string_view::npos) tok_.Value.assign(s_.substr(p + 1, end - p - 1));
    } else if (c == '.') {
      const size_t n = DottedWord(p, word);
      if (n == 0) {
        tok_.Kind = Tok::Bad;
      } else {
        q = p + n;
        if (word == "AND")
          tok_.Kind = Tok::And;
        else if (word == "OR")
          tok_.Kind = Tok::Or;
        else if (word == "NOT")
          tok_.Kind = Tok::Not;
        else
          tok_.Kind = Tok::Logical, tok_.Value = word;
      }
    } else if (IsIdentStart(c) || IsCodepageLetter(c)) {
      q = NameEnd(p);
      tok_.Kind = Tok::Ident;
    } else if (c == '&') {
      while (q < s_.size() && (IsIdentChar(s_[q]) || s_[q] == '.')) ++q;
      tok_.Kind = Tok::Bad;  // macros are not evaluated
    } else {
      static constexpr std::string_view kTwo[] = {
          "->", "**", "==", "<>", "!=", "<=", ">=", "=>", "=<"};
      tok_.Kind = Tok::Op;
      bool two = false;
      for (std::string_view op : kTwo)
        if (s_.substr(p, 2) == op) two = true;
      if (two && (s_.substr(p, 2) == "=>" || s_.substr(p, 2) == "=<") &&
          dialect_ != TExprDialect::FoxPro)
        two = false;
      if (two) {
        q = p + 2;
      } else if (std::string_view("+-*/%^=<>#$!(),").find(c) == std::string_view::npos) {
        tok_.Kind = Tok::Bad;
      }
      std::string v(s_.substr(p, q - p));
      if (v == "^") v = "**";
      if (v == "#" || v == "!=") v = "<>";
      if (v == "=>") v = ">=";
      if (v == "=<") v = "<=";
      if (v == "!") tok_.Kind = Tok::Not;
      tok_.Value = v;
    }
    tok_.Text = s_.substr(p, q - p);
    pos_ = q;
  }

  bool IsOp(std::string_view op) const { return tok_.Kind == Tok::Op && tok_.Value == op; }
  // A bare AND, OR or NOT, which only FoxPro reads as an operator.
  bool IsBareWord(std::string_view word) const {
    return dialect_ == TExprDialect::FoxPro && tok_.Kind == Tok::Ident && SameName(tok_.Text, word);
  }

  NodePtr Error(std::string_view term) {
    if (!failed_) {
      failed_ = true;
      // Never an empty name: the whole text, or "" for an empty one.
      Report(!term.empty() ? term : !s_.empty() ? s_ : std::string_view("\"\""));
    }
    return nullptr;
  }

  // Builds a binary node after checking the types the text decides.
  NodePtr Binary(Op op, std::string_view term, NodePtr a, NodePtr b) {
    const char t = ResultType(op, a->Type, b->Type);
    if (t == 0) return Error(term);
    if (std::max(a->Depth, b->Depth) >= kMaxDepth) return Error(term);
    const bool constant = a->Constant && b->Constant;
    NodePtr n = std::make_unique<BinaryNode>(op, std::move(a), std::move(b), t);
    n->Term = std::string(term);
    return constant ? Fold(std::move(n)) : std::move(n);
  }

  // Bounds the parser's recursion (parentheses, calls, unary chains).
  class Nest {
   public:
    explicit Nest(Parser& p) : p_(p) { ++p_.nesting_; }
    ~Nest() { --p_.nesting_; }
    bool TooDeep() const { return p_.nesting_ > kMaxNesting; }

   private:
    Parser& p_;
  };

  NodePtr OrExpr() {
    Nest nest(*this);
    if (nest.TooDeep()) return Error(tok_.Text);
    NodePtr a = AndExpr();
    while (a && (tok_.Kind == Tok::Or || IsBareWord("OR"))) {
      const std::string_view term = tok_.Text;
      Next();
      NodePtr b = AndExpr();
      if (!b) return nullptr;
      a = Binary(Op::Or, term, std::move(a), std::move(b));
    }
    return a;
  }

  NodePtr AndExpr() {
    NodePtr a = NotExpr();
    while (a && (tok_.Kind == Tok::And || IsBareWord("AND"))) {
      const std::string_view term = tok_.Text;
      Next();
      NodePtr b = NotExpr();
      if (!b) return nullptr;
      a = Binary(Op::And, term, std::move(a), std::move(b));
    }
    return a;
  }

  NodePtr NotExpr() {
    Nest nest(*this);
    if (nest.TooDeep()) return Error(tok_.Text);
    if (tok_.Kind == Tok::Not || IsBareWord("NOT")) {
      const std::string_view term = tok_.Text;
      Next();
      NodePtr a = NotExpr();
      if (!a) return nullptr;
      if (a->Type != 'L' && a->Type != 'U') return Error(term);
      auto n = std::make_unique<UnaryNode>('!', std::move(a));
      n->Type = 'L';
      n->Term = std::string(term);
      return n;
    }
    return Comparison();
  }

  NodePtr Comparison() {
    NodePtr a = Sum();
    for (;;) {
      if (!a || tok_.Kind != Tok::Op) return a;
      Op op;
      const std::string& v = tok_.Value;
      if (v == "=")
        op = Op::Eq;
      else if (v == "==")
        op = Op::ExactEq;
      else if (v == "<>")
        op = Op::Ne;
      else if (v == "<")
        op = Op::Lt;
      else if (v == "<=")
        op = Op::Le;
      else if (v == ">")
        op = Op::Gt;
      else if (v == ">=")
        op = Op::Ge;
      else if (v == "$")
        op = Op::Contains;
      else
        return a;
      const std::string_view term = tok_.Text;
      Next();
      NodePtr b = Sum();
      if (!b) return nullptr;
      a = Binary(op, term, std::move(a), std::move(b));
    }
  }

  NodePtr Sum() {
    NodePtr a = Product();
    while (a && (IsOp("+") || IsOp("-"))) {
      const Op op = IsOp("+") ? Op::Add : Op::Sub;
      const std::string_view term = tok_.Text;
      Next();
      NodePtr b = Product();
      if (!b) return nullptr;
      a = Binary(op, term, std::move(a), std::move(b));
    }
    return a;
  }

  NodePtr Product() {
    NodePtr a = Power();
    while (a && (IsOp("*") || IsOp("/") || IsOp("%"))) {
      const Op op = IsOp("*") ? Op::Mul : IsOp("/") ? Op::Div : Op::Mod;
      const std::string_view term = tok_.Text;
      Next();
      NodePtr b = Power();
      if (!b) return nullptr;
      a = Binary(op, term, std::move(a), std::move(b));
    }
    return a;
  }

  NodePtr Power() {
    NodePtr a = Unary();
    while (a && IsOp("**")) {
      const std::string_view term = tok_.Text;
      Next();
      NodePtr b = Unary();
      if (!b) return nullptr;
      a = Binary(Op::Pow, term, std::move(a), std::move(b));
    }
    return a;
  }

  NodePtr Unary() {
    Nest nest(*this);
    if (nest.TooDeep()) return Error(tok_.Text);
    if (IsOp("-") || IsOp("+")) {
      const char op = tok_.Value[0];
      const std::string_view term = tok_.Text;
      Next();
      NodePtr a = Unary();
      if (!a) return nullptr;
      if (a->Type != 'N' && a->Type != 'U') return Error(term);
      const bool constant = a->Constant;
      NodePtr n = std::make_unique<UnaryNode>(op, std::move(a));
      n->Term = std::string(term);
      return constant ? Fold(std::move(n)) : std::move(n);
    }
    return Primary();
  }

  // Arithmetic on literals becomes a literal (a whole result stays whole, as
  // xBase's compiler folds it).
  NodePtr Fold(NodePtr n) {
    Context c;
    const TExprValue* v = n->Eval(c);
    if (!v) return nullptr;
    auto k = std::make_unique<ConstNode>(*v);
    k->Term = n->Term;
    return k;
  }

  NodePtr Primary() {
    switch (tok_.Kind) {
      case Tok::Number: {
        const std::string_view t = tok_.Text;
        Next();
        return Literal(NumberLiteral(t));
      }
      case Tok::String: {
        TExprValue v;
        v.Type = 'C';
        v.Text = tok_.Value;
        Next();
        return Literal(v);
      }
      case Tok::Logical: {
        TExprValue v;
        SetLogical(v, tok_.Value == "T" || tok_.Value == "Y");
        Next();
        return Literal(v);
      }
      case Tok::Date: {
        const std::string_view term = tok_.Text;
        TExprValue v;
        if (!DateLiteral(tok_.Value, v)) return Error(term);
        Next();
        return Literal(v);
      }
      case Tok::Ident:
        return Name();
      case Tok::Op:
        if (IsOp("(")) {
          const std::string_view open = tok_.Text;
          Next();
          NodePtr n = OrExpr();
          if (!n) return nullptr;
          if (!IsOp(")")) return Error(tok_.Kind == Tok::End ? open : tok_.Text);
          Next();
          return n;
        }
        return Error(tok_.Text);
      case Tok::End:
        return Error(prev_.Text);
      default:
        return Error(tok_.Text);
    }
  }

  NodePtr Literal(const TExprValue& v) { return std::make_unique<ConstNode>(v); }

  static TExprValue NumberLiteral(std::string_view t) {
    TExprValue v;
    v.Type = 'N';
    const size_t dot = t.find('.');
    int decimals = 0;
    double value = 0, scale = 0;
    for (char c : t) {
      if (c == '.') {
        scale = 1;
        continue;
      }
      value = value * 10 + (c - '0');
      if (scale) scale *= 10, ++decimals;
    }
    if (scale) value /= scale;
    (void)dot;
    v.Number = value;
    v.Decimals = static_cast<int16_t>(std::min(decimals, kMaxDecimals));
    v.Integer = decimals == 0 && value < 9.0e15;
    v.Width = NumberLength(value);
    return v;
  }

  // {^2024-01-31}, {^2024-01-31 10:30:00}, {} and {01/31/2024}.
  static bool DateLiteral(std::string_view body, TExprValue& v) {
    size_t i = 0;
    while (i < body.size() && body[i] == ' ') ++i;
    body.remove_prefix(i);
    while (!body.empty() && body.back() == ' ') body.remove_suffix(1);
    if (body.empty() || body == "/ /" || body == "//" || body == "^") {
      SetDate(v, 0);
      return true;
    }
    if (body[0] != '^') {
      const int32_t day = expr::CtodToDay(body);
      SetDate(v, day);
      return day != 0;
    }
    int parts[6] = {0, 0, 0, 0, 0, 0};
    int count = 0;
    bool pm = false, am = false;
    for (size_t k = 1; k < body.size() && count < 6;) {
      if (!IsDigit(body[k])) {
        const char u = Upper(body[k]);
        if (u == 'P') pm = true;
        if (u == 'A') am = true;
        ++k;
        continue;
      }
      int64_t n = 0;
      for (; k < body.size() && IsDigit(body[k]); ++k)
        if (n < 100000) n = n * 10 + (body[k] - '0');
      parts[count++] = static_cast<int>(n);
    }
    if (count < 3) return false;
    const int32_t day = expr::DayOf(parts[0], parts[1], parts[2]);
    if (day == 0) return false;
    if (count == 3) {
      SetDate(v, day);
      return true;
    }
    int h = parts[3];
    if (pm && h < 12) h += 12;
    if (am && h == 12) h = 0;
    if (h > 23 || parts[4] > 59 || parts[5] > 59) return false;
    v.Type = 'T';
    v.Julian = day;
    v.Millis = ((h * 60 + parts[4]) * 60 + parts[5]) * 1000;
    return true;
  }

  // A field, an aliased field, or a function call.
  NodePtr Name() {
    const Token name = tok_;
    Next();
    if (IsOp("(")) return Call(name);
    if (IsOp("->")) {
      Next();
      if (tok_.Kind != Tok::Ident) return Error(s_.substr(name.Pos, pos_ - name.Pos));
      const Token field = tok_;
      Next();
      return Aliased(name.Text, field.Text,
                     s_.substr(name.Pos, field.Pos + field.Text.size() - name.Pos));
    }
    // alias.field, written without blanks.
    if (tok_.Pos == name.Pos + name.Text.size() && tok_.Kind == Tok::Bad && tok_.Text == "." &&
        pos_ < s_.size() && IsIdentStart(s_[pos_])) {
      Next();
      const Token field = tok_;
      Next();
      return Aliased(name.Text, field.Text,
                     s_.substr(name.Pos, field.Pos + field.Text.size() - name.Pos));
    }
    return Field(name.Text, name.Text, true);
  }

  // A memory variable the settings give: its value, a literal of the
  // dialect compiled on its own (no field, no other variable); null when
  // there is no such variable, or after the error its value gave.
  NodePtr Variable(std::string_view name) {
    if (noVariables_) return nullptr;
    const auto& vars = Settings().MemoryVariables;
    const auto it = vars.find(UpperAscii(name));
    if (it == vars.end()) return nullptr;
    Parser value(it->second, nullptr, dialect_);
    value.noVariables_ = true;
    NodePtr n = value.Parse();
    if (!n) failed_ = true;  // reported with the value's text
    return n;
  }

  NodePtr Aliased(std::string_view alias, std::string_view field, std::string_view term) {
    if (SameName(alias, "M") || SameName(alias, "MEMVAR")) {
      if (NodePtr v = Variable(field)) return v;
      return failed_ ? nullptr : Error(term);
    }
    if (SameName(alias, "FIELD") || SameName(alias, "_FIELD")) return Field(field, term, false);
    NodePtr n = Field(field, term, false);
    if (!n) return nullptr;
    const std::string own = table_ ? TableAlias(table_->FileName) : std::string();
    if (!SameName(alias, own) && ExprNoteHandler)
      ExprNoteHandler("alias " + std::string(alias) + " in \"" + std::string(s_) +
                      "\" taken as the table " + own);
    return n;
  }

  static std::string TableAlias(const std::string& path) {
    std::string name = NameOf(path);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.resize(dot);
    return name;
  }

  NodePtr Field(std::string_view name, std::string_view term, bool orVariable) {
    const int f = FindField(name);
    if (f < 0 && orVariable)
      if (NodePtr v = Variable(name)) return v;
    if (f < 0) return failed_ ? nullptr : Error(term);
    const char* d = table_->Fields.data() + static_cast<size_t>(f) * kFieldDescriptorSize;
    const auto* u = reinterpret_cast<const uint8_t*>(d);
    const size_t offset = static_cast<size_t>(u[kFieldOffset]) | size_t{u[kFieldOffset + 1]} << 8 |
                          size_t{u[kFieldOffset + 2]} << 16 | size_t{u[kFieldOffset + 3]} << 24;
    const char type = static_cast<char>(Upper(d[kFieldType]));
    if (ValueTypeOfField(type) == 0) return Error(term);
    auto n = std::make_unique<FieldNode>(f, type, offset, u[kFieldLength], u[kFieldDecimals]);
    n->Term = std::string(term);
    n->Nullable = table_->FieldNullable(f);
    n->Volatile = static_cast<size_t>(f) < table_->FieldFlags.size() &&
                  table_->FieldFlags[static_cast<size_t>(f)] != 0;
    return n;
  }

  // The field of that name: its descriptor name, its long name, or a long
  // name whose first 10 letters name exactly one field.
  int FindField(std::string_view name) const {
    if (!table_) return -1;
    const int count = static_cast<int>(
        std::min<size_t>(table_->FieldCount, table_->Fields.size() / kFieldDescriptorSize));
    auto fieldName = [&](int f) {
      const char* d = table_->Fields.data() + static_cast<size_t>(f) * kFieldDescriptorSize;
      return std::string_view(d + kFieldName, strnlen(d + kFieldName, 11));
    };
    for (int f = 0; f < count; ++f)
      if (SameName(fieldName(f), name)) return f;
    for (int f = 0; f < count; ++f) {
      const std::string longName = table_->LongFieldName(f);
      if (!longName.empty() && SameName(longName, name)) return f;
    }
    if (name.size() > 10) {
      int found = -1;
      for (int f = 0; f < count; ++f)
        if (SameName(fieldName(f), name.substr(0, 10))) {
          if (found >= 0) return -1;
          found = f;
        }
      return found;
    }
    return -1;
  }

  NodePtr Call(const Token& name) {
    const FnInfo* info = LookUpFunction(name.Text, dialect_);
    if (!info) return Error(name.Text);
    Next();  // past "("
    std::vector<NodePtr> args;
    if (!IsOp(")")) {
      for (;;) {
        NodePtr a = OrExpr();
        if (!a) return failed_ ? nullptr : Error(name.Text);
        args.push_back(std::move(a));
        if (IsOp(",")) {
          Next();
          continue;
        }
        break;
      }
    }
    if (!IsOp(")")) return Error(tok_.Kind == Tok::End ? name.Text : tok_.Text);
    Next();
    if (static_cast<int>(args.size()) < info->MinArgs ||
        static_cast<int>(args.size()) > info->MaxArgs)
      return Error(name.Text);
    auto n = std::make_unique<CallNode>(*info, std::move(args), dialect_);
    n->Lead = lead_;
    if (n->Depth > kMaxDepth) return Error(name.Text);
    n->Term = std::string(name.Text);
    const char t = n->Check();
    if (t == 0) return Error(name.Text);
    n->Type = t;
    return n;
  }

  std::string_view s_;
  TTableFile* table_;
  TExprDialect dialect_;
  size_t pos_ = 0;
  Token tok_, prev_;
  bool failed_ = false;
  bool noVariables_ = false;  // a variable's own value: literals only
  TLeadByte lead_ = nullptr;  // the table's double-byte code page, if it has one
  int nesting_ = 0;
};

class TCompiled : public TExpression {
 public:
  TCompiled(std::string_view text, TTableFile* table, TExprDialect dialect, NodePtr root)
      : TExpression(text, table, dialect), root_(std::move(root)) {
    const auto* f = dynamic_cast<const FieldNode*>(root_.get());
    field_ = f ? f->Index() : -1;
  }

  bool Evaluate(TExprValue& out) override { return Run(out, false); }
  bool EvaluateBlank(TExprValue& out) override { return Run(out, true); }
  char Type() const override { return root_->Type; }
  bool Volatile() const override { return root_->Volatile; }
  int FieldIndex() const override { return field_; }

 private:
  bool Run(TExprValue& out, bool blank) {
    Context c;
    c.Table = Table();
    c.Blank = blank || !c.Table;
    if (root_->Type == 'C') {
      out.Type = 'C';
      out.Text.clear();
      if (!root_->AppendText(c, out.Text)) return false;
      if (out.Text.size() <= kMaxText) return true;
      Report(root_->Term.empty() ? Text() : root_->Term);
      return false;
    }
    return root_->EvalInto(c, out);
  }

  NodePtr root_;
  int field_ = -1;  // the whole expression is this field
};

}  // namespace

std::unique_ptr<TExpression> TExpression::Compile(std::string_view text, TTableFile* table,
                                                  TExprDialect dialect) {
  text = text.substr(0, text.find('\0'));
  Parser p(text, table, dialect);
  NodePtr root = p.Parse();
  if (!root) return nullptr;
  return std::make_unique<TCompiled>(text, table, dialect, std::move(root));
}

TExpression* TExprCache::Get(std::string_view text, TTableFile* table, TExprDialect dialect) {
  for (Entry& e : entries_)
    if (e.Table == table && e.Dialect == dialect && e.Text == text) return e.Compiled.get();
  if (entries_.size() >= 8) entries_.erase(entries_.begin());
  entries_.push_back(
      {std::string(text), table, dialect, TExpression::Compile(text, table, dialect)});
  return entries_.back().Compiled.get();
}

}  // namespace keyscope
