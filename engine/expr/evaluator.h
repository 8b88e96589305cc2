// The key expression evaluator: field names and eleven functions joined by
// "+", evaluated for the owner table's current record into a key text of at
// most 255 characters and a type letter.
#pragma once

#include <string>
#include <string_view>

namespace keyscope {

class TIndexTag;
class TTableFile;

constexpr size_t kMaxKeyText = 255;

// Evaluates expr for tag's owner table. Without a table (or an empty expr)
// out is tagName padded to 10 characters, type 'C'. Errors are reported as
// 1006/5212 with the offending text. True when a value was produced.
bool EvaluateKey(TIndexTag& tag, std::string_view tagName, std::string_view expr, std::string& out,
                 char& keyType, bool& isVolatile);

// Removes every blank outside quotes.
void CompactExpr(std::string& text);

}  // namespace keyscope
