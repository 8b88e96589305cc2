#include "engine/core/key_sorter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "engine/api/engine_start.h"
#include "engine/base/errors.h"
#include "engine/base/settings.h"
#include "engine/base/shutdown.h"
#include "engine/base/text.h"
#include "support/error_capture.h"
#include "support/fixtures.h"

namespace keyscope {
namespace {

using Pair = std::pair<std::string, int32_t>;

// Nothing clears out between sorts, so each case builds a fresh object.
class CollectingSorter : public TKeySorter {
 public:
  using TKeySorter::TKeySorter;
  void OutputKey(int32_t recNo, std::string_view key) override {
    // Sampled before the first pair is stored, so the announced total can be checked against what
    // then arrives. It stays -1 if nothing is delivered.
    if (out.empty()) expectedAtStart = KeysToDeliver;
    // The view does not own its bytes, so the key is copied to outlive the call.
    out.emplace_back(std::string(key), recNo);
    if (!RunFileName().empty()) {
      sawRunFile = true;
      // The run file is unlinked as soon as it is made: nothing in the
      // directory while the sorter still reads it.
      runFileVisible = runFileVisible || std::filesystem::exists(RunFileName());
    }
  }
  std::vector<Pair> out;
  int64_t expectedAtStart = -1;
  // Shows that the visibility check really ran; without it, a false runFileVisible could mean that
  // no run file was ever named.
  bool sawRunFile = false;
  bool runFileVisible = false;
};

class KeySorterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartEngine();
    TempDirectory = scratch.path().string();
  }
  void TearDown() override { RunShutdown(); }
  // As a member it is built before SetUp and destroyed after TearDown, so it outlives RunShutdown.
  testing::ScratchDir scratch{"sorter"};
};

// The reference model. Duplicates go before sorting because input order decides which record
// survives: AB/5 then AB/3 keeps 5, although 3 would sort first.
std::vector<Pair> Sorted(std::vector<Pair> pairs, bool unique, bool ascending) {
  if (unique) {
    // The first pair offered per key stays.
    std::vector<Pair> kept;
    std::set<std::string> seen;
    for (auto& p : pairs)
      if (seen.insert(p.first).second) kept.push_back(p);
    pairs = kept;
  }
  std::sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) {
    // std::string compares chars as unsigned, so 0xFF sorts after 'A', and zero bytes count like
    // others.
    if (a.first != b.first) return a.first < b.first;  // bytewise, prefix first
    return a.second < b.second;
  });
  // Reversing the whole list flips ties too: K/2, K/10 becomes K/10, K/2.
  if (!ascending) std::reverse(pairs.begin(), pairs.end());
  return pairs;
}

TEST_F(KeySorterTest, SmallCasesInMemory) {
  struct Case {
    std::vector<Pair> in;
    bool unique, ascending;
    std::vector<Pair> want;
  };
  // Expected lists are spelled out, so these cases do not lean on Sorted. In the last one the
  // empty key counts as a key and keeps its first record, 4.
  const std::vector<Case> cases = {
      {{{"B", 1}, {"A", 2}, {"C", 3}}, false, true, {{"A", 2}, {"B", 1}, {"C", 3}}},
      {{{"B", 1}, {"A", 2}, {"C", 3}}, false, false, {{"C", 3}, {"B", 1}, {"A", 2}}},
      {{{"K", 10}, {"K", 2}}, false, true, {{"K", 2}, {"K", 10}}},
      {{{"K", 10}, {"K", 2}}, false, false, {{"K", 10}, {"K", 2}}},
      {{{"ABC", 1}, {"AB", 2}}, false, true, {{"AB", 2}, {"ABC", 1}}},
      {{{"ABC", 1}, {"AB", 2}}, false, false, {{"ABC", 1}, {"AB", 2}}},
      {{{"AB", 5}, {"AB", 3}, {"A", 9}}, true, true, {{"A", 9}, {"AB", 5}}},
      {{{"", 4}, {"", 2}, {"A", 1}}, true, true, {{"", 4}, {"A", 1}}},
  };
  for (const auto& c : cases) {
    CollectingSorter s(c.unique, c.ascending);
    for (auto& [k, r] : c.in) s.AddKey(r, k);
    ASSERT_TRUE(s.Execute());
    EXPECT_EQ(s.out, c.want);
    EXPECT_EQ(s.RunCount(), 0);
    // The total is taken after duplicates are dropped: the seventh case feeds three pairs and
    // announces two.
    EXPECT_EQ(s.expectedAtStart, static_cast<int64_t>(c.want.size()));
  }
}

// Equal keys in the reverse record order, in memory and across runs, for
// both directions; the keys themselves keep their order.
TEST_F(KeySorterTest, ReversedTiesComeHighestRecordFirst) {
  for (bool ascending : {true, false}) {
    for (int64_t memory : {int64_t{-1}, int64_t{4096}}) {
      CollectingSorter s(false, ascending, memory);
      s.TiesReversed = true;
      std::vector<std::pair<std::string, int32_t>> model;
      for (int32_t r = 1; r <= 3000; ++r) {
        const std::string key = "K" + std::to_string(r % 7);
        s.AddKey(r, key);
        model.emplace_back(key, r);
      }
      ASSERT_TRUE(s.Execute());
      // Without the reversal a descending sorter gives highest first too.
      std::sort(model.begin(), model.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) return ascending ? a.first < b.first : a.first > b.first;
        return ascending ? a.second > b.second : a.second < b.second;
      });
      EXPECT_EQ(s.out, model) << ascending << " " << memory;
    }
  }
}

// Lengths are given explicitly because a string built from a bare literal ends at its first zero
// byte, which would make records 1 and 2 the same key.
TEST_F(KeySorterTest, BinaryKeysKeepEveryByte) {
  // Encoded numeric keys: zero bytes, bytes below 0x20, trailing blanks.
  std::vector<Pair> in = {
      {std::string("\xC0\x01\x00\x00", 4), 1},
      {std::string("\xC0\x01", 2), 2},
      {std::string("\x00", 1), 3},
      {std::string("\x01", 1), 4},
      {std::string("\x00\xFF", 2), 5},
      {std::string("A ", 2), 6},
      {std::string("A", 1), 7},
      {std::string("\x02", 1), 8},
      {std::string("\x01\x01", 2), 9},
      {std::string("", 0), 10},
  };
  CollectingSorter s(false, true);
  for (auto& [k, r] : in) s.AddKey(r, k);
  ASSERT_TRUE(s.Execute());
  // Expected record order: 10, 3, 5, 4, 9, 8, 7, 6, 2, 1.
  EXPECT_EQ(s.out, Sorted(in, false, true));
}

// Random keys over a small alphabet (many shared prefixes and duplicates) in
// table order, with the classic budget so that the trie is written out in
// several runs.
TEST_F(KeySorterTest, ManyRunsMatchTheModel) {
  std::mt19937 rng(42);
  std::string wide;
  for (int c = 0; c < 256; ++c) wide.push_back(static_cast<char>(c));
  // A narrow alphabet shares long prefixes; the full byte range makes lists
  // wide enough to turn into dense tables.
  for (const std::string& alphabet : {std::string("\x00\x01 AB\xFF", 6), wide})
    for (bool unique : {false, true}) {
      for (bool ascending : {true, false}) {
        std::vector<Pair> in;
        for (int32_t rec = 1; rec <= 30000; ++rec) {
          std::string key;
          size_t len = rng() % 14;
          for (size_t i = 0; i < len; ++i) key.push_back(alphabet[rng() % alphabet.size()]);
          in.emplace_back(key, rec);
        }
        std::string runFile;
        {
          CollectingSorter s(unique, ascending, kClassicSortMemory);
          for (auto& [k, r] : in) s.AddKey(r, k);
          ASSERT_TRUE(s.Execute());
          EXPECT_GT(s.RunCount(), 1) << "the budget should force runs";
          EXPECT_TRUE(s.sawRunFile);
#ifndef _WIN32  // there a deleted open file keeps its name until it is closed
          EXPECT_FALSE(s.runFileVisible);
#endif
          runFile = s.RunFileName();
          EXPECT_EQ(std::filesystem::path(runFile).parent_path(), scratch.path());
          EXPECT_EQ(std::filesystem::path(runFile).extension(), ".CPL");
          auto want = Sorted(in, unique, ascending);
          ASSERT_EQ(s.out.size(), want.size()) << "unique=" << unique << " asc=" << ascending;
          for (size_t i = 0; i < want.size(); ++i) {
            ASSERT_EQ(s.out[i], want[i])
                << "at " << i << " unique=" << unique << " asc=" << ascending;
          }
          EXPECT_EQ(s.expectedAtStart, static_cast<int64_t>(want.size()));
        }
        EXPECT_FALSE(std::filesystem::exists(runFile)) << "run file left behind";
      }
    }
}

// Buffers of many pairs in memory: wide text keys are sorted in place at the
// top, narrow ones by the stable sort that leaves ties offered in order alone;
// record numbers in table order and shuffled, keys repeated.
TEST_F(KeySorterTest, LargeBuffersMatchTheModel) {
  std::mt19937 rng(7);
  for (size_t width : {20, 8})
    for (bool shuffled : {false, true})
      for (bool unique : {false, true})
        for (bool ascending : {true, false}) {
          std::vector<Pair> in;
          std::vector<std::string> pool;
          for (int i = 0; i < 40000; ++i) {
            std::string key;
            const size_t len = width - rng() % 4;
            for (size_t j = 0; j < len; ++j) key.push_back(static_cast<char>('A' + rng() % 26));
            pool.push_back(key);
          }
          for (int32_t rec = 1; rec <= 150000; ++rec)
            in.emplace_back(pool[rng() % pool.size()], rec);
          if (shuffled) std::shuffle(in.begin(), in.end(), rng);
          CollectingSorter s(unique, ascending);
          for (auto& [k, r] : in) s.AddKey(r, k);
          ASSERT_TRUE(s.Execute());
          EXPECT_EQ(s.RunCount(), 0);
          const auto want = Sorted(in, unique, ascending);
          ASSERT_EQ(s.out.size(), want.size());
          for (size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(s.out[i], want[i])
                << "at " << i << " width=" << width << " shuffled=" << shuffled
                << " unique=" << unique << " asc=" << ascending;
        }
}

TEST_F(KeySorterTest, LongKeysSurvive) {
  std::mt19937 rng(7);
  std::vector<Pair> in;
  for (int32_t rec = 1; rec <= 3000; ++rec) {
    std::string key(255, 'A');
    // Changes 85 of the 255 bytes, at 1, 4, ... 253; the cast keeps the low eight bits. Byte 0
    // stays 'A' in every key.
    for (size_t i = 1; i < key.size(); i += 3) key[i] = static_cast<char>(rng());
    in.emplace_back(key, rec);
  }
  CollectingSorter s(false, true, kClassicSortMemory);
  for (auto& [k, r] : in) s.AddKey(r, k);
  ASSERT_TRUE(s.Execute());
  EXPECT_GT(s.RunCount(), 0);
  EXPECT_EQ(s.MaxKeyLen, 255);
  // Compared inside EXPECT_TRUE so that a failure does not print long binary keys.
  EXPECT_TRUE(s.out == Sorted(in, false, true));
}

// Keys grow longer as the table goes on, so runs of several record widths
// are merged; the blank and zero bytes sit where shorter keys are padded.
TEST_F(KeySorterTest, RunsOfGrowingKeyWidthsMerge) {
  std::mt19937 rng(11);
  const std::string alphabet("\x00 AZ\xFF", 5);
  std::vector<Pair> in;
  for (int32_t rec = 1; rec <= 60000; ++rec) {
    std::string key;
    // Integer division adds a byte every 2000 records: lengths are 0 to 2 at the start and 30 to
    // 32 for record 60000.
    const size_t len = static_cast<size_t>(rec / 2000) + rng() % 3;
    for (size_t i = 0; i < len; ++i) key.push_back(alphabet[rng() % alphabet.size()]);
    // Every seventh record number is negative, so ties must compare as signed: for equal keys -7
    // comes before 1.
    in.emplace_back(key, rec % 7 == 0 ? -rec : rec);
  }
  for (bool unique : {false, true}) {
    for (bool ascending : {true, false}) {
      CollectingSorter s(unique, ascending, kClassicSortMemory);
      for (auto& [k, r] : in) s.AddKey(r, k);
      ASSERT_TRUE(s.Execute());
      EXPECT_GT(s.RunCount(), 3);
      const auto want = Sorted(in, unique, ascending);
      EXPECT_EQ(s.expectedAtStart, static_cast<int64_t>(want.size()));
      EXPECT_TRUE(s.out == want) << "unique=" << unique << " asc=" << ascending;
    }
  }
}

TEST_F(KeySorterTest, UnwritableTempDirectoryFailsTheSort) {
  testing::ErrorCapture errors;
  CollectingSorter s(false, true, kClassicSortMemory);
  s.SetTempDir(scratch.file("missing-dir"));
  for (int32_t rec = 1; rec <= 100000; ++rec) s.AddKey(rec, std::to_string(rec * 7919));
  EXPECT_FALSE(s.Execute());
  ASSERT_FALSE(errors.Empty());
  EXPECT_EQ(errors.reports[0].subCode, kSubCreate);
}

}  // namespace
}  // namespace keyscope

namespace keyscope {
namespace {

// Bytewise order would be B, C, a. Through the table "a" ranks as "A" and comes first, but it is
// delivered in its original case.
TEST_F(KeySorterTest, SortTableOrdersCharactersThroughIt) {
  SortCharTable = UpperTable;
  CollectingSorter s(false, true);
  s.AddKey(1, "B");
  s.AddKey(2, "a");
  s.AddKey(3, "C");
  ASSERT_TRUE(s.Execute());
  // The table is global, so it is cleared before later tests sort.
  SortCharTable = nullptr;
  EXPECT_EQ(s.out, (std::vector<Pair>{{"a", 2}, {"B", 1}, {"C", 3}}));
}

}  // namespace
}  // namespace keyscope
