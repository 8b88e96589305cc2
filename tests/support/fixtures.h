// Locating the shared fixtures and scratch directories for tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <unistd.h>

namespace keyscope::testing {

// The fixture directory (../shared/fixtures); tests skip when it is absent.
inline std::filesystem::path FixtureDir() { return std::filesystem::path(KEYSCOPE_FIXTURES); }
inline bool HaveFixtures() { return std::filesystem::is_directory(FixtureDir()); }

#define KEYSCOPE_REQUIRE_FIXTURES()                                         \
  do {                                                                      \
    if (!::keyscope::testing::HaveFixtures()) GTEST_SKIP() << "no fixtures"; \
  } while (0)

// A fresh scratch directory under the build tree, removed by the destructor.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name)
      : path_(std::filesystem::path(KEYSCOPE_BINARY_DIR) / "scratch" /
              (name + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace keyscope::testing
