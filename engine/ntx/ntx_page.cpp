// The NTX page codec: one page image to and from its items, over byte
// buffers only. Every count, offset and child reference is checked against
// the page before it is trusted; damage is returned as a kSubNtx* code.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/base/bytes.h"
#include "engine/base/text.h"
#include "engine/ntx/ntx.h"

namespace keyscope {

void MakeEmptyNtxPage(uint8_t* page, const TNtxPageForm& form) {
  std::memset(page, 0, kNtxPageSize);
  const int m = form.MaxKeys;
  for (int k = 0; k <= m; ++k) {
    PutLe16(page + kNtxPgOffsets + 2 * k, static_cast<uint16_t>(2 * (m + 2) + k * form.EntrySize));
  }
}

int16_t DecodeNtxPage(const uint8_t* page, int32_t pageNo, const TNtxPageForm& form,
                      TNtxPageItems& out) {
  out = TNtxPageItems{};
  const int n = GetLe16(page + kNtxPgCount);
  if (n > form.MaxKeys) return kSubNtxCount;
  // Offsets of slots 0..n; a leaf's slot n is not used but slot 0 always is.
  std::vector<int> slot(static_cast<size_t>(n) + 1);
  for (int k = 0; k <= n; ++k) {
    const int offset = GetLe16(page + kNtxPgOffsets + 2 * k);
    if (offset + form.EntrySize > kNtxPageSize) return kSubNtxOffset;
    slot[static_cast<size_t>(k)] = offset;
  }
  auto item = [&](int k) { return page + slot[static_cast<size_t>(k)]; };
  out.Leaf = GetLe32(item(0) + kNtxItemChild) == 0;

  // A branch's children: pages of the file, none repeated, not the page itself.
  std::vector<int32_t> children;
  auto child = [&](int k, int32_t& ref) -> int16_t {
    const int64_t stored = GetLe32(item(k) + kNtxItemChild);
    if (stored != 0 && !IsNtxPageRef(stored)) return kSubNtxPageRef;
    ref = static_cast<int32_t>(stored);
    if (ref == 0 || ref == pageNo) return kSubNtxChild;
    children.push_back(ref);
    return 0;
  };
  out.Items.reserve(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) {
    const int32_t recNo = static_cast<int32_t>(GetLe32(item(k) + kNtxItemRecNo));
    const char* key = reinterpret_cast<const char*>(item(k) + kNtxItemKey);
    int32_t ref = recNo;
    if (!out.Leaf) {
      if (const int16_t damage = child(k, ref)) return damage;
    }
    out.Items.push_back(
        {recNo, ref, TrimRightStr(std::string_view(key, static_cast<size_t>(form.KeyLength)))});
  }
  if (!out.Leaf) {
    if (const int16_t damage = child(n, out.Rightmost)) return damage;
    if (RepeatsAChild(std::move(children))) return kSubNtxChild;
  }
  return 0;
}

int16_t CheckNtxPage(const uint8_t* page, int32_t pageNo, const TNtxPageForm& form) {
  const int n = GetLe16(page + kNtxPgCount);
  if (n > form.MaxKeys) return kSubNtxCount;
  for (int k = 0; k <= n; ++k) {
    if (GetLe16(page + kNtxPgOffsets + 2 * k) + form.EntrySize > kNtxPageSize) return kSubNtxOffset;
  }
  auto item = [&](int k) { return page + GetLe16(page + kNtxPgOffsets + 2 * k); };
  if (GetLe32(item(0) + kNtxItemChild) == 0) return 0;  // a leaf
  int32_t children[kNtxPageSize / kNtxItemOverhead];
  for (int k = 0; k <= n; ++k) {
    const int64_t stored = GetLe32(item(k) + kNtxItemChild);
    if (stored != 0 && !IsNtxPageRef(stored)) return kSubNtxPageRef;
    const auto ref = static_cast<int32_t>(stored);
    if (ref == 0 || ref == pageNo || std::find(children, children + k, ref) != children + k) {
      return kSubNtxChild;
    }
    children[k] = ref;
  }
  return 0;
}

void EncodeNtxPage(uint8_t* page, const TNtxPageForm& form, bool leaf,
                   const TNodeEntry* const* entries, int count, int itemCount) {
  MakeEmptyNtxPage(page, form);
  const size_t keyLength = static_cast<size_t>(form.KeyLength);
  uint8_t* last = nullptr;
  for (int k = 0; k < count; ++k) {
    const TNodeEntry& e = *entries[k];
    last = page + GetLe16(page + kNtxPgOffsets + 2 * k);
    PutLe32(last + kNtxItemChild, leaf ? 0 : static_cast<uint32_t>(e.Ref));
    PutLe32(last + kNtxItemRecNo, static_cast<uint32_t>(leaf ? e.Ref : e.Aux));
    const size_t len = std::min(e.Key.size(), keyLength);
    std::memcpy(last + kNtxItemKey, e.Key.data(), len);
    std::memset(last + kNtxItemKey + len, ' ', keyLength - len);
  }
  PutLe16(page + kNtxPgCount, static_cast<uint16_t>(itemCount));
  // A branch's rightmost slot carries no record number.
  if (!leaf && last != nullptr) PutLe32(last + kNtxItemRecNo, 0);
}

std::vector<int> NtxSplitEnds(int count, int maxKeys) {
  std::vector<int> ends;
  // The lower part takes about half of an overflowing node; each part after
  // it at most a page.
  int limit = std::min(count > maxKeys ? count - count / 2 : count, maxKeys + 1);
  int from = 0;
  while (from + limit < count) {
    from += limit;
    ends.push_back(from);
    limit = maxKeys;
  }
  return ends;
}

}  // namespace keyscope
