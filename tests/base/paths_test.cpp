// Path rules of both systems, whatever system the tests run on.
#include "engine/base/paths.h"

#include <gtest/gtest.h>

#include "engine/base/platform.h"

namespace keyscope {
namespace {

// Runs the path rules with an explicit PathStyle, so the POSIX and the Windows behaviour are both
// checked on either system. A table drives the split into directory and name, and single checks
// cover separators and name comparison. The last test calls the helpers that take no style and
// follow kPathStyle, so it picks its expectations at run time.
struct SplitCase {
  const char* path;
  PathStyle style;
  const char* directory;  // the rest is the name
};

TEST(PathRules, DirectoryAndNameBySeparatorRule) {
  constexpr PathStyle P = PathStyle::Posix, W = PathStyle::Windows;
  // The directory keeps its closing separator, so directory plus name gives the path back:
  // "C:\data\CUST.NTX" splits after 8 characters.
  const SplitCase cases[] = {
      {"CUST.NTX", P, ""},
      {"/data/CUST.NTX", P, "/data/"},
      {"/CUST.NTX", P, "/"},
      {"data/", P, "data/"},
      {"a\\b\\CUST.NTX", P, ""},  // a backslash is part of a POSIX name
      {"C:CUST.NTX", P, ""},
      {"", P, ""},
      {"CUST.NTX", W, ""},
      {"C:\\data\\CUST.NTX", W, "C:\\data\\"},
      {"C:/data/CUST.NTX", W, "C:/data/"},
      {"C:\\data/sub\\CUST.NTX", W, "C:\\data/sub\\"},
      {"C:CUST.NTX", W, "C:"},  // a drive's current directory
      {"z:", W, "z:"},
      {"\\\\server\\share\\CUST.NTX", W, "\\\\server\\share\\"},
      {"\\\\?\\C:\\data\\CUST.NTX", W, "\\\\?\\C:\\data\\"},
      {"1:CUST.NTX", W, ""},  // no drive letter
      {"", W, ""},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.style == W ? " (Windows)" : " (POSIX)"));
    const std::string path = c.path;
    EXPECT_EQ(path.substr(0, DirectoryLength(path, c.style)), c.directory);
  }
}

TEST(PathRules, SeparatorsCaseAndTrailingSeparator) {
  constexpr PathStyle P = PathStyle::Posix, W = PathStyle::Windows;
  EXPECT_TRUE(IsSeparator('/', P));
  EXPECT_FALSE(IsSeparator('\\', P));
  EXPECT_TRUE(IsSeparator('\\', W));
  EXPECT_TRUE(IsSeparator('/', W));

  EXPECT_EQ(WithSeparator("/tmp", P), "/tmp/");
  EXPECT_EQ(WithSeparator("/tmp/", P), "/tmp/");
  // An empty directory means the current one; a separator added here would turn it into the root.
  EXPECT_EQ(WithSeparator("", P), "");
  EXPECT_EQ(WithSeparator("C:\\Temp\\", W), "C:\\Temp\\");
  // The added separator is a forward slash under Windows rules too, where both kinds count.
  EXPECT_EQ(WithSeparator("C:\\Temp", W), "C:\\Temp/");
  // "C:" is the current directory of the drive, while "C:/" would be its root.
  EXPECT_EQ(WithSeparator("C:", W), "C:");
  EXPECT_EQ(WithSeparator("C:\\Temp\\", P), "C:\\Temp\\/");

  EXPECT_TRUE(SameFileName("data/Cust", "data/Cust", P));
  EXPECT_FALSE(SameFileName("data/Cust", "data/CUST", P));
  EXPECT_TRUE(SameFileName("C:\\Data\\Cust", "c:/DATA/cust", W));
  EXPECT_FALSE(SameFileName("Cust", "Cus", W));
  EXPECT_FALSE(SameFileName("Cust1", "Cust2", W));
}

TEST(PathRules, HelpersFollowTheRunningSystem) {
  if (kPathStyle == PathStyle::Windows) {
    EXPECT_EQ(DirectoryOf("C:\\data\\Cust.ntx"), "C:\\data\\");
    EXPECT_EQ(NameOf("C:\\data\\Cust.ntx"), "Cust.ntx");
    // The drive prefix goes as well, and the extension matches without regard to case.
    EXPECT_EQ(BaseName("D:Cust.NTX", ".ntx"), "Cust");
    EXPECT_FALSE(HasExtension("C:\\data.d\\Cust"));
  } else {
    EXPECT_EQ(DirectoryOf("a\\Cust.ntx"), "");
    EXPECT_EQ(NameOf("/d/a\\Cust.ntx"), "a\\Cust.ntx");
    EXPECT_FALSE(HasExtension("/data.d/Cust"));
  }
}

}  // namespace
}  // namespace keyscope
