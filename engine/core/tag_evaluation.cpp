// The entry of a tag's expressions into its table, and EvaluateKey over the
// compiled expressions that each tag keeps.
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

namespace {

// The key of a tag without an expression or a table: its name padded to 10.
void TagNameKey(std::string_view tagName, std::string& out, char& type, bool& isVolatile) {
  type = 'C';
  out.assign(tagName);
  if (out.size() < 10) out.append(10 - out.size(), ' ');
  isVolatile = false;
}

// BindTagExpr, inlined into EvaluateKey: the builders' path, once per record.
inline TTagExprSource Bind(TIndexTag& tag, std::string_view tagName, std::string_view expr,
                           std::string& out, char& type, bool& isVolatile, TExpression*& compiled,
                           std::unique_ptr<TExpression>* fresh) {
  TTableFile* owner = tag.TagFile ? tag.TagFile->Owner : nullptr;
  if (owner == nullptr) {
    TagNameKey(tagName, out, type, isVolatile);
    return TTagExprSource::TagName;
  }
  if (owner->Evaluate(tagName, expr, out, type, isVolatile) != -1) return TTagExprSource::Hook;
  if (fresh != nullptr) {
    *fresh = TExpression::Compile(expr, owner, DialectFor(tag));
    compiled = fresh->get();
  } else if (compiled == nullptr) {
    compiled = CompiledFor(tag, expr);
  }
  return compiled != nullptr ? TTagExprSource::Compiled : TTagExprSource::Failed;
}

}  // namespace

TTagExprSource BindTagExpr(TIndexTag& tag, std::string_view tagName, std::string_view expr,
                           std::string& out, char& type, bool& isVolatile, TExpression*& compiled,
                           std::unique_ptr<TExpression>* fresh) {
  return Bind(tag, tagName, expr, out, type, isVolatile, compiled, fresh);
}

bool EvaluateKey(TIndexTag& tag, std::string_view tagName, std::string_view expr, std::string& out,
                 char& keyType, bool& isVolatile) {
  // The text ends at its first zero byte, as a stored expression does.
  expr = expr.substr(0, expr.find('\0'));
  if (expr.empty()) {
    TagNameKey(tagName, out, keyType, isVolatile);
    return true;
  }
  TExpression* compiled = nullptr;
  const TTagExprSource source =
      Bind(tag, tagName, expr, out, keyType, isVolatile, compiled, nullptr);
  if (source == TTagExprSource::TagName || source == TTagExprSource::Hook) return true;

  keyType = 0;
  isVolatile = false;
  out.clear();
  if (source == TTagExprSource::Failed) return false;
  const TTableFile* owner = tag.TagFile->Owner;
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
