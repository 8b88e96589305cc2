// Index files past 2 GiB, up to the 4 GiB their 32-bit page references
// reach: a sparse file puts the next page past 2 GiB, and keys inserted
// there are allocated, written, read, sought, walked and checked; a build
// that could not fit below 4 GiB is refused before it writes.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/dbf_table.h"
#include "engine/base/errors.h"
#include "engine/base/platform.h"
#include "engine/core/index_file.h"
#include "engine/core/index_tag.h"
#include "engine/core/tag_check.h"
#include "support/dbf_writer.h"
#include "support/error_capture.h"
#include "support/fixtures.h"
#include "support/index_formats.h"

namespace keyscope {
namespace {

using testing::DbfWriter;
using testing::ErrorCapture;
using testing::IndexFormat;
using testing::kStartEngine;
using testing::ScratchDir;

constexpr int kRecords = 3000;
constexpr int64_t k2GiB = int64_t{1} << 31;

std::string Name(int r) {
  return "N" + std::to_string(r * 7919 % 100000);
}

void WriteTable(const std::string& path, int records) {
  DbfWriter w;
  w.Field("NAME", 'C', 10);
  for (int r = 1; r <= records; ++r) w.Record({Name(r)});
  w.Write(path);
}

IndexFormat Format(const std::string& name) {
  for (const IndexFormat& f : testing::IndexFormats())
    if (f.Name == name) return f;
  return {};
}

// Grows the file to size without writing; false where the file system
// would store the hole.
bool Sparse(const std::string& path, int64_t size) {
#ifdef _WIN32
  // A file there is sparse only when marked so: the size would be written.
  (void)path;
  (void)size;
  return false;
#else
  std::filesystem::resize_file(path, static_cast<uintmax_t>(size));
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_blocks * 512 < (int64_t{64} << 20);
#endif
}

class LargeFile : public ::testing::TestWithParam<const char*> {
 protected:
  ScratchDir dir{"large-file"};
  ErrorCapture errors{kStartEngine};
  IndexFormat format = Format(GetParam());
  std::string table = dir.file("T.DBF");
  std::string index = dir.file(std::string("T") + format.Extension);

  // An index with tag NAME made on the empty table, its file then grown to
  // size; the table then gets its records.
  bool Prepare(int64_t size) {
    WriteTable(table, 0);
    {
      auto owner = TDbfTable::Init(table, 0);
      auto file = format.Init(owner.get(), index, kModeCreate);
      if (file == nullptr || file->AddTag("NAME", "NAME", "", true, false) == nullptr) return false;
    }
    if (!Sparse(index, size)) return false;
    WriteTable(table, kRecords);
    return true;
  }
};

TEST_P(LargeFile, PagesPast2GiBAreWrittenReadSoughtAndChecked) {
  if (!Prepare(k2GiB)) {
    std::filesystem::remove(index);
    GTEST_SKIP() << "no sparse files here";
  }
  {
    auto owner = TDbfTable::Init(table, 0);
    ASSERT_NE(owner, nullptr);
    auto file = format.Init(owner.get(), index, kAccessReadWrite);
    ASSERT_NE(file, nullptr) << errors.Text();
    TIndexTag* tag = testing::FindTag(format, *file, "NAME");
    ASSERT_NE(tag, nullptr);
    for (int r = 1; r <= kRecords; ++r) {
      bool added = false;
      ASSERT_TRUE(tag->AddEntry(Name(r), r, format.AuxIsRecNo ? r : 0, added)) << errors.Text();
    }
    ASSERT_TRUE(tag->Flush()) << errors.Text();
  }
  auto owner = TDbfTable::Init(table, 0);
  auto file = format.Init(owner.get(), index, 0);
  ASSERT_NE(file, nullptr) << errors.Text();
  TIndexTag* tag = testing::FindTag(format, *file, "NAME");
  ASSERT_NE(tag, nullptr);
  // The tree grew past 2 GiB: its root was split off there.
  EXPECT_GE(PageValue(tag->ReadRootPage()) * file->Geometry().Unit, k2GiB);
  std::vector<std::string> walk;
  tag->Reset(false);
  for (int32_t r = tag->Move(kMoveFirst); r != 0; r = tag->Move(kMoveNext)) {
    walk.push_back(tag->CurKey);
    ASSERT_LE(walk.size(), size_t{kRecords});
  }
  EXPECT_EQ(walk.size(), size_t{kRecords}) << errors.Text();
  EXPECT_TRUE(std::is_sorted(walk.begin(), walk.end()));
  for (int r = 1; r <= kRecords; r += 97) EXPECT_EQ(tag->Seek(Name(r)), r) << Name(r);
  TCheckResult result;
  CheckTag(*file, *tag, true, result);
  std::string all;
  for (const std::string& f : result.Findings) all += f + "\n";
  EXPECT_TRUE(result.Findings.empty()) << all;
  EXPECT_TRUE(errors.Empty()) << errors.Text();
}

INSTANTIATE_TEST_SUITE_P(Formats, LargeFile, ::testing::Values("NTX", "CDX"));

TEST(LargeCdxFile, ATagWhoseBuildWouldPass4GiBIsRefusedBeforeItsPagesAreWritten) {
  ScratchDir dir("large-cdx");
  ErrorCapture errors{kStartEngine};
  const IndexFormat format = Format("CDX");
  const std::string table = dir.file("T.DBF"), index = dir.file("T.CDX");
  WriteTable(table, kRecords);
  {
    auto owner = TDbfTable::Init(table, 0);
    auto file = format.Init(owner.get(), index, kModeCreate);
    ASSERT_NE(file, nullptr);
    ASSERT_NE(file->AddTag("NAME", "NAME", "", true, false), nullptr) << errors.Text();
  }
  // Room for a few pages below 4 GiB: a second tag's leaves need more.
  if (!Sparse(index, kFileLimit - 4096)) {
    std::filesystem::remove(index);
    GTEST_SKIP() << "no sparse files here";
  }
  auto owner = TDbfTable::Init(table, 0);
  auto file = format.Init(owner.get(), index, kAccessReadWrite);
  ASSERT_NE(file, nullptr) << errors.Text();
  const auto before = std::filesystem::file_size(index);
  EXPECT_EQ(file->AddTag("OTHER", "NAME", "", true, false), nullptr);
  EXPECT_TRUE(errors.Reported(dos::kDiskFull, kSubPastLimit)) << errors.Text();
  // At most the new tag's header went out, no page of its tree.
  EXPECT_LE(std::filesystem::file_size(index), before + 1024);
}

}  // namespace
}  // namespace keyscope
