// The tree harness over the four real page formats: random inserts through
// AddKey, walks and seeks against the model, then the file opened again and
// walked once more.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/base/errors.h"
#include "engine/base/settings.h"
#include "engine/base/shutdown.h"
#include "engine/cdx/cdx.h"
#include "engine/core/platform.h"
#include "engine/mdx/mdx.h"
#include "engine/ndx/ndx.h"
#include "engine/ntx/ntx.h"
#include "support/error_capture.h"
#include "support/fixtures.h"
#include "support/tree_harness.h"

namespace keyscope {
namespace {

using testing::ErrorCapture;
using testing::kStartEngine;
using testing::ScratchDir;
using testing::TreeHarness;

struct FormatCase {
  const char* name;
  const char* file;
  bool ascending;
  // Opens (mode 15: creates) the file; null on failure.
  std::function<std::unique_ptr<TIndexFile>(const std::string& path, uint8_t mode)> open;
};

void PrintTo(const FormatCase& c, std::ostream* os) {
  *os << c.name;
}

template <class File>
std::unique_ptr<TIndexFile> Open(const std::string& path, uint8_t mode) {
  return File::Init(nullptr, path, mode);
}

class TreeFormatTest : public ::testing::TestWithParam<FormatCase> {
 protected:
  void TearDown() override { ExactMatch = false; }

  ScratchDir dir{"tree-formats"};
  ErrorCapture errors{kStartEngine};
};

// Character keys up to the key length of a tag without an owner table (10):
// few letters, so many duplicates and prefixes; inner blanks stay, trailing
// ones are cut by EncodeKey.
std::string RandomKey(std::mt19937& rng) {
  static const char alphabet[] = {'A', 'B', 'C', ' ', 'Z'};
  std::uniform_int_distribution<int> length(1, 10), pick(0, 4);
  std::string key(static_cast<size_t>(length(rng)), ' ');
  for (char& c : key) c = alphabet[pick(rng)];
  return key;
}

TEST_P(TreeFormatTest, InsertsDeletesWalksAndSeeksSurviveReopening) {
  const FormatCase& c = GetParam();
  const std::string path = dir.file(c.file);
  std::unique_ptr<TIndexFile> file = c.open(path, 15);
  ASSERT_NE(file, nullptr);
  TIndexTag* tag = file->AddTag("CODES", "CODE", "", c.ascending, false);
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(tag->Descending || tag->ReverseNav, !c.ascending);
  TreeHarness harness(*tag);
  std::mt19937 rng(4242);
  std::vector<std::string> probes;
  // Records in no order: equal keys must still follow the record numbers
  // where the format orders them so.
  std::vector<int32_t> recNos(3000);
  for (size_t i = 0; i < recNos.size(); ++i) recNos[i] = static_cast<int32_t>(i + 1);
  std::shuffle(recNos.begin(), recNos.end(), rng);
  for (int32_t r : recNos) {
    harness.Insert(RandomKey(rng), r, r);
    if (::testing::Test::HasFailure()) return;
    if (r % 7 == 0) probes.push_back(RandomKey(rng));
    if (harness.Model().size() % 1000 == 0) harness.CheckWalks();
  }
  tag->Reset(false);
  int depth = 0;
  for (TIndexNode* n = tag->Root.get(); n != nullptr; n = n->Child.get()) ++depth;
  EXPECT_GE(depth, 3);
  harness.CheckSeeks(probes);

  // Deletes through the path, some emptying pages.
  ExactMatch = true;
  for (int i = 0; i < 1200; ++i) {
    std::uniform_int_distribution<size_t> pick(0, harness.Model().size() - 1);
    const testing::ModelEntry victim = harness.Model()[pick(rng)];
    ASSERT_EQ(tag->Seek(victim.Key, victim.RecNo), victim.RecNo);
    tag->Path()->DeleteCurrent();
    EXPECT_TRUE(tag->Flush());
    harness.Forget(victim.Key, victim.RecNo);
  }
  ExactMatch = false;
  harness.CheckWalks();

  file.reset();
  file = c.open(path, kAccessReadWrite);
  ASSERT_NE(file, nullptr);
  ASSERT_GE(file->TagCount(), 1);
  harness.Rebind(*file->TagAt(file->TagCount() - 1));
  harness.CheckWalks();
  EXPECT_TRUE(errors.Empty()) << errors.Text();
}

INSTANTIATE_TEST_SUITE_P(
    Formats, TreeFormatTest,
    ::testing::Values(FormatCase{"NTX", "CODES.NTX", true, Open<TNtxFile>},
                      FormatCase{"NDX", "CODES.NDX", true, Open<TNdxFile>},
                      FormatCase{"MDX", "CODES.MDX", true, Open<TMdxFile>},
                      FormatCase{"MDXDescending", "CODES.MDX", false, Open<TMdxFile>},
                      FormatCase{"CDX", "CODES.CDX", true, Open<TCdxFile>},
                      FormatCase{"CDXDescending", "CODES.CDX", false, Open<TCdxFile>}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace keyscope
