// STR's number text: the fast form of a value with its own decimals against
// the general rule by 16 significant digits.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "engine/expr/expr_text.h"

namespace keyscope::expr {
namespace {

TEST(ReadDecimal, CorrectlyRoundedAsStrtod) {
  struct Case {
    const char* text;
    bool comma;
    double value;
    int decimals;
  };
  const Case cases[] = {
      {"99.9999999999999999", false, 100.0, 16},  // rounds up past 2^53 digits
      {"999999999999999.99", false, 999999999999999.99, 2},
      {"419432601629965.00", false, 419432601629965.0, 2},
      {"1.0000000000000002", false, 1.0000000000000002, 16},
      {"9007199254740993", false, 9007199254740992.0, 0},  // 2^53 + 1: ties to even
      {"-0.00", false, -0.0, 2},
      {"12,50", true, 12.5, 2},
      {"12,50", false, 12.0, 0},
      {"+7.", false, 7.0, 0},
      {".5x", false, 0.5, 1},
      {"", false, 0.0, 0},
      {"-", false, -0.0, 0},
  };
  for (const Case& c : cases) {
    // No case expects -1, so a call that leaves decimals unwritten is caught even for the empty
    // text, which must give 0.
    int decimals = -1;
    const double v = ReadDecimal(c.text, c.comma, decimals);
    // The bits are compared because 0.0 == -0.0 holds for doubles. "-0.00" and "-" must keep their
    // sign, which a comparison of the values would not notice.
    EXPECT_EQ(std::bit_cast<uint64_t>(v), std::bit_cast<uint64_t>(c.value)) << c.text << " " << v;
    EXPECT_EQ(decimals, c.decimals) << c.text;
  }
  // Random texts of up to 20 digits against the C library.
  std::mt19937_64 rng(28);
  for (int i = 0; i < 20000; ++i) {
    std::string text = (rng() & 1) ? "-" : "";
    // Up to 16 digits stand before the point and up to 17 after it. Either side may be empty, so
    // forms such as ".5" and "7." come up too.
    const int whole = static_cast<int>(rng() % 17), fraction = static_cast<int>(rng() % 18);
    for (int k = 0; k < whole; ++k) text += static_cast<char>('0' + rng() % 10);
    text += '.';
    for (int k = 0; k < fraction; ++k) text += static_cast<char>('0' + rng() % 10);
    // Without a digit the text is just "." or "-.", which strtod does not read as a number.
    if (whole + fraction == 0) continue;
    int decimals = 0;
    EXPECT_EQ(ReadDecimal(text, false, decimals), std::strtod(text.c_str(), nullptr)) << text;
  }
}

TEST(ExactDecimal, TakesOnlyValuesThatAreTheirOwnDecimals) {
  struct Case {
    double n;
    int decimals;
    bool exact;
    int64_t scaled;
  };
  // scaled is n times 10^decimals as an integer, so 0.1 at 3 decimals gives 100. Fifteen digits
  // are the limit: 99999999999.9999 at 4 fills them exactly, while 1e15 at 0 needs a sixteenth and
  // is refused.
  const Case cases[] = {
      {1234.56, 2, true, 123456},
      {-1234.56, 2, true, -123456},
      {0.1, 1, true, 1},
      {0.1, 3, true, 100},
      {0.125, 2, false, 0},  // a half at the decimals: rounding decides
      {1234.56, 1, false, 0},
      {0.0, 2, true, 0},
      {-0.0, 2, true, 0},
      {999999999999999.0, 0, true, 999999999999999},
      {1e15, 0, false, 0},  // 16 digits
      {99999999999.9999, 4, true, 999999999999999},
      {1e-300, 2, false, 0},
      {5, -1, false, 0},
      {5, 16, false, 0},
      {std::numeric_limits<double>::infinity(), 0, false, 0},
      {std::numeric_limits<double>::quiet_NaN(), 0, false, 0},
  };
  for (const Case& c : cases) {
    // -7 is no expected result, so a call that returns true without writing scaled fails below.
    // After a refusal the value of scaled is left unchecked.
    int64_t scaled = -7;
    EXPECT_EQ(ExactDecimal(c.n, c.decimals, scaled), c.exact) << c.n << " at " << c.decimals;
    if (c.exact) {
      EXPECT_EQ(scaled, c.scaled) << c.n;
    }
  }
}

TEST(ScaledText, DigitsPointAndSign) {
  struct Case {
    int64_t scaled;
    int decimals;
    std::string text;
  };
  const Case cases[] = {
      {123456, 2, "1234.56"}, {-123456, 2, "-1234.56"}, {5, 2, "0.05"},
      {-5, 3, "-0.005"},      {0, 2, "0.00"},           {0, 0, "0"},
      {42, 0, "42"},          {-42, 0, "-42"},          {999999999999999, 15, "0.999999999999999"},
  };
  for (const Case& c : cases) {
    // ScaledText returns the length it wrote, and the string is made from that length, so no
    // terminating zero is needed. The longest text here, fifteen decimals after "0.", takes 17 of
    // the 24 bytes.
    char out[24];
    EXPECT_EQ(std::string(out, ScaledText(c.scaled, c.decimals, out)), c.text);
  }
}

TEST(FormatNumber, SameTextAsTheGeneralRule) {
  // Table values the way a numeric field holds them, values between them,
  // and the edges of width and decimals.
  std::mt19937_64 rng(17);
  const double special[] = {
      0.0,    -0.0,    0.5,    -0.5,  0.125,           1e15,    -1e15,   999999999999999.0,
      1e-5,   0.05,    2.675,  1.005, 1e300,           -1e-300, 123.456, 9.995,
      99.995, -99.995, 0.0049, 1e14,  12345678901234.5};
  // No expected text is written down: the two functions must agree on whatever they return, also
  // where the width is negative, zero or too small for the number.
  auto check = [](double n, int width, int decimals) {
    EXPECT_EQ(FormatNumber(n, width, decimals), FormatNumberDigits(n, width, decimals))
        << n << " width " << width << " decimals " << decimals;
  };
  for (double n : special) {
    for (int width : {-1, 0, 1, 2, 5, 10, 12, 20, 40, 300})
      for (int decimals : {-1, 0, 1, 2, 3, 4, 15, 16, 20}) check(n, width, decimals);
  }
  for (int i = 0; i < 200000; ++i) {
    const int decimals = static_cast<int>(rng() % 7);
    // One to 16 digits, so the mantissas fall on both sides of the 15 digits up to which
    // ExactDecimal accepts a value.
    const int digits = 1 + static_cast<int>(rng() % 16);
    int64_t mantissa = static_cast<int64_t>(rng() % static_cast<uint64_t>(std::pow(10.0, digits)));
    if (rng() % 2) mantissa = -mantissa;
    // As a field reads: an integer over a power of ten.
    const double n = static_cast<double>(mantissa) / std::pow(10.0, decimals);
    check(n, 40, decimals);
    check(n, 12, decimals);
    // These decimals are drawn apart from those the value was made with, so there may be fewer of
    // them: a value with six decimals shown at two has to be rounded.
    check(n, 12, static_cast<int>(rng() % 5));
    // Any double at all.
    check(std::bit_cast<double>(rng()), 40, decimals);
  }
}

}  // namespace
}  // namespace keyscope::expr
