// MDX key forms: packed decimals, dates and their byte-comparable in-memory forms.
#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#include "engine/base/bytes.h"
#include "engine/core/key_text.h"
#include "engine/mdx/mdx.h"
#include "engine/mdx/mdx_key_marks.h"

namespace keyscope {

namespace {

constexpr const char* kHexDigits = kMdxHexDigits;
constexpr char kNegativeEnd = '~';  // after every complemented digit
constexpr uint8_t kNegativeMark = kMdxNegativeMark;
constexpr uint8_t kZeroMark = kMdxZeroMark;
constexpr uint8_t kPositiveMark = kMdxPositiveMark;
constexpr uint8_t kNegativeFlag = 128;

void ZeroValue(uint8_t bcd[kMdxNumericLength]) {
  std::memset(bcd, 0, kMdxNumericLength);
  bcd[0] = kMdxZeroExponent;
  bcd[1] = 1;
}

// Digit-count byte of a value with exponent e and significant digits: peers
// count the digits up to the last non-zero one, or the integer digits when
// there are more of them.
uint8_t CountByte(int e, int significant, bool negative) {
  // -12.5 has exponent 2 and 3 digits: 4 * 3 + 1 + 128 = 141. 1200 has exponent 4 and 2 digits, so
  // n is 4 and the byte 17.
  int n = std::min(kMdxDigits, std::max(e, significant));
  return static_cast<uint8_t>(4 * n + 1 + (negative ? kNegativeFlag : 0));
}

}  // namespace

void ByteToHex(uint8_t b, char& hi, char& lo) {
  hi = kHexDigits[b >> 4];
  lo = kHexDigits[b & 15];
}

void HexToByte(char hi, char lo, uint8_t& b) {
  b = static_cast<uint8_t>(16 * MdxHexValue(hi) + MdxHexValue(lo));
}

void NumToBcd(std::string_view text, uint8_t bcd[kMdxNumericLength], uint16_t& errPos) {
  errPos = 0;
  bool negative = false;
  bool expNegative = false;
  bool afterPoint = false;
  bool inExponent = false;
  std::string digits;  // significant digits, from the first non-zero one
  long intDigits = 0;  // significant digits before the point
  long leadShift = 0;  // zeros between the point and the first significant digit
  long exponent = 0;

  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+' || c == '-') {
      (inExponent ? expNegative : negative) = (c == '-');
    } else if (c >= '0' && c <= '9') {
      if (inExponent) {
        // Further digits are ignored once the exponent has reached 100000, so a long run of them
        // cannot overflow it.
        if (exponent < 100000) exponent = exponent * 10 + (c - '0');
      } else if (digits.empty() && c == '0') {
        if (afterPoint) ++leadShift;
      } else {
        if (!afterPoint) ++intDigits;
        // Digits beyond kMdxDigits are cut off, not rounded, but those before the point still
        // count in intDigits, so the magnitude stays right.
        if (digits.size() < static_cast<size_t>(kMdxDigits)) digits.push_back(c);
      }
    } else if (c == '.') {
      afterPoint = true;
    } else if (c == 'e' || c == 'E') {
      inExponent = true;
      afterPoint = false;
    } else {
      errPos = static_cast<uint16_t>(std::min<size_t>(i, 65535));
    }
  }

  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  ZeroValue(bcd);
  if (digits.empty()) return;  // zero: no sign

  // The point sits before the first significant digit: 12.5 has exponent 2, 0.05 has 0 - 1 = -1,
  // and 5e3 has 1 + 3 = 4.
  long e = intDigits - leadShift + (expNegative ? -exponent : exponent);
  if (e + kMdxZeroExponent < 0 || e + kMdxZeroExponent > 255) {
    errPos = static_cast<uint16_t>(std::max<size_t>(1, std::min<size_t>(text.size(), 65535)));
    return;
  }
  bcd[0] = static_cast<uint8_t>(e + kMdxZeroExponent);
  bcd[1] = CountByte(static_cast<int>(e), static_cast<int>(digits.size()), negative);
  for (size_t d = 0; d < digits.size(); ++d) {
    uint8_t v = static_cast<uint8_t>(digits[d] - '0');
    bcd[2 + d / 2] |= static_cast<uint8_t>(d % 2 == 0 ? v << 4 : v);
  }
}

void ScaledToBcd(int64_t scaled, int decimals, uint8_t bcd[kMdxNumericLength]) {
  ZeroValue(bcd);
  uint64_t m = scaled < 0 ? 0 - static_cast<uint64_t>(scaled) : static_cast<uint64_t>(scaled);
  if (m == 0) return;  // zero: no sign
  int digits[20];
  int length = 0;
  for (; m != 0; m /= 10) digits[length++] = static_cast<int>(m % 10);  // lowest first
  int low = 0;
  while (digits[low] == 0) ++low;  // trailing zeros are not kept
  // The point stands `decimals` digits from the right: the exponent of
  // 0.d1 d2 ... is the digits before it.
  const int e = length - decimals;
  bcd[0] = static_cast<uint8_t>(e + kMdxZeroExponent);
  bcd[1] = CountByte(e, length - low, scaled < 0);
  for (int d = 0; d < length - low; ++d) {
    const auto v = static_cast<uint8_t>(digits[length - 1 - d]);
    bcd[2 + d / 2] |= static_cast<uint8_t>(d % 2 == 0 ? v << 4 : v);
  }
}

std::string MdxNumericKey(const uint8_t stored[kMdxNumericLength]) {
  int nibbles[kMdxDigits];
  for (int d = 0; d < kMdxDigits; ++d) {
    uint8_t b = stored[2 + d / 2];
    nibbles[d] = d % 2 == 0 ? b >> 4 : b & 15;
  }
  int first = 0;
  while (first < kMdxDigits && nibbles[first] == 0) ++first;
  if (first == kMdxDigits) return std::string(1, static_cast<char>(kZeroMark));
  int last = kMdxDigits - 1;
  while (nibbles[last] == 0) --last;

  // Leading zero digits (written by programs that do not normalise) lower the
  // exponent, so that every value has one form.
  int expByte = std::clamp(stored[0] - first, 0, 255);
  bool negative = (stored[1] & kNegativeFlag) != 0;
  char key[3 + kMdxDigits];
  size_t n = 0;
  key[n++] = static_cast<char>(negative ? kNegativeMark : kPositiveMark);
  key[n++] = static_cast<char>(negative ? 255 - expByte : expByte);
  for (int d = first; d <= last; ++d)
    key[n++] = kHexDigits[negative ? 15 - nibbles[d] : nibbles[d]];
  if (negative) key[n++] = kNegativeEnd;
  return std::string(key, n);
}

void MdxNumericStored(std::string_view key, uint8_t stored[kMdxNumericLength]) {
  ZeroValue(stored);
  if (key.size() < 3) return;
  uint8_t mark = static_cast<uint8_t>(key[0]);
  if (mark != kNegativeMark && mark != kPositiveMark) return;
  bool negative = mark == kNegativeMark;
  uint8_t raw = static_cast<uint8_t>(key[1]);
  int expByte = negative ? 255 - raw : raw;
  std::string_view digits = key.substr(2);
  if (negative && !digits.empty() && digits.back() == kNegativeEnd) digits.remove_suffix(1);
  if (digits.size() > static_cast<size_t>(kMdxDigits)) digits = digits.substr(0, kMdxDigits);
  int values[kMdxDigits] = {};
  int count = 0;
  for (char c : digits) {
    int v = MdxHexValue(c);
    values[count++] = negative ? 15 - v : v;
  }
  while (count > 0 && values[count - 1] == 0) --count;
  if (count == 0) return;
  stored[0] = static_cast<uint8_t>(expByte);
  stored[1] = CountByte(expByte - kMdxZeroExponent, count, negative);
  for (int d = 0; d < count; d += 2) {
    char hi = kHexDigits[values[d]];
    char lo = kHexDigits[d + 1 < count ? values[d + 1] : 0];
    HexToByte(hi, lo, stored[2 + d / 2]);
  }
}

std::string MdxDateKey(double value) {
  return OrderedDoubleKey(value);
}

double MdxDateValue(std::string_view key) {
  return OrderedDoubleValue(key);
}

namespace {

// An in-memory number: 0x02 for zero; 0x03, the exponent byte (52 + e for
// 0.d1d2... x 10^e) and the digits as characters for a positive value; 0x01,
// 255 - the exponent byte, each digit d as the hex character of 15 - d and a
// closing '~' for a negative one.
bool AppendNumberText(std::string_view key, std::string& out) {
  if (key.empty()) return false;
  const auto sign = static_cast<uint8_t>(key[0]);
  if (sign == kZeroMark && key.size() == 1) {
    out += '0';
    return true;
  }
  if ((sign != kNegativeMark && sign != kPositiveMark) || key.size() < 2) return false;
  const bool negative = sign == kNegativeMark;
  int exponent = static_cast<uint8_t>(key[1]);
  std::string_view stored = key.substr(2);
  if (negative && !stored.empty() && stored.back() == kNegativeEnd) stored.remove_suffix(1);
  if (negative) exponent = 255 - exponent;
  // The digits, complemented back on a negative value; -1 for a character
  // that is no digit of the form.
  auto digit = [&](size_t i) {
    const char c = stored[i];
    if (!negative) return c >= '0' && c <= '9' ? c - '0' : -1;
    const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    return v < 0 ? -1 : 15 - v;
  };
  if (negative)
    for (size_t i = 0; i < stored.size(); ++i)
      if (digit(i) < 0) return false;
  size_t n = stored.size();
  while (n > 0 && digit(n - 1) == 0) --n;
  for (size_t i = 0; i < n; ++i)
    if (digit(i) < 0 || digit(i) > 9) return false;
  if (n == 0) {
    out += '0';
    return true;
  }
  if (negative) out += '-';
  const int e = exponent - 52;
  auto appendDigits = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) out += static_cast<char>('0' + digit(i));
  };
  if (e <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-e), '0');
    appendDigits(0, n);
  } else if (static_cast<size_t>(e) >= n) {
    appendDigits(0, n);
    out.append(static_cast<size_t>(e) - n, '0');
  } else {
    appendDigits(0, static_cast<size_t>(e));
    out += '.';
    appendDigits(static_cast<size_t>(e), n);
  }
  return true;
}

class TMdxKeyDisplay final : public TKeyDisplay {
 public:
  bool AppendNumber(std::string_view key, std::string& out) const override {
    return AppendNumberText(key, out);
  }
  bool NumberValue(std::string_view, double&) const override { return false; }
  bool AppendStored(TKeyKind kind, std::string_view key, std::string& out) const override {
    if (kind == TKeyKind::Date) {
      AppendImageAsDouble(key, out);
      return true;
    }
    uint8_t stored[kMdxNumericLength] = {};
    MdxNumericStored(key, stored);
    out.append(reinterpret_cast<const char*>(stored), sizeof stored);
    return true;
  }
};

}  // namespace

const TKeyDisplay& MdxKeyDisplay() {
  static const TMdxKeyDisplay kDisplay;
  return kDisplay;
}

const TKeyDisplay& TMdxTag::KeyDisplay() const {
  return MdxKeyDisplay();
}

}  // namespace keyscope
