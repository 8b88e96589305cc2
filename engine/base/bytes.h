// Fixed-width integers inside file images. xBase headers and pages store them
// little-endian; a few key and page formats store them big-endian so that
// they sort bytewise. The pointers must address at least the field's width.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace keyscope {

inline uint16_t GetLe16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t GetLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
// One load of the whole field (a byte loop is not always turned into one).
inline uint64_t GetLe64(const uint8_t* p) {
  uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}
inline uint32_t GetBe32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

inline void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutLe64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof v);
}
inline void PutBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (3 - i)));
}

// Doubles as byte-comparable 8-byte keys: most significant byte first,
// positive values with the sign bit set, negative ones inverted, so that the
// bytes sort as the numbers do.
inline void PutOrderedDouble(double value, std::string& key) {
  const auto bits = std::bit_cast<uint64_t>(value);
  const uint64_t image = (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
  key.resize(8);
  char* p = key.data();
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(image >> (56 - 8 * i));
}
inline std::string OrderedDoubleKey(double value) {
  std::string key;
  PutOrderedDouble(value, key);
  return key;
}
// The double behind such a key; a shorter key is zero-extended, bytes past
// the eighth are ignored.
inline double OrderedDoubleValue(std::string_view key) {
  uint64_t image = 0;
  if (key.size() >= 8) {
    std::memcpy(&image, key.data(), sizeof image);
    if constexpr (std::endian::native == std::endian::little) image = __builtin_bswap64(image);
  } else {
    for (size_t i = 0; i < 8; ++i)
      image = (image << 8) | (i < key.size() ? static_cast<uint8_t>(key[i]) : 0);
  }
  const uint64_t bits = (image >> 63) != 0 ? image & ~(uint64_t{1} << 63) : ~image;
  return std::bit_cast<double>(bits);
}

}  // namespace keyscope
