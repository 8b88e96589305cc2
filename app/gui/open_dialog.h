// The open dialog's filter: one description and mask pair per index format,
// in the order of the format table.
#pragma once

#include "engine/api/formats.h"

namespace keyscope {

// Four pairs of description and mask.
inline constexpr const char* kOpenDialogFilter =
    "FoxPro Index (*.CDX)|*.CDX|DBase 3 Index (*.NDX)|*.NDX|"
    "DBase 4 Index (*.MDX)|*.MDX|Clipper Index (*.NTX)|*.NTX";

// The filter index of the format (CDX 1, NDX 2, MDX 3, NTX 4); 0 for None.
inline int FilterIndexOf(TIndexFormat format) {
  return FormatPosition(format);
}

}  // namespace keyscope
