// The key expression evaluator. The text is compacted, upper-cased and read
// term by term straight into the result: a term is a field name or a function
// call, terms are joined by "+" (or simply follow a closing parenthesis).
// Every failure is reported as 1006/5212 with the offending text.

#include "engine/expr/evaluator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/base/errors.h"
#include "engine/base/table_file.h"
#include "engine/core/disk_file.h"
#include "engine/core/index_tag.h"
#include "engine/expr/dates.h"
#include "engine/expr/text.h"

namespace keyscope {
namespace {

// Function names are found by the position of their first occurrence here.
constexpr std::string_view kFunctionNames = "DTOCDTOSSUBSTRUPPERLEFTRIGHTDELETEDRECNODATEEMPTY";

enum class Fn {
  kUnknown,
  kDtoc,
  kDtos,
  kSubstr,
  kStr,
  kUpper,
  kLeft,
  kRight,
  kDeleted,
  kRecno,
  kDate,
  kEmpty
};

constexpr int kMaxStrWidth = 31;
constexpr int kMaxStrDecimals = 15;

Fn LookUpFunction(std::string_view name) {
  if (name.empty()) return Fn::kUnknown;
  size_t at = kFunctionNames.find(name);
  if (at == std::string_view::npos) return Fn::kUnknown;
  switch (at + 1) {
    case 1:
      return Fn::kDtoc;
    case 5:
      return Fn::kDtos;
    case 9:
      return Fn::kSubstr;
    case 12:
      return Fn::kStr;
    case 15:
      return Fn::kUpper;
    case 20:
      return Fn::kLeft;
    case 24:
      return Fn::kRight;
    case 29:
      return Fn::kDeleted;
    case 36:
      return Fn::kRecno;
    case 41:
      return Fn::kDate;
    case 45:
      return Fn::kEmpty;
    default:
      return Fn::kUnknown;
  }
}

void Report(std::string_view text) {
  ReportError(kErrExpression, kSubExpression, std::string(text));
}

// A decimal integer with optional leading blanks and sign.
bool ReadInteger(std::string_view s, int32_t& value) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    if (v > INT32_MAX) return false;
  }
  value = static_cast<int32_t>(negative ? -v : v);
  return true;
}

// A real number: optional leading blanks, sign, digits with at most one
// point, optional exponent. An empty text reads as 0.
bool ReadReal(std::string_view s, double& value) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  if (s.empty()) {
    value = 0;
    return true;
  }
  size_t i = 0;
  if (s[i] == '+' || s[i] == '-') ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'E' || s[i] == 'e')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t expDigits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++expDigits;
    if (expDigits == 0) return false;
  }
  if (i != s.size()) return false;
  std::string copy(s);
  value = std::strtod(copy.c_str(), nullptr);
  return std::isfinite(value);
}

// Appends v to the result, cut so that the result keeps at most kMaxKeyText characters.
void AppendBounded(std::string& result, std::string_view v) {
  size_t room = result.size() < kMaxKeyText ? kMaxKeyText - result.size() : 0;
  result.append(v.substr(0, room));
}

// The xBase empty values: blanks of any type (no characters included), a
// number equal to zero, a false logical value.
bool IsEmptyValue(std::string_view v, char type) {
  if (v.find_first_not_of(' ') == std::string_view::npos) return true;
  double x;
  if ((type == 'N' || type == 'F') && ReadReal(TrimRightStr(v), x)) return x == 0;
  if (type == 'L') return v == "F" || v == "f" || v == "N" || v == "n";
  return false;
}

class Evaluator {
 public:
  explicit Evaluator(TTableFile& owner) : owner_(owner) {}

  bool ParseTerm(std::string_view& cursor, std::string& result, char& keyType, bool& isVolatile);

 private:
  bool FieldTerm(std::string_view name, std::string& result, char& keyType, bool& isVolatile);
  bool CallFunction(std::string_view name, std::string_view args, std::string_view& firstArg,
                    std::string& result, char& keyType, bool& isVolatile);
  bool IsDeleted() const { return !owner_.RecordBuffer.empty() && owner_.RecordBuffer[0] == '*'; }

  TTableFile& owner_;
};

bool Evaluator::ParseTerm(std::string_view& cursor, std::string& result, char& keyType,
                          bool& isVolatile) {
  if (cursor.empty()) return false;
  const size_t stop = cursor.find_first_of("(+");
  const std::string_view start = cursor.substr(0, stop);
  if (stop == std::string_view::npos || cursor[stop] == '+') {
    cursor.remove_prefix(stop == std::string_view::npos ? cursor.size() : stop + 1);
    if (!FieldTerm(start, result, keyType, isVolatile)) {
      Report(start);
      return false;
    }
    return true;
  }

  // A call: find the closing parenthesis of this level.
  cursor.remove_prefix(stop + 1);
  int depth = 1;
  size_t i = 0;
  for (; i < cursor.size(); ++i) {
    if (cursor[i] == '(') ++depth;
    if (cursor[i] == ')' && --depth == 0) break;
  }
  if (depth != 0) {
    cursor = {};
    Report(start);
    return false;
  }
  const std::string_view args = cursor.substr(0, i);
  cursor.remove_prefix(i + 1);
  std::string_view firstArg = args;
  if (!CallFunction(start, args, firstArg, result, keyType, isVolatile)) {
    // The argument at fault, else the whole call (an unknown function).
    const std::string_view call(start.data(), start.size() + args.size() + 2);
    Report(firstArg.empty() || LookUpFunction(start) == Fn::kUnknown ? call : firstArg);
    return false;
  }
  return true;
}

bool Evaluator::FieldTerm(std::string_view name, std::string& result, char& keyType,
                          bool& isVolatile) {
  const size_t count =
      std::min<size_t>(owner_.FieldCount, owner_.Fields.size() / kFieldDescriptorSize);
  for (size_t f = 0; f < count; ++f) {
    const char* d = owner_.Fields.data() + f * kFieldDescriptorSize;
    const std::string_view fieldName(d + kFieldName, strnlen(d + kFieldName, 11));
    if (CompareStr(fieldName, name, UpperTable) != 0) continue;

    const auto* u = reinterpret_cast<const uint8_t*>(d);
    const size_t offset = static_cast<size_t>(u[kFieldOffset]) | size_t{u[kFieldOffset + 1]} << 8 |
                          size_t{u[kFieldOffset + 2]} << 16 | size_t{u[kFieldOffset + 3]} << 24;
    const size_t length = u[kFieldLength];
    if (result.size() + length >= kMaxKeyText) return false;
    // Without a current record (an empty table) a field reads as blanks.
    if (offset + length <= owner_.RecordBuffer.size())
      result.append(owner_.RecordBuffer, offset, length);
    else
      result.append(length, ' ');
    keyType = keyType == 0 ? d[kFieldType] : 'C';
    if (f < owner_.FieldFlags.size() && owner_.FieldFlags[f] != 0) isVolatile = true;
    return true;
  }
  return false;
}

bool Evaluator::CallFunction(std::string_view name, std::string_view args,
                             std::string_view& firstArg, std::string& result, char& keyType,
                             bool& isVolatile) {
  // Arguments split at the commas outside inner parentheses.
  std::vector<std::string_view> argv;
  int depth = 0;
  size_t from = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == '(') ++depth;
    if (args[i] == ')') --depth;
    if (args[i] == ',' && depth == 0) {
      argv.push_back(args.substr(from, i - from));
      from = i + 1;
    }
  }
  argv.push_back(args.substr(from));
  firstArg = argv[0];

  int32_t n1 = 0, n2 = 0;
  if (argv.size() >= 2) {
    if (!ReadInteger(argv[1], n1)) {
      Report(argv[1]);
      n1 = 0;
    } else if (argv.size() >= 3 && !ReadInteger(argv[2], n2)) {
      Report(argv[2]);
      n2 = 0;
    }
  }

  const Fn fn = LookUpFunction(name);
  if (fn == Fn::kUnknown) return false;

  std::string b;
  char t = 0;
  switch (fn) {
    case Fn::kDate:
    case Fn::kDeleted:
    case Fn::kRecno:
      break;
    default: {
      std::string_view arg = argv[0];
      for (;;) {
        if (!arg.empty() && arg.front() == '+') arg.remove_prefix(1);
        if (!ParseTerm(arg, b, t, isVolatile)) break;
      }
      if (b.empty() && fn != Fn::kEmpty) return false;
    }
  }

  std::string v = b;
  switch (fn) {
    case Fn::kDate:
      t = 'D';
      isVolatile = true;
      v = JulianToDtos(Today());
      break;
    case Fn::kDtoc: {
      t = 'C';
      const int32_t j = DateTextToJulian(b);
      v = n1 == 1 ? JulianToDtos(j) : JulianToDtoc(j);
      break;
    }
    case Fn::kDtos:
      if (t != 'D') v = JulianToDtos(DateTextToJulian(b));
      t = 'C';
      break;
    case Fn::kEmpty:
      v = IsEmptyValue(b, t) ? "T" : "F";
      t = 'L';
      break;
    case Fn::kSubstr: {
      const size_t start = n1 <= 0 ? 1 : static_cast<size_t>(n1);
      v = start > b.size() ? std::string() : b.substr(start - 1);
      if (argv.size() >= 3) {
        if (n2 <= 0)
          v.clear();
        else if (v.size() > static_cast<size_t>(n2))
          v.resize(static_cast<size_t>(n2));
      }
      break;
    }
    case Fn::kStr: {
      t = 'C';
      if (argv.size() < 2) break;
      int32_t decimals = n2;
      if (argv.size() == 2) {
        const size_t dot = b.find('.');
        decimals = dot == std::string::npos ? 0 : static_cast<int32_t>(b.size() - dot - 1);
      }
      std::string text = TrimRightStr(b);
      if (n1 < 0 || decimals < 0) {
        v.clear();
        break;
      }
      double x = 0;
      if (!ReadReal(text, x) || n1 > kMaxStrWidth || decimals > kMaxStrDecimals) {
        Report(text);
        v = text;
        break;
      }
      // Halves round away from zero, as xBase does.
      const double scale = std::pow(10.0, decimals);
      if (std::fabs(x * scale) < 1e15) x = std::round(x * scale) / scale;
      char buf[512];
      const int len = std::snprintf(buf, sizeof buf, "%*.*f", static_cast<int>(n1),
                                    static_cast<int>(decimals), x);
      v.assign(buf, static_cast<size_t>(std::clamp(len, 0, kMaxStrWidth)));
      break;
    }
    case Fn::kUpper:
      TranslateStr(v, UpperTable);
      break;
    case Fn::kLeft:
      if (n1 <= 0)
        v.clear();
      else if (v.size() > static_cast<size_t>(n1))
        v.resize(static_cast<size_t>(n1));
      break;
    case Fn::kRight:
      if (n1 <= 0)
        v.clear();
      else if (v.size() > static_cast<size_t>(n1))
        v = b.substr(b.size() - static_cast<size_t>(n1));
      break;
    case Fn::kDeleted:
      t = 'L';
      v = IsDeleted() ? "T" : "F";
      break;
    case Fn::kRecno:
      t = 'N';
      v = std::to_string(owner_.RecNo);
      break;
    case Fn::kUnknown:
      return false;
  }

  keyType = keyType == 0 ? t : 'C';
  AppendBounded(result, v);
  return true;
}

}  // namespace

void CompactExpr(std::string& text) {
  bool quoted = false;
  size_t w = 0;
  for (char c : text) {
    if (c == '"' || c == '\'') quoted = !quoted;
    text[w] = c;
    if (c != ' ' || quoted) ++w;
  }
  text.resize(w);
}

bool EvaluateKey(TIndexTag& tag, std::string_view tagName, std::string_view expr, std::string& out,
                 char& keyType, bool& isVolatile) {
  // The text ends at its first zero byte, as a stored expression does.
  expr = expr.substr(0, expr.find('\0'));
  TTableFile* owner = tag.TagFile ? tag.TagFile->Owner : nullptr;
  if (expr.empty() || !owner) {
    keyType = 'C';
    out.assign(tagName);
    if (out.size() < 10) out.append(10 - out.size(), ' ');
    isVolatile = false;
    return true;
  }
  if (owner->Evaluate(tagName, expr, out, keyType, isVolatile) != -1) return true;

  keyType = 0;
  isVolatile = false;
  std::string w(expr);
  CompactExpr(w);
  TranslateStr(w, UpperTable);

  Evaluator ev(*owner);
  std::string r;
  std::string_view cursor = w;
  for (;;) {
    while (!cursor.empty() && cursor.front() == '+') cursor.remove_prefix(1);
    if (!ev.ParseTerm(cursor, r, keyType, isVolatile)) break;
  }
  const bool produced = !r.empty();
  if (tag.TypeCode == "NTX") keyType = 'C';
  if (keyType == 'D') {
    out = tag.DateToKey(r);
    if (out.size() > 15) out.resize(15);
  } else {
    out = std::move(r);
  }
  return produced;
}

}  // namespace keyscope
