// What the key evaluation shares with its callers: the longest key text,
// and expression texts compared without their blanks. A tag's key is
// evaluated by EvaluateKey (engine/core/tag_evaluation.h).
#pragma once

#include <string>
#include <string_view>

namespace keyscope {

constexpr size_t kMaxKeyText = 255;

// Removes every blank outside quotes.
void CompactExpr(std::string& text);

}  // namespace keyscope
