// SHA-1 of a byte string as 40 lower-case hex digits; the manifests give the
// record order of long tags as such a digest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace keyscope::testing {

// Pads a copy of the message to whole 64-byte blocks, folds each block into five chained 32-bit
// words, and prints those words as hex. Empty input still yields one block of padding.
inline std::string Sha1Hex(std::string_view data) {
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::string msg(data);
  const uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  // The marker byte is added even when the length already fits: 55 bytes fill one block, 56 need
  // two.
  msg += '\x80';
  while (msg.size() % 64 != 56) msg += '\0';
  for (int i = 7; i >= 0; --i) msg += static_cast<char>((bits >> (8 * i)) & 0xFF);
  auto rol = [](uint32_t v, int n) { return (v << n) | (v >> (32 - n)); };
  for (size_t block = 0; block < msg.size(); block += 64) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      w[i] = 0;
      for (int b = 0; b < 4; ++b) {
        // Without the unsigned cast, a byte above 0x7F could sign-extend and overwrite the bytes
        // already shifted in.
        w[i] = (w[i] << 8) | static_cast<uint8_t>(msg[block + static_cast<size_t>(4 * i + b)]);
      }
    }
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d), k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d, k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d, k = 0xCA62C1D6;
      }
      const uint32_t t = rol(a, 5) + f + e + k + w[i];
      // Order matters: each word takes its neighbour's old value, so t is computed beforehand.
      e = d, d = c, c = rol(b, 30), b = a, a = t;
    }
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (uint32_t v : h) {
    // High nibble first, keeping leading zeros, so each word gives eight digits.
    for (int i = 28; i >= 0; i -= 4) out += hex[(v >> i) & 15];
  }
  return out;
}

}  // namespace keyscope::testing
