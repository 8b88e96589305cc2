// Julian day numbers on the proleptic Gregorian calendar (as FoxPro and
// Harbour count them: 9999-12-31 is day 5373484), and the two date texts: YYYYMMDD and the display
// picture of DateFormat.

#include "engine/expr/dates.h"

#include <cstdio>

#include "engine/base/platform.h"
#include "engine/base/settings.h"

namespace keyscope {
namespace {

// JulianToDate answers 0/0/0 and DateToJulian -1 outside these two bounds.
constexpr int32_t kFirstJulian = 1721120;  // 1 March of year 0
constexpr int32_t kLastJulian = 25657591;  // 31 December 65535

enum class Order { kMonthDayYear, kYearMonthDay, kDayMonthYear };

// DateFormat codes above 10 read and display as code 0.
Order OrderOf(uint8_t format) {
  switch (format) {
    case 1:
    case 6:
    case 10:
      return Order::kYearMonthDay;
    case 2:
    case 3:
    case 4:
    case 5:
    case 9:
      return Order::kDayMonthYear;
    default:
      return Order::kMonthDayYear;
  }
}

// The empty picture of a format with four-digit years.
std::string EmptyPicture(uint8_t format) {
  // Every picture is ten characters with four blanks for the year, which lets JulianToDtoc cut two
  // of them at a fixed position.
  switch (format) {
    case 1:
      return "    .  .  ";
    case 6:
    case 10:
      return "    /  /  ";
    case 4:
      return "  .  .    ";
    case 5:
    case 7:
      return "  -  -    ";
    default:
      return "  /  /    ";
  }
}

// n right-aligned in width characters; a longer number keeps its first digits.
std::string RightAligned(uint32_t n, size_t width) {
  std::string s = std::to_string(n);
  if (s.size() > width) return s.substr(0, width);
  return std::string(width - s.size(), ' ') + s;
}

std::string ZeroFilled(uint32_t n, size_t width) {
  std::string s = RightAligned(n, width);
  for (char& c : s)
    if (c == ' ') c = '0';
  return s;
}

// A whole text of decimal digits as an unsigned number; false for anything else.
bool ReadUnsigned(std::string_view s, uint32_t& value) {
  // Nine digits reach at most 999999999, so value cannot overflow 32 bits. An empty text fails
  // too, which is how a missing month, day or year is refused.
  if (s.empty() || s.size() > 9) return false;
  value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  return true;
}

}  // namespace

bool IsLeapYear(uint16_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

bool IsValidDate(uint16_t month, uint16_t day, uint16_t year) {
  if (month < 1 || month > 12 || day < 1) return false;
  // Day numbers start at 1 March of year 0, so January and February of that year have none.
  if (year == 0 && month <= 2) return false;
  static constexpr uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  uint16_t last = kDays[month - 1];
  if (month == 2 && IsLeapYear(year)) last = 29;
  return day <= last;
}

// Adds the days of whole centuries (146097 per 400 years), of the years left (1461 per four) and
// of the months since March (153 per five). 1 January 2000 becomes m = 10, y = 1999: 693960 +
// 36159 + 306 + 1 + 1721119 = 2451545. Month and day are not checked here; DateTextToJulian runs
// IsValidDate first.
int32_t DateToJulian(uint16_t month, uint16_t day, uint16_t year) {
  // Years from 1 March, so that a leap day ends the year.
  int32_t m, y;
  if (month > 2) {
    m = month - 3;
    y = year;
  } else {
    m = month + 9;
    y = static_cast<int32_t>(year) - 1;
  }
  const int32_t j =
      ((y / 100) * 146097) / 4 + ((y % 100) * 1461) / 4 + (153 * m + 2) / 5 + day + 1721119;
  if (y < 0 || j < kFirstJulian || j > kLastJulian) return -1;
  return j;
}

// Undoes DateToJulian by peeling off centuries, years and months in turn. For 2451545, t is
// 2921703 and gives century 19; c is 145863 and gives year 1999 and d = 307; n = 1532 gives m = 10
// and day 1, which the last step turns into January 2000. Outside the range all three are 0, which
// JulianToDtoc and SplitDay detect by month 0.
void JulianToDate(int32_t j, uint16_t& month, uint16_t& day, uint16_t& year) {
  if (j < kFirstJulian || j > kLastJulian) {
    month = day = year = 0;
    return;
  }
  int32_t t = 4 * (j - 1721119) - 1;
  int32_t y = (t / 146097) * 100;
  const int32_t c = ((t % 146097) / 4) * 4 + 3;
  y += c / 1461;
  const int32_t d = ((c % 1461) + 4) / 4;
  const int32_t n = 5 * d - 3;
  int32_t m = n / 153;
  day = static_cast<uint16_t>(((n % 153) + 5) / 5);
  if (m < 10) {
    m += 3;
  } else {
    m -= 9;
    y += 1;
  }
  month = static_cast<uint16_t>(m);
  year = static_cast<uint16_t>(y);
}

int32_t Today() {
  DateParts now = Env().CurrentDate();
  return DateToJulian(now.Month, now.Day, now.Year);
}

// Both 0 and -1 give blanks. A positive day before the first calendar day gives eight zeros, and a
// year above 9999 keeps its first four digits.
std::string JulianToDtos(int32_t j) {
  if (j <= 0) return std::string(8, ' ');
  uint16_t month, day, year;
  JulianToDate(j, month, day, year);
  return ZeroFilled(year, 4) + ZeroFilled(month, 2) + ZeroFilled(day, 2);
}

std::string JulianToDtoc(int32_t j) {
  uint16_t month = 0, day = 0, year = 0;
  if (j >= 0) JulianToDate(j, month, day, year);
  const bool present = month != 0;
  const Order order = OrderOf(Settings().DateFormat);
  std::string pic = EmptyPicture(Settings().DateFormat);
  // The year's four blanks start at 0 when the year comes first and at 6 otherwise; erasing at 0
  // or 8 leaves two.
  if (!Settings().ShowCentury) pic.erase(order == Order::kYearMonthDay ? 0 : 8, 2);
  if (!present) return pic;

  const std::string mm = RightAligned(month, 2);
  const std::string dd = RightAligned(day, 2);
  const std::string yyyy = RightAligned(year, 4);
  const std::string yy = Settings().ShowCentury ? yyyy : yyyy.substr(2);
  const size_t ylen = yy.size();
  if (order == Order::kYearMonthDay) {
    pic.replace(0, ylen, yy);
    pic.replace(ylen + 1, 2, mm);
    pic.replace(ylen + 4, 2, dd);
  } else {
    const bool monthFirst = order == Order::kMonthDayYear;
    pic.replace(0, 2, monthFirst ? mm : dd);
    pic.replace(3, 2, monthFirst ? dd : mm);
    pic.replace(6, ylen, yy);
  }
  // RightAligned pads with blanks: 5 March 2024 under code 0 without century is " 3/ 5/24" before
  // this loop and "03/05/24" after it.
  for (char& c : pic)
    if (c == ' ') c = '0';
  return pic;
}

std::string CenturyText(uint16_t yy) {
  uint32_t century = Env().CurrentDate().Year / 100;
  if (Settings().CenturyPivot > yy) ++century;
  return RightAligned(century, 2);
}

// Returns 0 for an empty text or one of blanks and separators only, -1 for anything else that is
// no date. Only the first ten characters count.
int32_t DateTextToJulian(std::string_view s) {
  std::string_view w = s.substr(0, 10);
  bool onlyPunct = true, belowZero = false;
  for (char c : w) {
    if (c != ' ' && c != '-' && c != '.' && c != '/') onlyPunct = false;
    // Blank, dash, point and slash all have codes below '0', so one of them anywhere means
    // separated parts. Without one the text is read by position as YYYYMMDD, whatever DateFormat
    // says.
    if (static_cast<unsigned char>(c) < '0') belowZero = true;
  }
  if (onlyPunct) return 0;

  std::string monthText, dayText, yearText;
  if (!belowZero) {
    auto part = [&](size_t pos, size_t len) {
      return pos < w.size() ? std::string(w.substr(pos, len)) : std::string();
    };
    yearText = part(0, 4);
    monthText = part(4, 2);
    dayText = part(6, 2);
  } else {
    std::string_view rest = w;
    // Takes up to four digits and drops the one character after them: 03/05/2024 yields 03, 05 and
    // 2024. A doubled separator yields an empty part, which ReadUnsigned refuses, so the result is
    // -1.
    auto take = [&rest]() {
      size_t n = 0;
      while (n < rest.size() && n < 4 && rest[n] >= '0' && rest[n] <= '9') ++n;
      std::string digits(rest.substr(0, n));
      rest.remove_prefix(n < rest.size() ? n + 1 : rest.size());
      return digits;
    };
    switch (OrderOf(Settings().DateFormat)) {
      case Order::kMonthDayYear:
        monthText = take();
        dayText = take();
        yearText = take();
        break;
      case Order::kYearMonthDay:
        yearText = take();
        monthText = take();
        dayText = take();
        break;
      case Order::kDayMonthYear:
        dayText = take();
        monthText = take();
        yearText = take();
        break;
    }
    uint32_t yy;
    if (yearText.size() < 3 && ReadUnsigned(yearText, yy))
      yearText = (CenturyText(static_cast<uint16_t>(yy)) + yearText).substr(0, 4);
  }

  uint32_t month, day, year;
  if (!ReadUnsigned(monthText, month) || !ReadUnsigned(dayText, day) ||
      !ReadUnsigned(yearText, year))
    return -1;
  if (month > 65535 || day > 65535 || year > 65535) return -1;
  auto m = static_cast<uint16_t>(month), d = static_cast<uint16_t>(day),
       y = static_cast<uint16_t>(year);
  if (!IsValidDate(m, d, y)) return -1;
  return DateToJulian(m, d, y);
}

}  // namespace keyscope
