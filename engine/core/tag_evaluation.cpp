// EvaluateKey over the compiled expressions that each tag keeps.
#include "engine/core/tag_evaluation.h"

#include <memory>

#include "engine/base/errors.h"
#include "engine/base/table_file.h"
#include "engine/core/index_file.h"
#include "engine/core/index_tag.h"

namespace keyscope {

TExprDialect DialectFor(const TIndexTag& tag) {
  return Settings().ExpressionDialect ? *Settings().ExpressionDialect
                                      : DefaultDialect(tag.TypeCode);
}

TExpression* CompiledFor(TIndexTag& tag, std::string_view text) {
  if (!tag.Compiled) tag.Compiled = std::make_unique<TExprCache>();
  return tag.Compiled->Get(text, tag.TagFile ? tag.TagFile->Owner : nullptr, DialectFor(tag));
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
  out.clear();
  TExpression* compiled = CompiledFor(tag, expr);
  if (!compiled) return false;
  static thread_local TExprValue value;
  const int field = compiled->FieldIndex();
  const char* d = field >= 0 ? owner->Fields.data() + field * kFieldDescriptorSize : nullptr;
  if (d && std::string_view("CNFDLI").find(d[kFieldType]) != std::string_view::npos) {
    // A field alone keys by its own bytes and type letter.
    const auto* u = reinterpret_cast<const uint8_t*>(d);
    const size_t offset = static_cast<size_t>(u[kFieldOffset]) | size_t{u[kFieldOffset + 1]} << 8 |
                          size_t{u[kFieldOffset + 2]} << 16 | size_t{u[kFieldOffset + 3]} << 24;
    const size_t length = u[kFieldLength];
    if (offset + length <= owner->RecordBuffer.size())
      out.assign(owner->RecordBuffer, offset, length);
    else
      out.assign(length, ' ');
    keyType = d[kFieldType];
  } else {
    // The value's text is evaluated in out's buffer.
    value.Text.swap(out);
    const bool ok = compiled->Evaluate(value);
    value.Text.swap(out);
    if (!ok) {
      out.clear();
      return false;
    }
    keyType = value.Type;
    if (value.Type != 'C') out = KeyText(value);
  }
  isVolatile = compiled->Volatile();
  if (out.size() > kMaxKeyText) {
    ReportError(kErrExpression, kSubExpression, std::string(expr));
    out.clear();
    return false;
  }
  if (keyType == 'D') {
    out = tag.DateToKey(out);
    if (out.size() > 15) out.resize(15);
  }
  return !out.empty();
}

}  // namespace keyscope
