// The NDX page codec: one node block to and from its entries, and the keys'
// stored forms, over byte buffers only. Counts and child references are
// checked before they are trusted; damage is returned as a kSubNdx* code.
#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "engine/base/bytes.h"
#include "engine/expr/text.h"
#include "engine/ndx/ndx.h"

namespace keyscope {

namespace {

constexpr uint64_t kSignBit = uint64_t{1} << 63;

// Bits of a double to the bits of its order-preserving image and back.
uint64_t ToImage(uint64_t bits) {
  return (bits & kSignBit) ? ~bits : bits | kSignBit;
}
uint64_t FromImage(uint64_t image) {
  return (image & kSignBit) ? image & ~kSignBit : ~image;
}

std::string ImageText(uint64_t image) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(image >> (8 * (7 - i)));
  return s;
}

// The image's bytes, zero-extended to 8.
uint64_t ImageBits(std::string_view image) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    v <<= 8;
    if (static_cast<size_t>(i) < image.size()) v |= static_cast<uint8_t>(image[i]);
  }
  return v;
}

}  // namespace

std::string NdxKeyImage(double value) {
  if (value == 0) value = 0;  // -0 and 0 are one key
  return ImageText(ToImage(std::bit_cast<uint64_t>(value)));
}

double NdxImageValue(std::string_view image) {
  return std::bit_cast<double>(FromImage(ImageBits(image)));
}

std::string DecodeNdxKey(const uint8_t* stored, const TNdxPageForm& form) {
  if (form.Numeric) return ImageText(ToImage(GetLe64(stored)));
  std::string key(reinterpret_cast<const char*>(stored), static_cast<size_t>(form.KeyLength));
  TrimRight(key);
  return key;
}

void EncodeNdxKey(uint8_t* dest, std::string_view key, const TNdxPageForm& form) {
  if (form.Numeric) {
    if (!key.empty()) PutLe64(dest, FromImage(ImageBits(key)));
    return;
  }
  size_t n = std::min(key.size(), static_cast<size_t>(form.KeyLength));
  std::memcpy(dest, key.data(), n);
  std::memset(dest + n, ' ', static_cast<size_t>(form.KeyLength) - n);
}

int16_t DecodeNdxPage(const uint8_t* page, int32_t pageNo, const TNdxPageForm& form,
                      const std::function<bool(int32_t)>& inFile, TNdxPageItems& out) {
  out = TNdxPageItems{};
  const int keys = NdxGet16(page + kNdxNodeCount);
  const bool leaf = NdxGet32(page + kNdxNodeEntries + kNdxEntryChild) == 0;
  const int entries = leaf ? keys : keys + 1;
  // Other writers fill a branch with MaxKeys keys; only the child field of
  // its rightmost entry must then fit the block.
  const int used = kNdxNodeEntries + keys * form.EntrySize + (leaf ? 0 : kNdxEntryRecNo);
  if (keys < 0 || used > kNdxBlockSize) return kSubNdxKeyCount;
  auto entryAt = [&](int i) { return page + kNdxNodeEntries + i * form.EntrySize; };
  if (!leaf) {
    std::vector<int32_t> children;
    children.reserve(static_cast<size_t>(entries));
    for (int i = 0; i < entries; ++i) {
      const int32_t child = NdxGet32(entryAt(i) + kNdxEntryChild);
      if (child == pageNo) return kSubNdxSharedBlock;
      if (!inFile(child)) return kSubNdxBlockOutside;
      children.push_back(child);
    }
    std::sort(children.begin(), children.end());
    if (std::adjacent_find(children.begin(), children.end()) != children.end()) {
      return kSubNdxSharedBlock;
    }
  }
  out.Leaf = leaf;
  out.Entries.reserve(static_cast<size_t>(entries));
  for (int i = 0; i < entries; ++i) {
    const uint8_t* e = entryAt(i);
    TNodeEntry entry;
    entry.Ref = NdxGet32(e + (leaf ? kNdxEntryRecNo : kNdxEntryChild));
    // The rightmost child's key bytes mean nothing.
    if (leaf || i < entries - 1) entry.Key = DecodeNdxKey(e + kNdxEntryKey, form);
    out.Entries.push_back(std::move(entry));
  }
  return 0;
}

void EncodeNdxPage(uint8_t* page, const TNdxPageForm& form, bool leaf,
                   const TNodeEntry* const* entries, int count) {
  std::memset(page, 0, kNdxBlockSize);
  for (int i = 0; i < count; ++i) {
    uint8_t* e = page + kNdxNodeEntries + i * form.EntrySize;
    PutLe32(e + (leaf ? kNdxEntryRecNo : kNdxEntryChild), static_cast<uint32_t>(entries[i]->Ref));
    EncodeNdxKey(e + kNdxEntryKey, entries[i]->Key, form);
  }
  PutLe16(page + kNdxNodeCount, static_cast<uint16_t>(leaf ? count : count - 1));
}

}  // namespace keyscope
