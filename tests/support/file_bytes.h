// Whole files as byte strings, and hex texts of the manifests as bytes.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace keyscope::testing {

#ifdef _WIN32
// The file's bytes, read through a handle that shares read, write and
// delete: what the tests see on POSIX, where share modes do not keep a reader
// out (the engine holds its files with delete access and in exclusive use).
std::string ReadSharedBytes(const std::string& path);
#endif

// The file's bytes; empty when it cannot be read.
inline std::string ReadBytes(const std::string& path) {
#ifdef _WIN32
  return ReadSharedBytes(path);
#endif
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The file's bytes as unsigned values; empty when it cannot be read.
inline std::vector<uint8_t> ReadByteVector(const std::string& path) {
  const std::string bytes = ReadBytes(path);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// Replaces the file's contents with bytes.
inline void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}
inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

// "41420a" -> "AB\n"; a trailing odd digit is ignored.
inline std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

}  // namespace keyscope::testing
