// The MDX builder's sorter texts: byte strings whose order is the tag's
// order, made from in-memory keys (SortKey), from values (ValueSortKey),
// and read back into keys and stored numbers (PlainKey, NumericStored).
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>

#include "engine/base/bytes.h"
#include "engine/expr/expr_text.h"
#include "engine/expr/expression.h"
#include "engine/mdx/mdx_builder.h"
#include "engine/mdx/mdx_key_marks.h"

namespace keyscope {

namespace {

constexpr uint8_t kNegativeMark = kMdxNegativeMark;
constexpr uint8_t kPositiveMark = kMdxPositiveMark;
constexpr uint8_t kEnd = 0xFF;
constexpr uint8_t kEscape = 0xFE;

char HexChar(int v) {
  return kMdxHexDigits[v & 15];
}

std::string PackNumeric(std::string_view key) {
  if (key.size() < 2) return std::string(key);
  uint8_t mark = static_cast<uint8_t>(key[0]);
  if (mark != kNegativeMark && mark != kPositiveMark) return std::string(key);
  bool negative = mark == kNegativeMark;
  std::string_view chars = key.substr(2);
  if (negative && !chars.empty() && chars.back() == '~') chars.remove_suffix(1);
  std::string out(2 + (chars.size() + 1) / 2 + (negative ? 1 : 0), '\0');
  out[0] = key[0];
  out[1] = key[1];
  size_t n = 2;
  for (size_t i = 0; i < chars.size(); i += 2) {
    // Decimal digits; negatives hold 15 - d as their characters.
    auto digit = [&](size_t k) {
      int v = MdxHexValue(chars[k]);
      return std::clamp(negative ? 15 - v : v, 0, 9);
    };
    int a = negative ? 9 - digit(i) : digit(i);
    int b = i + 1 < chars.size() ? (negative ? 9 - digit(i + 1) : digit(i + 1) + 1)
                                 : (negative ? 10 : 0);
    out[n++] = static_cast<char>(11 * a + b + 1);
  }
  if (negative) out[n++] = static_cast<char>(kEnd);
  return out;
}

std::string UnpackNumeric(std::string_view packed) {
  if (packed.size() < 2) return std::string(packed);
  uint8_t mark = static_cast<uint8_t>(packed[0]);
  if (mark != kNegativeMark && mark != kPositiveMark) return std::string(packed);
  bool negative = mark == kNegativeMark;
  std::string out(packed.substr(0, 2));
  for (size_t i = 2; i < packed.size(); ++i) {
    uint8_t v = static_cast<uint8_t>(packed[i]);
    if (negative && v == kEnd) break;
    int a = (v - 1) / 11, b = (v - 1) % 11;
    if (negative) {
      out.push_back(HexChar(15 - (9 - a)));
      if (b != 10) out.push_back(HexChar(15 - (9 - b)));
    } else {
      out.push_back(HexChar(a));
      if (b != 0) out.push_back(HexChar(b - 1));
    }
  }
  if (negative) out.push_back('~');
  return out;
}

// A descending sorter's text of an ascending one (see SortKey): every byte
// complemented, 0xFE and 0xFF escaped, an 0xFF end. out holds 2 * n + 1.
size_t Descending(const char* in, size_t n, char* out) {
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    const auto v = static_cast<uint8_t>(~static_cast<uint8_t>(in[i]));
    if (v >= kEscape) {
      out[k++] = static_cast<char>(kEscape);
      out[k++] = static_cast<char>(v - kEscape);
    } else {
      out[k++] = static_cast<char>(v);
    }
  }
  out[k++] = static_cast<char>(kEnd);
  return k;
}

}  // namespace

std::string TMdxBuilder::SortKey(char type, bool descending, std::string_view key) {
  std::string base;
  if (type == 'N') {
    base = PackNumeric(key);
  } else {
    base = key;
    // Dates end in zero bytes (whole day numbers); all dates have one length,
    // so dropping them keeps the order and spares the sorter their escapes.
    if (type == 'D') {
      while (!base.empty() && base.back() == '\0') base.pop_back();
    }
  }
  if (!descending) return base;
  std::string flipped(2 * base.size() + 1, '\0');
  flipped.resize(Descending(base.data(), base.size(), flipped.data()));
  return flipped;
}

namespace {

// The longest sorter's text of a packed decimal: mark, exponent, ten digit
// pairs and the end of a negative value.
constexpr size_t kMaxNumericSortKey = 3 + kMdxDigits / 2;

// NumericSortKey written into out; its length.
size_t PackBcd(const uint8_t bcd[kMdxNumericLength], char out[kMaxNumericSortKey]) {
  int digits[kMdxDigits];
  int first = -1, last = -1;
  for (int d = 0; d < kMdxDigits; d += 2) {
    const uint8_t b = bcd[2 + d / 2];
    digits[d] = std::min(b >> 4, 9);
    digits[d + 1] = std::min(b & 15, 9);
    if (b == 0) continue;
    const int from = digits[d] != 0 ? d : d + 1;
    if (first < 0) first = from;
    last = digits[d + 1] != 0 ? d + 1 : d;
  }
  if (first < 0) {
    out[0] = '\x02';
    return 1;
  }
  const bool negative = (bcd[1] & 128) != 0;
  const int expByte = std::clamp(bcd[0] - first, 0, 255);
  size_t n = 0;
  out[n++] = static_cast<char>(negative ? kNegativeMark : kPositiveMark);
  out[n++] = static_cast<char>(negative ? 255 - expByte : expByte);
  if (negative) {
    for (int d = first; d <= last; d += 2) {
      const int b = d + 1 <= last ? 9 - digits[d + 1] : 10;
      out[n++] = static_cast<char>(11 * (9 - digits[d]) + b + 1);
    }
    out[n++] = static_cast<char>(kEnd);
  } else {
    for (int d = first; d <= last; d += 2) {
      const int b = d + 1 <= last ? digits[d + 1] + 1 : 0;
      out[n++] = static_cast<char>(11 * digits[d] + b + 1);
    }
  }
  return n;
}

constexpr auto kTens = [] {
  std::array<uint64_t, 20> tens{};
  tens[0] = 1;
  for (size_t i = 1; i < tens.size(); ++i) tens[i] = tens[i - 1] * 10;
  return tens;
}();

// Decimal digits of m > 0: log10 from the bit width, corrected by one
// comparison.
int DecimalDigits(uint64_t m) {
  const int t = (std::bit_width(m) * 1233) >> 12;  // 1233 / 4096 ~ log10(2)
  return t + (m >= kTens[static_cast<size_t>(t)] ? 1 : 0);
}

// The four digit pairs of x < 10^8 in the 16-bit lanes of the result, the
// lowest pair in lane 0: one multiplication splits x into its halves of four
// digits (32-bit lanes), one more splits both into pairs (x / 100 is
// (x * 10486) >> 20 below 10^4).
uint64_t PairLanes(uint32_t x) {
  const uint64_t high = x / 10000;
  const uint64_t v = x + high * ((uint64_t{1} << 32) - 10000);  // high << 32 | x % 10000
  const uint64_t q = ((v * 10486) >> 20) & 0x0000007F0000007Full;
  return (v - 100 * q) | (q << 16);
}

// The sorter's text bytes of such pairs, lane i in byte i: a pair 10a + b is
// 11a + b + 2, or 109 - (11a + b) for a negative value, where 11a + b is
// p + p / 10 (p / 10 is (p * 103) >> 10 below 100). The lane at bit lowest
// (none when below 0) holds the lowest pair kept: with b = 0 it is one digit,
// 11a + 1 (positive) or 11a + 11 (negative), one off its pair form.
uint32_t PairTextBytes(uint64_t p, bool negative, int lowest) {
  const uint64_t a = ((p * 103) >> 10) & 0x000F000F000F000Full;
  const uint64_t s = p + a;
  uint64_t t = negative ? 0x006D006D006D006Dull - s : s + 0x0002000200020002ull;
  if (lowest >= 0) {
    const uint64_t single = (((p - 10 * a) >> lowest) & 15) == 0 ? 1 : 0;
    t += (negative ? single : 0 - single) << lowest;
  }
  const uint64_t w = t | (t >> 8);
  return static_cast<uint32_t>((w & 0xFFFF) | ((w >> 16) & 0xFFFF0000));
}

// The bit of the lowest non-zero lane of p != 0 (bit 63 is in no lane).
int LowestLane(uint64_t p) {
  return std::countr_zero(p | uint64_t{1} << 63) & ~15;
}

// Four bytes, the highest first.
void PutHighFirst(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  std::memcpy(p, &v, sizeof v);
}

// ScaledSortKey of more than 16 digits, out of line so that ScaledSortKey
// needs no stack frame.
[[gnu::noinline]] size_t WideSortKey(int64_t scaled, int decimals, char out[kMaxNumericSortKey]) {
  uint8_t bcd[kMdxNumericLength];
  ScaledToBcd(scaled, decimals, bcd);
  return PackBcd(bcd, out);
}

// PackBcd of ScaledToBcd(scaled, decimals) made from the digits of scaled:
// no leading zero digits, trailing ones dropped.
size_t ScaledSortKey(int64_t scaled, int decimals, char out[kMaxNumericSortKey]) {
  const uint64_t m = scaled < 0 ? 0 - static_cast<uint64_t>(scaled) : static_cast<uint64_t>(scaled);
  if (m == 0) {
    out[0] = '\x02';
    return 1;
  }
  const int length = DecimalDigits(m);
  if (length > 16) return WideSortKey(scaled, decimals, out);  // ExactDecimal gives at most 15
  const bool negative = scaled < 0;
  const auto expByte = static_cast<uint8_t>(length - decimals + kMdxZeroExponent);
  out[0] = static_cast<char>(negative ? kNegativeMark : kPositiveMark);
  out[1] = static_cast<char>(negative ? 255 - expByte : expByte);
  // The digits moved up to 8 or 16 places: the text's pairs start at the
  // highest digit, and the zeros below the lowest go as trailing ones. The
  // pairs, lowest in lane 0, are stored big-endian: highest first.
  auto* text = reinterpret_cast<uint8_t*>(out + 2);
  int kept = 0;  // pairs down to the lowest non-zero one
  if (length <= 8) {
    const uint64_t p = PairLanes(static_cast<uint32_t>(m * kTens[8 - static_cast<size_t>(length)]));
    const int lowest = LowestLane(p);
    PutHighFirst(text, PairTextBytes(p, negative, lowest));
    kept = 4 - (lowest >> 4);
  } else {
    const uint64_t x = m * kTens[16 - static_cast<size_t>(length)];
    const uint64_t high = PairLanes(static_cast<uint32_t>(x / 100000000));
    const uint64_t low = PairLanes(static_cast<uint32_t>(x % 100000000));
    if (low != 0) {
      const int lowest = LowestLane(low);
      PutHighFirst(text, PairTextBytes(high, negative, -1));
      PutHighFirst(text + 4, PairTextBytes(low, negative, lowest));
      kept = 8 - (lowest >> 4);
    } else {
      const int lowest = LowestLane(high);
      PutHighFirst(text, PairTextBytes(high, negative, lowest));
      kept = 4 - (lowest >> 4);
    }
  }
  size_t n = 2 + static_cast<size_t>(kept);
  if (negative) out[n++] = static_cast<char>(kEnd);
  return n;
}

}  // namespace

std::string TMdxBuilder::NumericSortKey(const uint8_t bcd[kMdxNumericLength]) {
  char out[kMaxNumericSortKey];
  return std::string(out, PackBcd(bcd, out));
}

std::string_view TMdxBuilder::ValueSortKey(const TExprValue& value) {
  int64_t scaled = 0;
  if (Tag->KeyType != 'N' || value.Type != 'N' ||
      !expr::ExactDecimal(value.Number, value.Decimals, scaled))
    return StoredSortKey(value);
  // As StoredKey makes it, without the in-memory key between.
  return {sortText_, ExactNumberText(scaled, value.Decimals, descending_, sortText_)};
}

size_t TMdxBuilder::ExactNumberText(int64_t scaled, int decimals, bool descending,
                                    char out[kNumberTextBytes]) {
  if (!descending) return ScaledSortKey(scaled, decimals, out);
  char key[kMaxNumericSortKey];
  return Descending(key, ScaledSortKey(scaled, decimals, key), out);
}

std::string_view TMdxBuilder::StoredSortKey(const TExprValue& value) {
  Tag->StoredKey(value, storedKey_);
  return SortText(storedKey_);
}

std::string_view TMdxBuilder::SortText(std::string_view key) {
  sortKey_ = SortKey(key);
  return sortKey_;
}

std::string TMdxBuilder::PlainKey(char type, bool descending, std::string_view sortKey) {
  std::string base;
  if (descending) {
    for (size_t i = 0; i < sortKey.size(); ++i) {
      auto v = static_cast<uint8_t>(sortKey[i]);
      if (v == kEnd) break;
      if (v == kEscape && i + 1 < sortKey.size()) v = static_cast<uint8_t>(kEscape + sortKey[++i]);
      base.push_back(static_cast<char>(~v));
    }
  } else {
    base = sortKey;
  }
  if (type == 'N') return UnpackNumeric(base);
  if (type == 'D') base.resize(kMdxDateLength, '\0');
  return base;
}

namespace {

// Each sorter's text byte's digits, by sign (0 positive, 1 negative; the
// negative end byte excluded): the first, the second, and whether the byte
// holds a second one. Byte values no text holds get the digits their unpacked
// characters would read back as.
struct TPair {
  int8_t First, Second;
  bool Two;
};

constexpr auto kPairs = [] {
  std::array<std::array<TPair, 256>, 2> pairs{};
  for (int v = 0; v < 256; ++v) {
    const int a = (v - 1) / 11, b = (v - 1) % 11;
    pairs[1][static_cast<size_t>(v)] = {static_cast<int8_t>(15 - ((15 - (9 - a)) & 15)),
                                        static_cast<int8_t>(15 - ((15 - (9 - b)) & 15)), b != 10};
    pairs[0][static_cast<size_t>(v)] = {static_cast<int8_t>(a & 15),
                                        static_cast<int8_t>((b - 1) & 15), b != 0};
  }
  return pairs;
}();

// The same bytes as stored digit pairs: two nibbles (the second 0 when the
// byte holds one digit) in the low byte, flags for the straight path of
// NumericStored in the high one.
constexpr uint16_t kTwoDigits = 0x100;    // holds a second digit
constexpr uint16_t kEndsNonZero = 0x200;  // its last digit is not 0

constexpr auto kStoredPairs = [] {
  std::array<std::array<uint16_t, 256>, 2> stored{};
  for (size_t sign = 0; sign < 2; ++sign) {
    for (size_t v = 0; v < 256; ++v) {
      const TPair& p = kPairs[sign][v];
      const int last = p.Two ? p.Second : p.First;
      stored[sign][v] =
          static_cast<uint16_t>((16 * p.First + (p.Two ? p.Second : 0)) | (p.Two ? kTwoDigits : 0) |
                                (last != 0 ? kEndsNonZero : 0));
    }
  }
  stored[1][kEnd] = 0;  // ends a negative value's digits
  return stored;
}();

// NumericStored of any other text: its digits one by one, as the unpacked
// text holds them.
[[gnu::noinline]] void StoredDigits(std::string_view sortKey, uint8_t stored[kMdxNumericLength]) {
  if (sortKey.empty()) {
    std::memset(stored, 0, kMdxNumericLength);
    return;
  }
  const auto mark = static_cast<uint8_t>(sortKey[0]);
  if (sortKey.size() < 2 || (mark != kNegativeMark && mark != kPositiveMark)) {
    MdxNumericStored(sortKey, stored);  // kept as it was offered
    return;
  }
  const bool negative = mark == kNegativeMark;
  const auto raw = static_cast<uint8_t>(sortKey[1]);
  const int expByte = negative ? 255 - raw : raw;
  int values[kMdxDigits];
  int count = 0;
  auto put = [&](int v) {
    if (count < kMdxDigits) values[count++] = v;
  };
  const std::array<TPair, 256>& pairs = kPairs[negative ? 1 : 0];
  for (size_t i = 2; i < sortKey.size(); ++i) {
    const auto v = static_cast<uint8_t>(sortKey[i]);
    if (negative && v == kEnd) break;
    const TPair& p = pairs[v];
    put(p.First);
    if (p.Two) put(p.Second);
  }
  while (count > 0 && values[count - 1] == 0) --count;
  MdxNumericStored(std::string_view(), stored);  // zero
  if (count == 0) return;
  const int n = std::min(kMdxDigits, std::max(expByte - kMdxZeroExponent, count));
  stored[0] = static_cast<uint8_t>(expByte);
  stored[1] = static_cast<uint8_t>(4 * n + 1 + (negative ? 128 : 0));
  for (int d = 0; d < count; d += 2)
    stored[2 + d / 2] = static_cast<uint8_t>(16 * values[d] + (d + 1 < count ? values[d + 1] : 0));
}

}  // namespace

void TMdxBuilder::NumericStored(std::string_view sortKey, uint8_t stored[kMdxNumericLength]) {
  const auto* text = reinterpret_cast<const uint8_t*>(sortKey.data());
  const size_t size = sortKey.size();
  const bool negative = size >= 3 && text[0] == kNegativeMark;
  // The straight path, for the texts SortKey makes: the text's digits start
  // at the first digit, as stored ones do, so every byte but the last holds
  // two and goes to one stored byte; the last digit is not 0 (no trailing
  // zeros to drop); at most the 20 digits a value keeps.
  const size_t bytes = size - 2 - (negative ? 1 : 0);  // the digits' bytes
  if (size >= 3 && (negative || text[0] == kPositiveMark) && bytes - 1 < kMdxDigits / 2 &&
      (!negative || text[size - 1] == kEnd)) {
    const std::array<uint16_t, 256>& pairs = kStoredPairs[negative ? 1 : 0];
    std::memset(stored, 0, kMdxNumericLength);
    uint16_t inner = kTwoDigits;
    for (size_t i = 0; i + 1 < bytes; ++i) {
      const uint16_t p = pairs[text[2 + i]];
      stored[2 + i] = static_cast<uint8_t>(p);
      inner &= p;
    }
    const uint16_t p = pairs[text[1 + bytes]];
    stored[1 + bytes] = static_cast<uint8_t>(p);
    if ((inner & kTwoDigits) != 0 && (p & kEndsNonZero) != 0) {
      const int expByte = negative ? 255 - text[1] : text[1];
      const int count = static_cast<int>(2 * bytes) - ((p & kTwoDigits) != 0 ? 0 : 1);
      const int n = std::min(kMdxDigits, std::max(expByte - kMdxZeroExponent, count));
      stored[0] = static_cast<uint8_t>(expByte);
      stored[1] = static_cast<uint8_t>(4 * n + 1 + (negative ? 128 : 0));
      return;
    }
  }
  StoredDigits(sortKey, stored);
}

std::string_view TMdxBuilder::AscendingText(std::string_view key) {
  // The escapes undone, every byte complemented, up to the end byte (as
  // PlainKey reads it).
  ascending_.clear();
  for (size_t i = 0; i < key.size(); ++i) {
    auto v = static_cast<uint8_t>(key[i]);
    if (v == kEnd) break;
    if (v == kEscape && i + 1 < key.size()) v = static_cast<uint8_t>(kEscape + key[++i]);
    ascending_.push_back(static_cast<char>(~v));
  }
  return ascending_;
}

}  // namespace keyscope
