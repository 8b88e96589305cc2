// Little-endian field access inside MDX header and node blocks.
#pragma once

#include <cstdint>

namespace keyscope::mdx {

// Assembles and splits 16- and 32-bit fields one byte at a time, so the host's byte order and the
// pointer's alignment do not matter: bytes 0x34 0x12 read as 0x1234.
inline uint16_t GetWord(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t GetDword(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void PutWord(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutDword(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace keyscope::mdx
