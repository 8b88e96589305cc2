// A tag's key and FOR expressions evaluated for its owner table: the one
// place where a tag meets the expression evaluator (engine/expr), which
// knows no tag. BindTagExpr asks the table's own evaluation hook first;
// otherwise the expression is compiled once per tag, table and dialect and
// kept on the tag. Every evaluation of a tag's expression goes through it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/base/settings.h"
#include "engine/expr/evaluator.h"
#include "engine/expr/expression.h"

namespace keyscope {

class TIndexTag;

// The expression dialect in force for the tag: the ExpressionDialect setting
// when set, else the tag's format's default.
TExprDialect DialectFor(const TIndexTag& tag);

// The compiled form of text for the tag's owner table, cached on the tag.
TExpression* CompiledFor(TIndexTag& tag, std::string_view text);

// Where the value of a tag's expression comes from.
enum class TTagExprSource {
  TagName,   // no owner table: the tag's name padded to 10, type C
  Hook,      // the table's Evaluate hook filled out, type and isVolatile
  Compiled,  // the hook left it to the engine: compiled is set
  Failed,    // the hook left it to the engine, and expr did not compile (reported)
};

// The entry of a tag's expression into its owner table: TagName without a
// table (out, type and isVolatile set as for an empty expression); else the
// table's Evaluate hook is asked with tagName and expr; else compiled becomes
// expr compiled for the table in the tag's dialect (one given is kept),
// which the caller evaluates on the record its rule names. With fresh the
// text is compiled anew into *fresh rather than taken from the tag's cache,
// so that a text that failed before is reported again.
[[nodiscard]] TTagExprSource BindTagExpr(TIndexTag& tag, std::string_view tagName,
                                         std::string_view expr, std::string& out, char& type,
                                         bool& isVolatile, TExpression*& compiled,
                                         std::unique_ptr<TExpression>* fresh = nullptr);

// Evaluates expr for tag's owner table. Without a table (or an empty expr)
// out is tagName padded to 10 characters, type 'C'. Errors are reported as
// 1006/5212 with the offending text. True when a value was produced.
bool EvaluateKey(TIndexTag& tag, std::string_view tagName, std::string_view expr, std::string& out,
                 char& keyType, bool& isVolatile);

}  // namespace keyscope
