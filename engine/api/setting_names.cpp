/*
 * Looks up SET values by name, ignoring ASCII letter case, and gives nullopt for a name it does
 * not know. DateFormatNamed searches the list that DateFormatNames returns, so a name's position
 * there is its code.
 */
#include "engine/api/setting_names.h"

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

std::span<const std::string_view> DateFormatNames() {
  // Moving or inserting a name changes the codes after it. The array is static because the
  // returned span only points at it.
  static constexpr std::string_view kNames[] = {"american", "ansi",    "british", "french",
                                                "german",   "italian", "japan",   "usa",
                                                "mdy",      "dmy",     "ymd"};
  return kNames;
}

std::optional<uint8_t> DateFormatNamed(std::string_view name) {
  const std::string upper = AsciiUpper(name);
  const std::span<const std::string_view> names = DateFormatNames();
  for (size_t i = 0; i < names.size(); ++i)
    if (upper == AsciiUpper(names[i])) return static_cast<uint8_t>(i);
  return std::nullopt;
}

}  // namespace keyscope
