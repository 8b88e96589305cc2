// Little- and big-endian fields of CDX headers and pages.
#pragma once

#include <cstdint>

namespace keyscope::cdx_bytes {

// Reads and writes 16- and 32-bit numbers byte by byte, so the result depends neither on the byte
// order of the machine nor on alignment; the caller makes sure that two or four bytes are there.
inline uint16_t GetLE16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t GetLE32(const uint8_t* p) {
  // Widened before the shift, as a high byte of 0x80 or more would overflow a signed int.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void PutLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Record numbers and child pages of branch entries.
inline uint32_t GetBE32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline void PutBE32(uint8_t* p, uint32_t v) {
  // The highest byte goes first: 0x01020304 is stored as 01 02 03 04.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

}  // namespace keyscope::cdx_bytes
