// The SET names every caller takes: each dialect and date form in any
// letter case, and a name that is none of them.
#include "engine/api/setting_names.h"

#include <gtest/gtest.h>

#include <iterator>

namespace keyscope {
namespace {

TEST(SettingNames, DialectsAndDateFormsInAnyCase) {
  EXPECT_EQ(DialectNamed("foxpro"), TExprDialect::FoxPro);
  EXPECT_EQ(DialectNamed("Clipper"), TExprDialect::Clipper);
  EXPECT_EQ(DialectNamed("DBASE"), TExprDialect::dBase);
  const char* const forms[] = {"american", "ANSI", "British", "french", "german", "italian",
                               "japan",    "usa",  "mdy",     "DMY",    "ymd"};
  for (uint8_t code = 0; code < std::size(forms); ++code)
    EXPECT_EQ(DateFormatNamed(forms[code]), code) << forms[code];
  for (const char* bad : {"", "fox", "foxpro ", "cobol"}) EXPECT_FALSE(DialectNamed(bad)) << bad;
  for (const char* bad : {"", "amer", "ymd ", "martian"}) EXPECT_FALSE(DateFormatNamed(bad)) << bad;
}

}  // namespace
}  // namespace keyscope
