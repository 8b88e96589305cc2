#include "engine/api/setting_names.h"

#include <iterator>
#include <string>

#include "engine/base/ascii.h"

namespace keyscope {

std::optional<TExprDialect> DialectNamed(std::string_view name) {
  const std::string upper = AsciiUpper(name);
  if (upper == "FOXPRO") return TExprDialect::FoxPro;
  if (upper == "CLIPPER") return TExprDialect::Clipper;
  if (upper == "DBASE") return TExprDialect::dBase;
  return std::nullopt;
}

std::optional<uint8_t> DateFormatNamed(std::string_view name) {
  // The SET DATE names, in the order of the DateFormat codes.
  static const char* const kNames[] = {"AMERICAN", "ANSI", "BRITISH", "FRENCH", "GERMAN", "ITALIAN",
                                       "JAPAN",    "USA",  "MDY",     "DMY",    "YMD"};
  const std::string upper = AsciiUpper(name);
  for (uint8_t i = 0; i < std::size(kNames); ++i)
    if (upper == kNames[i]) return i;
  return std::nullopt;
}

}  // namespace keyscope
