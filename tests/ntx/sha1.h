// SHA-1 of a byte string as 40 lower-case hex digits; the real-file manifest
// gives long record orders only as the SHA-1 of their comma-joined text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace keyscope::testing {

// Pads a copy of the input to whole 64-byte blocks, then folds each block in order into five
// running 32-bit words, printed at the end as the digest.
inline std::string Sha1Hex(const std::string& data) {
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::string msg = data;
  uint64_t bits = static_cast<uint64_t>(data.size()) * 8;
  // Added even to empty input; with the 8-byte length, 55 bytes still fit one block while 56 need
  // two.
  msg.push_back(static_cast<char>(0x80));
  while (msg.size() % 64 != 56) msg.push_back(0);
  for (int i = 7; i >= 0; --i) msg.push_back(static_cast<char>(bits >> (8 * i)));
  // n must stay within 1 to 31, since a shift by 32 is undefined.
  auto rol = [](uint32_t v, int n) { return (v << n) | (v >> (32 - n)); };
  for (size_t off = 0; off < msg.size(); off += 64) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      w[i] = 0;
      for (int j = 0; j < 4; ++j) {
        // Without the unsigned cast, a byte of 0x80 or more could sign-extend over the bytes
        // already gathered.
        w[i] = (w[i] << 8) | static_cast<uint8_t>(msg[off + 4 * i + j]);
      }
    }
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999;
      } else if (i < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1;
      } else if (i < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDC;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6;
      }
      uint32_t t = rol(a, 5) + f + e + k + w[i];
      e = d;
      d = c;
      c = rol(b, 30);
      b = a;
      a = t;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
  char out[41];
  // Each terminator is overwritten by the next word's digits; the last lands in out[40].
  for (int i = 0; i < 5; ++i) std::snprintf(out + 8 * i, 9, "%08x", h[i]);
  return std::string(out, 40);
}

}  // namespace keyscope::testing
