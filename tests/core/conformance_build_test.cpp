// The builders of the four formats, held to the same rules.
//
// Against indexes that independent programs wrote: for every fixture tag
// whose key (and FOR) expression the engine's language evaluates the same
// way, the tag is built with the engine on a copy of its table and must walk
// in the manifest's record order, forwards and backwards, after the file was
// closed and opened again, with the manifest's key bytes where the engine
// keeps them. Perl's XBase::Index, where it is installed, must read the same
// order from the built file.
//
// On tables of their own: every size from 0 to 200 records around the page
// boundaries, Reindex and Zap after the tree went its own way, and unique
// builds whose repeats the sorter spreads over several runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/base/dbf_table.h"
#include "engine/base/errors.h"
#include "engine/base/settings.h"
#include "engine/base/shutdown.h"
#include "engine/core/key_sorter.h"
#include "engine/expr/collation.h"
#include "support/dbf_writer.h"
#include "support/error_capture.h"
#include "support/fault_platform.h"
#include "support/fixtures.h"
#include "support/index_formats.h"
#include "support/key_language.h"
#include "support/manifest.h"
#include "support/sha1.h"
#include "support/xbase_perl.h"

namespace keyscope {
namespace {

namespace fs = std::filesystem;
using testing::FieldInfo;
using testing::FixtureIndex;
using testing::FixtureTag;
using testing::IndexFormat;
using testing::KeyLanguage;
using testing::ScratchDir;

// Checks left out because the engine gets them wrong, or because the
// fixture's table holds data the other program read differently. Each names
// its entry in the findings notes (C2, C4, ...). Matched by fixture set,
// index file name and tag name.
enum class Skip { kTag, kBackwardWalk, kKeys };
struct KnownFault {
  const char* Set;
  const char* File;
  const char* Tag;
  Skip What;
  const char* Finding;
};
constexpr KnownFault kKnownFaults[] = {
    // C2: twelve numeric fields of the table hold non-digits; Clipper read them
    // as numbers, STR() here keeps their text (and reports 1006).
    {"real", "detalle__menupat.ntx", "", Skip::kTag, "C2"},
    // C4: xBase64 stores DTOS() of an empty date as "13917040" where xBase
    // programs (and the engine) give eight blanks; the order is the same.
    {"peer", "mdx_tags46.mdx", "T12", Skip::kKeys, "C4"},
    {"peer", "mdx_tags46.mdx", "T44", Skip::kKeys, "C4"},
};

const KnownFault* FindKnownFault(const FixtureIndex& x, const FixtureTag& t, Skip what) {
  for (const KnownFault& k : kKnownFaults) {
    if (x.Set == k.Set && x.IndexFile.filename().string() == k.File && t.Name == k.Tag &&
        k.What == what) {
      return &k;
    }
  }
  return nullptr;
}

std::optional<IndexFormat> FormatOf(const std::string& name) {
  for (const IndexFormat& f : testing::IndexFormats()) {
    if (f.Name == name) return f;
  }
  return std::nullopt;
}

std::string Joined(const std::vector<int32_t>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + std::to_string(v[i]);
  return s;
}

class ConformanceBuild : public ::testing::TestWithParam<testing::FixtureFile> {
 protected:
  std::string ReportText() const { return errors_.Text(); }
  testing::ErrorCapture errors_{testing::kStartEngine};

 public:
  // The record numbers of a walk, first to last or last to first (reported
  // in first-to-last order).
  static std::vector<int32_t> Walk(TIndexTag& tag, bool forward, size_t limit) {
    std::vector<int32_t> out;
    tag.Reset(false);
    for (int32_t r = tag.Move(forward ? kMoveFirst : kMoveLast); r != 0 && out.size() <= limit;
         r = tag.Move(forward ? kMoveNext : kMovePrior)) {
      out.push_back(r);
    }
    if (!forward) std::reverse(out.begin(), out.end());
    return out;
  }

  // Every record's key, from a walk.
  static std::map<int32_t, std::string> KeysByRecord(TIndexTag& tag, size_t limit) {
    std::map<int32_t, std::string> out;
    tag.Reset(false);
    for (int32_t r = tag.Move(kMoveFirst); r != 0 && out.size() <= limit; r = tag.Move(kMoveNext)) {
      out[r] = tag.CurKey;
    }
    return out;
  }

 protected:
  // The keys against the manifest's samples where the engine keeps the
  // stored bytes in memory: character keys (without their padding) in every
  // format, and every key of CDX and NTX files. A candidate key over a field
  // that may be null has no null-flag byte in Visual FoxPro's files; a tag
  // defined here is no candidate and carries it.
  static void CheckKeys(const IndexFormat& format, const FixtureTag& t, TIndexTag& tag) {
    const bool sameForm = t.KeyType == 'C' || format.Name == "CDX" || format.Name == "NTX";
    if (!sameForm || t.Keys.empty()) return;
    if (t.Candidate && static_cast<size_t>(tag.KeyLength) == t.Keys[0].Bytes.size() + 1) return;
    // Padding: blanks, and for collated CDX keys the zero bytes that fill
    // their weights.
    const bool trim = t.KeyType == 'C' || format.Name == "NTX";
    const char fill = t.Collation == "GENERAL" ? '\0' : ' ';
    auto trimmed = [&](std::string k) {
      while (trim && !k.empty() && k.back() == fill) k.pop_back();
      return k;
    };
    const std::map<int32_t, std::string> keys =
        KeysByRecord(tag, static_cast<size_t>(t.KeyCount) + 10);
    int failures = 0;
    for (const FixtureTag::KeySample& k : t.Keys) {
      auto it = keys.find(k.RecNo);
      if (it == keys.end()) {
        ADD_FAILURE() << "record " << k.RecNo << " has no key";
      } else if (trimmed(it->second) != trimmed(k.Bytes)) {
        ADD_FAILURE() << "key of record " << k.RecNo << ": " << Hex(it->second) << " instead of "
                      << Hex(k.Bytes);
      } else {
        continue;
      }
      if (++failures == 3) break;
    }
  }

  static std::string Hex(const std::string& s) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) out += std::string{digits[c >> 4], digits[c & 15]};
    return out;
  }

  // The walk against the manifest: the whole order, or its ends and digest.
  static void CheckOrder(const FixtureTag& t, const std::vector<int32_t>& walk) {
    std::vector<int32_t> stored = walk;
    if (t.StoredOrderReversed) std::reverse(stored.begin(), stored.end());
    if (t.OrderComplete) {
      EXPECT_EQ(stored, t.Order);
      return;
    }
    ASSERT_EQ(static_cast<int64_t>(stored.size()), t.KeyCount);
    ASSERT_GE(stored.size(), t.OrderHead.size() + t.OrderTail.size());
    EXPECT_EQ(std::vector<int32_t>(
                  stored.begin(), stored.begin() + static_cast<std::ptrdiff_t>(t.OrderHead.size())),
              t.OrderHead);
    EXPECT_EQ(std::vector<int32_t>(stored.end() - static_cast<std::ptrdiff_t>(t.OrderTail.size()),
                                   stored.end()),
              t.OrderTail);
    EXPECT_EQ(testing::Sha1Hex(Joined(stored)), t.Sha1Order);
  }

  std::vector<testing::Report>& reports_ = errors_.reports;

  // Builds every tag of x that the engine can evaluate into files of format
  // and checks them against the manifest.
  void BuildAndCompare(const FixtureIndex& x, const IndexFormat& f);
};

TEST_P(ConformanceBuild, BuiltTagsWalkInTheFixturesOrder) {
  const FixtureIndex* found = testing::FindFixtureIndex(GetParam());
  ASSERT_NE(found, nullptr) << "not in its manifest: " << GetParam().Path;
  const std::optional<IndexFormat> format = FormatOf(found->Format);
  if (!format) GTEST_SKIP() << "no " << found->Format << " driver";
  BuildAndCompare(*found, *format);
}

// The same tags in MDX files of 512-byte blocks: more levels, the same order.
TEST_P(ConformanceBuild, SmallBlockMdxWalksInTheFixturesOrder) {
  const FixtureIndex* found = testing::FindFixtureIndex(GetParam());
  ASSERT_NE(found, nullptr) << "not in its manifest: " << GetParam().Path;
  if (found->Format != "MDX") GTEST_SKIP() << "not an MDX file";
  const std::optional<IndexFormat> format = FormatOf("MDX512");
  if (!format) GTEST_SKIP() << "no MDX driver";
  BuildAndCompare(*found, *format);
}

void ConformanceBuild::BuildAndCompare(const FixtureIndex& x, const IndexFormat& f) {
  const IndexFormat* format = &f;
  ASSERT_FALSE(x.TableFile.empty()) << "no table for " << x.IndexFile;

  // The fields, for deciding which expressions the language evaluates.
  std::unique_ptr<TDbfTable> original = TDbfTable::Init(x.TableFile.string(), 0);
  ASSERT_NE(original, nullptr) << ReportText();
  KeyLanguage language([&](const std::string& name) -> std::optional<FieldInfo> {
    const int i = original->FindField(name);
    if (i < 0) return std::nullopt;
    return FieldInfo{original->FieldType(i), original->FieldLength(i), original->FieldDecimals(i)};
  });

  std::vector<const FixtureTag*> tags;
  std::string left;
  for (const FixtureTag& t : x.Tags) {
    std::string why;
    if (t.Binary) {
      why = "a bitmap tag";
    } else if (t.Stale) {
      why = "the index does not match its table";
    } else if (!t.Collation.empty() && t.Collation != "MACHINE" && t.Collation != "GENERAL") {
      why = "collation " + t.Collation;
    } else if (!language.Understands(t.KeyExpr, &why)) {
      why = "key: " + why;
    } else if (!t.ForExpr.empty() && !format->HoldsFor) {
      why = "no room for a FOR expression";
    } else if (!t.ForExpr.empty() && !language.UnderstandsCondition(t.ForExpr, &why)) {
      why = "FOR: " + why;
    } else if (const KnownFault* k = FindKnownFault(x, t, Skip::kTag)) {
      why = std::string("known fault, ") + k->Finding;
    }
    if (why.empty()) {
      tags.push_back(&t);
    } else {
      left += " " + t.Name + " (" + why + ")";
    }
  }
  original.reset();
  if (!left.empty()) RecordProperty("left_out", left);
  if (tags.empty()) GTEST_SKIP() << "no tag to compare:" << left;

  ScratchDir dir("conform-build-" + x.Set + "-" + format->Name + "-" + x.IndexFile.stem().string());
  const fs::path tableCopy = dir.path() / x.TableFile.filename();
  fs::copy_file(x.TableFile, tableCopy);
  fs::permissions(tableCopy, fs::perms::owner_read | fs::perms::owner_write);
  std::unique_ptr<TDbfTable> table = TDbfTable::Init(tableCopy.string(), 0);
  ASSERT_NE(table, nullptr) << ReportText();

  // One file for a multi-tag format, one file per tag otherwise.
  auto fileFor = [&](size_t i) {
    return dir.file((format->MultiTag ? std::string("BUILT") : "T" + std::to_string(i)) +
                    format->Extension);
  };
  auto tagName = [&](const FixtureTag& t) { return t.Name.empty() ? std::string("KEY") : t.Name; };
  // The sorter's classic budget: the large tables go through run files and
  // the merge, the small ones stay in memory.
  struct Budget {
    int64_t saved = SortMemory;
    Budget() { SortMemory = kClassicSortMemory; }
    ~Budget() { SortMemory = saved; }
  };
  {
    Budget budget;
    std::unique_ptr<TIndexFile> file;
    for (size_t i = 0; i < tags.size(); ++i) {
      const FixtureTag& t = *tags[i];
      SCOPED_TRACE(t.Name + ": " + t.KeyExpr);
      if (!format->MultiTag || !file) {
        file.reset();
        file = format->Init(table.get(), fileFor(i), testing::kOpenCreate);
        ASSERT_NE(file, nullptr) << ReportText();
      }
      NewTagCollation = t.Collation == "GENERAL" ? kCollationGeneral : kCollationMachine;
      TIndexTag* tag = file->AddTag(tagName(t), t.KeyExpr, t.ForExpr, !t.Descending, t.Unique);
      NewTagCollation = kCollationMachine;
      ASSERT_NE(tag, nullptr) << ReportText();
    }
  }
  EXPECT_TRUE(reports_.empty()) << ReportText();

  for (size_t i = 0; i < tags.size(); ++i) {
    const FixtureTag& t = *tags[i];
    SCOPED_TRACE(t.Name + ": " + t.KeyExpr + (t.ForExpr.empty() ? "" : " FOR " + t.ForExpr));
    std::unique_ptr<TIndexFile> file =
        format->Init(table.get(), fileFor(i), testing::kOpenReadOnly);
    ASSERT_NE(file, nullptr) << ReportText();
    TIndexTag* tag = testing::FindTag(*format, *file, tagName(t));
    ASSERT_NE(tag, nullptr);
    const size_t limit = static_cast<size_t>(t.KeyCount) + 10;
    const std::vector<int32_t> forward = Walk(*tag, true, limit);
    CheckOrder(t, forward);
    if (!FindKnownFault(x, t, Skip::kKeys)) CheckKeys(*format, t, *tag);
    if (!FindKnownFault(x, t, Skip::kBackwardWalk)) {
      EXPECT_EQ(Walk(*tag, false, limit), forward) << "walking backwards";
    }

    if (testing::HavePerlXBase()) {
      bool ok = false;
      std::vector<int32_t> perl =
          testing::PerlXBaseWalk(fileFor(i), format->MultiTag ? tagName(t) : "", ok);
      EXPECT_TRUE(ok) << "XBase::Index could not read the built file";
      if (format->Name == "NTX") {
        // It reports some branch entries twice: keep the first of each.
        std::set<int32_t> seen;
        perl.erase(std::remove_if(perl.begin(), perl.end(),
                                  [&](int32_t r) { return !seen.insert(r).second; }),
                   perl.end());
      }
      std::vector<int32_t> stored = forward;
      if (format->Name == "CDX" && t.Descending) std::reverse(stored.begin(), stored.end());
      EXPECT_EQ(perl, stored) << "XBase::Index";
    }
  }
  EXPECT_TRUE(reports_.empty()) << ReportText();
}

// Builds of every table size from 0 to 200 records, with long keys so that
// pages hold few of them: whatever the size, the last page of each level is
// complete, the tree walks both ways and its ends are where they belong.
class ConformanceBuildSizes : public ::testing::TestWithParam<IndexFormat> {
 protected:
  testing::ErrorCapture errors_{testing::kStartEngine};
  std::vector<testing::Report>& reports_ = errors_.reports;
};

TEST_P(ConformanceBuildSizes, EveryTableSizeWalksBothWays) {
  const IndexFormat& format = GetParam();
  ScratchDir dir("conform-sizes-" + format.Name);
  constexpr int kWidth = 100;
  for (int n = 0; n <= 200; ++n) {
    SCOPED_TRACE(std::to_string(n) + " records");
    // Keys in scrambled order, about one in five repeated.
    std::vector<std::pair<std::string, int32_t>> expected;
    testing::DbfWriter w;
    w.Field("NAME", 'C', kWidth);
    for (int i = 0; i < n; ++i) {
      char key[16];
      std::snprintf(key, sizeof key, "K%05d", (i * 7919) % std::max(1, n - n / 5));
      w.Record({key});
      expected.push_back({key, i + 1});
    }
    std::sort(expected.begin(), expected.end());
    std::vector<int32_t> order;
    for (const auto& e : expected) order.push_back(e.second);

    const std::string tablePath = dir.file("T" + std::to_string(n) + ".DBF");
    w.Write(tablePath);
    std::unique_ptr<TDbfTable> table = TDbfTable::Init(tablePath, 0);
    ASSERT_NE(table, nullptr);
    const std::string path = dir.file("I" + std::to_string(n) + format.Extension);
    {
      std::unique_ptr<TIndexFile> file = format.Init(table.get(), path, testing::kOpenCreate);
      ASSERT_NE(file, nullptr);
      TIndexTag* tag = file->AddTag("NAME", "NAME", "", true, false);
      ASSERT_NE(tag, nullptr);
    }
    std::unique_ptr<TIndexFile> file = format.Init(table.get(), path, testing::kOpenReadOnly);
    ASSERT_NE(file, nullptr);
    TIndexTag* tag = testing::FindTag(format, *file, "NAME");
    ASSERT_NE(tag, nullptr);
    const std::vector<int32_t> forward = ConformanceBuild::Walk(*tag, true, order.size() + 10);
    EXPECT_EQ(forward, order);
    EXPECT_EQ(ConformanceBuild::Walk(*tag, false, order.size() + 10), order);
    if (n > 0) {
      tag->Reset(false);
      EXPECT_EQ(tag->Move(kMoveLast), order.back());
      EXPECT_EQ(tag->Seek(expected.back().first, order.back()), order.back());
    }
  }
  EXPECT_TRUE(reports_.empty());
}

INSTANTIATE_TEST_SUITE_P(Formats, ConformanceBuildSizes,
                         ::testing::ValuesIn(testing::IndexFormats()),
                         [](const ::testing::TestParamInfo<IndexFormat>& info) {
                           return info.param.Name;
                         });

// Reindex after the tree went its own way: every tag holds the table's keys
// again, and nothing of what was inserted meanwhile. A single-order file's
// Zap leaves it empty, and a Reindex fills it again.
class ConformanceReindex : public ConformanceBuildSizes {};

TEST_P(ConformanceReindex, ReindexRebuildsEveryTagFromTheTable) {
  const IndexFormat& format = GetParam();
  ScratchDir dir("conform-reindex-" + format.Name);
  testing::DbfWriter w;
  w.Field("NAME", 'C', 20).Field("AMOUNT", 'N', 10, 2);
  std::vector<std::pair<std::string, int32_t>> byName;
  std::vector<std::pair<int64_t, int32_t>> byAmount;
  for (int i = 0; i < 120; ++i) {
    const std::string name = "N" + std::to_string((i * 37) % 50);
    const int64_t cents = ((i * 7907) % 20001) - 10000;
    const int64_t mag = cents < 0 ? -cents : cents;
    const std::string amount = std::string(cents < 0 ? "-" : "") + std::to_string(mag / 100) + "." +
                               (mag % 100 < 10 ? "0" : "") + std::to_string(mag % 100);
    w.Record({name, amount});
    byName.push_back({name, i + 1});
    byAmount.push_back({cents, i + 1});
  }
  std::sort(byName.begin(), byName.end());
  std::sort(byAmount.begin(), byAmount.end());
  std::vector<int32_t> nameOrder, amountOrder;
  for (const auto& e : byName) nameOrder.push_back(e.second);
  for (const auto& e : byAmount) amountOrder.push_back(e.second);
  w.Write(dir.file("DATA.DBF"));
  std::unique_ptr<TDbfTable> table = TDbfTable::Init(dir.file("DATA.DBF"), 0);
  ASSERT_NE(table, nullptr);

  // Single-order formats get one file per tag.
  struct Built {
    std::string Tag, Key, Path;
    std::vector<int32_t> Order;
  };
  std::vector<Built> built = {{"NAME", "NAME", "", nameOrder},
                              {"AMOUNT", "AMOUNT", "", amountOrder}};
  for (size_t i = 0; i < built.size(); ++i) {
    built[i].Path =
        dir.file((format.MultiTag ? std::string("BOTH") : built[i].Tag) + format.Extension);
    std::unique_ptr<TIndexFile> file =
        format.Init(table.get(), built[i].Path, testing::kOpenCreate);
    ASSERT_NE(file, nullptr);
    TIndexTag* tag = file->AddTag(built[i].Tag, built[i].Key, "", true, false);
    ASSERT_NE(tag, nullptr);
    for (int k = 0; k < 100; ++k) {
      ASSERT_TRUE(tag->AddKey(i == 0 ? "X" + std::to_string(k) : std::to_string(k * 3 - 150),
                              5000 + k, 5000 + k));
    }
  }
  auto walk = [&](const Built& b) {
    std::unique_ptr<TIndexFile> file = format.Init(table.get(), b.Path, testing::kOpenReadOnly);
    EXPECT_NE(file, nullptr);
    TIndexTag* tag = file ? testing::FindTag(format, *file, b.Tag) : nullptr;
    EXPECT_NE(tag, nullptr);
    return tag ? ConformanceBuild::Walk(*tag, true, 1000) : std::vector<int32_t>{99999};
  };
  for (const Built& b : built) EXPECT_EQ(walk(b).size(), b.Order.size() + 100) << b.Tag;

  for (size_t i = 0; i < (format.MultiTag ? 1 : built.size()); ++i) {
    std::unique_ptr<TIndexFile> file = format.Init(table.get(), built[i].Path, 2);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(file->Reindex());
  }
  for (const Built& b : built) {
    SCOPED_TRACE(b.Tag + " after Reindex");
    EXPECT_EQ(walk(b), b.Order);
    bool ok = false;
    if (testing::HavePerlXBase()) {
      EXPECT_EQ(testing::PerlXBaseWalk(b.Path, format.MultiTag ? b.Tag : "", ok), b.Order);
      EXPECT_TRUE(ok);
    }
  }

  if (!format.MultiTag) {
    for (const Built& b : built) {
      {
        std::unique_ptr<TIndexFile> file = format.Init(table.get(), b.Path, 2);
        ASSERT_NE(file, nullptr);
        EXPECT_TRUE(file->Zap());
      }
      EXPECT_TRUE(walk(b).empty()) << b.Tag << " after Zap";
      {
        std::unique_ptr<TIndexFile> file = format.Init(table.get(), b.Path, 2);
        ASSERT_NE(file, nullptr);
        EXPECT_TRUE(file->Reindex());
      }
      EXPECT_EQ(walk(b), b.Order) << b.Tag << " after Zap and Reindex";
    }
  }
  EXPECT_TRUE(reports_.empty());
}

INSTANTIATE_TEST_SUITE_P(Formats, ConformanceReindex, ::testing::ValuesIn(testing::IndexFormats()),
                         [](const ::testing::TestParamInfo<IndexFormat>& info) {
                           return info.param.Name;
                         });

// A unique tag over a table whose keys repeat many times, built under the
// classic budget so that the sorter spills runs and the repeats of a key are
// spread over several of them: one entry per key, the first record's, in
// both directions.
class ConformanceUniqueBuild : public ConformanceBuildSizes {};

TEST_P(ConformanceUniqueBuild, EveryKeyOnceWhateverRunsItSpreadOver) {
  const IndexFormat& format = GetParam();
  ScratchDir dir("conform-unique-" + format.Name);
  // Every key twice, the copies far apart: long keys that fill the trie
  // often, so the two copies land in different runs.
  constexpr int kRecords = 30000;
  constexpr int kDistinct = 15000;
  testing::DbfWriter w;
  w.Field("CODE", 'C', 24);
  std::map<std::string, int32_t> first;  // key -> its first record
  for (int i = 0; i < kRecords; ++i) {
    const uint32_t k = static_cast<uint32_t>((i * 104729LL) % kDistinct);
    char code[32];
    std::snprintf(code, sizeof code, "%08X%08X%08X", k * 2654435761u, k ^ 0x5A5A5A5Au, k);
    // Some blank keys too: the first record offered keeps the blank key.
    if (i % 997 == 5) code[0] = '\0';
    w.Record({code});
    first.emplace(code, i + 1);
  }
  w.Write(dir.file("CODES.DBF"));
  std::unique_ptr<TDbfTable> table = TDbfTable::Init(dir.file("CODES.DBF"), 0);
  ASSERT_NE(table, nullptr);
  // Run files are counted as the platform creates them: proof that the
  // sorter spilled runs.
  struct RunFiles : testing::FaultPlatform {
    int Created = 0, Deleted = 0;
    int32_t CreateExclusive(const std::string& path) override {
      // A name another process holds is retried under a new one: count files made.
      int32_t handle = Platform::CreateExclusive(path);
      if (handle > 0) ++Created;
      return handle;
    }
    bool DeleteFile(const std::string& path) override {
      ++Deleted;
      return Platform::DeleteFile(path);
    }
  } runFiles;
  std::vector<int32_t> ascending;
  for (const auto& [key, recNo] : first) ascending.push_back(recNo);

  for (bool descending : {false, true}) {
    if (descending && format.Name == "NDX") continue;  // no descending order
    SCOPED_TRACE(descending ? "descending" : "ascending");
    const std::string path = dir.file((descending ? "D" : "A") + format.Extension);
    {
      struct Budget {
        int64_t saved = SortMemory;
        Budget() { SortMemory = kClassicSortMemory; }
        ~Budget() { SortMemory = saved; }
      } budget;
      runFiles.Created = runFiles.Deleted = 0;
      std::unique_ptr<TIndexFile> file = format.Init(table.get(), path, testing::kOpenCreate);
      ASSERT_NE(file, nullptr);
      TIndexTag* built = file->AddTag("CODE", "CODE", "", !descending, true);
      ASSERT_NE(built, nullptr);
      // Repeats spread over runs are counted once.
      EXPECT_EQ(built->BuiltKeys, static_cast<int64_t>(first.size()));
    }
    std::unique_ptr<TIndexFile> file = format.Init(table.get(), path, testing::kOpenReadOnly);
    ASSERT_NE(file, nullptr);
    TIndexTag* tag = testing::FindTag(format, *file, "CODE");
    ASSERT_NE(tag, nullptr);
    std::vector<int32_t> expected = ascending;
    if (descending) std::reverse(expected.begin(), expected.end());
    const std::vector<int32_t> forward = ConformanceBuild::Walk(*tag, true, kRecords);
    EXPECT_EQ(forward, expected);
    EXPECT_EQ(ConformanceBuild::Walk(*tag, false, kRecords), expected);
    EXPECT_EQ(runFiles.Created, 1) << "the build should have spilled runs";
    EXPECT_EQ(runFiles.Deleted, runFiles.Created) << "the run file is deleted";
  }
  EXPECT_TRUE(reports_.empty());
}

INSTANTIATE_TEST_SUITE_P(Formats, ConformanceUniqueBuild,
                         ::testing::ValuesIn(testing::IndexFormats()),
                         [](const ::testing::TestParamInfo<IndexFormat>& info) {
                           return info.param.Name;
                         });

std::string ParamName(const ::testing::TestParamInfo<testing::FixtureFile>& info) {
  std::string name =
      info.param.Set + "_" + info.param.Format + "_" + info.param.Path.stem().string();
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ConformanceBuild, ::testing::ValuesIn(testing::FixtureFiles()),
                         ParamName);
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ConformanceBuild);

}  // namespace
}  // namespace keyscope
