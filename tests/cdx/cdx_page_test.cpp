// The CDX page codec over byte buffers: layouts, leaf and branch round trips,
// splitting estimates and the damage checks of the decoders.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/base/errors.h"
#include "engine/cdx/cdx.h"

namespace keyscope {
namespace {

// Builds keys by hand, encodes them into zeroed page buffers and checks both what decodes again
// and selected raw bytes. Entries numbers the keys, Pointers makes the pointer array the encoders
// take, and RoundTrip ties layout, header, encoder and decoder together for the leaf tests. The
// header has to be on the page before decoding, because the key count is read from there. The
// damage test starts from a page made the same way, spoils one field and expects the same error
// code from the decoder and from CheckCdxPage.
std::string Bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

// The mask is capped at 32 bits, so a count of 40 gives the full mask; a layout with 38
// record-number bits further down depends on that. CommonPrefixLength stops at the end of the
// shorter string, whichever argument that is, and treats a zero byte like any other.
TEST(CdxHelpersTest, MasksSwapsPrefixes) {
  EXPECT_EQ(LowBitMask(0), 0u);
  EXPECT_EQ(LowBitMask(1), 1u);
  EXPECT_EQ(LowBitMask(16), 0xFFFFu);
  EXPECT_EQ(LowBitMask(32), 0xFFFFFFFFu);
  EXPECT_EQ(LowBitMask(40), 0xFFFFFFFFu);
  EXPECT_EQ(SwapLong(0x11223344u), 0x44332211u);
  EXPECT_EQ(CommonPrefixLength("ABCD", "ABXD"), 2u);
  EXPECT_EQ(CommonPrefixLength("AB", "ABC"), 2u);
  EXPECT_EQ(CommonPrefixLength("ABC", "AB"), 2u);
  EXPECT_EQ(CommonPrefixLength("", "A"), 0u);
  EXPECT_EQ(CommonPrefixLength(Bytes({0, 1}), Bytes({0, 2})), 1u);
}

// Both counts get the bits needed to hold the key length and the record number gets the rest of
// the entry. For length 10 that is 24 - 4 - 4 = 16 bits, so 65535 fits in three bytes and 65536
// adds a fourth. Length 240 needs 8 bits per count and leaves only 8, so 256 already widens the
// entry.
TEST(CdxLayoutTest, WidensWithTheHighestRecordNumber) {
  struct Case {
    int keyLength;
    uint32_t highest;
    int entryBytes, recNoBits, countBits;
  };
  const Case cases[] = {
      {10, 65535, 3, 16, 4},
      {10, 65536, 4, 24, 4},
      {10, 0xFFFFFF, 4, 24, 4},
      {10, 0x1000000, 5, 32, 4},
      {1, 1, 3, 22, 1},
      {0, 1, 3, 22, 1},
      {8, 5, 3, 16, 4},
      {240, 255, 3, 8, 8},
      {240, 256, 4, 16, 8},
      // A directory's record numbers are offsets; at 16 MiB and beyond the
      // widening stops at 32 bits instead of running forever.
      {240, 0xFFFFFFFFu, 6, 32, 8},
      {20, 0xFFFFFFFFu, 6, 38, 5},
  };
  for (const Case& c : cases) {
    const TLeafLayout l = CalcLeafLayout(c.keyLength, c.highest);
    EXPECT_EQ(l.EntryBytes, c.entryBytes) << c.keyLength << " " << c.highest;
    EXPECT_EQ(l.RecNoBits, c.recNoBits) << c.keyLength << " " << c.highest;
    EXPECT_EQ(l.DupBits, c.countBits);
    EXPECT_EQ(l.TrailBits, c.countBits);
    // The three fields must fill the entry exactly, since the decoder rejects a leaf whose bit
    // counts do not add up.
    EXPECT_EQ(l.RecNoBits + l.DupBits + l.TrailBits, 8 * l.EntryBytes);
    EXPECT_EQ(l.RecNoMask, LowBitMask(l.RecNoBits));
    EXPECT_EQ(l.FreeSpace, 488);
    EXPECT_GE(l.RecNoMask, c.highest);
  }
}

// Zero and positive values get their sign bit flipped, negative ones all their bits inverted. 1 is
// 3F F0 and becomes BF F0; -1 is BF F0 and then zeros, and becomes 40 0F FF and so on, below the
// 80 of zero. Flipping the sign alone would sort negative numbers by magnitude, the wrong way
// round.
TEST(CdxNumberKeyTest, SignFlippedBigEndianDoubles) {
  EXPECT_EQ(NumberKey(0), Bytes({0x80, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(NumberKey(1), Bytes({0xBF, 0xF0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(NumberKey(2), Bytes({0xC0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(NumberKey(-1), Bytes({0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(NumberKey(100), Bytes({0xC0, 0x59, 0, 0, 0, 0, 0, 0}));
  const double ordered[] = {-1e300, -100.5, -1,   -0.75, 0, 1e-300, 0.75, 1, 1.0000000000000002,
                            2.125,  100,    1e300};
  // std::string orders bytes as unsigned values, so this is the order memcmp gives.
  for (size_t i = 1; i < std::size(ordered); ++i) {
    EXPECT_LT(NumberKey(ordered[i - 1]), NumberKey(ordered[i])) << ordered[i];
  }
}

int GetLE16ForTest(const uint8_t* p) {
  return p[0] | (p[1] << 8);
}

// Aux and Ref both get the record number, as a decoded leaf entry has them. A branch test has to
// set Ref itself.
std::vector<TNodeEntry> Entries(const std::vector<std::string>& keys, int32_t firstRecNo = 1) {
  std::vector<TNodeEntry> out;
  int32_t r = firstRecNo;
  for (const std::string& k : keys) {
    TNodeEntry e;
    e.Aux = e.Ref = r++;
    e.Key = k;
    out.push_back(e);
  }
  return out;
}

// The pointers borrow from entries, so the vector must outlive them and must not grow while they
// are in use.
std::vector<const TNodeEntry*> Pointers(const std::vector<TNodeEntry>& entries) {
  std::vector<const TNodeEntry*> p;
  for (const TNodeEntry& e : entries) p.push_back(&e);
  return p;
}

struct LeafPage {
  uint8_t bytes[kCdxPageSize] = {};
};

// Encodes keys into a leaf page and reads them back.
std::vector<TNodeEntry> RoundTrip(const TCdxKeyForm& form, const std::vector<TNodeEntry>& in,
                                  LeafPage& page, uint32_t highest = 1000) {
  // highest must not be below the largest record number in the list, because it fixes how many
  // bits each one gets. The default covers short lists numbered from 1.
  TLeafLayout layout = CalcLeafLayout(form.KeyLength, highest);
  TCdxPageHeader h;
  h.Attributes = kCdxAttrLeaf | kCdxAttrRoot;
  h.KeyCount = static_cast<int16_t>(in.size());
  WritePageHeader(page.bytes, h);
  auto ptrs = Pointers(in);
  EXPECT_TRUE(
      EncodeLeafEntries(page.bytes, form, layout, ptrs.data(), static_cast<int>(ptrs.size())));
  std::vector<TNodeEntry> out;
  TLeafLayout read;
  EXPECT_EQ(DecodeLeafPage(page.bytes, form, read, out), 0);
  EXPECT_EQ(read.EntryBytes, layout.EntryBytes);
  EXPECT_EQ(read.FreeSpace, layout.FreeSpace);
  return out;
}

TEST(CdxLeafTest, MachineKeysRoundTrip) {
  const TCdxKeyForm form{10, true, false};
  // Equal keys, prefixes, inner blanks, the empty key and bytes below blank.
  const std::vector<std::string> keys = {
      "", "A", "A", "A B", "AB", "ABC", "ABC", "ABCDEFGHIJ", Bytes({'B', 0, 1}), "Z\xFF"};
  LeafPage page;
  const auto out = RoundTrip(form, Entries(keys), page);
  ASSERT_EQ(out.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(out[i].Key, keys[i]) << i;
    EXPECT_EQ(out[i].Ref, static_cast<int32_t>(i + 1));
    EXPECT_EQ(out[i].Aux, out[i].Ref);
  }
  // The first key is stored whole; an equal key stores no tail; an empty
  // key is all filler.
  const TLeafLayout l = CalcLeafLayout(10, 1000);
  int tails = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string_view prev = i > 0 ? std::string_view(keys[i - 1]) : std::string_view();
    // A null predecessor marks the first entry, which has nothing to share bytes with. The tail is
    // what the duplicate and trailing counts leave of the key length: the second "A" has 10 - 1 -
    // 9 = 0 bytes.
    const TLeafTail t = LeafTail(form, keys[i], i > 0 ? &prev : nullptr);
    if (i == 0) {
      EXPECT_EQ(t.Dup, 0);
    }
    if (i == 2 || i == 6) {
      EXPECT_EQ(t.Bytes(), 0);
    }
    tails += t.Bytes();
  }
  EXPECT_EQ(LeafTail(form, "", nullptr).Trail, 10);
  // Ten entries of 3 bytes and tails of 0, 1, 0, 2, 1, 1, 0, 7, 3 and 2 bytes leave 488 - 30 - 17
  // = 441.
  EXPECT_EQ(GetLE16ForTest(page.bytes + kCdxLfFreeSpace),
            488 - static_cast<int>(keys.size()) * l.EntryBytes - tails);
}

// An empty key has a trailing count of 6 here and must come back as an empty string, not as six
// blanks.
TEST(CdxLeafTest, BlankKeysStoreNoTail) {
  const TCdxKeyForm form{6, true, false};
  LeafPage page;
  const auto out = RoundTrip(form, Entries({"", "", "X"}), page);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].Key, "");
  EXPECT_EQ(out[1].Key, "");
  EXPECT_EQ(out[2].Key, "X");
}

// Number keys are filled with zeros and keep their full eight bytes when read, so the decoder has
// to put the cut zeros back. Character keys come back without their padding.
TEST(CdxLeafTest, NumberKeysKeepTheirLowBytes) {
  const TCdxKeyForm form{8, false, false};
  // 1.0000000000000002 has zero bytes inside and a one at its end; 2.125
  // ends in a blank byte pattern; 0 is all filler behind its first byte.
  const std::vector<double> values = {-1, 0, 1, 1.0000000000000002, 2, 2.125, 45, 100};
  std::vector<std::string> keys;
  for (double v : values) keys.push_back(NumberKey(v));
  LeafPage page;
  const auto out = RoundTrip(form, Entries(keys), page);
  ASSERT_EQ(out.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(out[i].Key, keys[i]) << values[i];
  // 45 is stored as its three leading bytes: five bytes are filler.
  EXPECT_EQ(LeafTail(form, NumberKey(45), nullptr).Trail, 5);
  // This value differs from 1 only in its lowest bit, so the last key byte is 01 and nothing can
  // be cut.
  EXPECT_EQ(LeafTail(form, NumberKey(1.0000000000000002), nullptr).Trail, 0);
}

// Accent bytes start at F0 in the key and lose their high nibble on the page, so F1 is written as
// 01 and decoding has to restore it.
TEST(CdxLeafTest, GeneralKeysMapTheirAccentsAndKeepTrailingWeights) {
  const TCdxKeyForm form{20, true, true};
  const std::vector<std::string> keys = {
      Bytes({0x60, 0x20}),              // "A/": the weight 0x20 is not filler
      Bytes({0x60, 0x61}),              // AB
      Bytes({0x60, 0x61, 0x62}),        // ABC
      Bytes({0x60, 0x61, 0xF2}),        // ÀB
      Bytes({0x60, 0x61, 0xF2, 0xF4}),  // two accents, the second one's tail alone
      Bytes({0x66, 0x77, 0x66, 0xF1, 0xF1}),
  };
  LeafPage page;
  const auto out = RoundTrip(form, Entries(keys), page);
  ASSERT_EQ(out.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(out[i].Key, keys[i]) << i;
  // Stored accent bytes are 0x00-0x0F: the last tail written (ending at the
  // first free byte) holds 01 01 at its end.
  bool foundMapped = false;
  // The last key differs from the one before in its first byte, 66 against 60, so it is stored
  // whole as 66 77 66 01 01. Its first two bytes locate it, and the accents follow at offsets 3
  // and 4.
  for (int i = kCdxLeafArea; i + 1 < kCdxPageSize; ++i) {
    if (page.bytes[i] == 0x66 && page.bytes[i + 1] == 0x77) {
      EXPECT_EQ(page.bytes[i + 3], 0x01);
      EXPECT_EQ(page.bytes[i + 4], 0x01);
      foundMapped = true;
    }
  }
  EXPECT_TRUE(foundMapped);
}

TEST(CdxLeafTest, WeightKeysOfOtherCollationsReadAsStored) {
  TCdxKeyForm form{14, true, false};
  // Collated turns the filler from blank to zero; with a blank filler the first key would lose its
  // weight 20. The third key shares two bytes with the second and has a trailing count of 9, so
  // its tail is 00 00 05 and the inner zeros survive.
  form.Collated = true;
  EXPECT_EQ(form.Filler(), 0);
  // Weights may be blanks or zeros inside a key; only the trailing count cuts.
  const std::vector<std::string> keys = {Bytes({0x61, 0x20}), Bytes({0x61, 0x5C}),
                                         Bytes({0x61, 0x5C, 0, 0, 0x05}),
                                         Bytes({0x61, 0x5C, 0, 0, 0x05, 0x20})};
  LeafPage page;
  const auto out = RoundTrip(form, Entries(keys), page);
  ASSERT_EQ(out.size(), keys.size());
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(out[i].Key, keys[i]) << i;
}

// 0x7FFFFFF2 needs 31 bits. Four-byte entries leave 32 - 4 - 4 = 24 for the record number and
// five-byte ones leave 32, hence the width of 5.
TEST(CdxLeafTest, WideRecordNumbers) {
  const TCdxKeyForm form{10, true, false};
  LeafPage page;
  auto in = Entries({"A", "B", "C"}, 0x7FFFFFF0);
  const auto out = RoundTrip(form, in, page, 0x7FFFFFF2);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].Ref, 0x7FFFFFF2);
  EXPECT_EQ(page.bytes[kCdxLfEntryBytes], 5);
}

// The first letters differ, so each key costs 3 entry bytes and 100 tail bytes. Five need 515 of
// the 488 available, four need 412. Only the return value matters, so no header is written.
TEST(CdxLeafTest, EncodeRefusesWhatDoesNotFit) {
  const TCdxKeyForm form{100, true, false};
  std::vector<std::string> keys;
  for (int i = 0; i < 5; ++i)
    keys.push_back(std::string(1, static_cast<char>('A' + i)) + std::string(99, 'x'));
  auto in = Entries(keys);
  auto ptrs = Pointers(in);
  LeafPage page;
  TLeafLayout layout = CalcLeafLayout(100, 10);
  EXPECT_FALSE(EncodeLeafEntries(page.bytes, form, layout, ptrs.data(), 5));
  EXPECT_TRUE(EncodeLeafEntries(page.bytes, form, layout, ptrs.data(), 4));
}

// LeafSplitCount returns the full count when all entries fit on one page, and otherwise the number
// that goes to the lower half. A result below the count therefore means a split.
TEST(CdxSplitTest, SplitsAtTheEstimateAndKeepsBothHalvesNonEmpty) {
  const TCdxKeyForm form10{10, true, false};
  const TLeafLayout l10 = CalcLeafLayout(10, 1000);
  // 10-byte distinct keys cost 13 bytes each: 37 fit (481), 38 do not (494).
  std::vector<std::string> keys;
  for (int i = 0; i < 38; ++i)
    keys.push_back("K" + std::string(7, 'a') + static_cast<char>('A' + i / 26) +
                   static_cast<char>('a' + i % 26));
  auto in = Entries(keys);
  // Each shares 8 bytes with the one before, so the estimate is smaller.
  auto ptrs = Pointers(in);
  // Shared bytes are left out of the sum: the first key costs 13 bytes and each later one 4 or 5,
  // about 162 together, so the page is not split.
  EXPECT_EQ(LeafSplitCount(form10, l10, ptrs.data(), 38), 38);
  std::vector<std::string> distinct;
  // A different first byte is enough to make the shared prefix zero, so the common rest is counted
  // in full for each key.
  for (int i = 0; i < 38; ++i)
    distinct.push_back(std::string(1, static_cast<char>(i + 40)) + "bcdefghij");
  auto din = Entries(distinct);
  auto dptrs = Pointers(din);
  EXPECT_EQ(LeafSplitCount(form10, l10, dptrs.data(), 37), 37);
  EXPECT_EQ(LeafSplitCount(form10, l10, dptrs.data(), 38), 19);  // 19 * 13 = 247 < 250

  // Keys of 240 bytes: the first entry alone passes 250; each half still
  // gets one.
  const TCdxKeyForm form240{240, true, false};
  const TLeafLayout l240 = CalcLeafLayout(240, 10);
  auto big = Entries({std::string(240, 'a'), std::string(240, 'b'), std::string(240, 'c')});
  auto bptrs = Pointers(big);
  // An entry costs 243 bytes. Three need 729 and must split; a second entry would bring the lower
  // half to 486, past 250, so it gets one.
  EXPECT_EQ(LeafSplitCount(form240, l240, bptrs.data(), 3), 1);
  EXPECT_EQ(LeafSplitCount(form240, l240, bptrs.data(), 2), 2);  // 486 bytes still fit
  EXPECT_EQ(LeafSplitCount(form240, l240, bptrs.data(), 1), 1);
}

TEST(CdxBranchTest, RoundTripPadsAndSwapsBytes) {
  struct Case {
    TCdxKeyForm form;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {{10, true, false}, {"", "ABC", "ABCDEFGHIJ", "Z Z"}},
      {{8, false, false}, {NumberKey(-1), NumberKey(0), NumberKey(2.125)}},
      {{12, true, true}, {Bytes({0x60, 0x20}), Bytes({0x60, 0x61, 0xF2}), Bytes({0x72})}},
  };
  for (const Case& c : cases) {
    auto in = Entries(c.keys, 7);
    // The child page differs from the record number, 7 * 512 = 3584 for the first entry, so mixing
    // up the two fields would show.
    for (auto& e : in) e.Ref = e.Aux * 512;
    auto ptrs = Pointers(in);
    uint8_t page[kCdxPageSize] = {};
    TCdxPageHeader h;
    h.KeyCount = static_cast<int16_t>(in.size());
    WritePageHeader(page, h);
    EncodeBranchEntries(page, c.form, ptrs.data(), static_cast<int>(ptrs.size()));
    // Record number and child page are big-endian behind the padded key.
    const uint8_t* first = page + kCdxBranchArea + c.form.KeyLength;
    // The low byte comes last; in little-endian order the 7 would be in first[0].
    EXPECT_EQ(first[3], 7);
    EXPECT_EQ(first[0], 0);
    std::vector<TNodeEntry> out;
    ASSERT_EQ(DecodeBranchPage(page, c.form, out), 0);
    ASSERT_EQ(out.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) {
      EXPECT_EQ(out[i].Key, in[i].Key) << i;
      EXPECT_EQ(out[i].Aux, in[i].Aux);
      EXPECT_EQ(out[i].Ref, in[i].Ref);
    }
  }
}

// Damaged pages: each case breaks one rule of a valid leaf.
TEST(CdxPageDamageTest, DecodersRejectPagesThatBreakTheRules) {
  const TCdxKeyForm form{10, true, false};
  // These keys give three-byte entries with 16 record-number bits and 4 bits per count, the layout
  // the offsets in the cases below rely on.
  auto valid = [&](LeafPage& page) {
    auto in = Entries({"ALPHA", "ALPINE", "BETA"});
    RoundTrip(form, in, page);
  };
  struct Case {
    const char* what;
    void (*spoil)(uint8_t*);
    int16_t code;
  };
  // 200 entries need 600 bytes against 488. 17 + 4 + 4 bits do not fill three bytes, and 0E is not
  // a four-bit mask. ALPHA has a trailing count of 5, so a duplicate count of 3 stays within the
  // key length and only the lack of a predecessor is wrong. FF in the second entry makes 15 + 15 =
  // 30 against 10.
  const Case cases[] = {
      {"negative key count", [](uint8_t* p) { p[2] = 0xFF, p[3] = 0xFF; }, kSubCdxKeyCount},
      {"key count beyond the area", [](uint8_t* p) { p[2] = 200, p[3] = 0; }, kSubCdxKeyCount},
      {"bit counts", [](uint8_t* p) { p[kCdxLfRecNoBits] = 17; }, kSubCdxLeafLayout},
      {"mask", [](uint8_t* p) { p[kCdxLfDupMask] = 0x0E; }, kSubCdxLeafLayout},
      {"entry bytes", [](uint8_t* p) { p[kCdxLfEntryBytes] = 1; }, kSubCdxLeafLayout},
      // First entry: duplicate count 3 (bits 16..19 of the 3-byte entry).
      {"first duplicate count", [](uint8_t* p) { p[kCdxLeafArea + 2] |= 0x03; }, kSubCdxDupCount},
      // Second entry: duplicate 15 and trailing 15 exceed the key length.
      {"counts beyond the key", [](uint8_t* p) { p[kCdxLeafArea + 5] = 0xFF; }, kSubCdxLeafEntry},
  };
  for (const Case& c : cases) {
    LeafPage page;
    valid(page);
    c.spoil(page.bytes);
    std::vector<TNodeEntry> out;
    TLeafLayout layout;
    EXPECT_EQ(DecodeLeafPage(page.bytes, form, layout, out), c.code) << c.what;
    EXPECT_EQ(CheckCdxPage(page.bytes, form, true), c.code) << c.what;
  }
  // Tails that run into the entries: many entries of zero trailing count.
  LeafPage page;
  // The page is put together by hand because the encoder would refuse it. 100 entries take 300
  // bytes, so the key count passes, but each zeroed entry claims a tail of 10 bytes, 1000 in all,
  // where 188 are left.
  TCdxPageHeader h;
  h.Attributes = 3;
  h.KeyCount = 100;
  WritePageHeader(page.bytes, h);
  TLeafLayout l = CalcLeafLayout(10, 10);
  page.bytes[kCdxLfRecNoBits] = l.RecNoBits;
  page.bytes[kCdxLfDupBits] = l.DupBits;
  page.bytes[kCdxLfTrailBits] = l.TrailBits;
  page.bytes[kCdxLfEntryBytes] = l.EntryBytes;
  page.bytes[kCdxLfDupMask] = l.DupMask;
  page.bytes[kCdxLfTrailMask] = l.TrailMask;
  std::memcpy(page.bytes + kCdxLfRecNoMask, &l.RecNoMask, 4);
  std::vector<TNodeEntry> out;
  TLeafLayout layout;
  EXPECT_EQ(DecodeLeafPage(page.bytes, form, layout, out), kSubCdxLeafEntry);
  EXPECT_EQ(CheckCdxPage(page.bytes, form, true), kSubCdxLeafEntry);

  // The zeroed entries are accepted as they are, so the key count alone decides between the two
  // results.
  uint8_t branch[kCdxPageSize] = {};
  h.Attributes = 1;
  h.KeyCount = 26;  // 26 * 18 = 468 fits; 28 * 18 = 504 does not
  WritePageHeader(branch, h);
  out.clear();
  EXPECT_EQ(DecodeBranchPage(branch, form, out), 0);
  EXPECT_EQ(CheckCdxPage(branch, form, false), 0);
  h.KeyCount = 28;
  WritePageHeader(branch, h);
  out.clear();
  EXPECT_EQ(DecodeBranchPage(branch, form, out), kSubCdxKeyCount);
  EXPECT_EQ(CheckCdxPage(branch, form, false), kSubCdxKeyCount);
}

}  // namespace
}  // namespace keyscope
