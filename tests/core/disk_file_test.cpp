// Disk files: opening, sharing one handle, transfers, locks and reports.
#include "engine/core/disk_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "engine/base/errors.h"
#include "engine/core/platform.h"
#include "support/fixtures.h"

namespace keyscope {
namespace {

using keyscope::testing::ScratchDir;

struct Report {
  int16_t code, subCode;
  std::string name;
};

class DiskFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ErrorHandler = [this](int16_t code, int16_t subCode, const char* name) {
      reports.push_back({code, subCode, name ? name : ""});
    };
  }
  void TearDown() override { ErrorHandler = DefaultErrorHandler; }
  std::string MakeFile(const std::string& name, const std::string& bytes) {
    std::ofstream(dir.file(name), std::ios::binary) << bytes;
    return dir.file(name);
  }
  ScratchDir dir{"disk-file"};
  std::vector<Report> reports;
};

TEST_F(DiskFileTest, OpenReadWriteClose) {
  std::string path = MakeFile("Data.bin", "0123456789");
  TDiskFile f(path, kAccessReadWrite);
  EXPECT_TRUE(f.Exists);
  EXPECT_EQ(f.FileName, path);  // case kept
  EXPECT_TRUE(f.Closed);
  ASSERT_TRUE(f.Open());
  EXPECT_NE(f.Handle, 0);
  EXPECT_EQ(FindOpenFile(path), &f);
  char buf[4] = {};
  ASSERT_TRUE(f.ReadAt(2, buf, 3));
  EXPECT_STREQ(buf, "234");
  EXPECT_EQ(f.Position, 5);
  ASSERT_TRUE(f.ReadAt(-1, buf, 2));
  EXPECT_EQ(std::string(buf, 2), "56");
  ASSERT_TRUE(f.WriteAt(10, "ab", 2));
  EXPECT_TRUE(f.Dirty);
  EXPECT_EQ(f.FileSize(), 12);
  EXPECT_TRUE(f.Commit());
  EXPECT_TRUE(f.Close());
  EXPECT_TRUE(f.Close());
  EXPECT_EQ(FindOpenFile(path), nullptr);
  EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace keyscope
