// The tree harness over the four real page formats: random inserts through
// AddKey, walks and seeks against the model, then the file opened again and
// walked once more.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cdx/cdx_support.h"
#include "engine/base/bytes.h"
#include "engine/base/errors.h"
#include "engine/base/platform.h"
#include "engine/base/settings.h"
#include "engine/base/shutdown.h"
#include "engine/cdx/cdx.h"
#include "engine/mdx/mdx.h"
#include "engine/ndx/ndx.h"
#include "engine/ntx/ntx.h"
#include "support/error_capture.h"
#include "support/file_bytes.h"
#include "support/fixtures.h"
#include "support/index_formats.h"
#include "support/manifest.h"
#include "support/tree_harness.h"
#include "support/xbase_perl.h"

namespace keyscope {
namespace {

using testing::CheckTreeShape;
using testing::ErrorCapture;
using testing::FindFixtureIndex;
using testing::FixtureDir;
using testing::FixtureIndex;
using testing::FixtureTag;
using testing::HavePerlXBase;
using testing::kStartEngine;
using testing::ModelEntry;
using testing::NameKey;
using testing::PerlXBaseWalk;
using testing::ReadBytes;
using testing::ScratchDir;
using testing::TreeDepth;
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

// Thousands of keys into a copy of a file another program wrote: the tag
// starts as the manifest gives it, every level splits, the root moves and the
// header names it, and the order holds through a re-open, for the seeks and
// for a second reader; the file's other tags keep the manifest's order.
struct PeerCase {
  const char* name;
  const char* format;  // as the manifests name it
  const char* file;    // in peer/
  const char* tag;     // empty: the file's only tag
  int inserts;
  uint32_t seed;
  // The key text of the i-th insert.
  std::function<std::string(std::mt19937&, TIndexTag&, int i)> key;
  bool auxIsRecNo;
  std::function<std::unique_ptr<TIndexFile>(const std::string& path, uint8_t mode)> open;
  // Checks of the format's own bytes, with the file before and after.
  std::function<void(const std::string& before, const std::string& after, TIndexFile& file,
                     TIndexTag& tag, int32_t oldRoot)>
      bytes;
};

void PrintTo(const PeerCase& c, std::ostream* os) {
  *os << c.name;
}

class PeerTreeTest : public ::testing::TestWithParam<PeerCase> {
 protected:
  void TearDown() override { ExactMatch = false; }

  static TIndexTag* Find(TIndexFile& file, const std::string& name) {
    if (name.empty()) return file.TagCount() == 1 ? file.TagAt(0) : nullptr;
    for (int i = 0; i < file.TagCount(); ++i) {
      if (file.TagAt(i)->TagName == name) return file.TagAt(i);
    }
    return nullptr;
  }

  ScratchDir dir{"tree-peer"};
  ErrorCapture errors{kStartEngine};
};

std::string Letters(std::mt19937& rng, const std::string& alphabet, size_t minLen, size_t maxLen) {
  std::uniform_int_distribution<size_t> len(minLen, maxLen);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string key(len(rng), ' ');
  for (char& c : key) c = alphabet[pick(rng)];
  return key;
}

std::vector<int32_t> RecNos(const std::vector<ModelEntry>& entries) {
  std::vector<int32_t> out;
  for (const ModelEntry& e : entries) out.push_back(e.RecNo);
  return out;
}

TEST_P(PeerTreeTest, ThousandsOfInsertsSplitEveryLevelAndSurviveReopening) {
  KEYSCOPE_REQUIRE_FIXTURES();
  const PeerCase& c = GetParam();
  const std::filesystem::path from = FixtureDir() / "peer" / c.file;
  const FixtureIndex* manifest = FindFixtureIndex({"peer", c.format, from});
  ASSERT_NE(manifest, nullptr) << "not in the manifest";
  auto manifestOrder = [&](const std::string& tag) -> const std::vector<int32_t>* {
    for (const FixtureTag& t : manifest->Tags) {
      if (tag.empty() ? manifest->Tags.size() == 1 : t.Name == tag) return &t.Order;
    }
    return nullptr;
  };
  const std::string path = dir.file(c.file);
  std::filesystem::copy_file(from, path);
  std::filesystem::permissions(path, std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  const std::string before = ReadBytes(path);

  std::unique_ptr<TIndexFile> file = c.open(path, kAccessReadWrite);
  ASSERT_NE(file, nullptr) << errors.Text();
  TIndexTag* tag = Find(*file, c.tag);
  ASSERT_NE(tag, nullptr);
  TreeHarness harness(*tag);
  harness.Adopt();
  ASSERT_NE(manifestOrder(c.tag), nullptr);
  ASSERT_EQ(RecNos(harness.Logical()), *manifestOrder(c.tag));
  const int32_t oldRoot = tag->RootPage;
  const int oldDepth = TreeDepth(*tag);

  std::mt19937 rng(c.seed);
  std::vector<std::pair<std::string, int32_t>> inserted;
  // Record numbers after the file's own.
  const std::vector<int32_t>& start = *manifestOrder(c.tag);
  const int32_t firstRecNo =
      1 + (start.empty() ? 0 : *std::max_element(start.begin(), start.end()));
  for (int i = 0; i < c.inserts; ++i) {
    const std::string text = c.key(rng, *tag, i);
    const int32_t recNo = firstRecNo + i;
    harness.Insert(text, recNo, c.auxIsRecNo ? recNo : 0);
    if (HasFatalFailure()) return;
    inserted.emplace_back(text, recNo);
  }
  harness.CheckWalks();
  EXPECT_TRUE(tag->Flush());
  EXPECT_EQ(tag->ReadRootPage(), tag->RootPage) << "the header does not name the root";
  EXPECT_NE(tag->RootPage, oldRoot);
  EXPECT_GT(TreeDepth(*tag), oldDepth);

  file.reset();
  file = c.open(path, kAccessRead);
  ASSERT_NE(file, nullptr) << errors.Text();
  tag = Find(*file, c.tag);
  ASSERT_NE(tag, nullptr);
  harness.Rebind(*tag);
  harness.CheckWalks();
  // Seeks of inserted keys: by key and record number, and by key alone (the
  // first of the equal keys).
  std::map<std::string, int32_t> firstOf;
  for (const ModelEntry& e : harness.Logical()) firstOf.emplace(e.Key, e.RecNo);
  for (size_t k = 0; k < inserted.size(); k += 97) {
    const auto& [text, recNo] = inserted[k];
    EXPECT_EQ(tag->Seek(text, recNo), recNo) << text;
    EXPECT_EQ(tag->Seek(text), firstOf[tag->EncodeKey(text)]) << text;
  }
  for (int i = 0; i < file->TagCount(); ++i) {
    TIndexTag& other = *file->TagAt(i);
    if (&other == tag) continue;
    const std::vector<int32_t>* order = manifestOrder(other.TagName);
    if (order == nullptr || order->empty()) continue;
    std::vector<int32_t> walk;
    other.Reset(false);
    for (int32_t r = other.Move(kMoveFirst); r != 0; r = other.Move(kMoveNext)) walk.push_back(r);
    EXPECT_EQ(walk, *order) << other.TagName << " changed";
  }
  if (c.bytes) c.bytes(before, ReadBytes(path), *file, *tag, oldRoot);

  bool ok = false;
  const std::vector<int32_t> perl = PerlXBaseWalk(path, c.tag, ok);
  if (HavePerlXBase()) {
    EXPECT_TRUE(ok) << "XBase::Index could not read the file";
    EXPECT_EQ(perl, RecNos(harness.Logical())) << "XBase::Index reads another order";
  }
  EXPECT_TRUE(errors.Empty()) << errors.Text();
}

std::string Cents(long cents) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s%ld.%02ld", cents < 0 ? "-" : "", std::labs(cents) / 100,
                std::labs(cents) % 100);
  return buf;
}

int32_t Le32At(const std::string& b, size_t at) {
  return static_cast<int32_t>(GetLe32(reinterpret_cast<const uint8_t*>(b.data()) + at));
}

// NDX: the header's block count follows the file.
void NdxBlocks(const std::string&, const std::string& after, TIndexFile&, TIndexTag& tag, int32_t) {
  ASSERT_EQ(after.size() % kNdxBlockSize, 0u);
  EXPECT_EQ(Le32At(after, kNdxHdrRoot), tag.RootPage);
  EXPECT_EQ(Le32At(after, kNdxHdrBlocks), static_cast<int32_t>(after.size() / kNdxBlockSize))
      << "header block count not current";
}

// CDX: every level a linked chain, the root deeper; the other tags' headers
// byte for byte the same.
void CdxShape(const std::string& before, const std::string& after, TIndexFile& file, TIndexTag& tag,
              int32_t oldRoot) {
  const std::vector<uint8_t> b(before.begin(), before.end()), a(after.begin(), after.end());
  const TCdxKeyForm form = static_cast<TCdxTag&>(tag).KeyForm();
  EXPECT_EQ(CheckTreeShape(b, static_cast<uint32_t>(oldRoot), form), 1);
  EXPECT_GE(CheckTreeShape(a, static_cast<uint32_t>(tag.RootPage), form), 3);
  TCdxTag* amount = static_cast<TCdxFile&>(file).FindTag("AMOUNT");
  ASSERT_NE(amount, nullptr);
  const size_t at = static_cast<size_t>(amount->HeaderPos);
  EXPECT_EQ(after.substr(at, kCdxHeaderSize), before.substr(at, kCdxHeaderSize));
}

std::string NdxKey(std::mt19937& rng, TIndexTag& tag, int i) {
  if (tag.KeyType != 'C') {
    return std::to_string(static_cast<int>(rng() % 2000001) - 1000000) + "." +
           std::to_string(rng() % 100);
  }
  // Many repeats, so that equal keys span pages.
  std::string text;
  const size_t len = 1 + rng() % (i % 3 == 0 ? 2 : 20);
  for (size_t k = 0; k < len; ++k) text += static_cast<char>('A' + rng() % 26);
  return text;
}

const PeerCase kPeerCases[] = {
    // Upper-case names sort among the file's own keys; some repeat.
    {"NTX_Name", "NTX", "a_nm_name.ntx", "", 25000, 777,
     [](std::mt19937& rng, TIndexTag&, int) {
       std::string key = Letters(rng, "ABELMNORSTU ", 2, 20);
       while (!key.empty() && key.back() == ' ') key.pop_back();
       return key;
     },
     true, Open<TNtxFile>, nullptr},
    {"NDX_Name", "NDX", "ndx_t2k_name.ndx", "", 8000, 611, NdxKey, false, Open<TNdxFile>,
     NdxBlocks},
    {"NDX_Amount", "NDX", "ndx_t2k_amount.ndx", "", 20000, 611, NdxKey, false, Open<TNdxFile>,
     NdxBlocks},
    {"NDX_Born", "NDX", "ndx_t5_born.ndx", "", 3000, 611, NdxKey, false, Open<TNdxFile>, NdxBlocks},
    {"MDX_NameCity", "MDX", "mdx_t2k.mdx", "NAMECITY", 8000, 11,
     [](std::mt19937& rng, TIndexTag&, int) {
       std::string s;
       const int n = 3 + static_cast<int>(rng() % 31);
       for (int i = 0; i < n; ++i) s += static_cast<char>('A' + rng() % 26);
       return s;
     },
     false, Open<TMdxFile>, nullptr},
    {"MDX_Amount", "MDX", "mdx_t2k.mdx", "AMOUNT", 6000, 11,
     [](std::mt19937& rng, TIndexTag&, int) {
       return Cents(static_cast<long>(rng() % 2000001) - 1000000);
     },
     false, Open<TMdxFile>, nullptr},
    // Equal keys of a descending tag: the new one before the others.
    {"MDX_AmountDescending", "MDX", "mdx_t2k.mdx", "AMT_DESC", 6000, 11,
     [](std::mt19937& rng, TIndexTag&, int) {
       return std::to_string(static_cast<int>(rng() % 20001) - 10000);
     },
     false, Open<TMdxFile>, nullptr},
    {"MDX_Born", "MDX", "mdx_t2k.mdx", "BORN", 6000, 11,
     [](std::mt19937& rng, TIndexTag& tag, int) {
       char buf[16];
       std::snprintf(buf, sizeof buf, "%04d%02d%02d", 1900 + static_cast<int>(rng() % 130),
                     1 + static_cast<int>(rng() % 12), 1 + static_cast<int>(rng() % 28));
       return tag.DateToKey(buf);
     },
     false, Open<TMdxFile>, nullptr},
    // Some keys twice; equal keys in record-number order.
    {"CDX_Name", "CDX", "a_small.cdx", "NAME", 8000, 0,
     [](std::mt19937&, TIndexTag&, int i) { return NameKey(static_cast<uint32_t>(i % 6000)); },
     false, Open<TCdxFile>, CdxShape},
};

INSTANTIATE_TEST_SUITE_P(Peer, PeerTreeTest, ::testing::ValuesIn(kPeerCases),
                         [](const ::testing::TestParamInfo<PeerCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace keyscope
