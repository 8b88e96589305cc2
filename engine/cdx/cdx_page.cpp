// CDX page codec: compressed leaf pages and branch pages as byte buffers.
#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/base/bytes.h"
#include "engine/cdx/cdx.h"

namespace keyscope {

namespace {

// Accent bytes 0xF0-0xFF of a GENERAL key are stored as 0x00-0x0F: from the
// last byte back to the first that is not one.
void MapGeneralTail(uint8_t* bytes, size_t size) {
  for (size_t i = size; i > 0; --i) {
    // Only the run at the end is mapped: 60 70 F0 F2 becomes 60 70 00 02, and the weight 70 stops
    // the scan.
    if (bytes[i - 1] < 0xF0) break;
    bytes[i - 1] &= 0x0F;
  }
}

// Reading back: from the last byte back to the first weight (0x10 or more);
// the first byte is never an accent.
void RestoreGeneralTail(std::string& key) {
  RestoreGeneralBytes(reinterpret_cast<uint8_t*>(key.data()), key.size());
}

// The result is a view into the caller's text, so that text must outlive it. Shorter keys come
// back unpadded.
std::string_view CutKey(std::string_view key, int keyLength) {
  return key.substr(0, std::min(key.size(), static_cast<size_t>(keyLength)));
}

}  // namespace

void RestoreGeneralBytes(uint8_t* key, size_t size) {
  for (size_t i = size; i > 1; --i) {
    uint8_t& b = key[i - 1];
    if (b >= 0x10) break;
    b |= 0xF0;
  }
}

// Reverses the byte order: 0x11223344 becomes 0x44332211.
uint32_t SwapLong(uint32_t value) {
  return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}

// The shorter text bounds the count: "SMITH" and "SMYTHE" share 2 bytes, and an empty text shares
// none.
size_t CommonPrefixLength(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

uint32_t LowBitMask(unsigned n) {
  return n >= 32 ? ~uint32_t{0} : (uint32_t{1} << n) - 1;
}

TLeafLayout CalcLeafLayout(int keyLength, uint32_t highestRecNo) {
  // Both counts range from 0 to the key length, so each needs as many bits as that length: 4 bits
  // for 10. At least one bit is used even for length 0.
  const unsigned b = std::max(
      1u, static_cast<unsigned>(std::bit_width(static_cast<unsigned>(std::max(0, keyLength)))));
  TLeafLayout layout;
  layout.EntryBytes = 3;
  unsigned recNoBits = 24 - 2 * b;
  uint32_t mask = LowBitMask(recNoBits);
  // Entries grow by whole bytes, and each added byte goes to the record number. With key length 10
  // the start is 16 bits, up to 65535; record 70000 makes the entry 4 bytes with 24 bits. From 30
  // bits the next step is 38, while the mask stops at 32 bits.
  while (highestRecNo > mask && recNoBits < 32) {
    layout.EntryBytes += 1;
    recNoBits += 8;
    mask = LowBitMask(recNoBits);
  }
  layout.RecNoBits = static_cast<uint8_t>(recNoBits);
  layout.RecNoMask = mask;
  // This is the value for a page without entries; EncodeLeafEntries replaces it with what is left.
  layout.FreeSpace = kCdxLeafAreaSize;
  layout.DupBits = layout.TrailBits = static_cast<uint8_t>(b);
  layout.DupMask = layout.TrailMask = static_cast<uint8_t>(LowBitMask(b));
  return layout;
}

// Writes these four fields and leaves the rest of the page alone, which lets LinkLeftSibling
// change a link in place.
void WritePageHeader(uint8_t* page, const TCdxPageHeader& h) {
  PutLe16(page + kCdxPgAttributes, h.Attributes);
  PutLe16(page + kCdxPgKeyCount, static_cast<uint16_t>(h.KeyCount));
  PutLe32(page + kCdxPgLeft, static_cast<uint32_t>(h.Left));
  PutLe32(page + kCdxPgRight, static_cast<uint32_t>(h.Right));
}

namespace {

void PutLayout(uint8_t* page, const TLeafLayout& l) {
  PutLe16(page + kCdxLfFreeSpace, l.FreeSpace);
  PutLe32(page + kCdxLfRecNoMask, l.RecNoMask);
  page[kCdxLfDupMask] = l.DupMask;
  page[kCdxLfTrailMask] = l.TrailMask;
  page[kCdxLfRecNoBits] = l.RecNoBits;
  page[kCdxLfDupBits] = l.DupBits;
  page[kCdxLfTrailBits] = l.TrailBits;
  page[kCdxLfEntryBytes] = l.EntryBytes;
}

// Takes the bytes as they stand; LayoutValid must accept them before they are used to unpack
// entries.
TLeafLayout GetLayout(const uint8_t* page) {
  TLeafLayout l;
  l.FreeSpace = GetLe16(page + kCdxLfFreeSpace);
  l.RecNoMask = GetLe32(page + kCdxLfRecNoMask);
  l.DupMask = page[kCdxLfDupMask];
  l.TrailMask = page[kCdxLfTrailMask];
  l.RecNoBits = page[kCdxLfRecNoBits];
  l.DupBits = page[kCdxLfDupBits];
  l.TrailBits = page[kCdxLfTrailBits];
  l.EntryBytes = page[kCdxLfEntryBytes];
  return l;
}

// The counts share the top bits of the entry with the record number below
// them; entries are at most 8 bytes.
bool LayoutValid(const TLeafLayout& l) {
  if (l.EntryBytes < 1 || l.EntryBytes > 8) return false;
  if (l.DupBits > 8 || l.TrailBits > 8 || l.DupBits + l.TrailBits > 16) return false;
  // The three parts must fill the entry exactly, such as 16 + 4 + 4 bits in 3 bytes.
  if (l.RecNoBits + l.DupBits + l.TrailBits != 8 * l.EntryBytes) return false;
  // Masks and bit counts are stored separately on the page, so they have to agree before decoding
  // mixes the two.
  return l.RecNoMask == LowBitMask(l.RecNoBits) && l.DupMask == LowBitMask(l.DupBits) &&
         l.TrailMask == LowBitMask(l.TrailBits);
}

// 8 bytes little-endian in one load.
inline uint64_t LoadLe64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return std::endian::native == std::endian::little ? v : __builtin_bswap64(v);
}

// The lowest byte comes first: 05 00 42 reads as 0x420005.
uint64_t GetEntry(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void PutEntry(uint8_t* p, int bytes, uint64_t v) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

int16_t DecodeLeafPage(const uint8_t* page, const TCdxKeyForm& form, TLeafLayout& layout,
                       std::vector<TNodeEntry>& out) {
  const TCdxPageHeader header = ReadPageHeader(page);
  const int count = header.KeyCount;
  const int keyLength = form.KeyLength;
  if (count < 0) return kSubCdxKeyCount;
  // The caller's layout is overwritten even when the page is then found damaged.
  layout = GetLayout(page);
  // An empty page has nothing to unpack, so its layout is not checked.
  if (count == 0) return 0;
  if (!LayoutValid(layout)) return kSubCdxLeafLayout;
  const int eb = layout.EntryBytes;
  if (count * eb > kCdxLeafAreaSize) return kSubCdxKeyCount;

  uint8_t buffer[kCdxMaxKeyLength];
  std::memset(buffer, form.Filler(), sizeof buffer);
  // Entries run upward from the start of the area and key tails downward from its end, so the tail
  // of the first key lies last on the page.
  int position = kCdxLeafAreaSize;  // start of the tails read so far, from byte 24
  const int entriesEnd = count * eb;
  const uint8_t* area = page + kCdxLeafArea;
  out.reserve(out.size() + static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const uint64_t v = GetEntry(area + i * eb, eb);
    const auto recNo = static_cast<int32_t>(static_cast<uint32_t>(v & layout.RecNoMask));
    const int dup = static_cast<int>((v >> layout.RecNoBits) & layout.DupMask);
    const int trail =
        static_cast<int>((v >> (layout.RecNoBits + layout.DupBits)) & layout.TrailMask);
    // Together the two counts may not exceed the key length, or the tail length below would be
    // negative.
    if (dup > keyLength || trail > keyLength || dup + trail > keyLength) return kSubCdxLeafEntry;
    // The first key has no predecessor to share bytes with.
    if (i == 0 && dup > 0) return kSubCdxDupCount;
    const int tail = keyLength - dup - trail;
    position -= tail;
    // A tail that reaches into the entries means that the counts do not match the page.
    if (position < entriesEnd) return kSubCdxLeafEntry;
    // The buffer still holds the previous key, so its first dup bytes are already in place. With
    // key length 10, "SMITH" followed by dup 2, trail 4 and the tail "YTHE" gives "SMYTHE".
    std::memcpy(buffer + dup, area + position, static_cast<size_t>(tail));
    const int stored = keyLength - trail;
    std::string key;
    if (form.Character) {
      key.assign(reinterpret_cast<const char*>(buffer), static_cast<size_t>(stored));
      if (form.General) {
        RestoreGeneralTail(key);
      } else if (form.Filler() == ' ') {
        while (!key.empty() && key.back() == ' ') key.pop_back();
      }
    }
    // What follows the stored bytes is filler, also for the next key's
    // duplicate count.
    std::memset(buffer + stored, form.Filler(), static_cast<size_t>(trail));
    // Keys that are not text keep their full length, as trailing filler is part of their value.
    if (!form.Character)
      key.assign(reinterpret_cast<const char*>(buffer), static_cast<size_t>(keyLength));
    TNodeEntry e;
    // A leaf entry has just a record number, so both fields receive it.
    e.Aux = e.Ref = recNo;
    e.Key = std::move(key);
    out.push_back(std::move(e));
  }
  return 0;
}

int16_t CheckCdxPage(const uint8_t* page, const TCdxKeyForm& form, bool leaf) {
  const int count = ReadPageHeader(page).KeyCount;
  const int keyLength = form.KeyLength;
  if (!leaf) {
    return count < 0 || count * (keyLength + 8) > kCdxBranchAreaSize ? kSubCdxKeyCount : 0;
  }
  if (count < 0) return kSubCdxKeyCount;
  if (count == 0) return 0;
  const TLeafLayout layout = GetLayout(page);
  if (!LayoutValid(layout)) return kSubCdxLeafLayout;
  const int eb = layout.EntryBytes;
  if (count * eb > kCdxLeafAreaSize) return kSubCdxKeyCount;
  // Counts in range; then, as the tails only grow down, the last one's
  // start tells whether any ran into the entries.
  const unsigned recNoBits = layout.RecNoBits;
  const unsigned trailShift = layout.RecNoBits + layout.DupBits;
  const unsigned dupMask = layout.DupMask;
  const unsigned trailMask = layout.TrailMask;
  const uint8_t* area = page + kCdxLeafArea;
  const int wide = (kCdxPageSize - kCdxLeafArea - 8) / eb + 1;  // whole 8-byte loads below
  int position = kCdxLeafAreaSize;
  for (int i = 0; i < count; ++i) {
    const uint64_t v = i < wide ? LoadLe64(area + i * eb) : GetEntry(area + i * eb, eb);
    const auto dup = static_cast<int>((v >> recNoBits) & dupMask);
    const auto trail = static_cast<int>((v >> trailShift) & trailMask);
    if (dup + trail > keyLength) return kSubCdxLeafEntry;
    if (i == 0 && dup > 0) return kSubCdxDupCount;
    position -= keyLength - dup - trail;
  }
  return position < count * eb ? kSubCdxLeafEntry : 0;
}

size_t DecodeLeafEntry(const uint8_t* page, const TCdxKeyForm& form, int index, int& position,
                       uint8_t* roll, int32_t& recNo) {
  const TLeafLayout layout = GetLayout(page);
  const int keyLength = form.KeyLength;
  const int eb = layout.EntryBytes;
  // The first entry has no duplicate bytes: it sets every byte of roll
  // up to the key length.
  if (index == 0) position = kCdxLeafAreaSize;
  const uint8_t* area = page + kCdxLeafArea;
  const uint64_t v = GetEntry(area + index * eb, eb);
  recNo = static_cast<int32_t>(static_cast<uint32_t>(v & layout.RecNoMask));
  const int dup = static_cast<int>((v >> layout.RecNoBits) & layout.DupMask);
  const int trail = static_cast<int>((v >> (layout.RecNoBits + layout.DupBits)) & layout.TrailMask);
  const int tail = keyLength - dup - trail;
  position -= tail;
  std::memcpy(roll + dup, area + position, static_cast<size_t>(tail));
  const int stored = keyLength - trail;
  std::memset(roll + stored, form.Filler(), static_cast<size_t>(trail));
  if (!form.Character) return static_cast<size_t>(keyLength);
  size_t length = static_cast<size_t>(stored);
  if (form.Filler() == ' ') {
    while (length > 0 && roll[length - 1] == ' ') --length;
  }
  return length;
}

namespace {

inline uint64_t Load8(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

inline void Store8(uint8_t* p, uint64_t v) {
  std::memcpy(p, &v, 8);
}

// The first index from `from` on, up to n, where a and b differ (n when
// they do not).
inline size_t MatchFrom(const uint8_t* a, const uint8_t* b, size_t from, size_t n) {
  size_t i = from;
  for (; i + 8 <= n; i += 8) {
    const uint64_t x = Load8(a + i) ^ Load8(b + i);
    if (x != 0) {
      const int bit =
          std::endian::native == std::endian::little ? std::countr_zero(x) : std::countl_zero(x);
      return i + static_cast<size_t>(bit / 8);
    }
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

inline bool AnyOtherThan(const uint8_t* p, size_t from, size_t to, uint8_t filler) {
  const uint64_t fill8 = filler * 0x0101010101010101u;
  size_t i = from;
  for (; i + 8 <= to; i += 8) {
    if (Load8(p + i) != fill8) return true;
  }
  for (; i < to; ++i) {
    if (p[i] != filler) return true;
  }
  return false;
}

// An entry of eb bytes at p, inside a page that ends at end.
inline uint64_t LoadEntry(const uint8_t* p, int eb, const uint8_t* end) {
  return p + 8 <= end ? LoadLe64(p) : GetEntry(p, eb);
}

// SearchLeafPage decoding every key into roll as it goes.
int SearchLeafDecoding(const uint8_t* page, const TCdxKeyForm& form, std::string_view key,
                       bool descending, int& position, uint8_t* roll, int32_t& recNo,
                       size_t& length) {
  const TLeafLayout layout = GetLayout(page);
  const int count = ReadPageHeader(page).KeyCount;
  const int eb = layout.EntryBytes;
  const unsigned recNoBits = layout.RecNoBits;
  const unsigned trailShift = layout.RecNoBits + layout.DupBits;
  const uint64_t recNoMask = layout.RecNoMask;
  const unsigned dupMask = layout.DupMask;
  const unsigned trailMask = layout.TrailMask;
  const auto keyLength = static_cast<size_t>(form.KeyLength);
  const uint8_t filler = form.Filler();
  const uint64_t fill8 = filler * 0x0101010101010101u;
  const bool trimBlanks = form.Character && filler == ' ';
  const auto* target = reinterpret_cast<const uint8_t*>(key.data());
  const size_t targetLength = key.size();
  const uint8_t* area = page + kCdxLeafArea;
  const uint8_t* pageEnd = page + kCdxPageSize;
  int pos = kCdxLeafAreaSize;
  // Leading bytes the last key shares with key: an entry's first dup bytes
  // are the last key's, so that many of them need no comparing.
  size_t match = 0;
  for (int i = 0;; ++i) {
    const uint64_t v = LoadEntry(area + i * eb, eb, pageEnd);
    const auto dup = static_cast<size_t>((v >> recNoBits) & dupMask);
    const auto trail = static_cast<size_t>((v >> trailShift) & trailMask);
    const size_t stored = keyLength - trail;
    const size_t tail = stored - dup;
    pos -= static_cast<int>(tail);
    const uint8_t* from = area + pos;
    uint8_t* into = roll + dup;
    if (pos + static_cast<int>((tail + 7) & ~size_t{7}) <= kCdxLeafAreaSize) {
      for (size_t k = 0; k < tail; k += 8) Store8(into + k, Load8(from + k));
    } else {
      std::memcpy(into, from, tail);
    }
    for (size_t k = stored; k < keyLength; k += 8) Store8(roll + k, fill8);
    size_t entryLength = form.Character ? stored : keyLength;
    if (trimBlanks) {
      while (entryLength > 0 && roll[entryLength - 1] == ' ') --entryLength;
    }
    const size_t n = std::min(targetLength, entryLength);
    const size_t m = MatchFrom(target, roll, std::min({match, dup, n}), n);
    int r = 0;
    if (m < n) {
      r = target[m] < roll[m] ? -1 : 1;
    } else if (targetLength != entryLength) {
      r = targetLength < entryLength ? -1 : 1;
    }
    if (descending) r = -r;
    if (r <= 0 || i == count - 1) {
      position = pos;
      recNo = static_cast<int32_t>(static_cast<uint32_t>(v & recNoMask));
      length = entryLength;
      return i;
    }
    match = m;
  }
}

// The layout fields of a leaf page, unpacked for a loop over its entries.
struct TLeafFields {
  explicit TLeafFields(const uint8_t* page) {
    const TLeafLayout l = GetLayout(page);
    EntryBytes = l.EntryBytes;
    RecNoBits = l.RecNoBits;
    TrailShift = l.RecNoBits + l.DupBits;
    RecNoMask = l.RecNoMask;
    DupMask = l.DupMask;
    TrailMask = l.TrailMask;
  }
  int EntryBytes;
  unsigned RecNoBits, TrailShift;
  uint64_t RecNoMask;
  unsigned DupMask, TrailMask;
};

// Keys are compared as the entries are read, without decoding them: an
// entry's first dup bytes are the last key's, so when the last key differed
// from key at a byte below dup, this key differs from it there in the same
// way; otherwise the entry's own bytes on the page decide. Only the key
// found is decoded into roll, from the entries that last set each of its
// bytes. kCharacter: keys end with their stored bytes (else they keep the
// key length); kTrim: and lose trailing blanks. What needs the bytes of an
// earlier key beyond what key tells (blanks at the end of stored bytes, a
// duplicate count past the end of the last key) goes to SearchLeafDecoding.
template <bool kCharacter, bool kTrim>
int SearchLeafLazy(const uint8_t* page, const TCdxKeyForm& form, std::string_view key,
                   bool descending, int& position, uint8_t* roll, int32_t& recNo, size_t& length) {
  const TLeafFields f(page);
  const int last = ReadPageHeader(page).KeyCount - 1;
  const int eb = f.EntryBytes;
  const auto keyLength = static_cast<size_t>(form.KeyLength);
  const uint8_t filler = form.Filler();
  const auto* target = reinterpret_cast<const uint8_t*>(key.data());
  const size_t targetLength = key.size();
  const uint8_t* area = page + kCdxLeafArea;
  // Entries below this one are read by a whole 8-byte load.
  const int wide = (kCdxPageSize - kCdxLeafArea - 8) / eb + 1;
  auto entry = [&](int k) {
    const uint8_t* at = area + k * eb;
    return k < wide ? LoadLe64(at) : GetEntry(at, eb);
  };
  int pos = kCdxLeafAreaSize;
  // The last key: how far it matched key; byteDecided: up to a byte where
  // they differ, and an entry that shares more than match bytes with it
  // compares as it did (below skipAbove); else up to the end of either.
  size_t match = 0;
  bool byteDecided = false;
  size_t skipAbove = SIZE_MAX;
  size_t lastLength = 0;
  int i = 0;
  uint64_t v = 0;
  int found = 1;  // the comparison of key with the last key decided in full
  for (;; ++i) {
    v = entry(i);
    const auto dup = static_cast<size_t>((v >> f.RecNoBits) & f.DupMask);
    const auto stored = keyLength - static_cast<size_t>((v >> f.TrailShift) & f.TrailMask);
    const size_t tail = stored - dup;
    pos -= static_cast<int>(tail);
    if (dup > skipAbove) {
      if (i == last) break;
      continue;
    }
    const uint8_t* own = area + pos;  // the key's bytes from dup on
    size_t entryLength = kCharacter ? stored : keyLength;
    int r = 0;
    if (match < dup) {
      // The bytes of the last key from match to dup are unknown; only its
      // length tells this key's.
      if (kTrim && (tail == 0 || own[tail - 1] == ' ')) {
        if (tail > 0 || byteDecided || stored < lastLength) {
          return SearchLeafDecoding(page, form, key, descending, position, roll, recNo, length);
        }
        entryLength = lastLength;
      }
      if (byteDecided) {
        // The last key's differing byte was a blank (it may have ended the
        // key); this key goes on past it.
        r = descending ? -1 : 1;
      } else {
        if (match != targetLength) {
          return SearchLeafDecoding(page, form, key, descending, position, roll, recNo, length);
        }
        // key ended within the bytes shared with the last key.
        match = std::min(targetLength, entryLength);
        r = targetLength == entryLength ? 0 : (targetLength < entryLength ? -1 : 1);
      }
    } else {
      // The key is key's first dup bytes, then its own.
      if (kTrim) {
        while (entryLength > dup && own[entryLength - dup - 1] == ' ') --entryLength;
        if (entryLength == dup) {
          while (entryLength > 0 && target[entryLength - 1] == ' ') --entryLength;
        }
      }
      const size_t n = std::min(targetLength, entryLength);
      size_t m = n;
      if (dup < n) {
        const size_t inTail = std::min(n, stored);
        m = dup + MatchFrom(target + dup, own, 0, inTail - dup);
        // Filler after the stored bytes of a number or date key.
        if (!kCharacter && m == inTail) {
          while (m < n && target[m] == filler) ++m;
        }
      }
      match = m;
      byteDecided = m < n;
      skipAbove = SIZE_MAX;
      if (byteDecided) {
        const uint8_t b = m < stored ? own[m - dup] : filler;
        r = target[m] < b ? -1 : 1;
        if (!kTrim || b != ' ') skipAbove = m;
      } else {
        r = targetLength == entryLength ? 0 : (targetLength < entryLength ? -1 : 1);
      }
    }
    if (descending) r = -r;
    lastLength = entryLength;
    found = r;
    if (r <= 0 || i == last) break;
  }
  position = pos;
  recNo = static_cast<int32_t>(static_cast<uint32_t>(v & f.RecNoMask));
  if (found == 0) {
    // The key itself, then filler.
    std::memcpy(roll, target, targetLength);
    std::memset(roll + targetLength, filler, keyLength - targetLength);
    length = targetLength;
    return i;
  }
  // The key found into roll: each byte from the last entry up to it that
  // set it (the first entry sets them all).
  size_t need = keyLength;
  size_t foundLength = keyLength;
  for (int k = i; need > 0; --k) {
    const uint64_t w = k == i ? v : entry(k);
    const auto dup = static_cast<size_t>((w >> f.RecNoBits) & f.DupMask);
    const auto stored = keyLength - static_cast<size_t>((w >> f.TrailShift) & f.TrailMask);
    if (k == i) foundLength = stored;
    if (dup < need) {
      const size_t to = std::min(need, stored);
      if (to > dup) std::memcpy(roll + dup, area + pos, to - dup);
      if (stored < need) std::memset(roll + stored, filler, need - stored);
      need = dup;
    }
    pos += static_cast<int>(stored - dup);
  }
  if (!kCharacter) foundLength = keyLength;
  if (kTrim) {
    while (foundLength > 0 && roll[foundLength - 1] == ' ') --foundLength;
  }
  length = foundLength;
  return i;
}

}  // namespace

int SearchLeafPage(const uint8_t* page, const TCdxKeyForm& form, std::string_view key,
                   bool descending, int& position, uint8_t* roll, int32_t& recNo, size_t& length) {
  if (!form.Character) {
    return SearchLeafLazy<false, false>(page, form, key, descending, position, roll, recNo, length);
  }
  if (form.Filler() == ' ') {
    return SearchLeafLazy<true, true>(page, form, key, descending, position, roll, recNo, length);
  }
  return SearchLeafLazy<true, false>(page, form, key, descending, position, roll, recNo, length);
}

namespace {

inline int ComparePadded(const uint8_t* padded, size_t length, const uint8_t* p,
                         const TCdxKeyForm& form) {
  const auto keyLength = static_cast<size_t>(form.KeyLength);
  // The first byte where the padded key and the entry's bytes differ; the
  // 8-byte words stay inside the entry, whose record and child follow.
  size_t m = keyLength;
  for (size_t w = 0; w < keyLength; w += 8) {
    const uint64_t x = Load8(padded + w) ^ Load8(p + w);
    if (x != 0) {
      const int bit =
          std::endian::native == std::endian::little ? std::countr_zero(x) : std::countl_zero(x);
      m = std::min(keyLength, w + static_cast<size_t>(bit / 8));
      break;
    }
  }
  const uint8_t filler = form.Filler();
  if (m == keyLength) {
    // Equal padded: a number key that is shorter is a prefix; a character
    // key that ends in filler is the entry's key and more.
    if (!form.Character) return length == keyLength ? 0 : -1;
    return length == 0 || padded[length - 1] != filler ? 0 : 1;
  }
  // Past the key's end the entry goes on: the key is a prefix.
  if (m >= length) return -1;
  // The entry's filler below a byte of the key: that byte decides unless
  // the entry's key ended before it.
  if (form.Character && p[m] == filler && padded[m] < filler) {
    return AnyOtherThan(p, m + 1, keyLength, filler) ? -1 : 1;
  }
  return padded[m] < p[m] ? -1 : 1;
}

}  // namespace

int CompareBranchKey(const uint8_t* padded, size_t length, const uint8_t* p,
                     const TCdxKeyForm& form) {
  return ComparePadded(padded, length, p, form);
}

int SearchBranchPage(const uint8_t* page, const TCdxKeyForm& form, const uint8_t* padded,
                     size_t length, bool descending) {
  const uint8_t* area = page + kCdxBranchArea;
  const int entrySize = form.KeyLength + 8;
  int lo = 0, hi = ReadPageHeader(page).KeyCount - 1;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    int r = ComparePadded(padded, length, area + mid * entrySize, form);
    if (descending) r = -r;
    if (r > 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

int16_t DecodeBranchPage(const uint8_t* page, const TCdxKeyForm& form,
                         std::vector<TNodeEntry>& out) {
  const TCdxPageHeader header = ReadPageHeader(page);
  const int count = header.KeyCount;
  const int entrySize = form.KeyLength + 8;
  // This bound keeps the fixed-size entries read below inside the page.
  if (count < 0 || count * entrySize > kCdxBranchAreaSize) return kSubCdxKeyCount;
  out.reserve(out.size() + static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const uint8_t* p = page + kCdxBranchArea + i * entrySize;
    std::string key(reinterpret_cast<const char*>(p), static_cast<size_t>(form.KeyLength));
    if (form.Character) {
      const char filler = static_cast<char>(form.Filler());
      while (!key.empty() && key.back() == filler) key.pop_back();
      // The padding has to be gone first, since a padding byte below 0x10 would be turned into an
      // accent.
      if (form.General) RestoreGeneralTail(key);
    }
    TNodeEntry e;
    // Both numbers in a branch entry have their highest byte first, unlike the header and the leaf
    // entries. The record number comes before the child page.
    e.Aux = static_cast<int32_t>(GetBe32(p + form.KeyLength));
    e.Ref = static_cast<int32_t>(GetBe32(p + form.KeyLength + 4));
    e.Key = std::move(key);
    out.push_back(std::move(e));
  }
  return 0;
}

int TLeafTail::Bytes() const {
  // These are the bytes that the page really stores: length 10, dup 2 and trail 4 leave 4.
  return KeyLength - Dup - Trail;
}

TLeafTail LeafTail(const TCdxKeyForm& form, std::string_view key, const std::string_view* prev) {
  TLeafTail t;
  t.KeyLength = form.KeyLength;
  key = CutKey(key, form.KeyLength);
  if (form.Character && (form.General || form.Collated)) {
    t.Trail = form.KeyLength - static_cast<int>(key.size());
  } else {
    // Trailing filler only: a number such as 1.0000000000000002 keeps its
    // low bytes behind its interior zeros.
    const char filler = static_cast<char>(form.Filler());
    size_t end = key.size();
    while (end > 0 && key[end - 1] == filler) --end;
    t.Trail = form.KeyLength - static_cast<int>(end);
  }
  if (prev != nullptr) {
    const std::string_view before = CutKey(*prev, form.KeyLength);
    size_t dup = CommonPrefixLength(key, before);
    // The previous key counts with its trailing filler, as Harbour counts.
    if (dup == before.size())
      while (dup < key.size() && static_cast<uint8_t>(key[dup]) == form.Filler()) ++dup;
    t.Dup = std::min(static_cast<int>(dup), form.KeyLength - t.Trail);
  }
  return t;
}

int LeafSplitCount(const TCdxKeyForm& form, const TLeafLayout& layout,
                   const TNodeEntry* const* entries, int count) {
  int total = 0;
  int lower = 0;
  for (int i = 0; i < count; ++i) {
    std::string_view key = CutKey(entries[i]->Key, form.KeyLength);
    int dup = 0;
    if (i > 0)
      dup = static_cast<int>(CommonPrefixLength(key, CutKey(entries[i - 1]->Key, form.KeyLength)));
    // Trailing filler inside the key is not deducted, so the sum is never below what
    // EncodeLeafEntries needs for the same entries.
    total += static_cast<int>(key.size()) - dup + layout.EntryBytes;
    // The sum grows with each entry, so this counts the leading entries that stay under the split
    // mark.
    if (total < kCdxLeafSplitBytes) ++lower;
  }
  if (total < kCdxLeafAreaSize) return count;
  // At least one entry goes to the lower part and, with two or more entries, at least one stays
  // behind. This holds even if the first key alone passes the split mark.
  return std::clamp(lower, 1, std::max(1, count - 1));
}

bool EncodeLeafEntries(uint8_t* page, const TCdxKeyForm& form, TLeafLayout& layout,
                       const TNodeEntry* const* entries, int count) {
  uint8_t* area = page + kCdxLeafArea;
  std::memset(area, 0, kCdxLeafAreaSize);
  const int eb = layout.EntryBytes;
  int position = kCdxLeafAreaSize;
  int free = kCdxLeafAreaSize;
  std::string_view prev;
  for (int i = 0; i < count; ++i) {
    std::string_view key = CutKey(entries[i]->Key, form.KeyLength);
    // The first key on a page gets no predecessor, so it is stored without shared bytes, as
    // DecodeLeafPage demands.
    const TLeafTail t = LeafTail(form, key, i > 0 ? &prev : nullptr);
    const int bytes = t.Bytes();
    // Checked before writing, so that entries and tails cannot meet. The layout is not yet on the
    // page when this fails.
    if (free < eb + bytes) return false;
    free -= eb + bytes;
    // The record number takes the low bits, then dup, then trail. Record 5, dup 2 and trail 4 with
    // 16 and 4 bits give 0x420005.
    const uint64_t v =
        (static_cast<uint64_t>(static_cast<uint32_t>(entries[i]->Ref)) & layout.RecNoMask) |
        (static_cast<uint64_t>(t.Dup) << layout.RecNoBits) |
        (static_cast<uint64_t>(t.Trail) << (layout.RecNoBits + layout.DupBits));
    PutEntry(area + i * eb, eb, v);
    position -= bytes;
    for (int k = 0; k < bytes; ++k) {
      const size_t at = static_cast<size_t>(t.Dup + k);
      area[position + k] = at < key.size() ? static_cast<uint8_t>(key[at]) : form.Filler();
    }
    // The accents are mapped on the page, not in the key, so the next comparison with prev still
    // sees the original bytes.
    if (form.Character && form.General) MapGeneralTail(area + position, static_cast<size_t>(bytes));
    prev = key;
  }
  // The free space is known only after the last entry, so the layout goes to the page at the end.
  // The caller's copy changes too.
  layout.FreeSpace = static_cast<uint16_t>(free);
  PutLayout(page, layout);
  return true;
}

TCdxLeafWriter::TCdxLeafWriter(const TCdxKeyForm& form, const TLeafLayout& layout)
    : form_(form), layout_(layout) {
  prev_.resize(static_cast<size_t>(std::max(form.KeyLength, 0)));
  // Filler bytes past a key's end stand for its trailing count unless the
  // form keeps every byte of the key.
  trimFiller_ = !(form.Character && (form.General || form.Collated));
  Reset();
}

void TCdxLeafWriter::Reset() {
  std::memset(page_, 0, sizeof page_);
  count_ = 0;
  position_ = free_ = kCdxLeafAreaSize;
  prevSize_ = 0;
}

bool TCdxLeafWriter::Append(int32_t recNo, std::string_view key) {
  // As LeafTail and EncodeLeafEntries encode the entry, in one pass.
  const size_t keyLength = prev_.size();
  const auto* k = reinterpret_cast<const uint8_t*>(key.data());
  const size_t size = std::min(key.size(), keyLength);
  size_t end = size;
  if (trimFiller_) {
    const uint8_t filler = form_.Filler();
    const uint64_t fill8 = 0x0101010101010101ull * filler;
    for (uint64_t w; end >= 8 && (std::memcpy(&w, k + end - 8, 8), w == fill8);) end -= 8;
    while (end > 0 && k[end - 1] == filler) --end;
  }
  size_t dup = 0;
  if (count_ > 0) {
    const auto* p = reinterpret_cast<const uint8_t*>(prev_.data());
    size_t n = std::min(size, prevSize_);
    for (; dup + 8 <= n; dup += 8) {
      uint64_t x, y;
      std::memcpy(&x, k + dup, 8);
      std::memcpy(&y, p + dup, 8);
      if (x != y) {
        dup += static_cast<size_t>(std::countr_zero(x ^ y) / 8);
        n = dup;
        break;
      }
    }
    while (dup < n && k[dup] == p[dup]) ++dup;
    // The previous key counts with its trailing filler, as Harbour counts.
    if (dup == prevSize_)
      while (dup < end && k[dup] == form_.Filler()) ++dup;
    dup = std::min(dup, end);
  }
  const int eb = layout_.EntryBytes;
  const int bytes = static_cast<int>(end - dup);
  if (free_ < eb + bytes) return false;
  free_ -= eb + bytes;
  const auto trail = static_cast<uint64_t>(keyLength - end);
  uint64_t v = (static_cast<uint64_t>(static_cast<uint32_t>(recNo)) & layout_.RecNoMask) |
               (static_cast<uint64_t>(dup) << layout_.RecNoBits) |
               (trail << (layout_.RecNoBits + layout_.DupBits));
  uint8_t* area = page_ + kCdxLeafArea;
  uint8_t* entry = area + count_ * eb;
  position_ -= bytes;
  if (count_ * eb + 8 <= position_) {
    // Room for a whole word before the tails: the bytes past the entry are
    // free space, zero.
    PutLe64(entry, v);
  } else {
    for (int i = 0; i < eb; ++i, v >>= 8) entry[i] = static_cast<uint8_t>(v);
  }
  uint8_t* tail = area + position_;
  for (int i = 0; i < bytes; ++i) tail[i] = k[dup + static_cast<size_t>(i)];
  if (form_.Character && form_.General) MapGeneralTail(tail, static_cast<size_t>(bytes));
  std::memcpy(prev_.data(), k, size);
  prevSize_ = size;
  ++count_;
  return true;
}

const uint8_t* TCdxLeafWriter::Finish(const TCdxPageHeader& header) {
  WritePageHeader(page_, header);
  TLeafLayout layout = layout_;
  layout.FreeSpace = static_cast<uint16_t>(free_);
  PutLayout(page_, layout);
  return page_;
}

void EncodeBranchEntries(uint8_t* page, const TCdxKeyForm& form, const TNodeEntry* const* entries,
                         int count) {
  const int entrySize = form.KeyLength + 8;
  // Past the entries the page is zero, as Harbour leaves it.
  std::memset(page + kCdxBranchArea, 0, kCdxBranchAreaSize);
  count = std::min(count, kCdxBranchAreaSize / entrySize);
  for (int i = 0; i < count; ++i) {
    uint8_t* p = page + kCdxBranchArea + i * entrySize;
    std::string_view key = CutKey(entries[i]->Key, form.KeyLength);
    std::memset(p, form.Filler(), static_cast<size_t>(form.KeyLength));
    std::memcpy(p, key.data(), key.size());
    if (form.Character && form.General) MapGeneralTail(p, key.size());
    PutBe32(p + form.KeyLength, static_cast<uint32_t>(entries[i]->Aux));
    PutBe32(p + form.KeyLength + 4, static_cast<uint32_t>(entries[i]->Ref));
  }
}

void MakeEmptyLeaf(uint8_t* page, int keyLength, uint16_t attributes) {
  std::memset(page, 0, kCdxPageSize);
  TCdxPageHeader h;
  h.Attributes = attributes;
  WritePageHeader(page, h);
  // With 0 as highest record number the entries start at 3 bytes. WriteLeafNode works out the
  // layout anew on each write, so this one does not bind later keys.
  PutLayout(page, CalcLeafLayout(keyLength, 0));
}

std::string NumberKey(double value) {
  return OrderedDoubleKey(value == 0 ? 0.0 : value);  // -0 is the key of 0, as FoxPro stores it
}

}  // namespace keyscope
