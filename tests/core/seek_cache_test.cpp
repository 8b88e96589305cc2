// Seeks through the page cache: what another object writes to the file is
// seen by the next seek, and a seek that needs no path leaves none until a
// move asks for it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/errors.h"
#include "engine/base/platform.h"
#include "engine/base/settings.h"
#include "engine/base/shutdown.h"
#include "engine/base/text.h"
#include "engine/cdx/cdx.h"
#include "engine/core/page_cache.h"
#include "engine/mdx/mdx.h"
#include "engine/ndx/ndx.h"
#include "engine/ntx/ntx.h"
#include "support/error_capture.h"
#include "support/fixtures.h"
#include "support/tree_harness.h"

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
  void TearDown() override {
    ExactMatch = false;
    KeyCompareTable = nullptr;
  }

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

// A file larger than the cache's bound is read page by page: every key is
// found, a seek reads no more than the pages on its path, and what the
// cache keeps between seeks stays near the bound.
TEST_P(SeekCacheTest, AFileLargerThanTheBoundIsReadPageByPage) {
  const CacheCase& c = GetParam();
  const std::string path = dir.file(c.file);
  {
    std::unique_ptr<TIndexFile> file = c.open(path, 15);
    ASSERT_NE(file, nullptr);
    TIndexTag* tag = file->AddTag("CODES", "CODE", "", c.ascending, false);
    ASSERT_NE(tag, nullptr);
    for (int i = 1; i <= 6000; ++i) ASSERT_TRUE(tag->AddKey(Key(i), i, i));
    ASSERT_TRUE(tag->Flush());
  }
  std::unique_ptr<TIndexFile> file = c.open(path, kAccessRead);
  ASSERT_NE(file, nullptr);
  TIndexTag* tag = file->TagAt(file->TagCount() - 1);
  TPageCache& cache = file->SeekCache;
  constexpr size_t kBound = 8 * 1024;
  ASSERT_GT(file->FileSize(), static_cast<int64_t>(4 * kBound));
  cache.BoundBytes = kBound;
  ExactMatch = true;
  size_t most = 0;
  uint64_t before = cache.BytesRead;
  // Keys far apart, so that nearly every seek meets a leaf not kept.
  for (int n = 0; n < 6000; ++n) {
    const int i = 1 + (n * 2477) % 6000;
    ASSERT_EQ(tag->Seek(Key(i)), i) << Key(i);
    most = std::max(most, cache.KeptBytes());
  }
  const uint64_t read = cache.BytesRead - before;
  EXPECT_LT(read, uint64_t{6000} * 4 * 1024) << "more than the path's pages a seek";
  EXPECT_LT(most, kBound + 8 * 1024);
  EXPECT_TRUE(errors.reports.empty()) << errors.reports.front();
}

// What one seek left: its result, the tag's position and key, and the
// reports it made.
struct TSeekOutcome {
  int32_t recNo, current;
  std::string key;
  bool eof;
  size_t reports;
  bool operator==(const TSeekOutcome&) const = default;
};

// A seek on raw pages (raw) or through the search path.
TSeekOutcome SeekOnce(TIndexTag& tag, const testing::ErrorCapture& errors, bool raw,
                      const std::string& key, int32_t recNo) {
  tag.RawSeeks = raw;
  tag.CurKey.clear();
  const size_t before = errors.reports.size();
  TSeekOutcome o;
  o.recNo = tag.Seek(key, recNo);
  o.key = tag.CurKey;
  o.eof = tag.Eof;
  o.current = tag.Move(kMoveCurrent);
  o.reports = errors.reports.size() - before;
  return o;
}

// Keys a binary search compares in place, padded to the key length (10
// without an owner table), where padding alone cannot tell: stored bytes
// below the blank after a common part, a zero byte, inner and trailing
// blanks, keys of the full length, sought keys longer than the key; each
// sought as it is, with its record number, and as a partial key. Raw seeks
// and the search path agree on every one, and a raw seek finds each stored
// key; so too under a collation (table), where keys compare through it.
void CheckPaddedComparisons(const CacheCase& c, const std::string& path,
                            testing::ErrorCapture& errors, CharTable table) {
  using namespace std::string_literals;
  KeyCompareTable = table;
  const std::vector<std::string> stored = {
      "AB",  "AB\x01", "AB\x01Z", "AB\x1F",   "AB C",        "AB  C",     "ABC",
      "AB!", "AB\x7F", "AB\xE9",  "A",        "ABCDEFGHIJ",  "ABCDEFGHI", "ABCDEFGHI\x01",
      "B",   "\x01",   "AB\0C"s,  "ABCDEFGH", "ABCDEFG\x1F", "ab",        "AB\x0C"};
  {
    std::unique_ptr<TIndexFile> file = c.open(path, 15);
    ASSERT_NE(file, nullptr);
    TIndexTag* tag = file->AddTag("CODES", "CODE", "", c.ascending, false);
    ASSERT_NE(tag, nullptr);
    // Enough filler around them for a tree of several levels.
    int32_t recNo = 1;
    for (int i = 0; i < 1500; ++i) ASSERT_TRUE(tag->AddKey(Key(i), recNo++, 0));
    for (int copy = 0; copy < 3; ++copy) {
      for (const std::string& key : stored) ASSERT_TRUE(tag->AddKey(key, recNo++, 0));
    }
    ASSERT_TRUE(tag->Flush());
  }
  std::unique_ptr<TIndexFile> file = c.open(path, kAccessRead);
  ASSERT_NE(file, nullptr);
  TIndexTag* tag = file->TagAt(file->TagCount() - 1);
  std::vector<std::string> sought = {"",           "AB ",         "AB\x01 ",     "AB\x02",
                                     "AB\x1F\x01", "ABCDEFGHIJK", "ABCDEFGHIJ ", "ABCDEFGHI ",
                                     "AB\0"s,      "AB\0C"s,      "K00100 ",     "K0010"};
  for (const std::string& key : stored) {
    sought.push_back(key);
    sought.push_back(key + "\x01");
    sought.push_back(key + "A");
    sought.push_back(key.substr(0, key.size() - 1));
  }
  for (const bool exact : {true, false}) {
    ExactMatch = exact;
    for (const std::string& key : sought) {
      for (const int32_t recNo : {-1, 1501, 1502 + static_cast<int32_t>(stored.size())}) {
        const TSeekOutcome raw = SeekOnce(*tag, errors, true, key, recNo);
        const TSeekOutcome slow = SeekOnce(*tag, errors, false, key, recNo);
        ASSERT_EQ(raw, slow) << testing::Printable(key) << " " << recNo << " exact " << exact;
      }
    }
    tag->RawSeeks = true;
    for (size_t i = 0; i < stored.size(); ++i) {
      if (stored[i].find('\0') != std::string::npos && c.file[std::strlen(c.file) - 3] == 'M')
        continue;  // MDX keys end at a zero byte
      const auto first = static_cast<int32_t>(1501 + i);
      EXPECT_EQ(tag->Seek(stored[i], first), first) << testing::Printable(stored[i]);
    }
  }
  EXPECT_TRUE(errors.reports.empty()) << errors.reports.front();
}

TEST_P(SeekCacheTest, PaddedComparisonsAgreeWithThePath) {
  CheckPaddedComparisons(GetParam(), dir.file(GetParam().file), errors, nullptr);
}

TEST_P(SeekCacheTest, ComparisonsUnderACollationAgreeWithThePath) {
  // Letters in reverse order, lower case between upper case letters.
  static const std::array<uint8_t, 256> table = [] {
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; ++i) t[i] = static_cast<uint8_t>(i);
    for (int i = 0; i < 26; ++i) {
      t['A' + i] = static_cast<uint8_t>('z' - 2 * i);
      t['a' + i] = static_cast<uint8_t>('z' - 2 * i - 1);
    }
    return t;
  }();
  CheckPaddedComparisons(GetParam(), dir.file(GetParam().file), errors, table.data());
}

INSTANTIATE_TEST_SUITE_P(
    Formats, SeekCacheTest,
    ::testing::Values(CacheCase{"NTX", "CODES.NTX", true, Open<TNtxFile>},
                      CacheCase{"NDX", "CODES.NDX", true, Open<TNdxFile>},
                      CacheCase{"NTXDescending", "CODES.NTX", false, Open<TNtxFile>},
                      CacheCase{"MDX", "CODES.MDX", true, Open<TMdxFile>},
                      CacheCase{"MDXDescending", "CODES.MDX", false, Open<TMdxFile>},
                      CacheCase{"CDX", "CODES.CDX", true, Open<TCdxFile>},
                      CacheCase{"CDXDescending", "CODES.CDX", false, Open<TCdxFile>}),
    [](const ::testing::TestParamInfo<CacheCase>& info) { return std::string(info.param.name); });

// Every fixture index: seeks on raw pages and through the search path agree
// on every key a walk meets, with and without its record number, on the
// keys just below and above it, and on what they report.
TEST(RawSeek, AgreesWithThePathOnEveryFixture) {
  testing::ErrorCapture errors{testing::kStartEngine};
  namespace fs = std::filesystem;
  const fs::path root(KEYSCOPE_FIXTURES);
  if (!fs::exists(root)) GTEST_SKIP() << "no fixtures";
  std::vector<fs::path> files;
  for (const auto& entry :
       fs::recursive_directory_iterator(root, fs::directory_options::follow_directory_symlink)) {
    std::string ext = entry.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    if (ext == ".ntx" || ext == ".cdx" || ext == ".ndx" || ext == ".mdx") files.push_back(entry);
  }
  std::sort(files.begin(), files.end());
  int seeks = 0;
  for (const fs::path& path : files) {
    SCOPED_TRACE(path.string());
    std::string ext = path.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), ::tolower);
    std::unique_ptr<TIndexFile> file;
    if (ext == ".ntx") file = TNtxFile::Init(nullptr, path.string(), kAccessRead);
    if (ext == ".cdx") file = TCdxFile::Init(nullptr, path.string(), kAccessRead);
    if (ext == ".ndx") file = TNdxFile::Init(nullptr, path.string(), kAccessRead);
    if (ext == ".mdx") file = TMdxFile::Init(nullptr, path.string(), kAccessRead);
    if (file == nullptr) continue;
    for (int t = 0; t < file->TagCount(); ++t) {
      TIndexTag* tag = file->TagAt(t);
      SCOPED_TRACE(tag->TagName);
      std::vector<std::pair<std::string, int32_t>> keys;
      tag->Reset(false);
      for (int32_t r = tag->Move(kMoveFirst); r != 0 && keys.size() < 2000;
           r = tag->Move(kMoveNext)) {
        keys.emplace_back(tag->CurKey, r);
      }
      for (bool exact : {true, false}) {
        ExactMatch = exact;
        for (size_t i = 0; i < keys.size(); i += 1 + keys.size() / 100) {
          const auto& [key, recNo] = keys[i];
          std::vector<std::pair<std::string, int32_t>> probes = {
              {key, -1}, {key, recNo}, {key + "\x01", -1}, {key, recNo + 1}};
          if (!key.empty()) probes.push_back({key.substr(0, key.size() - 1), -1});
          for (const auto& [probe, r] : probes) {
            const TSeekOutcome raw = SeekOnce(*tag, errors, true, probe, r);
            const TSeekOutcome path = SeekOnce(*tag, errors, false, probe, r);
            ASSERT_EQ(raw, path) << testing::Printable(probe) << " " << r;
            ++seeks;
          }
        }
      }
      ExactMatch = false;
      tag->RawSeeks = true;
    }
  }
  EXPECT_GT(seeks, 0);
}

}  // namespace
}  // namespace keyscope
