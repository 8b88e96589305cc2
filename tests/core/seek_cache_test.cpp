// Seeks through the page cache: what another object writes to the file is
// seen by the next seek, and a seek that needs no path leaves none until a
// move asks for it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "engine/base/errors.h"
#include "engine/base/settings.h"
#include "engine/base/shutdown.h"
#include "engine/cdx/cdx.h"
#include "engine/core/platform.h"
#include "engine/ntx/ntx.h"
#include "support/error_capture.h"
#include "support/fixtures.h"

namespace keyscope {
namespace {

using testing::ScratchDir;

struct CacheCase {
  const char* name;
  const char* file;
  bool ascending;
  std::function<std::unique_ptr<TIndexFile>(const std::string& path, uint8_t mode)> open;
};

void PrintTo(const CacheCase& c, std::ostream* os) {
  *os << c.name;
}

template <class File>
std::unique_ptr<TIndexFile> Open(const std::string& path, uint8_t mode) {
  return File::Init(nullptr, path, mode);
}

std::string Key(int i) {
  char text[16];
  std::snprintf(text, sizeof text, "K%05d", i);
  return text;
}

class SeekCacheTest : public ::testing::TestWithParam<CacheCase> {
 protected:
  void TearDown() override { ExactMatch = false; }

  testing::ErrorCapture errors{testing::kStartEngine};
  ScratchDir dir{"seek-cache"};
};

TEST_P(SeekCacheTest, ASeekSeesWhatAnotherObjectWrote) {
  const CacheCase& c = GetParam();
  const std::string path = dir.file(c.file);
  {
    std::unique_ptr<TIndexFile> file = c.open(path, 15);
    ASSERT_NE(file, nullptr);
    TIndexTag* tag = file->AddTag("CODES", "CODE", "", c.ascending, false);
    ASSERT_NE(tag, nullptr);
    // Odd numbers only, enough for a tree of several levels.
    for (int i = 1; i <= 4000; i += 2) ASSERT_TRUE(tag->AddKey(Key(i), i, i));
    ASSERT_TRUE(tag->Flush());
  }
  std::unique_ptr<TIndexFile> reader = c.open(path, kAccessReadWrite);
  std::unique_ptr<TIndexFile> writer = c.open(path, kAccessReadWrite);
  ASSERT_NE(reader, nullptr);
  ASSERT_NE(writer, nullptr);
  TIndexTag* seeker = reader->TagAt(reader->TagCount() - 1);
  TIndexTag* inserter = writer->TagAt(writer->TagCount() - 1);
  ExactMatch = true;
  for (int i = 1; i <= 4000; i += 2) ASSERT_EQ(seeker->Seek(Key(i)), i) << Key(i);
  EXPECT_EQ(seeker->Seek(Key(2000)), 0);
  // A seek that found its key leaves the path for a move to build.
  EXPECT_EQ(seeker->Seek(Key(1999)), 1999);
  EXPECT_EQ(seeker->Root, nullptr);
  EXPECT_EQ(seeker->Move(kMoveNext), c.ascending ? 2001 : 1997);
  EXPECT_NE(seeker->Root, nullptr);

  for (int i = 2; i <= 4000; i += 40) ASSERT_TRUE(inserter->AddKey(Key(i), i, i));
  ASSERT_TRUE(inserter->Flush());
  for (int i = 2; i <= 4000; i += 40) EXPECT_EQ(seeker->Seek(Key(i)), i) << Key(i);
  for (int i = 1; i <= 4000; i += 2) ASSERT_EQ(seeker->Seek(Key(i)), i) << Key(i);
  EXPECT_EQ(seeker->Seek(Key(4)), 0);
  EXPECT_TRUE(errors.reports.empty()) << errors.reports.front();
}

INSTANTIATE_TEST_SUITE_P(
    Formats, SeekCacheTest,
    ::testing::Values(CacheCase{"NTX", "CODES.NTX", true, Open<TNtxFile>},
                      CacheCase{"CDX", "CODES.CDX", true, Open<TCdxFile>},
                      CacheCase{"CDXDescending", "CODES.CDX", false, Open<TCdxFile>}),
    [](const ::testing::TestParamInfo<CacheCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace keyscope
