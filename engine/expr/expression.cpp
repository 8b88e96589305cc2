// The expression compiler and its evaluation.
#include "engine/expr/expression.h"

#include "engine/base/errors.h"
#include "engine/base/table_file.h"
#include "engine/core/disk_file.h"
#include "engine/core/index_tag.h"

namespace keyscope {

std::function<void(const std::string& note)> ExprNoteHandler;

int DisplayWidth(const TExprValue& v) {
  return v.Decimals > 0 ? v.Width + v.Decimals + 1 : v.Width;
}

std::unique_ptr<TExpression> TExpression::Compile(std::string_view text, TTableFile* table,
                                                  TExprDialect dialect) {
  (void)table, (void)dialect;
  ReportError(kErrExpression, kSubExpression, std::string(text));
  return nullptr;
}

std::string KeyText(const TExprValue& v) {
  return v.Text;
}

std::string NumberToStr(double n, int width, int decimals) {
  (void)n, (void)decimals;
  return std::string(width < 1 ? 10 : width, '*');
}

TExprDialect DefaultDialect(std::string_view typeCode) {
  if (typeCode == "CDX") return TExprDialect::FoxPro;
  if (typeCode == "NTX") return TExprDialect::Clipper;
  return TExprDialect::dBase;
}

TExprDialect DialectFor(const TIndexTag& tag) {
  return ExpressionDialect ? *ExpressionDialect : DefaultDialect(tag.TypeCode);
}

TExpression* TExprCache::Get(std::string_view text, TTableFile* table, TExprDialect dialect) {
  for (Entry& e : entries_)
    if (e.Text == text && e.Table == table && e.Dialect == dialect) return e.Compiled.get();
  if (entries_.size() >= 8) entries_.erase(entries_.begin());
  entries_.push_back(
      {std::string(text), table, dialect, TExpression::Compile(text, table, dialect)});
  return entries_.back().Compiled.get();
}

TExpression* CompiledFor(TIndexTag& tag, std::string_view text) {
  if (!tag.Compiled) tag.Compiled = std::make_unique<TExprCache>();
  return tag.Compiled->Get(text, tag.TagFile ? tag.TagFile->Owner : nullptr, DialectFor(tag));
}

}  // namespace keyscope
