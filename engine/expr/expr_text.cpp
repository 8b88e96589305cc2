// Number and date texts of the expression language.
#include "engine/expr/expr_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "engine/base/settings.h"
#include "engine/expr/dates.h"

namespace keyscope::expr {
namespace {

// The nudge that makes ROUND and INT land on the decimal value a user wrote:
// 1 + 2^-52.
constexpr double kNudge = 1.0 + 2.220446049250313e-16;

// RoundHalfAway limits n to 300, which keeps the product finite; a double overflows past 10^308.
double PowerOfTen(int n) {
  double p = 1;
  for (int i = 0; i < n && i < 400; ++i) p *= 10;
  return p;
}

// Each of these powers is an exact double. ReadDecimal and ExactDecimal check for 0 to 15 decimals
// before indexing.
constexpr double kTens[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                            1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

}  // namespace

double ReadDecimal(std::string_view s, bool comma, int& decimals) {
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  const size_t first = i;
  uint64_t m = 0;
  unsigned d = 0;
  while (i < s.size() && (d = static_cast<unsigned char>(s[i]) - 48u) <= 9) m = m * 10 + d, ++i;
  size_t digits = i - first;
  size_t point = std::string_view::npos;
  decimals = 0;
  if (i < s.size() && (s[i] == '.' || (comma && s[i] == ','))) {
    point = i++;
    const size_t from = i;
    while (i < s.size() && (d = static_cast<unsigned char>(s[i]) - 48u) <= 9) m = m * 10 + d, ++i;
    decimals = static_cast<int>(i - from);
    digits += i - from;
  }
  double v = 0;
  // m may have wrapped in the loops above, but not with 19 digits or fewer, so the digit count has
  // to be tested along with m. "12.50" arrives as m = 1250 with 2 decimals and gives 1250 / 100 =
  // 12.5.
  if (digits <= 19 && m <= (uint64_t{1} << 53) && decimals <= 15) {
    // Both operands exact, so the one division rounds correctly.
    v = static_cast<double>(m) / kTens[decimals];
  } else {
    // More digits than a double holds exactly: the library's correctly
    // rounded conversion of the same decimal.
    std::string text(s.substr(first, i - first));
    // std::from_chars accepts only '.' as the point, so a comma is replaced in the copy.
    if (point != std::string_view::npos) text[point - first] = '.';
    if (std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::fixed).ec !=
        std::errc())
      v = 0;
  }
  return negative ? -v : v;
}

// Scales n, rounds to an integer and accepts it only if dividing back gives n itself. 12.5 at 2
// decimals gives 1250, and 1250 / 100 is 12.5 again; a third gives 33, and 0.33 is not n, so it is
// refused. The limits are written as negated comparisons so that NaN fails them too. On false,
// scaled is left untouched.
bool ExactDecimal(double n, int decimals, int64_t& scaled) {
  // n is within half a unit in its last place of q = scaled / 10^d, and
  // with q under 16 digits that unit is below a fifth of 10^-d: n's 16
  // significant digits round back to q at d decimals.
  if (decimals < 0 || decimals > 15 || !(std::fabs(n) < 1e15)) return false;
  const double s = std::nearbyint(n * kTens[decimals]);
  if (!(std::fabs(s) < 1e15) || s / kTens[decimals] != n) return false;
  scaled = static_cast<int64_t>(s);
  return true;
}

// Pads the digits with zeros to one more than the decimals, so that one always stands before the
// point: -5 at 2 decimals becomes 005 and then -0.05. No terminating zero is written; the caller
// uses the returned length. With the limits of ExactDecimal the longest text is 18 characters,
// within the 24 of out.
size_t ScaledText(int64_t scaled, int decimals, char* out) {
  // Digits written from the right, two at a time.
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char digits[48];
  char* const end = digits + sizeof digits;
  char* p = end;
  // Negating after the conversion to unsigned also works for the smallest int64_t, whose positive
  // value does not fit the signed type.
  uint64_t m = scaled < 0 ? 0 - static_cast<uint64_t>(scaled) : static_cast<uint64_t>(scaled);
  while (m >= 100) {
    p -= 2;
    std::memcpy(p, kPairs + 2 * (m % 100), 2);
    m /= 100;
  }
  if (m >= 10) {
    p -= 2;
    std::memcpy(p, kPairs + 2 * m, 2);
  } else {
    *--p = static_cast<char>('0' + m);
  }
  const auto dec = static_cast<size_t>(std::clamp(decimals, 0, 24));
  while (static_cast<size_t>(end - p) < dec + 1) *--p = '0';
  const auto n = static_cast<size_t>(end - p);
  size_t len = 0;
  if (scaled < 0) out[len++] = '-';
  std::memcpy(out + len, p, n - dec);
  len += n - dec;
  if (dec > 0) {
    out[len++] = '.';
    std::memcpy(out + len, p + n - dec, dec);
    len += dec;
  }
  return len;
}

// Works on ten times the scaled value so that the half to add is the whole number 5. 1250 at -2
// decimals goes 125, 130, 13 and back to 1300. The nudge matters for a value such as 1.005, stored
// slightly below its decimal: at 2 decimals the quotient comes out just under 101, and without the
// nudge trunc would give 1.00 instead of 1.01.
double RoundHalfAway(double x, int decimals) {
  if (!std::isfinite(x)) return x;
  decimals = std::max(-300, std::min(300, decimals));
  const double scale = PowerOfTen(decimals < 0 ? -decimals : decimals);
  double t = decimals >= 0 ? x * scale * 10 : x / scale * 10;
  t = (x >= 0 ? t + 5 : t - 5) / 10;
  t = std::trunc(t * kNudge);
  const double r = decimals >= 0 ? t / scale : t * scale;
  // Scaling a large x can overflow to infinity; x is then returned unrounded.
  return std::isfinite(r) ? r : x;
}

double TruncateNumber(double x) {
  if (!std::isfinite(x)) return x;
  return std::trunc(x * kNudge);
}

std::string FormatNumber(double n, int width, int decimals) {
  int64_t scaled = 0;
  // Widths of 1 or less or above 255 and negative decimals go to FormatNumberDigits because that
  // is where they are normalized.
  if (width <= 1 || width > 255 || decimals < 0 || !ExactDecimal(n, decimals, scaled))
    return FormatNumberDigits(n, width, decimals);
  // The common case of a value with its own decimals: its digits as they are.
  char text[24];
  const size_t len = ScaledText(scaled, decimals, text);
  if (len > static_cast<size_t>(width)) return std::string(static_cast<size_t>(width), '*');
  std::string out(static_cast<size_t>(width) - len, ' ');
  out.append(text, len);
  return out;
}

// Rounds the decimal digits rather than the binary value. 1.005 is stored slightly low but prints
// as 1.005000000000000e+00, so at 2 decimals keep is 3, the next digit is 5 and the text is 1.01.
// A width below 1 becomes 10, and a width of 1 leaves no room for decimals.
std::string FormatNumberDigits(double n, int width, int decimals) {
  if (width < 1) width = 10;
  if (width > 255) width = 255;
  if (decimals < 0 || width == 1) decimals = 0;
  if (decimals > 255) decimals = 255;
  if (!std::isfinite(n)) return std::string(static_cast<size_t>(width), '*');

  // The value's 16 significant digits, 0.D x 10^point.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15e", std::fabs(n));
  std::vector<int> digits;
  const char* p = buf;
  for (; *p && *p != 'e'; ++p)
    if (*p >= '0' && *p <= '9') digits.push_back(*p - '0');
  const int point = (*p == 'e' ? std::atoi(p + 1) : 0) + 1;

  // Keep the digits up to the decimals asked for, rounding half away from zero.
  const int keep = point + decimals;
  std::vector<int> kept;
  if (keep > 0) {
    for (int i = 0; i < keep; ++i)
      kept.push_back(i < static_cast<int>(digits.size()) ? digits[static_cast<size_t>(i)] : 0);
    if (keep < static_cast<int>(digits.size()) && digits[static_cast<size_t>(keep)] >= 5) {
      // The carry runs left through nines, and one that leaves the first digit adds a new one:
      // 9.99 at 1 decimal turns 9,9 into 0,0, then 1,0,0, shown as 10.0.
      int i = keep - 1;
      for (; i >= 0; --i) {
        if (++kept[static_cast<size_t>(i)] < 10) break;
        kept[static_cast<size_t>(i)] = 0;
      }
      if (i < 0) kept.insert(kept.begin(), 1);
    }
  } else if (keep == 0 && !digits.empty() && digits[0] >= 5) {
    // With keep 0 the first digit lies just behind the last place shown. 0.05 at 1 decimal has
    // point -1, keep 0 and first digit 5, so it rounds up to 0.1. With a negative keep the value
    // shows as zero.
    kept.push_back(1);
  }

  // kept is the value times 10^decimals; at least one digit before the point.
  size_t first = 0;
  while (first < kept.size() && kept[first] == 0) ++first;
  const bool zero = first == kept.size();
  std::string text;
  for (size_t i = first; i < kept.size(); ++i) text += static_cast<char>('0' + kept[i]);
  while (text.size() < static_cast<size_t>(decimals) + 1) text.insert(text.begin(), '0');
  if (decimals > 0) text.insert(text.size() - static_cast<size_t>(decimals), ".");
  if (n < 0 && !zero) text.insert(text.begin(), '-');
  if (text.size() > static_cast<size_t>(width)) return std::string(static_cast<size_t>(width), '*');
  return std::string(static_cast<size_t>(width) - text.size(), ' ') + text;
}

// "  -5" becomes 0005 and then -005: the sign moves to the front and its old place becomes a zero.
// The asterisks of an overflow pass through unchanged.
std::string ZeroFilled(std::string s) {
  if (s.find('*') != std::string::npos) return s;
  const size_t minus = s.find('-');
  for (char& c : s)
    if (c == ' ' || c == '-') c = '0';
  if (minus != std::string::npos) s[0] = '-';
  return s;
}

// Formats the absolute value at the width the slots imply, deals its characters out to the slots,
// then settles commas, sign and overflow in that order. -1234.5 in "99,999.99" is formatted as "
// 1234.50", fills the slots as " 1,234.50" and gets its minus in the blank: "-1,234.50". A leading
// @ function is skipped, and a picture without slots falls back to width 10.
std::string TransformNumber(double n, std::string_view picture) {
  if (!picture.empty() && picture[0] == '@') {
    const size_t blank = picture.find(' ');
    picture = blank == std::string_view::npos ? std::string_view() : picture.substr(blank + 1);
  }
  auto isSlot = [](char c) { return c == '9' || c == '#'; };
  int ints = 0, decs = 0;
  bool dot = false;
  for (char c : picture) {
    if (c == '.' && !dot)
      dot = true;
    else if (isSlot(c))
      ++(dot ? decs : ints);
  }
  if (ints + decs == 0) return FormatNumber(n, 10, 0);
  const int width = ints + (decs > 0 ? decs + 1 : 0);
  if (width > 255) {
    // More places than a number has: the overflow form.
    std::string out(picture);
    for (char& c : out)
      if (isSlot(c) || c == ',') c = '*';
    return out;
  }

  const std::string s = FormatNumber(std::fabs(n), width, decs);
  bool overflow = s.find('*') != std::string::npos;
  const size_t sdot = decs > 0 ? s.size() - static_cast<size_t>(decs) - 1 : s.size();
  const std::string intPart = s.substr(0, sdot);
  const std::string decPart = decs > 0 ? s.substr(sdot + 1) : std::string();
  // The sign depends on the digits shown, so -0.001 in "9.99" is 0.00 without a minus.
  const bool negative = n < 0 && s.find_first_of("123456789") != std::string::npos;

  std::string out(picture);
  std::vector<size_t> intSlots;
  size_t di = 0, ii = 0;
  bool afterDot = false;
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (c == '.' && !afterDot) {
      afterDot = true;
    } else if (isSlot(c)) {
      if (afterDot) {
        out[i] = di < decPart.size() ? decPart[di] : '0';
        ++di;
      } else {
        out[i] = ii < intPart.size() ? intPart[ii] : ' ';
        intSlots.push_back(i);
        ++ii;
      }
    }
  }
  // Commas stand only between two digits.
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  afterDot = false;
  for (size_t i = 0; i < out.size(); ++i) {
    if (picture[i] == '.') afterDot = true;
    if (picture[i] != ',' || afterDot) continue;
    // Literals between the comma and the next slot are passed over. In "9,999" the value 12 leaves
    // a blank before the comma, so the comma becomes a blank as well.
    size_t next = i + 1;
    while (next < out.size() && !isSlot(picture[next]) && picture[next] != '.') ++next;
    const bool between = i > 0 && isDigit(out[i - 1]) && next < out.size() &&
                         isSlot(picture[next]) && isDigit(out[next]);
    out[i] = between ? ',' : ' ';
  }
  if (negative && !overflow) {
    size_t firstDigit = out.size();
    for (size_t slot : intSlots)
      if (isDigit(out[slot])) {
        firstDigit = slot;
        break;
      }
    if (firstDigit == out.size()) firstDigit = picture.find('.');
    // The minus needs a blank cell directly before the first digit. -5 in "9" has none and becomes
    // "*".
    if (firstDigit == 0 || firstDigit == std::string::npos || out[firstDigit - 1] != ' ')
      overflow = true;
    else
      out[firstDigit - 1] = '-';
  }
  if (overflow) {
    // Starts again from the picture, as out is already partly filled: 100 in "99.99" gives
    // "**.**".
    out = std::string(picture);
    afterDot = false;
    for (size_t i = 0; i < out.size(); ++i) {
      if (out[i] == '.' && !afterDot)
        afterDot = true;
      else if (isSlot(out[i]) || (out[i] == ',' && !afterDot))
        out[i] = '*';
    }
  }
  return out;
}

// Slots take the next character of any kind, blanks once the text runs out; text beyond the last
// slot is dropped. Both "5551234" and "555-1234" give 555-1234 in "999-9999", since a literal the
// text already has at that place is consumed with it.
std::string TransformText(std::string_view s, std::string_view picture) {
  bool upper = false;
  if (!picture.empty() && picture[0] == '@') {
    const size_t blank = picture.find(' ');
    const std::string_view functions =
        picture.substr(1, blank == std::string_view::npos ? std::string_view::npos : blank - 1);
    upper = functions.find('!') != std::string_view::npos;
    picture = blank == std::string_view::npos ? std::string_view() : picture.substr(blank + 1);
  }
  auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
  std::string out;
  if (picture.empty()) {
    out.assign(s);
    if (upper)
      for (char& c : out) c = up(c);
    return out;
  }
  size_t from = 0;
  for (char c : picture) {
    const char slot = up(c);
    if (slot == 'X' || slot == '9' || slot == 'A' || slot == 'N' || slot == '#' || slot == '!' ||
        slot == 'L' || slot == 'Y') {
      char v = from < s.size() ? s[from] : ' ';
      ++from;
      if (slot == '!' || upper) v = up(v);
      out += v;
    } else {
      out += c;
      if (from < s.size() && s[from] == c) ++from;  // a literal already in the text
    }
  }
  return out;
}

void SplitDay(int32_t day, int& year, int& month, int& dayOfMonth) {
  year = month = dayOfMonth = 0;
  if (day <= 0) return;
  uint16_t m = 0, d = 0, y = 0;
  JulianToDate(day, m, d, y);
  if (m == 0) return;
  year = y, month = m, dayOfMonth = d;
}

int32_t DayOf(int year, int month, int dayOfMonth) {
  // The ranges are tested before narrowing to 16 bits, where 65537 would turn into year 1.
  if (year < 1 || year > 65535 || month < 1 || month > 12 || dayOfMonth < 1) return 0;
  const auto y = static_cast<uint16_t>(year), m = static_cast<uint16_t>(month),
             d = static_cast<uint16_t>(dayOfMonth);
  if (!IsValidDate(m, d, y)) return 0;
  const int32_t j = DateToJulian(m, d, y);
  return j < 0 ? 0 : j;
}

void DayToDtos(int32_t day, char out[8]) {
  if (day <= 0) {
    std::memset(out, ' ', 8);
    return;
  }
  int y, m, d;
  SplitDay(day, y, m, d);
  // Keeps y / 100 within the 100 pairs of the table. Year 10000 therefore reads 0000 here, while
  // JulianToDtos writes 1000.
  y %= 10000;
  // Two digits at a time.
  static constexpr char kPairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  std::memcpy(out, kPairs + 2 * (y / 100), 2);
  std::memcpy(out + 2, kPairs + 2 * (y % 100), 2);
  std::memcpy(out + 4, kPairs + 2 * m, 2);
  std::memcpy(out + 6, kPairs + 2 * d, 2);
}

std::string DayToDtos(int32_t day) {
  char buf[8];
  DayToDtos(day, buf);
  return std::string(buf, 8);
}

namespace {

enum class Order { Mdy, Dmy, Ymd };

// Orders and separators match OrderOf and EmptyPicture in dates.cpp code for code; a change to one
// has to be made in the other, or the two display forms drift apart.
void PictureOf(Order& order, char& sep) {
  switch (Settings().DateFormat) {
    case 1:
      order = Order::Ymd, sep = '.';
      return;
    case 2:
    case 3:
    case 9:
      order = Order::Dmy, sep = '/';
      return;
    case 4:
      order = Order::Dmy, sep = '.';
      return;
    case 5:
      order = Order::Dmy, sep = '-';
      return;
    case 6:
    case 10:
      order = Order::Ymd, sep = '/';
      return;
    case 7:
      order = Order::Mdy, sep = '-';
      return;
    default:
      order = Order::Mdy, sep = '/';
  }
}

}  // namespace

std::string DayToDtoc(int32_t day) {
  Order order;
  char sep;
  PictureOf(order, sep);
  int y = 0, m = 0, d = 0;
  const bool present = day > 0;
  if (present) SplitDay(day, y, m, d);
  char ys[16], ms[16], ds[16];
  if (Settings().ShowCentury)
    std::snprintf(ys, sizeof ys, "%04d", y % 10000);
  else
    std::snprintf(ys, sizeof ys, "%02d", y % 100);
  std::snprintf(ms, sizeof ms, "%02d", m);
  std::snprintf(ds, sizeof ds, "%02d", d);
  std::string yt = ys, mt = ms, dt = ds;
  if (!present) {
    // yt is four or two characters long by ShowCentury, so the blank picture keeps the width of a
    // filled one.
    yt.assign(yt.size(), ' ');
    mt = dt = "  ";
  }
  switch (order) {
    case Order::Mdy:
      return mt + sep + dt + sep + yt;
    case Order::Dmy:
      return dt + sep + mt + sep + yt;
    case Order::Ymd:
      return yt + sep + mt + sep + dt;
  }
  return {};
}

// Any run of other characters separates the numbers, and only the first three count. Fewer than
// three give 0, so an unseparated 20240305 is no date here, unlike in DateTextToJulian.
int32_t CtodToDay(std::string_view s) {
  int parts[3] = {0, 0, 0};
  int count = 0;
  for (size_t i = 0; i < s.size() && count < 3;) {
    if (s[i] < '0' || s[i] > '9') {
      ++i;
      continue;
    }
    int64_t v = 0;
    // Digits stop counting once v reaches 1000000. v stays below 10000000, which fits an int, and
    // DayOf still refuses it as out of range.
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i)
      if (v < 1000000) v = v * 10 + (s[i] - '0');
    parts[count++] = static_cast<int>(v);
  }
  if (count < 3) return 0;
  Order order;
  char sep;
  PictureOf(order, sep);
  int y, m, d;
  switch (order) {
    case Order::Mdy:
      m = parts[0], d = parts[1], y = parts[2];
      break;
    case Order::Dmy:
      d = parts[0], m = parts[1], y = parts[2];
      break;
    default:
      y = parts[0], m = parts[1], d = parts[2];
  }
  // A short year lands in the hundred years that start at DateEpoch: with 1930, 30 becomes 1930
  // and 29 becomes 2029.
  if (y < 100) {
    const int epoch = Settings().DateEpoch;
    y += epoch / 100 * 100;
    if (y < epoch) y += 100;
  }
  return DayOf(y, m, d);
}

}  // namespace keyscope::expr
