// Seeks on CDX page images: the leaf search that compares keys as it reads
// the entries, and the comparison with branch keys in place, against the
// page decoders and a bytewise comparison, over pages of every shape the
// format allows (sorted or not, duplicate counts shorter than the shared
// bytes, stored bytes that end in filler, keys that are prefixes of others).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/base/bytes.h"
#include "engine/cdx/cdx.h"

namespace keyscope {
namespace {

// Checks two in-place key comparisons against slow references on generated pages. RandomLeaf
// builds a leaf, the decoder turns it into keys, Probes derives search keys from them, and a plain
// scan with Bytewise names the entry where SearchLeafPage must stop. What the search leaves behind
// is compared with decoding entry by entry. Branch keys are tested one to a page, CompareBranchKey
// against Bytewise on the decoded key. The generators have constant seeds, so a failure repeats,
// but adding or moving a random draw changes the pages after it.
int Bytewise(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  const int r = n > 0 ? std::memcmp(a.data(), b.data(), n) : 0;
  if (r != 0) return r < 0 ? -1 : 1;
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

struct TForm {
  const char* name;
  TCdxKeyForm form;
};

// The forms differ in filler and in entry layout. Machine keys are padded with blanks, collated
// and number keys with zeros. Length 12 needs 4 bits per count and leaves 16 of 24 for the record
// number; length 40 needs 6 and leaves 12.
std::vector<TForm> Forms() {
  TCdxKeyForm machine;
  machine.KeyLength = 12;
  TCdxKeyForm collated = machine;
  collated.Collated = true;
  TCdxKeyForm number;
  number.KeyLength = 8;
  number.Character = false;
  TCdxKeyForm wide = machine;
  wide.KeyLength = 40;
  return {{"machine", machine}, {"collated", collated}, {"number", number}, {"wide", wide}};
}

// A leaf page of random entries: each a random duplicate count (up to the
// last key's stored bytes and beyond), trailing count and tail over a few
// byte values, the filler and a byte below it among them.
std::vector<uint8_t> RandomLeaf(std::mt19937& rng, const TCdxKeyForm& form) {
  const int keyLength = form.KeyLength;
  TLeafLayout layout = CalcLeafLayout(keyLength, 1000);
  std::vector<uint8_t> page(kCdxPageSize, 0);
  const uint8_t alphabet[] = {0x00, 0x01, ' ', 'A', 'B'};
  const int count = 1 + static_cast<int>(rng() % 40);
  // Tails are laid from the end of the area downwards while entries grow up from its start;
  // position is the lowest tail byte in use.
  int position = kCdxLeafAreaSize;
  int written = 0;
  int lastStored = 0;
  for (int i = 0; i < count; ++i) {
    int dup = i == 0 ? 0 : static_cast<int>(rng() % (keyLength + 1));
    // Mostly what a writer does: shared bytes within the last key's.
    if (rng() % 4 != 0) dup = std::min(dup, lastStored);
    // Drawn from what dup leaves, so the tail is never negative: with length 12 and dup 5, trail
    // is 0 to 7.
    const int trail = static_cast<int>(rng() % (keyLength - dup + 1));
    const int tail = keyLength - dup - trail;
    // The entry must end at or before its own tail. Stopping at the first that does not fit keeps
    // written equal to i, so record numbers run from 1 without gaps. The first entry always fits,
    // so no page is empty.
    if (position - tail < (written + 1) * layout.EntryBytes) break;
    position -= tail;
    for (int k = 0; k < tail; ++k) {
      page[kCdxLeafArea + position + k] = alphabet[rng() % sizeof alphabet];
    }
    // Record number in the low bits, then the duplicate count, then the trailing count, written
    // low byte first. With length 12, record 3, dup 2 and trail 7 give 0x720003, stored as 03 00
    // 72.
    const uint64_t v = (static_cast<uint64_t>(i + 1) & layout.RecNoMask) |
                       (static_cast<uint64_t>(dup) << layout.RecNoBits) |
                       (static_cast<uint64_t>(trail) << (layout.RecNoBits + layout.DupBits));
    for (int b = 0; b < layout.EntryBytes; ++b) {
      page[kCdxLeafArea + written * layout.EntryBytes + b] = static_cast<uint8_t>(v >> (8 * b));
    }
    ++written;
    // Key bytes from here on are filler, which a larger duplicate count carries over into the next
    // key.
    lastStored = keyLength - trail;
  }
  // The header waits for the loop because only then is the number of entries known.
  TCdxPageHeader header;
  header.Attributes = kCdxAttrLeaf;
  header.KeyCount = static_cast<int16_t>(written);
  WritePageHeader(page.data(), header);
  PutLe32(page.data() + kCdxLfRecNoMask, layout.RecNoMask);
  page[kCdxLfDupMask] = layout.DupMask;
  page[kCdxLfTrailMask] = layout.TrailMask;
  page[kCdxLfRecNoBits] = layout.RecNoBits;
  page[kCdxLfDupBits] = layout.DupBits;
  page[kCdxLfTrailBits] = layout.TrailBits;
  page[kCdxLfEntryBytes] = layout.EntryBytes;
  return page;
}

// Keys to look for: the page's keys, their neighbours and prefixes, and
// random ones; in stored form, so a character key never ends in a blank.
std::vector<std::string> Probes(std::mt19937& rng, const TCdxKeyForm& form,
                                const std::vector<TNodeEntry>& entries) {
  std::vector<std::string> probes;
  for (const TNodeEntry& e : entries) {
    probes.push_back(e.Key);
    probes.push_back(e.Key.substr(0, e.Key.size() / 2));
    if (!e.Key.empty()) probes.push_back(e.Key.substr(0, e.Key.size() - 1));
    probes.push_back(e.Key + '\x01');
    probes.push_back(e.Key + 'A');
  }
  // C is in no page, so a probe with it sorts behind any key that matches up to that byte.
  const char alphabet[] = {'\x00', '\x01', ' ', 'A', 'B', 'C'};
  for (int i = 0; i < 20; ++i) {
    std::string s(rng() % (form.KeyLength + 1), ' ');
    for (char& c : s) c = alphabet[rng() % sizeof alphabet];
    probes.push_back(s);
  }
  std::vector<std::string> stored;
  for (std::string& p : probes) {
    if (form.Character && form.Filler() == ' ') {
      while (!p.empty() && p.back() == ' ') p.pop_back();
    }
    // Number keys have a fixed length: short probes get zeros and long ones are cut, so a key with
    // 01 appended becomes the key itself. In the other forms an overlong probe is dropped.
    if (!form.Character) p.resize(static_cast<size_t>(form.KeyLength), '\0');
    if (p.size() <= static_cast<size_t>(form.KeyLength)) stored.push_back(p);
  }
  return stored;
}

TEST(CdxSearchTest, LeafSearchFindsWhatAScanOfTheDecodedPageFinds) {
  std::mt19937 rng(20270101);
  int searched = 0;
  for (const TForm& f : Forms()) {
    SCOPED_TRACE(f.name);
    for (int round = 0; round < 300; ++round) {
      const std::vector<uint8_t> page = RandomLeaf(rng, f.form);
      ASSERT_EQ(CheckCdxPage(page.data(), f.form, true), 0);
      TLeafLayout layout;
      std::vector<TNodeEntry> entries;
      ASSERT_EQ(DecodeLeafPage(page.data(), f.form, layout, entries), 0);
      if (entries.empty()) continue;
      for (const std::string& probe : Probes(rng, f.form, entries)) {
        for (bool descending : {false, true}) {
          // Without a hit the last entry is the result. The page need not be sorted, so the first
          // match in page order counts. With keys A and B and the probe AB, ascending stops at B
          // and descending at A.
          int expected = static_cast<int>(entries.size()) - 1;
          for (size_t i = 0; i < entries.size(); ++i) {
            const int r = Bytewise(probe, entries[i].Key);
            if ((descending ? -r : r) <= 0) {
              expected = static_cast<int>(i);
              break;
            }
          }
          // What decoding entry by entry leaves behind.
          uint8_t want[kCdxSearchRoll] = {};
          int wantPosition = 0;
          int32_t wantRecNo = 0;
          // Each call builds on the position and key bytes left by the one before, so no entry can
          // be skipped.
          for (int i = 0; i <= expected; ++i) {
            (void)DecodeLeafEntry(page.data(), f.form, i, wantPosition, want, wantRecNo);
          }
          uint8_t roll[kCdxSearchRoll];
          // The pattern shows up if the search leaves a key byte unwritten.
          std::memset(roll, 0xEE, sizeof roll);
          int position = 0;
          int32_t recNo = 0;
          size_t length = 0;
          const int index =
              SearchLeafPage(page.data(), f.form, probe, descending, position, roll, recNo, length);
          ASSERT_EQ(index, expected) << testing::PrintToString(probe) << " " << descending;
          EXPECT_EQ(recNo, entries[static_cast<size_t>(index)].Ref);
          EXPECT_EQ(std::string(reinterpret_cast<const char*>(roll), length),
                    entries[static_cast<size_t>(index)].Key);
          EXPECT_EQ(position, wantPosition);
          // The whole key length is compared, filler included, because the next entry's duplicate
          // count may reach into it.
          ASSERT_EQ(std::memcmp(roll, want, static_cast<size_t>(f.form.KeyLength)), 0);
          ++searched;
        }
      }
    }
  }
  // Four forms, 300 rounds, at least 20 probes and two directions make 48000 searches or more, so
  // a lower number means the loops were cut short.
  EXPECT_GT(searched, 10000);
}

TEST(CdxSearchTest, BranchKeysCompareInPlaceAsDecoded) {
  std::mt19937 rng(7);
  const char alphabet[] = {'\x00', '\x01', ' ', 'A', 'B'};
  for (const TForm& f : Forms()) {
    SCOPED_TRACE(f.name);
    const auto keyLength = static_cast<size_t>(f.form.KeyLength);
    for (int round = 0; round < 3000; ++round) {
      std::vector<uint8_t> page(kCdxPageSize, 0);
      TCdxPageHeader header;
      header.KeyCount = 1;
      WritePageHeader(page.data(), header);
      uint8_t* p = page.data() + kCdxBranchArea;
      // The random part may itself end in filler, and then a decoded character key is shorter than
      // stored.
      const size_t stored = rng() % (keyLength + 1);
      for (size_t k = 0; k < keyLength; ++k) {
        p[k] =
            k < stored ? static_cast<uint8_t>(alphabet[rng() % sizeof alphabet]) : f.form.Filler();
      }
      std::vector<TNodeEntry> entries;
      ASSERT_EQ(DecodeBranchPage(page.data(), f.form, entries), 0);
      const std::string& key = entries[0].Key;
      std::vector<std::string> probes = {key, key + '\x01', key + 'A', key + ' ',
                                         key.substr(0, key.size() / 2)};
      std::string random(rng() % (keyLength + 2), ' ');
      for (char& c : random) c = alphabet[rng() % sizeof alphabet];
      probes.push_back(random);
      for (const std::string& probe : probes) {
        if (probe.size() > keyLength) continue;
        uint8_t padded[kCdxMaxKeyLength + 8];
        std::memset(padded, f.form.Filler(), sizeof padded);
        std::memcpy(padded, probe.data(), probe.size());
        // Comparing the padded bytes alone would not do. With blank filler, the probe A 01 against
        // the key A has 01 against 20 in its second byte and looks smaller, yet the longer string
        // must sort behind its prefix. A probe with a blank appended even matches in every byte
        // and still has to give 1, which is why the probe's length is passed.
        EXPECT_EQ(CompareBranchKey(padded, probe.size(), p, f.form), Bytewise(probe, key))
            << testing::PrintToString(probe) << " " << testing::PrintToString(key);
      }
    }
  }
}

}  // namespace
}  // namespace keyscope
