// The names of the xBase SET values as a user types them (letter case
// ignored), shared by every caller that takes settings by name: the
// expression dialects and the SET DATE forms.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "engine/base/settings.h"

namespace keyscope {

// foxpro, clipper or dbase; nullopt for any other name.
std::optional<TExprDialect> DialectNamed(std::string_view name);

// The SET DATE form's DateFormat code: american 0, ansi 1, british 2,
// french 3, german 4, italian 5, japan 6, usa 7, mdy 8, dmy 9, ymd 10;
// nullopt for any other name.
std::optional<uint8_t> DateFormatNamed(std::string_view name);

// The SET DATE forms' names in lower case, in the order of their codes.
std::span<const std::string_view> DateFormatNames();

}  // namespace keyscope
