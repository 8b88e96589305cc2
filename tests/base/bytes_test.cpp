// Integers in file images, and order-preserving double keys: the bytes sort
// as the numbers do, and the value comes back whole.
#include "engine/base/bytes.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace keyscope {
namespace {

TEST(OrderedDouble, BytesSortAsTheNumbersAndComeBack) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> ascending = {-inf, -1e300, -2.5, -1,  -1e-300, -0.0,
                                         0.0,  1e-300, 1,    2.5, 1e300,   inf};
  for (size_t i = 0; i < ascending.size(); ++i) {
    const std::string key = OrderedDoubleKey(ascending[i]);
    ASSERT_EQ(key.size(), 8u);
    const double back = OrderedDoubleValue(key);
    EXPECT_EQ(back, ascending[i]);
    EXPECT_EQ(std::signbit(back), std::signbit(ascending[i])) << ascending[i];
    if (i > 0) {
      EXPECT_LT(OrderedDoubleKey(ascending[i - 1]), key) << ascending[i];
    }
  }
}

TEST(OrderedDouble, ShortKeysAreZeroExtended) {
  // A positive whole number keeps only its first bytes (trailing zero bytes dropped).
  std::string key = OrderedDoubleKey(2460000.0);
  while (!key.empty() && key.back() == '\0') key.pop_back();
  EXPECT_LT(key.size(), 8u);
  EXPECT_EQ(OrderedDoubleValue(key), 2460000.0);
  EXPECT_EQ(OrderedDoubleValue(OrderedDoubleKey(-3) + "tail"), -3);
}

TEST(FileIntegers, LittleAndBigEndianAtAnyAlignment) {
  uint8_t buf[16] = {};
  for (size_t at = 0; at < 8; ++at) {
    PutLe64(buf + at, 0x0102030405060708ULL);
    EXPECT_EQ(buf[at], 0x08);
    EXPECT_EQ(buf[at + 7], 0x01);
    EXPECT_EQ(GetLe64(buf + at), 0x0102030405060708ULL);
    EXPECT_EQ(GetLe32(buf + at), 0x05060708u);
    EXPECT_EQ(GetBe32(buf + at + 4), 0x04030201u);
  }
}

}  // namespace
}  // namespace keyscope
