// The search path and the tag's tree operations over an in-memory page format:
// random inserts and deletes against a sorted model, walks, seeks, scopes,
// splits of every level, and damaged trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/base/dbf_table.h"
#include "engine/base/errors.h"
#include "engine/base/settings.h"
#include "engine/base/shutdown.h"
#include "engine/core/index_node.h"
#include "engine/core/index_tag.h"
#include "engine/core/tag_evaluation.h"
#include "engine/expr/evaluator.h"
#include "support/dbf_writer.h"
#include "support/error_capture.h"
#include "support/fixtures.h"
#include "support/mem_format.h"
#include "support/tree_harness.h"

namespace keyscope {
namespace {

using testing::ErrorCapture;
using testing::kStartEngine;
using testing::MemFormatOptions;
using testing::MemPage;
using testing::ModelEntry;
using testing::Printable;
using testing::Report;
using testing::ScratchDir;
using testing::TMemFile;
using testing::TMemTag;
using testing::TreeHarness;

// Exercises an index tag over pages kept in memory and compares what it stores with what a sorted
// model expects. A test builds a tag through Make, changes or walks it through the path of nodes
// hanging from tag->Root, and then reads the page images directly from the file. Entries put on
// the path may stay there until it is written, so tests flush before they compare pages. The
// parameterized tests repeat random inserts and deletes over several page shapes, while the
// damaged-tree tests plant pages by hand and expect a report instead of an endless walk.
class TreeTest : public ::testing::Test {
 protected:
  // ExactMatch does not belong to the fixture and so outlives a test; it is set at both ends so
  // that no test inherits another's setting.
  void SetUp() override { ExactMatch = false; }
  void TearDown() override {
    // The file can be gone already, as when a test releases it itself, and then there is no
    // counter to read.
    if (file != nullptr) {
      EXPECT_EQ(file->PathMisses, 0);
    }
    // The file owns the tag, so the plain pointer is cleared before the file goes.
    tag = nullptr;
    file.reset();
    ExactMatch = false;
  }

  // Builds a fresh file with one tag and drops any earlier one, so a test may call it repeatedly;
  // references and pointers from the previous call are then dead. The direction flags are set
  // before any key goes in, because the stored order depends on Descending.
  TMemTag& Make(MemFormatOptions options, bool descending = false, bool reverseNav = false,
                bool unique = false) {
    tag = nullptr;
    file.reset();
    file = TMemFile::Create(dir.file("TREE.MEM"), options);
    EXPECT_NE(file, nullptr);
    tag = static_cast<TMemTag*>(file->AddTag("TREE", "KEY", "", true, unique));
    tag->Descending = descending;
    tag->ReverseNav = reverseNav;
    return *tag;
  }

  // The root page the header records.
  int32_t HeaderRoot() const { return file->Headers.at(tag->HeaderPos); }

  // Checks the page images from the recorded root: every page within
  // MaxKeys, leaves all at one depth, every separator the last key of its
  // subtree, and returns the leaf entries in page order.
  std::vector<ModelEntry> CheckPages(int* depth = nullptr) {
    // Filled by a depth-first visit that takes entries from left to right, which is why the result
    // can be compared with the sorted model directly.
    std::vector<ModelEntry> out;
    int leafDepth = -1;
    // Returns the last key of the subtree under page, which the caller holds against its own
    // separator. The recursion stops at leaves and at missing pages, so the pages must not form a
    // cycle.
    std::function<std::string(int32_t, int)> visit = [&](int32_t page, int level) {
      std::string last;
      auto it = file->Pages.find(page);
      if (it == file->Pages.end()) {
        ADD_FAILURE() << "missing page " << page;
        return last;
      }
      const MemPage& p = it->second;
      EXPECT_LE(static_cast<int>(p.Entries.size()), file->Options.MaxKeys) << "page " << page;
      // Level 0 is exempt because an empty tree is a root page without entries.
      if (level > 0) {
        EXPECT_FALSE(p.Entries.empty()) << "empty page " << page << " in the tree";
      }
      if (p.Type >= kNodeLeaf) {
        // The first leaf reached sets the depth that the other leaves must share.
        if (leafDepth < 0) leafDepth = level;
        EXPECT_EQ(level, leafDepth) << "leaf " << page;
        for (const TNodeEntry& e : p.Entries) out.push_back({e.Key, e.Ref});
        if (!p.Entries.empty()) last = p.Entries.back().Key;
        return last;
      }
      EXPECT_EQ(p.Type, kNodeBranch) << "page " << page;
      for (size_t i = 0; i < p.Entries.size(); ++i) {
        const TNodeEntry& e = p.Entries[i];
        // Overwritten for each child, so after the loop it holds the last key of the rightmost
        // subtree, which is the last key of this page too.
        last = visit(e.Ref, level + 1);
        // Some formats leave the key of a branch's final entry blank. The real key still goes up
        // through last: with children ending in C and F the page stores C and a blank, and its
        // parent is checked against F.
        const bool keyless = file->Options.EmptyLastBranchKey && i + 1 == p.Entries.size();
        if (keyless) {
          EXPECT_EQ(e.Key, "") << "page " << page;
        } else {
          EXPECT_EQ(e.Key, last) << "separator " << i << " of page " << page;
        }
      }
      return last;
    };
    visit(HeaderRoot(), 0);
    // Levels count from 0, so a root that is itself a leaf gives a depth of 1.
    if (depth != nullptr) *depth = leafDepth + 1;
    return out;
  }

  // Deletes the entry (key, recNo) through the path, as a caller of
  // DeleteCurrent does, and writes the path.
  void Delete(const std::string& key, int32_t recNo) {
    // The search has to be exact: otherwise a key that merely begins with the wanted one could
    // count as found.
    const bool saved = ExactMatch;
    ExactMatch = true;
    ASSERT_EQ(tag->Seek(key, recNo), recNo) << Printable(key);
    ExactMatch = saved;
    // Removes whatever entry the path stands on, so it relies on the Seek just before it.
    tag->Root->DeleteCurrent();
    EXPECT_TRUE(tag->Flush());
  }

  // Plants a page image behind the tag's back, with no checks, which is how the damaged trees are
  // made.
  void AddPage(int32_t page, uint8_t type, std::vector<TNodeEntry> entries) {
    file->Pages[page] = MemPage{type, std::move(entries)};
    // Keeps the next page number above the planted one: after page 100 it is at least 101, so a
    // page made later does not overwrite it. A higher value is left alone.
    file->NextPage = std::max<int64_t>(file->NextPage, page + 1);
  }
  // The reference is a record number in a leaf entry and a child page number in a branch entry.
  static TNodeEntry E(int32_t ref, std::string key) { return TNodeEntry{0, ref, std::move(key)}; }

  int CountReports(int16_t code, int16_t subCode) const {
    return static_cast<int>(std::count_if(reports.begin(), reports.end(), [&](const Report& r) {
      return r.code == code && r.subCode == subCode;
    }));
  }

  // Declared before the file so that the directory outlives it, members being destroyed in reverse
  // order.
  ScratchDir dir{"tree"};
  std::unique_ptr<TMemFile> file;
  // Not owned; it points into file and is valid as long as that file keeps the tag.
  TMemTag* tag = nullptr;
  ErrorCapture errors{kStartEngine};
  // An alias for the capture's own list, so later reports appear here as well. It must follow
  // errors, since members are initialized in the order of declaration.
  std::vector<Report>& reports = errors.reports;
};

// Keys over a few bytes, zero and 0xFF among them, of lengths 0 to 5: many
// duplicates and many keys that are prefixes of others.
std::string RandomKey(std::mt19937& rng) {
  // 0xFF is negative where char is signed, so an order taken from signed values would put it below
  // the zero byte.
  static const char alphabet[] = {'\0', '\x01', 'A', 'B', '\xFF'};
  // The length is drawn first and evenly, so about one key in six is empty. Of 1500 keys some 250
  // share the empty key and about 50 share each one-byte key, enough to spread one key over many
  // pages.
  std::uniform_int_distribution<int> length(0, 5), pick(0, 4);
  std::string key(static_cast<size_t>(length(rng)), ' ');
  for (char& c : key) c = alphabet[pick(rng)];
  return key;
}

// One tree shape to test. The values in options are, in order, MaxKeys, EmptyLastBranchKey and
// whether equal keys are ordered by record number.
struct TreeCase {
  const char* name;
  MemFormatOptions options;
  bool descending;
  bool reverseNav;
};

// googletest finds this by argument-dependent lookup and prints the case name in messages in place
// of the raw bytes of the struct.
void PrintTo(const TreeCase& c, std::ostream* os) {
  *os << c.name;
}

class TreeCaseTest : public TreeTest, public ::testing::WithParamInterface<TreeCase> {};

// Compares the whole page tree with the model after each insert, so a failure names the very
// insert that broke the tree. The fixed seed makes the run repeatable.
TEST_P(TreeCaseTest, RandomInsertsMatchTheModel) {
  const TreeCase& c = GetParam();
  TreeHarness harness(Make(c.options, c.descending, c.reverseNav));
  std::mt19937 rng(20261222);
  std::vector<int32_t> recNos(1500);
  for (size_t i = 0; i < recNos.size(); ++i) recNos[i] = static_cast<int32_t>(i + 1);
  // Shuffled so that record order differs from insertion order; otherwise the two rules for
  // placing equal keys could not be told apart.
  std::shuffle(recNos.begin(), recNos.end(), rng);
  for (size_t i = 0; i < recNos.size(); ++i) {
    harness.Insert(RandomKey(rng), recNos[i]);
    // A fatal failure inside a harness method returns from that method alone, so the loop has to
    // stop itself.
    if (::testing::Test::HasFailure()) return;
    EXPECT_TRUE(tag->Flush());
    ASSERT_EQ(CheckPages(), harness.Model()) << "after insert " << i;
    if (i % 250 == 0) harness.CheckWalks();
  }
  int depth = 0;
  CheckPages(&depth);
  // At five entries a page, the widest shape used, four levels hold at most 5^4 = 625 keys. With
  // 1500 keys the tree must therefore be deep enough for branches to have split as well as leaves.
  EXPECT_GE(depth, 4);
  harness.CheckWalks();
  std::vector<std::string> probes;
  // Drawn from the same small alphabet, so a probe may equal a stored key, be a prefix of one, or
  // fall between two.
  for (int i = 0; i < 300; ++i) probes.push_back(RandomKey(rng));
  harness.CheckSeeks(probes);
  EXPECT_TRUE(reports.empty());
}

// Deletes in random order down to an empty tree, comparing pages with the model each time.
// CheckPages rejects empty pages below the root and stale separators, so both must be put right by
// the delete that causes them.
TEST_P(TreeCaseTest, RandomDeletesEmptyLeavesAndKeepSeparators) {
  const TreeCase& c = GetParam();
  TreeHarness harness(Make(c.options, c.descending, c.reverseNav));
  std::mt19937 rng(7);
  for (int32_t r = 1; r <= 400; ++r) harness.Insert(RandomKey(rng), r);
  EXPECT_TRUE(tag->Flush());
  while (!harness.Model().empty()) {
    // Rebuilt on each pass because the model shrinks; the loop condition keeps size() - 1 from
    // wrapping around at zero.
    std::uniform_int_distribution<size_t> pick(0, harness.Model().size() - 1);
    // A copy, since Forget removes this entry from the model while the key and record number are
    // still in use.
    const ModelEntry victim = harness.Model()[pick(rng)];
    Delete(victim.Key, victim.RecNo);
    harness.Forget(victim.Key, victim.RecNo);
    ASSERT_EQ(CheckPages(), harness.Model());
    if (harness.Model().size() % 50 == 0) harness.CheckWalks();
  }
  // The emptied tree takes keys again.
  harness.CheckWalks();
  // Record numbers 1 to 50 can be used again because their earlier entries are all gone.
  for (int32_t r = 1; r <= 50; ++r) harness.Insert(RandomKey(rng), r);
  EXPECT_TRUE(tag->Flush());
  EXPECT_EQ(CheckPages(), harness.Model());
  harness.CheckWalks();
  EXPECT_TRUE(reports.empty());
}

// Page limits run from 3 to 5 so that splits come often, combined with blank last branch keys,
// record order and both direction flags. The names hold letters and digits alone, as googletest
// requires.
INSTANTIATE_TEST_SUITE_P(
    Shapes, TreeCaseTest,
    ::testing::Values(TreeCase{"MaxKeys3", {3, false, false}, false, false},
                      TreeCase{"MaxKeys5KeylessLastBranch", {5, true, false}, false, false},
                      TreeCase{"RecNoOrdered", {4, false, true}, false, false},
                      TreeCase{"Descending", {4, true, false}, true, false},
                      TreeCase{"ReverseNav", {4, false, true}, false, true}),
    [](const ::testing::TestParamInfo<TreeCase>& info) { return std::string(info.param.name); });

TEST_F(TreeTest, DuplicatesFollowTheRecordNumbersWhenRecNoOrdered) {
  TreeHarness harness(Make({3, false, true}));
  for (int32_t r : {40, 7, 22, 1, 35, 9, 14, 3, 28}) harness.Insert("K", r);
  harness.Insert("J", 5);
  harness.Insert("L", 2);
  tag->Reset(false);
  std::vector<int32_t> got;
  for (int32_t r = tag->Move(kMoveFirst); r != 0; r = tag->Move(kMoveNext)) got.push_back(r);
  // Record numbers rank entries of the same key and nothing else: J with record 5 comes before K
  // with record 1, and L with record 2 comes last.
  EXPECT_EQ(got, (std::vector<int32_t>{5, 1, 3, 7, 9, 14, 22, 28, 35, 40, 2}));
  ExactMatch = true;
  EXPECT_EQ(tag->Seek("K", 22), 22);
  // The failed search leaves the path where (K, 23) would stand, between 22 and 28, which is what
  // the next line reads.
  EXPECT_EQ(tag->Seek("K", 23), 0);
  EXPECT_EQ(tag->Move(kMoveCurrent), 28);  // the next in record order
}

TEST_F(TreeTest, DuplicatesKeepInsertionOrderOtherwise) {
  // Equal keys go behind the last of them; on a Descending tag before the first.
  for (bool descending : {false, true}) {
    TreeHarness harness(Make({3, false, false}, descending));
    for (int32_t r : {40, 7, 22, 1, 35, 9, 14}) harness.Insert("K", r);
    tag->Reset(false);
    std::vector<int32_t> got;
    for (int32_t r = tag->Move(kMoveFirst); r != 0; r = tag->Move(kMoveNext)) got.push_back(r);
    std::vector<int32_t> want{40, 7, 22, 1, 35, 9, 14};
    // Each new K goes before those already there, so the entries come out last inserted first: 14,
    // 9, 35, 1, 22, 7, 40.
    if (descending) std::reverse(want.begin(), want.end());
    EXPECT_EQ(got, want) << "descending " << descending;
    ExactMatch = true;
    EXPECT_EQ(tag->Seek("K", 35), 35);  // found among the duplicates by record number
  }
}

TEST_F(TreeTest, RootSplitMakesANewRootAndWritesTheHeader) {
  Make({4, false, false});
  // This page number stays in use after the split, as the right child of the new root.
  const int32_t oldRoot = HeaderRoot();
  for (int32_t r = 1; r <= 4; ++r)
    ASSERT_TRUE(tag->AddKey(std::string(1, char('A' + r - 1)), r, 0));
  EXPECT_EQ(HeaderRoot(), oldRoot);
  const int headerWrites = file->HeaderWrites;
  ASSERT_TRUE(tag->AddKey("E", 5, 0));  // five keys: the root leaf overflows when written
  // AddKey writes its path and the header itself: the flag is already clear and there was exactly
  // one header write, without a call to Flush.
  EXPECT_FALSE(tag->HeaderDirty);
  EXPECT_EQ(file->HeaderWrites, headerWrites + 1);
  const int32_t newRoot = HeaderRoot();
  ASSERT_NE(newRoot, oldRoot);
  EXPECT_EQ(tag->RootPage, newRoot);
  const MemPage& root = file->Pages.at(newRoot);
  EXPECT_EQ(root.Type, kNodeBranch);
  ASSERT_EQ(root.Entries.size(), 2u);
  // The lower, larger half went to a new page; the old page keeps the rest.
  EXPECT_EQ(root.Entries[0].Key, "C");
  EXPECT_NE(root.Entries[0].Ref, oldRoot);
  EXPECT_EQ(root.Entries[1].Key, "E");
  EXPECT_EQ(root.Entries[1].Ref, oldRoot);
  EXPECT_EQ(file->Pages.at(root.Entries[0].Ref).Entries.size(), 3u);
  EXPECT_EQ(file->Pages.at(oldRoot).Entries.size(), 2u);
  // The split does not lose the position: the tag still stands on the key just added, although its
  // leaf now hangs under a new root.
  EXPECT_EQ(tag->CurKey, "E");
  EXPECT_EQ(tag->CurRecNo, 5);
}

TEST_F(TreeTest, SaveOfALiveRootSplitsUnderANewRoot) {
  // Saving the root while the path is in use: the new root takes the path.
  Make({2, false, false});
  tag->Reset(false);
  // Still valid after the split, because the new root takes the node over as its Child instead of
  // destroying it.
  TIndexNode* oldRoot = tag->Root.get();
  // InsertEntry changes the node in memory and leaves the pages alone, so the leaf can hold five
  // entries where a page takes two. With true each entry goes behind the current one and becomes
  // current itself.
  for (int32_t r = 1; r <= 5; ++r)
    tag->Root->InsertEntry(r, 0, std::string(1, char('A' + r - 1)), true);
  ASSERT_TRUE(oldRoot->Save());
  ASSERT_NE(tag->Root.get(), oldRoot);
  EXPECT_EQ(tag->Root->Child.get(), oldRoot);
  EXPECT_EQ(oldRoot->Parent, tag->Root.get());
  // Unlike AddKey, Save on a node leaves the header to be written by the following Flush.
  EXPECT_TRUE(tag->HeaderDirty);
  EXPECT_TRUE(tag->Flush());
  std::vector<ModelEntry> want;
  for (int32_t r = 1; r <= 5; ++r) want.push_back({std::string(1, char('A' + r - 1)), r});
  // Two levels of two entries hold four keys, so storing five takes a third level: the new root
  // has to split as well.
  EXPECT_EQ(CheckPages(), want);
}

TEST_F(TreeTest, OneReleaseSplitsALeafIntoSeveralPages) {
  // Many entries added on one path before it is written.
  TreeHarness harness(Make({3, false, false}));
  tag->Reset(false);
  std::vector<ModelEntry> want;
  for (int32_t r = 1; r <= 20; ++r) {
    // Adding 100 keeps the numbers at three digits, so text order agrees with numeric order.
    std::string key = "K" + std::to_string(100 + r);
    tag->Root->InsertEntry(r, 0, key, true);
    want.push_back({key, r});
  }
  EXPECT_TRUE(tag->Flush());
  int depth = 0;
  EXPECT_EQ(CheckPages(&depth), want);
  // Twenty entries at three a page need at least seven leaves, more than one root of three entries
  // can point at.
  EXPECT_GE(depth, 3);
}

TEST_F(TreeTest, AWalkGoesOnPastALeafThatSplitsAsItIsLeft) {
  // A leaf holding far more than a page, left by the walk: written and split
  // while the walk moves to its neighbour, which must still come next.
  TreeHarness harness(Make({4, false, false}));
  for (int32_t r = 10; r <= 40; ++r) harness.Insert("B" + std::to_string(r), r);
  // Puts the path on the first leaf, which then receives all nine extra entries.
  tag->Reset(false);
  std::vector<ModelEntry> want;
  for (int32_t r = 9; r >= 1; --r) {
    const std::string key = "A0" + std::to_string(r);
    // With false the entry goes before the current one, so counting down from 9 leaves A01 to A09
    // in ascending order. They bypass the harness, hence the separate list.
    tag->Root->InsertEntry(r, 0, key, false);
    want.insert(want.begin(), ModelEntry{key, r});
  }
  for (const ModelEntry& e : harness.Model()) want.push_back(e);
  std::vector<ModelEntry> got;
  // Starts from the entry inserted last, A01, where the path already stands, so that the overfull
  // leaf is first left by a step of the walk itself.
  for (int32_t r = tag->Move(kMoveCurrent); r != 0; r = tag->Move(kMoveNext)) {
    got.push_back({tag->CurKey, r});
  }
  EXPECT_EQ(got, want);
  EXPECT_TRUE(tag->Flush());
  EXPECT_EQ(CheckPages(), want);
}

TEST_F(TreeTest, InsertAboveEveryKeyUpdatesEverySeparator) {
  TreeHarness harness(Make({3, false, false}));
  for (int32_t r = 1; r <= 60; ++r) harness.Insert("M" + std::to_string(100 + r), r);
  EXPECT_TRUE(tag->Flush());
  int depth = 0;
  CheckPages(&depth);
  // Three levels mean at least two levels of branches, so the new last key has to be carried
  // further up than the leaf's parent.
  ASSERT_GE(depth, 3);
  harness.Insert("Z", 99);
  EXPECT_TRUE(tag->Flush());
  // Every branch on the right edge now carries Z (CheckPages checks each one).
  EXPECT_EQ(CheckPages(), harness.Model());
  // Follows the last entry of each branch down to the leaf, which is the right edge of the tree.
  int32_t page = HeaderRoot();
  while (file->Pages.at(page).Type != kNodeLeaf) {
    EXPECT_EQ(file->Pages.at(page).Entries.back().Key, "Z");
    page = file->Pages.at(page).Entries.back().Ref;
  }
}

TEST_F(TreeTest, AboveEveryKeyGoesToThePhysicalEndWhateverTheScopeOrDirection) {
  TreeHarness harness(Make({3, false, false}, false, true));
  for (int32_t r = 1; r <= 20; ++r) harness.Insert("B" + std::to_string(10 + r), r);
  // Covers records 2 to 5 alone. C lies outside it, so an insert that looked for the end through
  // the scope, or through the reversed direction, would put C in the wrong place.
  tag->SetScope(std::string("B12"), std::string("B15"));
  harness.Insert("C", 50);
  // Opened again so that the final move can reach C.
  tag->SetScope(std::nullopt, std::nullopt);
  EXPECT_TRUE(tag->Flush());
  std::vector<ModelEntry> pages = CheckPages();
  ASSERT_FALSE(pages.empty());
  EXPECT_EQ(pages.back(), (ModelEntry{"C", 50}));
  tag->Reset(false);
  EXPECT_EQ(tag->Move(kMoveFirst), 50);  // ReverseNav: the logical first
}

TEST_F(TreeTest, DeletingTheLastEntryOfALeafUpdatesItsSeparator) {
  TreeHarness harness(Make({3, false, false}));
  for (int32_t r = 1; r <= 9; ++r) harness.Insert(std::string(1, char('A' + r - 1)), r);
  EXPECT_TRUE(tag->Flush());
  // The leftmost leaf and its parent.
  auto leftmost = [&](int32_t* parent) {
    int32_t page = HeaderRoot();
    // parent is overwritten at each branch and ends as the page directly above the leaf. If the
    // root is a leaf it is never set, and the zero is caught after the call.
    while (file->Pages.at(page).Type != kNodeLeaf) {
      *parent = page;
      page = file->Pages.at(page).Entries.front().Ref;
    }
    return page;
  };
  int32_t parent = 0;
  const int32_t leaf = leftmost(&parent);
  ASSERT_NE(parent, 0);
  const std::string sep = file->Pages.at(parent).Entries.front().Key;
  const size_t leafCount = file->Pages.at(leaf).Entries.size();
  // One entry must remain after the first delete, so that there is a new last key for the
  // separator to take.
  ASSERT_GE(leafCount, 2u);
  const int32_t rec = file->Pages.at(leaf).Entries.back().Ref;
  Delete(sep, rec);
  harness.Forget(sep, rec);
  ASSERT_EQ(CheckPages(), harness.Model());
  // If the leaf holds A and B, deleting B changes the separator from B to A.
  EXPECT_EQ(file->Pages.at(parent).Entries.front().Key, file->Pages.at(leaf).Entries.back().Key);
  EXPECT_NE(file->Pages.at(parent).Entries.front().Key, sep);
  // Emptying that leaf removes it from its parent.
  for (size_t i = 1; i < leafCount; ++i) {
    // The leaf is the leftmost one, so its remaining entries are the first in the model. One of
    // its leafCount entries is already gone, which is why the loop starts at 1.
    const ModelEntry first = harness.Model().front();
    Delete(first.Key, first.RecNo);
    harness.Forget(first.Key, first.RecNo);
  }
  int32_t unused = 0;
  EXPECT_NE(leftmost(&unused), leaf);
  EXPECT_EQ(CheckPages(), harness.Model());
  harness.CheckWalks();
}

TEST_F(TreeTest, DeletesWhileWalking) {
  // The path is not written between the steps: pages left behind are written
  // as the walk leaves them (TearDown checks that their parents stood on them).
  TreeHarness harness(Make({3, false, false}));
  std::mt19937 rng(11);
  for (int32_t r = 1; r <= 300; ++r) harness.Insert(RandomKey(rng), r);
  tag->Reset(false);
  int i = 0;
  for (int32_t r = tag->Move(kMoveFirst); r != 0; r = tag->Move(kMoveNext), ++i) {
    // Deletes the entries at 0, 3, 6 and so on, 100 of the 300, so the walk crosses leaves that
    // have shrunk beside entries that stay.
    if (i % 3 != 0) continue;
    // CurKey is read before the delete, while it still names the entry about to go.
    harness.Forget(tag->CurKey, r);
    tag->Root->DeleteCurrent();
  }
  EXPECT_TRUE(tag->Flush());
  ASSERT_EQ(CheckPages(), harness.Model());
  harness.CheckWalks();
  // Emptying the tree from its end, as a directory is cleared.
  tag->Reset(false);
  // Goes to the last entry afresh each time, since the one before has been deleted; the move
  // returns 0 once nothing is left.
  for (int32_t r = tag->Move(kMoveLast); r != 0; r = tag->Move(kMoveLast)) {
    harness.Forget(tag->CurKey, r);
    tag->Root->DeleteCurrent();
  }
  EXPECT_TRUE(harness.Model().empty());
  EXPECT_TRUE(tag->Flush());
  EXPECT_EQ(CheckPages(), harness.Model());
  // An emptied tree ends as a single leaf, not as a branch without children.
  EXPECT_EQ(file->Pages.at(HeaderRoot()).Type, kNodeLeaf);
  harness.Insert("A", 1);
  EXPECT_TRUE(tag->Flush());
  EXPECT_EQ(CheckPages(), harness.Model());
}

TEST_F(TreeTest, EmptyTreeMoves) {
  Make({4, false, false});
  // The flags each move must leave on a tree without keys: moves toward the beginning set Bof, the
  // others Eof, and kMoveCurrent counts as standing past the end.
  struct Case {
    int32_t code;
    bool bof, eof;
  };
  for (const Case& c :
       {Case{kMoveFirst, true, false}, Case{kMoveLast, false, true}, Case{kMoveNext, false, true},
        Case{kMovePrior, true, false}, Case{kMoveCurrent, false, true}}) {
    tag->Reset(false);
    EXPECT_EQ(tag->Move(c.code), 0) << c.code;
    EXPECT_EQ(tag->Bof, c.bof) << c.code;
    EXPECT_EQ(tag->Eof, c.eof) << c.code;
  }
  EXPECT_EQ(tag->Seek("A"), 0);
  EXPECT_TRUE(tag->Eof);
  // Search returns 0 for a match, -1 when it stops on a higher key and 1 when no key is as high,
  // which on an empty tree is the case for any key.
  EXPECT_EQ(tag->Root->Search(-1, "A", true), 1);
  // 99 is none of the move codes tried above: the result is 0 as well, but neither flag is set.
  EXPECT_EQ(tag->Move(99), 0);
  EXPECT_FALSE(tag->Bof || tag->Eof);
}

TEST_F(TreeTest, ReverseNavRunsOffTheEndsWithTheFlagsExchanged) {
  TreeHarness harness(Make({3, false, false}, false, true));
  for (int32_t r = 1; r <= 12; ++r) harness.Insert(std::string(1, char('A' + r - 1)), r);
  // The physical order is A to L, so the logical first is L with record 12.
  EXPECT_EQ(tag->Move(kMoveFirst), 12);
  EXPECT_EQ(tag->CurKey, "L");
  EXPECT_EQ(tag->Move(kMoveLast), 1);
  EXPECT_EQ(tag->Move(kMoveNext), 0);  // off the physical beginning
  EXPECT_TRUE(tag->Eof);
  EXPECT_FALSE(tag->Bof);
  EXPECT_EQ(tag->Move(kMoveFirst), 12);
  EXPECT_EQ(tag->Move(kMovePrior), 0);
  EXPECT_TRUE(tag->Bof);
  EXPECT_FALSE(tag->Eof);
}

TEST_F(TreeTest, PriorStaysOffTheBeginning) {
  TreeHarness harness(Make({3, false, false}));
  for (int32_t r = 1; r <= 12; ++r) harness.Insert(std::string(1, char('A' + r - 1)), r);
  EXPECT_EQ(tag->Move(kMoveFirst), 1);
  EXPECT_EQ(tag->Move(kMovePrior), 0);
  // A second step back changes nothing. The position is before the first key, so the next step
  // forward gives record 1 and not 2; the end behaves likewise.
  EXPECT_EQ(tag->Move(kMovePrior), 0);
  EXPECT_TRUE(tag->Bof);
  EXPECT_EQ(tag->Move(kMoveNext), 1);
  EXPECT_EQ(tag->Move(kMoveLast), 12);
  EXPECT_EQ(tag->Move(kMoveNext), 0);
  EXPECT_EQ(tag->Move(kMoveNext), 0);
  EXPECT_EQ(tag->Move(kMovePrior), 12);
}

TEST_F(TreeTest, PrefixSearches) {
  TreeHarness harness(Make({3, false, false}));
  for (const char* k : {"AA", "ABC", "ABD", "B"})
    harness.Insert(k, int32_t(harness.Model().size() + 1));
  tag->Reset(false);
  // The last argument asks for an exact match. Without it ABC matches because it begins with AB;
  // with it the search stops on ABC as the first higher key and returns -1.
  EXPECT_EQ(tag->Root->Search(-1, "AB", false), 0);
  EXPECT_EQ(tag->Root->Search(-1, "AB", true), -1);
  // Loads the key and record from where Search left the path.
  tag->Move(kMoveCurrent);
  EXPECT_EQ(tag->CurKey, "ABC");
  ExactMatch = false;
  EXPECT_EQ(tag->Seek("AB"), 2);
  ExactMatch = true;
  EXPECT_EQ(tag->Seek("AB"), 0);
  // The failed exact seek still leaves the path on ABC, the first key above AB.
  EXPECT_EQ(tag->Move(kMoveCurrent), 2);
  EXPECT_EQ(tag->Seek("C"), 0);
  EXPECT_TRUE(tag->Eof);
  // A search above every key leaves the leaf behind its last entry; Last
  // repositions.
  EXPECT_EQ(tag->Root->Search(-1, "C", true), 1);
  EXPECT_TRUE(tag->Root->Last());
  EXPECT_EQ(tag->CurKey, "B");
  // Other key types always search exactly.
  tag->KeyType = 'N';
  ExactMatch = false;
  EXPECT_EQ(tag->Seek("AB"), 0);
}

TEST_F(TreeTest, NonExactSeekWithARecordNumberNeedsThatRecord) {
  TreeHarness harness(Make({3, false, true}));
  harness.Insert("K", 3);
  harness.Insert("K", 5);
  harness.Insert("KX", 4);
  ExactMatch = false;
  EXPECT_EQ(tag->Seek("K", 5), 5);
  EXPECT_EQ(tag->Seek("KX", 4), 4);
  // Neither an equal key of another record nor a longer key counts.
  EXPECT_EQ(tag->Seek("K", 2), 0);
  // The entry behind (K, 5) is KX with record 4. It begins with K, but a seek that names a record
  // does not accept it.
  EXPECT_EQ(tag->Seek("K", 9), 0);
}

TEST_F(TreeTest, ZeroBytesAreOrdinaryKeyBytes) {
  // The 8-byte images of 1.0 and 1.0000000000000002, and two dates a day apart.
  const std::string one("\xBF\xF0\x00\x00\x00\x00\x00\x00", 8);
  // The explicit length is needed because the constructor would otherwise stop at the first zero
  // byte. Each pair differs only after its first zero byte, so a comparison that ended there would
  // take the two for equal.
  const std::string next("\xBF\xF0\x00\x00\x00\x00\x00\x01", 8);
  const std::string oct4("\xC1\x42\xB4\x00\x00\x00\x00\x00", 8);
  const std::string oct5("\xC1\x42\xB4\x00\x80\x00\x00\x00", 8);
  TreeHarness harness(Make({3, false, false}));
  tag->KeyType = 'N';
  harness.Insert(next, 1);
  harness.Insert(oct5, 2);
  harness.Insert(one, 3);
  harness.Insert(oct4, 4);
  EXPECT_TRUE(tag->Flush());
  EXPECT_EQ(CheckPages(), harness.Model());
  EXPECT_EQ(harness.Model().front().Key, one);
  ExactMatch = true;
  EXPECT_EQ(tag->Seek(one), 3);
  EXPECT_EQ(tag->Seek(next), 1);
  EXPECT_EQ(tag->Seek(oct4), 4);
  EXPECT_EQ(tag->Seek(oct5), 2);
  // The key found last ends in three zero bytes, and none of them may be cut off.
  EXPECT_EQ(tag->CurKey.size(), 8u);
}

TEST_F(TreeTest, UniqueRefusesAnExistingKey) {
  TreeHarness harness(Make({3, false, false}, false, false, true));
  for (int32_t r = 1; r <= 10; ++r) harness.Insert(std::string(1, char('A' + r - 1)), r);
  EXPECT_TRUE(tag->Flush());
  // Counted so that the refused key can be shown to leave no page to write.
  const int writes = file->PageWrites;
  EXPECT_FALSE(tag->AddKey("C", 77, 0));
  EXPECT_TRUE(tag->Flush());
  EXPECT_EQ(file->PageWrites, writes);
  // CC begins with C but is a different key, so it is accepted.
  EXPECT_TRUE(tag->AddKey("CC", 77, 0));
  EXPECT_TRUE(reports.empty());
}

TEST_F(TreeTest, Scopes) {
  TreeHarness harness(Make({3, false, false}));
  for (const char* k : {"AA", "AB", "AB", "ABC", "AC", "B", "BA", "C"}) {
    harness.Insert(k, int32_t(harness.Model().size() + 1));
  }
  // The length of 3 keeps the zero byte in the key, which sorts between AB and ABC.
  harness.Insert(std::string("AB\0", 3), 20);
  auto walk = [&] {
    std::vector<std::string> keys;
    for (int32_t r = tag->Move(kMoveFirst); r != 0; r = tag->Move(kMoveNext))
      keys.push_back(tag->CurKey);
    return keys;
  };
  auto back = [&] {
    std::vector<std::string> keys;
    for (int32_t r = tag->Move(kMoveLast); r != 0; r = tag->Move(kMovePrior))
      keys.push_back(tag->CurKey);
    return keys;
  };
  using V = std::vector<std::string>;
  // A key longer than ScopeTop that begins with it lies above the scope; the
  // zero byte is no exception.
  tag->SetScope(std::string("AB"), std::string("AB"));
  EXPECT_EQ(walk(), (V{"AB", "AB"}));
  EXPECT_EQ(back(), (V{"AB", "AB"}));
  // Records 2 and 3 both hold AB; the last one in scope is the later of the two.
  EXPECT_EQ(tag->Move(kMoveLast), 3);
  // A bound need not be a stored key: nothing equals AAB, so the scope starts at AB. The upper
  // bound takes in B but not BA.
  tag->SetScope(std::string("AAB"), std::string("B"));
  EXPECT_EQ(walk(), (V{"AB", "AB", std::string("AB\0", 3), "ABC", "AC", "B"}));
  EXPECT_EQ(tag->Move(kMoveNext), 0);
  EXPECT_TRUE(tag->Eof);
  // One open bound.
  tag->SetScope(std::string("BA"), std::nullopt);
  EXPECT_EQ(walk(), (V{"BA", "C"}));
  EXPECT_EQ(back(), (V{"C", "BA"}));
  // The walk back ended by stepping below BA, so Bof is set at the edge of the scope even though
  // lower keys exist.
  EXPECT_TRUE(tag->Bof);
  tag->SetScope(std::nullopt, std::string("AA"));
  EXPECT_EQ(walk(), (V{"AA"}));
  // Nothing inside: both flags.
  tag->SetScope(std::string("D"), std::string("E"));
  EXPECT_EQ(tag->Move(kMoveFirst), 0);
  EXPECT_TRUE(tag->Bof && tag->Eof);
  // Digits sort below letters, so this scope lies under every key, as the one before lay above
  // them.
  tag->SetScope(std::string("0"), std::string("1"));
  EXPECT_EQ(tag->Move(kMoveLast), 0);
  EXPECT_TRUE(tag->Bof && tag->Eof);
  tag->SetScope(std::nullopt, std::nullopt);
  EXPECT_EQ(walk().size(), 9u);
}

TEST_F(TreeTest, ScopesOnADescendingTag) {
  TreeHarness harness(Make({3, false, false}, true));
  for (const char* k : {"A", "B", "C", "D", "E"})
    harness.Insert(k, int32_t(harness.Model().size() + 1));
  // The stored order is E, D, C, B, A, so the first bound is the higher letter; the other way
  // round nothing would lie inside.
  tag->SetScope(std::string("D"), std::string("B"));  // in stored (descending) order
  std::vector<std::string> keys;
  for (int32_t r = tag->Move(kMoveFirst); r != 0; r = tag->Move(kMoveNext))
    keys.push_back(tag->CurKey);
  EXPECT_EQ(keys, (std::vector<std::string>{"D", "C", "B"}));
  EXPECT_EQ(tag->Move(kMoveLast), 2);
}

TEST_F(TreeTest, ResetResyncsToTheOwnersCurrentRecord) {
  testing::DbfWriter w;
  w.Field("NAME", 'C', 8);
  for (const char* name : {"Jones", "Smith", "Adams", "Smith", "Brown", "Smith"}) w.Record({name});
  w.Write(dir.file("PEOPLE.DBF"));
  std::unique_ptr<TDbfTable> table = TDbfTable::Init(dir.file("PEOPLE.DBF"));
  ASSERT_NE(table, nullptr);
  file = TMemFile::Create(dir.file("PEOPLE.MEM"), {3, false, false}, table.get());
  ASSERT_NE(file, nullptr);
  tag = static_cast<TMemTag*>(file->AddTag("NAME", "NAME", "", true, false));
  for (int32_t r = table->Move(kMoveFirst); r != 0; r = table->Move(kMoveNext)) {
    std::string value;
    char type = 'C';
    bool isVolatile = false;
    // Evaluated while the table stands on record r, so the key belongs to the record it is stored
    // with.
    ASSERT_TRUE(EvaluateKey(*tag, tag->TagName, tag->KeyExpr, value, type, isVolatile));
    ASSERT_TRUE(tag->AddKey(value, r, 0));
  }
  // Each of the three Smiths is found by its own record.
  for (int32_t r : {2, 4, 6, 3}) {
    ASSERT_EQ(table->Move(r), r);
    tag->Reset(true);
    EXPECT_EQ(tag->CurRecNo, r);
    EXPECT_EQ(tag->CurKey, r == 3 ? "Adams" : "Smith");
    // The index order is Adams 3, Brown 5, Jones 1, then Smith 2, 4 and 6. After Adams comes 5,
    // after a Smith the next Smith, and after record 6 nothing.
    EXPECT_EQ(tag->Move(kMoveNext), r == 3 ? 5 : (r == 6 ? 0 : r + 2));
  }
  // Without a current record: the first key.
  table->Move(kMoveLast);
  // Stepping past the last record leaves the table with no current one.
  table->Move(kMoveNext);
  tag->Reset(true);
  EXPECT_EQ(tag->CurRecNo, 3);
  // Released here because the file refers to the table, a local that is destroyed before TearDown
  // runs. The check that follows thus covers the release as well.
  tag = nullptr;
  file.reset();
  EXPECT_TRUE(reports.empty());
}

TEST_F(TreeTest, ReleasingTheFileWritesTheDirtyPath) {
  // Entries added on the path and never flushed reach the pages when the
  // file and its tag are destroyed, splits and new root included.
  TreeHarness harness(Make({3, false, false}));
  for (int32_t r = 1; r <= 30; ++r) harness.Insert("K" + std::to_string(100 + r), r);
  tag->Reset(false);
  tag->Move(kMoveLast);
  // Added behind the last key on the path alone, so these ten are still unwritten when the tag is
  // destroyed.
  for (int32_t r = 31; r <= 40; ++r)
    tag->Root->InsertEntry(r, 0, "K" + std::to_string(100 + r), true);
  // Kept because the tag is gone by the time the root has to be looked up.
  const int32_t headerPos = tag->HeaderPos;
  tag = nullptr;
  file->Tags.FreeAll();  // what the file's destructor does first
  const auto* pages = &file->Pages;
  const auto* headers = &file->Headers;
  std::vector<ModelEntry> got;
  // CheckPages finds the root through the tag, which no longer exists, so the pages are visited
  // from the saved header position instead.
  std::function<void(int32_t)> visit = [&](int32_t page) {
    const MemPage& p = pages->at(page);
    for (const TNodeEntry& e : p.Entries) {
      if (p.Type >= kNodeLeaf) {
        got.push_back({e.Key, e.Ref});
      } else {
        visit(e.Ref);
      }
    }
  };
  visit(headers->at(headerPos));
  EXPECT_EQ(got.size(), 40u);
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end(), [](const ModelEntry& a, const ModelEntry& b) {
    return a.Key < b.Key;
  }));
}

TEST_F(TreeTest, ResetWithoutAnOwnerGoesToTheFirstKey) {
  TreeHarness harness(Make({3, false, false}));
  for (const char* k : {"M", "C", "X"}) harness.Insert(k, int32_t(harness.Model().size() + 1));
  tag->Reset(true);
  EXPECT_EQ(tag->CurKey, "C");
  EXPECT_EQ(tag->CurRecNo, 2);
}

// Damaged trees: the walk stops with a report, never loops or runs deep.
class DamagedTreeTest : public TreeTest {
 protected:
  // Starts with a sound, empty tree, which each test then replaces by pointing the root at its own
  // pages.
  void SetUp() override {
    TreeTest::SetUp();
    Make({4, false, false});
  }
  // The root is recorded in the header image and in the tag, and both must name the planted page.
  void SetRoot(int32_t page) {
    file->Headers[tag->HeaderPos] = page;
    tag->RootPage = page;
  }
  // Every walk and insert fails cleanly and reports the damage.
  void ExpectDamage(const char* what) {
    SCOPED_TRACE(what);
    // The failed insert must not leave a new page behind.
    const size_t pagesBefore = file->Pages.size();
    tag->Reset(false);
    ASSERT_NE(tag->Root, nullptr);
    // 1 also means that the key lies above every other, so WalkFailed is what separates a broken
    // walk from a genuine end. Without that distinction AddKey could take this for a place to
    // append.
    EXPECT_EQ(tag->Root->Search(-1, "Q", true), 1);
    EXPECT_TRUE(tag->Root->WalkFailed());
    EXPECT_EQ(tag->Move(kMoveLast), 0);
    EXPECT_TRUE(tag->Eof);
    EXPECT_EQ(tag->Move(kMoveFirst), 0);
    EXPECT_EQ(tag->Seek("Q"), 0);
    EXPECT_FALSE(tag->AddKey("Q", 1, 0));
    EXPECT_TRUE(tag->Flush());
    EXPECT_EQ(file->Pages.size(), pagesBefore);
    EXPECT_GT(CountReports(kErrDamagedIndex, kSubTreeShape), 0);
    // Reports must carry the name of the index file, so that the user learns which one is damaged.
    for (const Report& r : reports) {
      EXPECT_EQ(r.name, file->FileName);
    }
  }
};

TEST_F(DamagedTreeTest, ACycleIsReported) {
  AddPage(100, kNodeBranch, {E(101, "Z")});
  AddPage(101, kNodeBranch, {E(100, "Z")});
  SetRoot(100);
  ExpectDamage("cycle");
}

TEST_F(DamagedTreeTest, APageThatIsItsOwnChild) {
  AddPage(100, kNodeBranch, {E(100, "Z")});
  SetRoot(100);
  ExpectDamage("self");
}

TEST_F(DamagedTreeTest, ATreeDeeperThanTheLimit) {
  // Plants kMaxTreeDepth + 8 branches in a chain above the leaf, without any cycle, so depth alone
  // must stop the walk.
  for (int32_t p = 100; p < 100 + kMaxTreeDepth + 8; ++p) AddPage(p, kNodeBranch, {E(p + 1, "Z")});
  AddPage(100 + kMaxTreeDepth + 8, kNodeLeaf, {E(1, "A")});
  SetRoot(100);
  ExpectDamage("deep");
}

TEST_F(DamagedTreeTest, TheDeepestTreeAllowedIsWalked) {
  // Pages 100 to leaf are exactly kMaxTreeDepth pages, leaf included, which places this tree right
  // at the limit.
  const int32_t leaf = 100 + kMaxTreeDepth - 1;
  for (int32_t p = 100; p < leaf; ++p) AddPage(p, kNodeBranch, {E(p + 1, "Z")});
  AddPage(leaf, kNodeLeaf, {E(7, "Z")});
  SetRoot(100);
  EXPECT_EQ(tag->Seek("Z"), 7);
  EXPECT_TRUE(reports.empty());
}

TEST_F(DamagedTreeTest, SharedSubtreesAreNotWalkedOverAndOver) {
  // Two pages a level, each pointing at both pages of the next level: 2^30
  // paths to the empty leaves at the bottom.
  const int32_t levels = 30;
  // Level k uses pages 100 + 2k and 101 + 2k: pages 100 and 101 both point at 102 and 103, and so
  // on down to the leaves 160 and 161. There is no cycle, so a check for repeated pages on one
  // path would not notice.
  for (int32_t k = 0; k < levels; ++k) {
    for (int32_t p : {100 + 2 * k, 101 + 2 * k}) {
      AddPage(p, kNodeBranch, {E(102 + 2 * k, "Z"), E(103 + 2 * k, "Z")});
    }
  }
  AddPage(100 + 2 * levels, kNodeLeaf, {});
  AddPage(101 + 2 * levels, kNodeLeaf, {});
  SetRoot(100);
  tag->Reset(false);
  EXPECT_EQ(tag->Move(kMoveNext), 0);
  EXPECT_EQ(tag->Move(kMoveLast), 0);
  EXPECT_EQ(tag->Move(kMovePrior), 0);
  // The tree has just 62 pages; the bound shows that the three moves gave up early instead of
  // trying each path.
  EXPECT_LT(file->PageReads, 1000);
  EXPECT_GT(CountReports(kErrDamagedIndex, kSubTreeShape), 0);
}

TEST_F(TreeTest, APageFormatHoldingOneEntryCannotGrowRootsWithoutEnd) {
  // Every new root of two entries splits again; the chain stops with a report.
  Make({1, false, false});
  EXPECT_TRUE(tag->AddKey("A", 1, 0));
  EXPECT_TRUE(tag->AddKey("B", 2, 0));
  EXPECT_TRUE(tag->Flush());
  EXPECT_GE(CountReports(kErrDamagedIndex, kSubTreeShape), 1);
}

TEST_F(DamagedTreeTest, EmptyLeavesAtBothEndsArePassedOver) {
  // Pages without keys that another writer left at the edges of the tree.
  AddPage(100, kNodeBranch, {E(101, "A"), E(102, "C"), E(103, "E"), E(104, "Z")});
  AddPage(101, kNodeLeaf, {});
  AddPage(102, kNodeLeaf, {E(1, "B"), E(2, "C")});
  AddPage(103, kNodeLeaf, {E(3, "D"), E(4, "E")});
  AddPage(104, kNodeLeaf, {});
  SetRoot(100);
  tag->Reset(false);
  // Reset passes over the empty leaf 101 and stops at B, the first real key.
  EXPECT_EQ(tag->CurRecNo, 1);
  EXPECT_EQ(tag->Move(kMoveLast), 4);
  std::vector<int32_t> forward, backward;
  for (int32_t r = tag->Move(kMoveFirst); r != 0; r = tag->Move(kMoveNext)) forward.push_back(r);
  for (int32_t r = tag->Move(kMoveLast); r != 0; r = tag->Move(kMovePrior)) backward.push_back(r);
  EXPECT_EQ(forward, (std::vector<int32_t>{1, 2, 3, 4}));
  EXPECT_EQ(backward, (std::vector<int32_t>{4, 3, 2, 1}));
  EXPECT_EQ(tag->Seek("D"), 3);
  EXPECT_TRUE(reports.empty());
}

TEST_F(DamagedTreeTest, AChildThatIsNoPage) {
  AddPage(100, kNodeBranch, {E(0, "Z")});
  SetRoot(100);
  ExpectDamage("page 0");
}

TEST_F(DamagedTreeTest, AnUnreadableChildFailsTheWalk) {
  AddPage(100, kNodeBranch, {E(101, "M"), E(102, "Z")});
  AddPage(101, kNodeLeaf, {E(1, "A"), E(2, "M")});
  AddPage(102, kNodeLeaf, {E(3, "Q"), E(4, "Z")});
  // The page exists, but reading it fails, so the damage shows only when a walk needs page 102.
  file->FailingReads.insert(102);
  SetRoot(100);
  EXPECT_EQ(tag->Seek("A"), 1);
  EXPECT_EQ(tag->Move(kMoveNext), 2);
  // M was the last entry of page 101 and the next one is on page 102. The move ends with 0 and
  // Eof, as it would at the end of the tree.
  EXPECT_EQ(tag->Move(kMoveNext), 0);
  EXPECT_TRUE(tag->Eof);
  // R lies between the separators M and Z, so its place is on the unreadable page.
  EXPECT_FALSE(tag->AddKey("R", 9, 0));
  tag->Reset(false);
  EXPECT_FALSE(tag->Root->GetChild(102));
  // A failed GetChild leaves no half-built node on the path.
  EXPECT_EQ(tag->Root->Child, nullptr);
  EXPECT_EQ(TIndexNode::Init(tag, nullptr, 102), nullptr);
  EXPECT_NE(TIndexNode::Init(tag, nullptr, 101), nullptr);
}

TEST_F(DamagedTreeTest, AnUnreadableRoot) {
  file->FailingReads.insert(HeaderRoot());
  tag->Reset(false);
  EXPECT_EQ(tag->Root, nullptr);
  // Cleared by hand so that the check below shows that Move sets neither flag when there is no
  // root to walk from.
  tag->Bof = tag->Eof = false;
  EXPECT_EQ(tag->Move(kMoveFirst), 0);
  EXPECT_FALSE(tag->Bof || tag->Eof);
  EXPECT_EQ(tag->Seek("A"), 0);
  EXPECT_FALSE(tag->AddKey("A", 1, 0));
}

}  // namespace
}  // namespace keyscope
