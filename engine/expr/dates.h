// Dates as Julian day numbers (1 January 2000 = 2451545; 0 empty, -1 invalid)
// and their texts: YYYYMMDD and the display form chosen by DateFormat.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace keyscope {

bool IsLeapYear(uint16_t year);
bool IsValidDate(uint16_t month, uint16_t day, uint16_t year);
int32_t DateToJulian(uint16_t month, uint16_t day, uint16_t year);
void JulianToDate(int32_t j, uint16_t& month, uint16_t& day, uint16_t& year);
int32_t Today();
std::string JulianToDtos(int32_t j);
std::string JulianToDtoc(int32_t j);
std::string CenturyText(uint16_t yy);
int32_t DateTextToJulian(std::string_view s);
// The days whose DTOS DateTextToJulian reads back as the same day: 1 January
// of year 1 to 31 December 9999.
constexpr int32_t kDtosFirstDay = 1721426;
constexpr int32_t kDtosLastDay = 5373484;

}  // namespace keyscope
