// The NDX page codec: one node block to and from its entries, and the keys'
// stored forms, over byte buffers only. Counts and child references are
// checked before they are trusted; damage is returned as a kSubNdx* code.
#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "engine/base/bytes.h"
#include "engine/base/text.h"
#include "engine/ndx/ndx.h"

namespace keyscope {

// A negative zero is the key of 0: xBase64 compares the doubles, so the two
// are equal keys (its builder stores the sign; TNdxBuilder does too).
std::string NdxKeyImage(double value) {
  return OrderedDoubleKey(value == 0 ? 0.0 : value);
}

double NdxImageValue(std::string_view image) {
  return OrderedDoubleValue(image);
}

std::string DecodeNdxKey(const uint8_t* stored, const TNdxPageForm& form) {
  if (form.Numeric) return NdxKeyImage(std::bit_cast<double>(GetLe64(stored)));
  std::string key(reinterpret_cast<const char*>(stored), static_cast<size_t>(form.KeyLength));
  TrimRight(key);
  return key;
}

void EncodeNdxKey(uint8_t* dest, std::string_view key, const TNdxPageForm& form) {
  if (form.Numeric) {
    if (!key.empty()) PutLe64(dest, std::bit_cast<uint64_t>(OrderedDoubleValue(key)));
    return;
  }
  size_t n = std::min(key.size(), static_cast<size_t>(form.KeyLength));
  std::memcpy(dest, key.data(), n);
  std::memset(dest + n, ' ', static_cast<size_t>(form.KeyLength) - n);
}

int16_t CheckNdxPage(const uint8_t* page, int32_t pageNo, const TNdxPageForm& form,
                     const std::function<bool(int32_t)>& inFile) {
  const int keys = NdxGet16(page + kNdxPgCount);
  const bool leaf = NdxGet32(page + kNdxPgEntries + kNdxItemChild) == 0;
  const int entries = leaf ? keys : keys + 1;
  // Other writers fill a branch with MaxKeys keys; only the child field of
  // its rightmost entry must then fit the block.
  const int used = kNdxPgEntries + keys * form.EntrySize + (leaf ? 0 : kNdxItemRecNo);
  if (keys < 0 || used > kNdxBlockSize) return kSubNdxKeyCount;
  if (leaf) return 0;
  auto entryAt = [&](int i) { return page + kNdxPgEntries + i * form.EntrySize; };
  std::vector<int32_t> children;
  children.reserve(static_cast<size_t>(entries));
  for (int i = 0; i < entries; ++i) {
    const int32_t child = NdxGet32(entryAt(i) + kNdxItemChild);
    if (child == pageNo) return kSubNdxSharedBlock;
    if (!inFile(child)) return kSubNdxBlockOutside;
    children.push_back(child);
  }
  if (RepeatsAChild(std::move(children))) return kSubNdxSharedBlock;
  return 0;
}

int16_t DecodeNdxPage(const uint8_t* page, int32_t pageNo, const TNdxPageForm& form,
                      const std::function<bool(int32_t)>& inFile, TNdxPageItems& out) {
  out = TNdxPageItems{};
  if (const int16_t damage = CheckNdxPage(page, pageNo, form, inFile)) return damage;
  const int keys = NdxGet16(page + kNdxPgCount);
  const bool leaf = NdxGet32(page + kNdxPgEntries + kNdxItemChild) == 0;
  const int entries = leaf ? keys : keys + 1;
  auto entryAt = [&](int i) { return page + kNdxPgEntries + i * form.EntrySize; };
  out.Leaf = leaf;
  out.Entries.reserve(static_cast<size_t>(entries));
  for (int i = 0; i < entries; ++i) {
    const uint8_t* e = entryAt(i);
    TNodeEntry entry;
    entry.Ref = NdxGet32(e + (leaf ? kNdxItemRecNo : kNdxItemChild));
    // The rightmost child's key bytes mean nothing.
    if (leaf || i < entries - 1) entry.Key = DecodeNdxKey(e + kNdxItemKey, form);
    out.Entries.push_back(std::move(entry));
  }
  return 0;
}

void EncodeNdxPage(uint8_t* page, const TNdxPageForm& form, bool leaf,
                   const TNodeEntry* const* entries, int count) {
  std::memset(page, 0, kNdxBlockSize);
  for (int i = 0; i < count; ++i) {
    uint8_t* e = page + kNdxPgEntries + i * form.EntrySize;
    PutLe32(e + (leaf ? kNdxItemRecNo : kNdxItemChild), static_cast<uint32_t>(entries[i]->Ref));
    // A full branch's rightmost entry may hold only its child inside the block.
    const int keyBytes = form.Numeric ? 8 : form.KeyLength;
    if (e + kNdxItemKey + keyBytes <= page + kNdxBlockSize) {
      EncodeNdxKey(e + kNdxItemKey, entries[i]->Key, form);
    }
  }
  PutLe16(page + kNdxPgCount, static_cast<uint16_t>(leaf ? count : count - 1));
}

}  // namespace keyscope
