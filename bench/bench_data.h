// Where the benchmark programs keep their tables and indexes, and how many
// records they hold: 1,000,000, or KEYSCOPE_BENCH_RECORDS.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

namespace keyscope::bench {

inline int32_t RecordCount() {
  const char* env = std::getenv("KEYSCOPE_BENCH_RECORDS");
  return env ? std::max(1, std::atoi(env)) : 1000000;
}

// Made when missing.
inline std::filesystem::path DataDir() {
  std::filesystem::path dir = std::filesystem::path(KEYSCOPE_BINARY_DIR) / "bench-data";
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace keyscope::bench
