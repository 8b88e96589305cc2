// The functions of the expression language: the table of their names (with
// the dialects that know each and the abbreviations they accept) and the
// call node that evaluates them. The functions' bodies live by family:
// functions_text.cpp, functions_number.cpp, functions_date.cpp and
// functions_other.cpp (logical, comparing and record functions, DESCEND).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/table_file.h"
#include "engine/expr/expression.h"
#include "engine/expr/nodes.h"
#include "engine/expr/values.h"

namespace keyscope::expr {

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

struct FnInfo {
  const char* Name;
  Fn Id;
  int8_t MinArgs, MaxArgs;
  uint8_t Dialects;
  bool ClipperReserved;  // Clipper accepts a cut to 4 letters or more
};

// The function a name written in an expression calls in the dialect (an
// abbreviation of four letters or more where the dialect takes one); null
// when none.
const FnInfo* LookUpFunction(std::string_view written, TExprDialect dialect);

// The lead bytes of the double-byte code pages that FoxPro marks in a
// table's header (byte 29): 0x7B Japanese 932 (Shift-JIS), 0x79 Korean 949,
// 0x7A Chinese 936 (GBK) and 0x78 Chinese 950 (Big5). A lead byte and the
// byte after it are one character, whatever that byte is.
using TLeadByte = bool (*)(uint8_t b);
// The lead bytes of the table's code page; null for a single-byte one.
TLeadByte LeadBytesOf(const TTableFile* table);

// Clipper's UPPER and LOWER: a-z or A-Z only, eight bytes at a time. A byte
// changes when it is below 0x80 and in the range; its 0x20 bit flips.
void SwapAsciiCase(const char* from, char* to, size_t n, bool upper);
// s through a case table, the two bytes of a double-byte character as they are.
void MapCase(const uint8_t* table, TLeadByte lead, const char* from, char* to, size_t n);

class CallNode : public Node {
 public:
  TLeadByte Lead = nullptr;  // the table's double-byte code page, if it has one
  CallNode(const FnInfo& info, std::vector<NodePtr> args, TExprDialect dialect);

  // The static type, or 0 when the argument types are wrong for the function.
  char Check() const;

  bool AppendText(Context& c, std::string& out) override;
  const TExprValue* Eval(Context& c) override;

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
  std::string PadSource(const TExprValue& v) const;

  // Visual FoxPro's Help, TRANSFORM( ): without cFormatCodes a number
  // becomes its digits with the decimals it carries (a field's own, a
  // computed value's), no leading blanks: TRANSFORM(12.50) is "12.50".
  static std::string FoxNumberText(const TExprValue& v);

  // Clipper changes only a-z and A-Z; the others go by the engine's case tables.
  const uint8_t* CaseTable(bool upper) const;

  std::string StrDefault(const TExprValue& v) const;
  std::string StrOf() const;

  const TExprValue* Apply(Context& c);
  // Apply by family: each evaluates the functions of its file.
  const TExprValue* ApplyText();
  const TExprValue* ApplyNumber();
  const TExprValue* ApplyDate();
  const TExprValue* ApplyOther(Context& c);

  bool ArgTypeFits(size_t i) const;

  const TExprValue* Strtran();
  const TExprValue* Val(const std::string& s);
  const TExprValue* Transform();
  const TExprValue* Ttoc();
  const TExprValue* Descend();

  // Eight digits of a date from year 1 to 9999.
  static bool IsPlainDate(std::string_view s);

  Fn fn_;
  std::vector<NodePtr> args_;
  std::vector<const TExprValue*> values_;
  TExprDialect dialect_;
  FieldNode* dtosField_ = nullptr;  // DTOS(date field): the bytes are the text
  FieldNode* caseField_ = nullptr;  // UPPER or LOWER of a character field
};

}  // namespace keyscope::expr
