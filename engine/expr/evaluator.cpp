/*
 * Compacts an expression in place: w trails the read position, and only a kept character advances
 * it.
 */
#include "engine/expr/evaluator.h"

namespace keyscope {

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

}  // namespace keyscope
