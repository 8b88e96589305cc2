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
    if (bytes[i - 1] < 0xF0) break;
    bytes[i - 1] &= 0x0F;
  }
}

// Reading back: from the last byte back to the first weight (0x10 or more);
// the first byte is never an accent.
void RestoreGeneralTail(std::string& key) {
  RestoreGeneralBytes(reinterpret_cast<uint8_t*>(key.data()), key.size());
}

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

uint32_t SwapLong(uint32_t value) {
  return (value >> 24) | ((value >> 8) & 0xFF00u) | ((value << 8) & 0xFF0000u) | (value << 24);
}

size_t CommonPrefixLength(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

uint32_t LowBitMask(unsigned n) {
  uint32_t mask = 0;
  for (unsigned i = 0; i < n && i < 32; ++i) mask = (mask << 1) | 1u;
  return mask;
}

TLeafLayout CalcLeafLayout(int keyLength, uint32_t highestRecNo) {
  const unsigned b = std::max(
      1u, static_cast<unsigned>(std::bit_width(static_cast<unsigned>(std::max(0, keyLength)))));
  TLeafLayout layout;
  layout.EntryBytes = 3;
  unsigned recNoBits = 24 - 2 * b;
  uint32_t mask = LowBitMask(recNoBits);
  while (highestRecNo > mask && recNoBits < 32) {
    layout.EntryBytes += 1;
    recNoBits += 8;
    mask = LowBitMask(recNoBits);
  }
  layout.RecNoBits = static_cast<uint8_t>(recNoBits);
  layout.RecNoMask = mask;
  layout.FreeSpace = kCdxLeafAreaSize;
  layout.DupBits = layout.TrailBits = static_cast<uint8_t>(b);
  layout.DupMask = layout.TrailMask = static_cast<uint8_t>(LowBitMask(b));
  return layout;
}

TCdxPageHeader ReadPageHeader(const uint8_t* page) {
  TCdxPageHeader h;
  h.Attributes = GetLe16(page + kCdxPgAttributes);
  h.KeyCount = static_cast<int16_t>(GetLe16(page + kCdxPgKeyCount));
  h.Left = static_cast<int32_t>(GetLe32(page + kCdxPgLeft));
  h.Right = static_cast<int32_t>(GetLe32(page + kCdxPgRight));
  return h;
}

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
  if (l.RecNoBits + l.DupBits + l.TrailBits != 8 * l.EntryBytes) return false;
  return l.RecNoMask == LowBitMask(l.RecNoBits) && l.DupMask == LowBitMask(l.DupBits) &&
         l.TrailMask == LowBitMask(l.TrailBits);
}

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
  layout = GetLayout(page);
  if (count == 0) return 0;
  if (!LayoutValid(layout)) return kSubCdxLeafLayout;
  const int eb = layout.EntryBytes;
  if (count * eb > kCdxLeafAreaSize) return kSubCdxKeyCount;

  uint8_t buffer[kCdxMaxKeyLength];
  std::memset(buffer, form.Filler(), sizeof buffer);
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
    if (dup > keyLength || trail > keyLength || dup + trail > keyLength) return kSubCdxLeafEntry;
    if (i == 0 && dup > 0) return kSubCdxDupCount;
    const int tail = keyLength - dup - trail;
    position -= tail;
    if (position < entriesEnd) return kSubCdxLeafEntry;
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
    if (!form.Character)
      key.assign(reinterpret_cast<const char*>(buffer), static_cast<size_t>(keyLength));
    TNodeEntry e;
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
  int position = kCdxLeafAreaSize;
  const uint8_t* area = page + kCdxLeafArea;
  for (int i = 0; i < count; ++i) {
    const uint64_t v = GetEntry(area + i * eb, eb);
    const int dup = static_cast<int>((v >> layout.RecNoBits) & layout.DupMask);
    const int trail =
        static_cast<int>((v >> (layout.RecNoBits + layout.DupBits)) & layout.TrailMask);
    if (dup > keyLength || trail > keyLength || dup + trail > keyLength) return kSubCdxLeafEntry;
    if (i == 0 && dup > 0) return kSubCdxDupCount;
    position -= keyLength - dup - trail;
    if (position < count * eb) return kSubCdxLeafEntry;
  }
  return 0;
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

int16_t DecodeBranchPage(const uint8_t* page, const TCdxKeyForm& form,
                         std::vector<TNodeEntry>& out) {
  const TCdxPageHeader header = ReadPageHeader(page);
  const int count = header.KeyCount;
  const int entrySize = form.KeyLength + 8;
  if (count < 0 || count * entrySize > kCdxBranchAreaSize) return kSubCdxKeyCount;
  out.reserve(out.size() + static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const uint8_t* p = page + kCdxBranchArea + i * entrySize;
    std::string key(reinterpret_cast<const char*>(p), static_cast<size_t>(form.KeyLength));
    if (form.Character) {
      const char filler = static_cast<char>(form.Filler());
      while (!key.empty() && key.back() == filler) key.pop_back();
      if (form.General) RestoreGeneralTail(key);
    }
    TNodeEntry e;
    e.Aux = static_cast<int32_t>(GetBe32(p + form.KeyLength));
    e.Ref = static_cast<int32_t>(GetBe32(p + form.KeyLength + 4));
    e.Key = std::move(key);
    out.push_back(std::move(e));
  }
  return 0;
}

int TLeafTail::Bytes() const {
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
    const int dup = static_cast<int>(CommonPrefixLength(key, CutKey(*prev, form.KeyLength)));
    t.Dup = std::min(dup, form.KeyLength - t.Trail);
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
    total += static_cast<int>(key.size()) - dup + layout.EntryBytes;
    if (total < kCdxLeafSplitBytes) ++lower;
  }
  if (total < kCdxLeafAreaSize) return count;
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
    const TLeafTail t = LeafTail(form, key, i > 0 ? &prev : nullptr);
    const int bytes = t.Bytes();
    if (free < eb + bytes) return false;
    free -= eb + bytes;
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
    if (form.Character && form.General) MapGeneralTail(area + position, static_cast<size_t>(bytes));
    prev = key;
  }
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
  std::memset(page + kCdxBranchArea, form.Filler(), kCdxBranchAreaSize);
  count = std::min(count, kCdxBranchAreaSize / entrySize);
  for (int i = 0; i < count; ++i) {
    uint8_t* p = page + kCdxBranchArea + i * entrySize;
    std::string_view key = CutKey(entries[i]->Key, form.KeyLength);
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
  PutLayout(page, CalcLeafLayout(keyLength, 0));
}

std::string NumberKey(double value) {
  return OrderedDoubleKey(value);
}

}  // namespace keyscope
