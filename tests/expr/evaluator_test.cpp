// What the key evaluation shares with its callers: expression texts
// compared without their blanks.
#include "engine/expr/evaluator.h"

#include <gtest/gtest.h>

#include <string>

namespace keyscope {
namespace {

TEST(CompactExprTest, BlanksOutsideQuotesGo) {
  // In the mixed quote case the single quote turns the flag on, so the blank after x stays. The
  // double quote turns it off, so the blank before y goes. The closing single quote turns it on
  // again, and the blanks around the last plus stay.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"NAME + CITY", "NAME+CITY"},          {"  A  ", "A"}, {"A + \"x y\" + B", "A+\"x y\"+B"},
      {"A + 'x \" y' + B", "A+'x \"y' + B"},  // one flag for both quote kinds
      {"'open  quote", "'open  quote"},      {"", ""},
  };
  // The reference is not const because CompactExpr changes the text in place.
  for (Case& c : cases) {
    CompactExpr(c.in);
    EXPECT_EQ(c.in, c.out);
  }
}

}  // namespace
}  // namespace keyscope
