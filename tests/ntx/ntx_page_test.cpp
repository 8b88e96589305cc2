// The NTX page codec over byte buffers: the pages of files other programs
// wrote, round trips, the item count a writer chooses, where a node is cut,
// and the damage checks of the decoder.
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "engine/base/bytes.h"
#include "engine/ntx/ntx.h"
#include "support/file_bytes.h"
#include "support/fixtures.h"

namespace keyscope {
namespace {

using Page = std::array<uint8_t, kNtxPageSize>;

// Exercises the page encoder and decoder on single 1024-byte buffers, without a tree or an open
// index. FormFor gives the layout for a key length, Encode fills a page from a list of entries,
// and Slot or SlotOf reaches the raw bytes of an item, so tests can check the stored form or
// damage it before decoding. Decoding also takes the page's own file offset, 1024 in the hand-made
// cases, because a child reference is judged against it. The last test applies the same round trip
// to the pages of whole files, following child references from the root.
TNtxPageForm FormFor(int keyLength) {
  const int half = NtxHalfPage(keyLength);
  return {keyLength, keyLength + kNtxItemOverhead, 2 * half};
}

// The result points into entries, so the vector must outlive it and must not grow meanwhile.
std::vector<const TNodeEntry*> Pointers(const std::vector<TNodeEntry>& entries) {
  std::vector<const TNodeEntry*> p;
  for (const TNodeEntry& e : entries) p.push_back(&e);
  return p;
}

// The number of entries and itemCount are passed separately: every entry is handed over for
// storing, while itemCount is the count the page declares. For a branch, or the lower part of a
// split, it is one less than the number of entries.
void Encode(Page& page, const TNtxPageForm& form, bool leaf, const std::vector<TNodeEntry>& in,
            int itemCount) {
  const auto ptrs = Pointers(in);
  EncodeNtxPage(page.data(), form, leaf, ptrs.data(), static_cast<int>(ptrs.size()), itemCount);
}

// Goes through the offset table, where the two bytes for slot k start at kNtxPgOffsets + 2k, so it
// works for any order of the items within the page.
const uint8_t* Slot(const Page& page, int k) {
  return page.data() + GetLe16(page.data() + kNtxPgOffsets + 2 * k);
}
// Writable twin of Slot, used to damage an item in place.
uint8_t* SlotOf(Page& page, int k) {
  return page.data() + GetLe16(page.data() + kNtxPgOffsets + 2 * k);
}

TEST(NtxPageTest, LeafBytesAndRoundTrip) {
  const TNtxPageForm form = FormFor(6);  // entry 14, h = 31, MaxKeys 62
  ASSERT_EQ(form.MaxKeys, 62);
  Page page;
  // An entry lists Aux, Ref, Key. In a leaf both numbers are the record number; in a branch Ref is
  // the child's page offset and Aux the record number.
  Encode(page, form, true, {{7, 7, "ABC"}, {9, 9, "ABCDEFGH"}}, 2);
  EXPECT_EQ(GetLe16(page.data()), 2);
  // A fresh offset table: slot k at 2 (m + 2) + k e.
  EXPECT_EQ(GetLe16(page.data() + 2), 2 * 64);
  EXPECT_EQ(GetLe16(page.data() + 4), 2 * 64 + 14);
  // The table has MaxKeys + 1 slots, one more than the items a page may count. Slot 62 starts at
  // 128 + 868 = 996 and ends at 1010, still inside the page.
  EXPECT_EQ(GetLe16(page.data() + 2 + 2 * 62), 2 * 64 + 62 * 14);
  EXPECT_EQ(GetLe32(Slot(page, 0)), 0u);  // a leaf has no children
  EXPECT_EQ(GetLe32(Slot(page, 0) + 4), 7u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Slot(page, 0) + 8), 6), "ABC   ");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Slot(page, 1) + 8), 6), "ABCDEF");

  TNtxPageItems out;
  ASSERT_EQ(DecodeNtxPage(page.data(), 1024, form, out), 0);
  EXPECT_TRUE(out.Leaf);
  ASSERT_EQ(out.Items.size(), 2u);
  EXPECT_EQ(out.Items[0].Key, "ABC");  // padding off
  EXPECT_EQ(out.Items[0].Ref, 7);
  EXPECT_EQ(out.Items[0].Aux, 7);
  EXPECT_EQ(out.Items[1].Key, "ABCDEF");  // cut to the key length
}

// A branch stores its last entry as the rightmost child, without a record
// number; a lower part of a split counts one item less than it holds.
TEST(NtxPageTest, BranchKeepsItsRightmostChild) {
  const TNtxPageForm form = FormFor(4);
  Page page;
  Encode(page, form, false, {{11, 2048, "AA"}, {12, 3072, "BB"}, {13, 4096, "ZZ"}}, 2);
  EXPECT_EQ(GetLe16(page.data()), 2);
  EXPECT_EQ(GetLe32(Slot(page, 0)), 2048u);
  EXPECT_EQ(GetLe32(Slot(page, 0) + 4), 11u);
  EXPECT_EQ(GetLe32(Slot(page, 2)), 4096u);
  // The record number 13 given with the last entry is dropped, since that slot only carries a
  // child.
  EXPECT_EQ(GetLe32(Slot(page, 2) + 4), 0u);
  TNtxPageItems out;
  ASSERT_EQ(DecodeNtxPage(page.data(), 1024, form, out), 0);
  EXPECT_FALSE(out.Leaf);
  ASSERT_EQ(out.Items.size(), 2u);
  EXPECT_EQ(out.Items[1].Ref, 3072);
  EXPECT_EQ(out.Items[1].Aux, 12);
  EXPECT_EQ(out.Rightmost, 4096);

  // A leaf's lower part: the separator stays in the slot after the count.
  Encode(page, form, true, {{1, 1, "AA"}, {2, 2, "BB"}}, 1);
  ASSERT_EQ(DecodeNtxPage(page.data(), 1024, form, out), 0);
  EXPECT_EQ(out.Items.size(), 1u);
  // Decoding returns one item, yet the uncounted slot still holds record 2.
  EXPECT_EQ(GetLe32(Slot(page, 1) + 4), 2u);
}

// Items are found through the offset table, whatever order it holds.
TEST(NtxPageTest, PermutedOffsetTable) {
  const TNtxPageForm form = FormFor(4);
  Page page;
  Encode(page, form, true, {{1, 1, "AA"}, {2, 2, "BB"}}, 2);
  // Both offsets are read before either is written, so the swap loses nothing. The item bytes stay
  // where they are.
  const uint16_t first = GetLe16(page.data() + 2), second = GetLe16(page.data() + 4);
  PutLe16(page.data() + 2, second);
  PutLe16(page.data() + 4, first);
  TNtxPageItems out;
  ASSERT_EQ(DecodeNtxPage(page.data(), 1024, form, out), 0);
  ASSERT_EQ(out.Items.size(), 2u);
  // The decoder follows the table and does not sort by key.
  EXPECT_EQ(out.Items[0].Key, "BB");
  EXPECT_EQ(out.Items[1].Key, "AA");
}

TEST(NtxPageTest, DamageIsReturnedAsASubcode) {
  const TNtxPageForm form = FormFor(4);
  auto branch = [&](Page& page) {
    // A valid branch with three distinct children, none of them the page itself at 1024. Each case
    // rebuilds it and then spoils one field, so the subcode can only come from that change.
    Encode(page, form, false, {{1, 2048, "AA"}, {2, 3072, "BB"}, {0, 4096, ""}}, 2);
  };
  struct Case {
    const char* what;
    std::function<void(Page&)> edit;
    int16_t subCode;
  };
  const Case cases[] = {
      {"count above MaxKeys",
       [&](Page& p) {
         branch(p);
         PutLe16(p.data(), 1 + form.MaxKeys);
       },
       kSubNtxCount},
      {"item past the page end",
       [&](Page& p) {
         branch(p);
         // One byte too far: with 12-byte entries the offset is 1013, and the item would end at
         // 1025 in a page of 1024.
         PutLe16(p.data() + 2, kNtxPageSize - form.EntrySize + 1);
       },
       kSubNtxOffset},
      {"offset of the rightmost slot past the end",
       [&](Page& p) {
         branch(p);
         // Byte 6 is the table entry of slot 2, which lies beyond the two counted items but is
         // still needed for the rightmost child.
         PutLe16(p.data() + 6, 0xFFFF);
       },
       kSubNtxOffset},
      {"child not on a page boundary",
       [&](Page& p) {
         branch(p);
         // Page offsets are multiples of 1024; 3000 falls between 2048 and 3072.
         PutLe32(SlotOf(p, 1), 3000);
       },
       kSubNtxPageRef},
      {"child in the header",
       [&](Page& p) {
         branch(p);
         PutLe32(SlotOf(p, 1), 512);
       },
       kSubNtxPageRef},
      {"child is the page itself",
       [&](Page& p) {
         branch(p);
         // 1024 is a well-formed page offset, so it is refused only because the page is decoded as
         // the one at 1024.
         PutLe32(SlotOf(p, 1), 1024);
       },
       kSubNtxChild},
      {"child repeated",
       [&](Page& p) {
         branch(p);
         // Slot 0 already refers to 2048.
         PutLe32(SlotOf(p, 2), 2048);
       },
       kSubNtxChild},
      {"no rightmost child",
       [&](Page& p) {
         branch(p);
         PutLe32(SlotOf(p, 2), 0);
       },
       kSubNtxChild},
  };
  for (const Case& c : cases) {
    // The array starts uninitialised; the edit fills it through branch before anything is decoded.
    Page page;
    c.edit(page);
    TNtxPageItems out;
    EXPECT_EQ(DecodeNtxPage(page.data(), 1024, form, out), c.subCode) << c.what;
  }
  // An all-zero page is an empty leaf.
  Page zero{};
  TNtxPageItems out;
  // This is also the form of the root leaf in a newly created file.
  EXPECT_EQ(DecodeNtxPage(zero.data(), 1024, form, out), 0);
  EXPECT_TRUE(out.Leaf);
  EXPECT_TRUE(out.Items.empty());
}

TEST(NtxPageTest, SplitEnds) {
  struct Case {
    int count, maxKeys;
    std::vector<int> ends;
  };
  const Case cases[] = {
      {0, 4, {}},      {4, 4, {}},      {5, 4, {3}},    {6, 4, {3}},
      {9, 4, {5}},     {10, 4, {5, 9}},  // at most MaxKeys + 1 first
      {11, 4, {5, 9}}, {12, 4, {5, 9}}, {63, 62, {32}}, {200, 62, {63, 125, 187}},
  };
  for (const Case& c : cases) {
    // Each end is the index after the last entry of a lower part, and the entries after the last
    // end form the final part. 63 entries with 62 allowed are cut at 32: 31 items and their
    // separator, then 31 left. 200 entries give parts of 63, 62, 62 and 13. A count within maxKeys
    // gives no cut.
    EXPECT_EQ(NtxSplitEnds(c.count, c.maxKeys), c.ends) << c.count << " " << c.maxKeys;
  }
}

// Every page reached from the root of the NTX files that Clipper and other
// programs wrote decodes, and encodes again to the same items.
TEST(NtxPageTest, ForeignPagesDecodeAndEncodeAgain) {
  KEYSCOPE_REQUIRE_FIXTURES();
  std::vector<std::filesystem::path> files;
  for (const char* dir : {"real/ntx", "peer", "expr"}) {
    for (const auto& e : std::filesystem::directory_iterator(testing::FixtureDir() / dir)) {
      if (e.path().extension() == ".ntx") files.push_back(e.path());
    }
  }
  ASSERT_FALSE(files.empty());
  int pages = 0;
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    const std::vector<uint8_t> bytes = testing::ReadByteVector(path.string());
    ASSERT_GE(bytes.size(), static_cast<size_t>(kNtxPageSize));
    // The layout comes from the file's own header instead of FormFor, so the pages are read with
    // the sizes their writer chose.
    const TNtxPageForm form{GetLe16(&bytes[kNtxHdrKeyLength]), GetLe16(&bytes[kNtxHdrEntrySize]),
                            GetLe16(&bytes[kNtxHdrMaxKeys])};
    std::vector<int64_t> todo{GetLe32(&bytes[kNtxHdrRoot])};
    while (!todo.empty()) {
      const int64_t at = todo.back();
      todo.pop_back();
      // Checked before the copy below, which takes a full page from this offset.
      ASSERT_TRUE(IsNtxPageRef(at) && at + kNtxPageSize <= static_cast<int64_t>(bytes.size()));
      Page page;
      std::copy_n(&bytes[static_cast<size_t>(at)], kNtxPageSize, page.begin());
      TNtxPageItems items;
      ASSERT_EQ(DecodeNtxPage(page.data(), static_cast<int32_t>(at), form, items), 0) << at;
      ++pages;
      std::vector<TNodeEntry> entries = items.Items;
      if (!items.Leaf) {
        for (const TNodeEntry& e : entries) todo.push_back(e.Ref);
        todo.push_back(items.Rightmost);
        // The decoder keeps the rightmost child apart from Items, but the encoder expects it as
        // the last entry. Its key and record number are left blank, and the item count passed
        // below does not include it.
        entries.push_back({0, items.Rightmost, ""});
      }
      Page again;
      Encode(again, form, items.Leaf, entries, static_cast<int>(items.Items.size()));
      TNtxPageItems back;
      ASSERT_EQ(DecodeNtxPage(again.data(), static_cast<int32_t>(at), form, back), 0);
      EXPECT_EQ(back.Leaf, items.Leaf);
      EXPECT_EQ(back.Rightmost, items.Rightmost);
      ASSERT_EQ(back.Items.size(), items.Items.size());
      for (size_t i = 0; i < items.Items.size(); ++i) {
        EXPECT_EQ(back.Items[i].Key, items.Items[i].Key);
        EXPECT_EQ(back.Items[i].Ref, items.Items[i].Ref);
        EXPECT_EQ(back.Items[i].Aux, items.Items[i].Aux);
      }
      // The stored key bytes of each counted item are the writer's.
      for (size_t k = 0; k < items.Items.size(); ++k) {
        // Each page is read through its own offset table, because the encoder writes a fresh one
        // and items may sit at other places. Comparing raw bytes also covers the blank padding
        // that decoded keys no longer show.
        const uint8_t* theirs = Slot(page, static_cast<int>(k)) + kNtxItemKey;
        const uint8_t* ours = Slot(again, static_cast<int>(k)) + kNtxItemKey;
        EXPECT_TRUE(std::equal(theirs, theirs + form.KeyLength, ours)) << at << " item " << k;
      }
    }
  }
  // Guards against a traversal that ends early and so checks next to nothing.
  EXPECT_GT(pages, 100);
}

}  // namespace
}  // namespace keyscope
