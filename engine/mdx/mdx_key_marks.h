// The marks and digits of the MDX in-memory number keys (mdx_keys.cpp) and
// of the builder's sorter texts made from them (mdx_sort_keys.cpp): a sign
// mark, then upper-case hexadecimal digits.
#pragma once

#include <cstdint>

namespace keyscope {

inline constexpr char kMdxHexDigits[] = "0123456789ABCDEF";
inline constexpr uint8_t kMdxNegativeMark = 1;
inline constexpr uint8_t kMdxZeroMark = 2;
inline constexpr uint8_t kMdxPositiveMark = 3;

// The value of an upper-case hexadecimal digit; 0 for any other character.
inline int MdxHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

}  // namespace keyscope
