// The expression compiler's parser: a recursive descent over the text, in
// xBase precedence from the loosest: .OR.; .AND.; .NOT. and !; the
// comparisons; + and -; * / and %; ** and ^; unary + and -; parentheses.
// Types are checked as the tree is built wherever the text decides them,
// and literals fold.
#pragma once

#include <string_view>

#include "engine/base/table_file.h"
#include "engine/expr/expression.h"
#include "engine/expr/nodes.h"

namespace keyscope::expr {

// The tree of text for table (null: only expressions without fields);
// null after one 1006/5212 report naming the offending term.
NodePtr ParseExpression(std::string_view text, TTableFile* table, TExprDialect dialect);

}  // namespace keyscope::expr
