// The owner scan's FOR rule: a record passes exactly when the value is
// logical true.
#include "engine/core/owner_scan.h"

#include <gtest/gtest.h>

#include <string>

namespace keyscope {
namespace {

TEST(ForAdmits, OnlyLogicalTrue) {
  struct Case {
    std::string value;
    bool admits;
  };
  const Case cases[] = {
      {"T", true},
      {"t", true},
      {"Y", true},
      {"y", true},
      {"T ", true},
      {"F", false},
      {"f", false},
      {"N", false},
      {"n", false},
      {"", false},
      {" ", false},
      {"?", false},
      {".T.", false},
      {" T", false},
      {"TRUE", false},
      {"1", false},
      {std::string("T\0", 2), false},
  };
  for (const Case& c : cases) EXPECT_EQ(ForAdmits(c.value), c.admits) << "[" << c.value << "]";
}

}  // namespace
}  // namespace keyscope
