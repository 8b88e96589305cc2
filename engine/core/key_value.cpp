// Key values from the compiled expressions.
#include "engine/core/key_value.h"

#include "engine/base/errors.h"
#include "engine/base/table_file.h"
#include "engine/base/text.h"
#include "engine/core/index_file.h"
#include "engine/core/index_tag.h"
#include "engine/core/tag_evaluation.h"
#include "engine/expr/expression.h"

namespace keyscope {

bool NewKeySample(TIndexTag& tag, std::string& sample, char& type, int& decimals,
                  bool datetimeKeys) {
  decimals = 0;
  bool isVolatile = false;
  if (tag.KeyExpr.empty())
    return EvaluateKey(tag, tag.TagName, tag.KeyExpr, sample, type, isVolatile);
  // Both expressions evaluate, a FOR expression to a logical value, before
  // the format writes anything.
  if (!CheckExpressions(tag)) return false;
  TExpression* expr = nullptr;
  switch (BindTagExpr(tag, tag.TagName, tag.KeyExpr, sample, type, isVolatile, expr)) {
    case TTagExprSource::TagName:
      return true;
    case TTagExprSource::Hook: {
      // A number the hook gives has the decimals of its text.
      const size_t point = sample.find('.');
      if ((type == 'N' || type == 'F') && point != std::string::npos)
        decimals = static_cast<int>(TrimRightStr(sample).size() - point - 1);
      return true;
    }
    case TTagExprSource::Failed:
      return false;
    case TTagExprSource::Compiled:
      break;
  }

  TTableFile* owner = tag.TagFile->Owner;
  TExprValue value;
  bool ok;
  if (expr->Dialect() == TExprDialect::Clipper || owner->RecCount <= 0) {
    ok = expr->EvaluateBlank(value);
  } else {
    ok = owner->Move(kMoveFirst) != 0 ? expr->Evaluate(value) : expr->EvaluateBlank(value);
  }
  // A FOR expression that cannot be evaluated fails the definition here too,
  // before the format writes anything.
  if (ok && tag.HasFor && !tag.ForExpr.empty()) {
    TExpression* condition = CompiledFor(tag, tag.ForExpr);
    TExprValue admits;
    ok = condition != nullptr &&
         (owner->RecNo >= 1 && owner->RecNo <= owner->RecCount ? condition->Evaluate(admits)
                                                               : condition->EvaluateBlank(admits));
  }
  if (!ok) return false;
  type = value.Type == 'T' && !datetimeKeys ? 'C' : value.Type;
  if (value.Type == 'N') {
    decimals = value.Decimals;
    sample = NumberToStr(value.Number, DisplayWidth(value), value.Decimals);
  } else {
    sample = KeyText(value);
  }
  if (type == 'C' && sample.empty()) {
    ReportError(kErrExpression, kSubExpression, tag.KeyExpr);
    return false;
  }
  return true;
}

bool EvaluateRecord(TIndexTag& tag, std::string_view expr, std::string& out, char& type) {
  bool isVolatile = false;
  TExpression* compiled = nullptr;
  switch (BindTagExpr(tag, tag.TagName, expr, out, type, isVolatile, compiled)) {
    case TTagExprSource::TagName:
    case TTagExprSource::Hook:
      return true;
    case TTagExprSource::Failed:
      return false;
    case TTagExprSource::Compiled:
      break;
  }
  TExprValue value;
  if (!compiled->Evaluate(value)) return false;
  type = value.Type;
  out = tag.ValueText(value);
  return true;
}

bool EvaluateRecordKey(TIndexTag& tag, TExpression*& compiled, TExprValue& value, std::string& text,
                       std::string& key, char& type, bool* valueOnly) {
  const bool keepValue = valueOnly != nullptr;
  if (keepValue) *valueOnly = false;
  bool isVolatile = false;
  switch (BindTagExpr(tag, tag.TagName, tag.KeyExpr, text, type, isVolatile, compiled)) {
    case TTagExprSource::TagName:
    case TTagExprSource::Hook:
      key = tag.RecordKey(text);
      return true;
    case TTagExprSource::Failed:
      // No value: the key of the text as given, as a text scan makes it.
      key = tag.RecordKey(text);
      return false;
    case TTagExprSource::Compiled:
      break;
  }
  if (!compiled->Evaluate(value)) {
    key = tag.RecordKey(text);
    return false;
  }
  if (value.Type == 'C' && value.Text.size() > kMaxKeyText) {
    // Longer than any key text: the key does not fit.
    ReportError(kErrExpression, kSubExpression, tag.KeyExpr);
    key = tag.RecordKey(text);
    return false;
  }
  type = value.Type;
  if (keepValue)
    *valueOnly = true;
  else
    tag.StoredKey(value, key);
  return true;
}

}  // namespace keyscope
