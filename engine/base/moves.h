// Positioning codes shared by tags and tables: a Move to one of these, or
// to a positive record number.
#pragma once

#include <cstdint>

namespace keyscope {

constexpr int32_t kMoveNext = -1;
constexpr int32_t kMovePrior = -2;
constexpr int32_t kMoveFirst = -3;
constexpr int32_t kMoveLast = -4;
constexpr int32_t kMoveCurrent = -5;

}  // namespace keyscope
