// Locating the shared fixtures and scratch directories for tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/process.h"

namespace keyscope::testing {

// The fixture directory (../shared/fixtures); tests skip when it is absent.
// In a Windows build the directories are given in the build machine's
// spelling (/work/...): made absolute, they are spelt as the system gives
// names back (Z:\work\...).
inline std::filesystem::path SystemPath(const std::filesystem::path& path) {
#ifdef _WIN32
  return std::filesystem::absolute(path).lexically_normal();
#else
  return path;
#endif
}

inline std::filesystem::path FixtureDir() {
  return SystemPath(KEYSCOPE_FIXTURES);
}
inline bool HaveFixtures() {
  return std::filesystem::is_directory(FixtureDir());
}

#define KEYSCOPE_REQUIRE_FIXTURES()                                          \
  do {                                                                       \
    if (!::keyscope::testing::HaveFixtures()) GTEST_SKIP() << "no fixtures"; \
  } while (0)

// A fresh scratch directory under the build tree, removed by the destructor.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name)
      : path_(SystemPath(std::filesystem::path(KEYSCOPE_BINARY_DIR) / "scratch" /
                         (name + "-" + ScratchToken()))) {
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

// A writable copy of a fixture at to; the fixtures themselves are read-only.
inline void CopyFixture(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Removed first: mingw's copy_file refuses to overwrite.
  std::error_code ec;
  std::filesystem::remove(to, ec);
  std::filesystem::copy_file(from, to);
  std::filesystem::permissions(
      to, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
      std::filesystem::perm_options::add);
}

// A writable copy of a fixture in dir, under its own name or as; returns its path.
inline std::string CopyFixture(const ScratchDir& dir, const std::filesystem::path& from,
                               const std::string& as = "") {
  const std::string target = dir.file(as.empty() ? from.filename().string() : as);
  CopyFixture(from, target);
  return target;
}

}  // namespace keyscope::testing
