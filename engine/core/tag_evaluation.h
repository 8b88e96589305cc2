// A tag's key and FOR expressions evaluated for its owner table: the one
// place where a tag meets the expression evaluator (engine/expr), which
// knows no tag. The table's own evaluation hook is asked first; otherwise
// the expression is compiled once per tag, table and dialect and kept on
// the tag.
#pragma once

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

// Evaluates expr for tag's owner table. Without a table (or an empty expr)
// out is tagName padded to 10 characters, type 'C'. Errors are reported as
// 1006/5212 with the offending text. True when a value was produced.
bool EvaluateKey(TIndexTag& tag, std::string_view tagName, std::string_view expr, std::string& out,
                 char& keyType, bool& isVolatile);

}  // namespace keyscope
