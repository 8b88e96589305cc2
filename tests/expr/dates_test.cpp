// Julian day numbers, the leap-year rule and both date texts.
#include "engine/expr/dates.h"

#include <gtest/gtest.h>

#include "engine/base/settings.h"
#include "test_clock.h"

namespace keyscope {
namespace {

using keyscope::testing::FixedClock;

// The date settings are process-wide variables, so they are put back to their defaults before and
// after each test. Without that, a format left behind by one test would change what the next one
// reads and writes.
class DatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DateFormat = 0;
    ShowCentury = false;
    CenturyPivot = 0;
  }
  void TearDown() override { SetUp(); }
  // Today() and the century given to two-digit years follow this clock, so with no pivot a year
  // such as 05 means 1905.
  FixedClock clock{1995, 6, 15};
};

// The proleptic Gregorian calendar of FoxPro and Harbour: no 4000-year rule.
TEST_F(DatesTest, LeapYearsAreGregorian) {
  struct Case {
    uint16_t year;
    bool leap;
  } cases[] = {{1900, false}, {2000, true}, {2004, true},  {2100, false},
               {2400, true},  {4000, true}, {8000, true},  {12000, true},
               {9999, false}, {1996, true}, {1997, false}, {0, true}};
  for (const Case& c : cases) EXPECT_EQ(IsLeapYear(c.year), c.leap) << c.year;
}

TEST_F(DatesTest, ValidDates) {
  EXPECT_FALSE(IsValidDate(2, 29, 1900));
  EXPECT_TRUE(IsValidDate(2, 29, 2000));
  EXPECT_TRUE(IsValidDate(2, 29, 4000));
  EXPECT_FALSE(IsValidDate(4, 31, 2000));
  // 65535 is the largest year a uint16_t holds, so this is the last date there is.
  EXPECT_TRUE(IsValidDate(12, 31, 65535));
  EXPECT_FALSE(IsValidDate(13, 1, 2000));
  EXPECT_FALSE(IsValidDate(0, 1, 2000));
  EXPECT_FALSE(IsValidDate(1, 0, 2000));
  EXPECT_FALSE(IsValidDate(1, 15, 0));  // January and February of year 0
  EXPECT_FALSE(IsValidDate(2, 15, 0));
  EXPECT_TRUE(IsValidDate(3, 1, 0));
}

TEST_F(DatesTest, JulianDayNumbersBothWays) {
  struct Case {
    uint16_t m, d, y;
    int32_t j;
  } cases[] = {// Century and 400-year boundaries; 9999-12-31 as Harbour writes it.
               {1, 1, 2000, 2451545},  {12, 31, 1999, 2451544}, {3, 1, 0, 1721120},
               {1, 1, 1, 1721426},     {2, 28, 100, 1757643},   {3, 1, 100, 1757644},
               {2, 29, 400, 1867216},  {10, 15, 1582, 2299161}, {2, 29, 1600, 2305507},
               {3, 1, 1700, 2342032},  {2, 28, 1900, 2415079},  {3, 1, 1900, 2415080},
               {2, 29, 2000, 2451604}, {3, 1, 2100, 2488129},   {2, 29, 2400, 2597701},
               {2, 29, 4000, 3182089}, {3, 1, 4000, 3182090},   {3, 1, 5000, 3547332},
               {2, 29, 8000, 4643059}, {12, 31, 9999, 5373484}, {12, 31, 65535, 25657591},
               {1, 1, 1970, 2440588}};
  for (const Case& c : cases) {
    EXPECT_EQ(DateToJulian(c.m, c.d, c.y), c.j) << c.m << "/" << c.d << "/" << c.y;
    uint16_t m, d, y;
    JulianToDate(c.j, m, d, y);
    EXPECT_EQ(m, c.m) << c.j;
    EXPECT_EQ(d, c.d) << c.j;
    EXPECT_EQ(y, c.y) << c.j;
  }
  // Unchecked input: 2/29/1900 counts on into March.
  EXPECT_EQ(DateToJulian(2, 29, 1900), DateToJulian(3, 1, 1900));
  // The day before the first valid date, March 1 of year 0, gives -1.
  EXPECT_EQ(DateToJulian(2, 28, 0), -1);
  // Starting from 9 shows that the zeros below were really written by JulianToDate.
  uint16_t m = 9, d = 9, y = 9;
  // One past 12/31/65535, which is 25657591. An out-of-range day gives 0 for month, day and year;
  // the same holds for 1721119, one before the first day.
  JulianToDate(25657592, m, d, y);
  EXPECT_EQ(m + d + y, 0);
  JulianToDate(1721119, m, d, y);
  EXPECT_EQ(m + d + y, 0);
}

TEST_F(DatesTest, EveryDayRoundTripsAcrossCenturyAndMillenniumRules) {
  // Consecutive day numbers give consecutive valid dates, every day of
  // years 1 to 9999 and on to the last.
  for (int32_t j = DateToJulian(3, 1, 0); j <= DateToJulian(12, 31, 65535); ++j) {
    // ASSERT ends the test at the first bad day. The loop covers 23,936,472 days, and one broken
    // rule could otherwise print millions of failures.
    uint16_t m, d, y;
    JulianToDate(j, m, d, y);
    ASSERT_TRUE(IsValidDate(m, d, y)) << j;
    ASSERT_EQ(DateToJulian(m, d, y), j);
  }
}

TEST_F(DatesTest, Dtos) {
  EXPECT_EQ(JulianToDtos(2451545), "20000101");
  // Zero and negative days are empty dates and give eight blanks. A positive day before the
  // calendar starts, such as 5, is not empty and gives zeros.
  EXPECT_EQ(JulianToDtos(0), "        ");
  EXPECT_EQ(JulianToDtos(-1), "        ");
  EXPECT_EQ(JulianToDtos(5), "00000000");
  EXPECT_EQ(JulianToDtos(1721120), "00000301");
  EXPECT_EQ(JulianToDtos(5373484), "99991231");
  EXPECT_EQ(JulianToDtos(25657591), "65531231");  // five-digit year: first four digits
}

TEST_F(DatesTest, DtocForEveryFormat) {
  struct Case {
    uint8_t format;
    const char* shortForm;
    const char* longForm;
    const char* emptyShort;
  } cases[] = {
      {0, "01/02/00", "01/02/2000", "  /  /  "},  {1, "00.01.02", "2000.01.02", "  .  .  "},
      {2, "02/01/00", "02/01/2000", "  /  /  "},  {3, "02/01/00", "02/01/2000", "  /  /  "},
      {4, "02.01.00", "02.01.2000", "  .  .  "},  {5, "02-01-00", "02-01-2000", "  -  -  "},
      {6, "00/01/02", "2000/01/02", "  /  /  "},  {7, "01-02-00", "01-02-2000", "  -  -  "},
      {8, "01/02/00", "01/02/2000", "  /  /  "},  {9, "02/01/00", "02/01/2000", "  /  /  "},
      {10, "00/01/02", "2000/01/02", "  /  /  "},
  };
  // January 2 keeps month and day apart, so a format that swaps them shows up.
  const int32_t j = DateToJulian(1, 2, 2000);
  for (const Case& c : cases) {
    DateFormat = c.format;
    ShowCentury = false;
    EXPECT_EQ(JulianToDtoc(j), c.shortForm) << int(c.format);
    EXPECT_EQ(JulianToDtoc(0), c.emptyShort) << int(c.format);
    EXPECT_EQ(JulianToDtoc(-1), c.emptyShort) << int(c.format);
    ShowCentury = true;
    EXPECT_EQ(JulianToDtoc(j), c.longForm) << int(c.format);
    // An empty date keeps the full width of ten, so the texts have one length whatever the record
    // holds.
    EXPECT_EQ(JulianToDtoc(0).size(), 10u);
  }
  DateFormat = 1;
  // Format 1 puts the year first, so its four blanks lead; in format 0 they come last.
  EXPECT_EQ(JulianToDtoc(0), "    .  .  ");
  DateFormat = 0;
  EXPECT_EQ(JulianToDtoc(0), "  /  /    ");
}

TEST_F(DatesTest, CenturyTextFollowsTheClockAndPivot) {
  // Without a pivot the clock's own century is used. With pivot 50, years below 50 fall in the
  // century after the clock's and the others in the clock's own: in 1995, 5 gives 20 and 99 gives
  // 19, while in 2024, 49 gives 21 and 50 gives 20.
  EXPECT_EQ(CenturyText(5), "19");
  CenturyPivot = 50;
  EXPECT_EQ(CenturyText(5), "20");
  EXPECT_EQ(CenturyText(99), "19");
  clock.Set(2024, 1, 1);
  EXPECT_EQ(CenturyText(49), "21");
  EXPECT_EQ(CenturyText(50), "20");
}

TEST_F(DatesTest, ReadingDateTexts) {
  // Blank texts read as 0, the empty date, while malformed or impossible ones read as -1, so a
  // caller can tell them apart. The century is put in front of the year's digits as text: "1/2/5"
  // becomes year 195, not 1905.
  struct Case {
    uint8_t format;
    uint8_t pivot;
    const char* text;
    int32_t j;
  } cases[] = {
      {0, 0, "20000101", 2451545},
      {0, 0, "        ", 0},
      {0, 0, "", 0},
      {0, 0, "  /  /  ", 0},
      {0, 0, "  .  .    ", 0},
      {0, 0, "02/30/2000", -1},
      {0, 0, "20000230", -1},
      {0, 0, "2000", -1},
      {0, 0, "ABCDEFGH", -1},
      {2, 0, "31/12/1999", 2451544},
      {4, 0, "31.12.1999", 2451544},
      {1, 0, "1999.12.31", 2451544},
      {0, 0, "12/31/99", 2451544},
      {0, 0, "01/01/05", DateToJulian(1, 1, 1905)},
      {0, 50, "01/01/05", DateToJulian(1, 1, 2005)},
      {0, 50, "12/31/99", 2451544},
      {0, 0, "1/2/5", DateToJulian(1, 2, 195)},
      {0, 0, "12/31/1999xyz", 2451544},  // only the first 10 characters count
      {0, 0, "12/31/", -1},
      {0, 0, "/12/31/99", -1},
      {7, 0, "12-31-1999", 2451544},
  };
  for (const Case& c : cases) {
    DateFormat = c.format;
    CenturyPivot = c.pivot;
    EXPECT_EQ(DateTextToJulian(c.text), c.j) << "'" << c.text << "' format " << int(c.format);
  }
}

TEST_F(DatesTest, DisplayFormReadsBack) {
  // 1996 lies in the fixed clock's century, so its two-digit form reads back too. July 4 with day
  // and month swapped would be April 7, a valid but different day.
  const int32_t j = DateToJulian(7, 4, 1996);
  for (uint8_t format = 0; format <= 10; ++format) {
    DateFormat = format;
    for (bool century : {false, true}) {
      ShowCentury = century;
      EXPECT_EQ(DateTextToJulian(JulianToDtoc(j)), j) << int(format) << " " << century;
    }
  }
}

TEST_F(DatesTest, TodayIsTheClockDate) {
  EXPECT_EQ(Today(), DateToJulian(6, 15, 1995));
  EXPECT_EQ(JulianToDtos(Today()), "19950615");
}

// The keys of NDX and MDX dates skip the text for these days: each one's DTOS
// must read back as the day itself, whatever the date settings.
TEST(DtosRoundTrip, EveryDayOfYearsOneTo9999) {
  // The two constants must match the calendar exactly, since the loop below takes its range from
  // them.
  EXPECT_EQ(DateToJulian(1, 1, 1), kDtosFirstDay);
  EXPECT_EQ(DateToJulian(12, 31, 9999), kDtosLastDay);
  for (int format : {0, 2, 4}) {
    DateFormat = format;
    int wrong = 0;
    // Stops after five failures in a format, as the range has 3,652,059 days.
    for (int32_t day = kDtosFirstDay; day <= kDtosLastDay && wrong < 5; ++day) {
      const std::string dtos = JulianToDtos(day);
      if (DateTextToJulian(dtos) != day) {
        ++wrong;
        ADD_FAILURE() << day << " " << dtos << " reads back as " << DateTextToJulian(dtos);
      }
    }
  }
  // This test does not use the DatesTest fixture, so it has to restore the format itself.
  DateFormat = 0;
}

}  // namespace
}  // namespace keyscope
