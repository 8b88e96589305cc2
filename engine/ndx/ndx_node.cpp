// NDX tags' node operations: a block read into a search-path node, and a
// node written back, split into as many blocks as it needs.
#include <algorithm>
#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "engine/base/bytes.h"
#include "engine/base/errors.h"
#include "engine/core/page_cache.h"
#include "engine/ndx/ndx.h"

namespace keyscope {

bool TNdxTag::ReadNode(TIndexNode& node, int32_t page) {
  if (page == kNdxNoRootBlock) return false;  // reported by ReadRootPage
  if (!BlockInFile(page)) return Damaged(kSubNdxBlockOutside);
  if (node.Parent != nullptr && !NoteParent(page, node.Parent->PageNo, kSubNdxSharedBlock)) {
    return false;
  }

  uint8_t b[kNdxBlockSize];
  if (!TagFile->ReadWholePage(page, b, kNdxBlockSize, kSubNdxBlockOutside)) return false;
  TNdxPageItems items;
  const int16_t damage = DecodeNdxPage(
      b, page, PageForm(), [this](int32_t block) { return BlockInFile(block); }, items);
  if (damage != 0) return Damaged(damage);
  node.NodeType = items.Leaf ? kNodeLeaf : kNodeBranch;
  for (TNodeEntry& e : items.Entries) node.AppendEntry(e.Ref, 0, std::move(e.Key));
  return true;
}

int TNdxTag::OpenSeekFrame(TSeekFrame& frame, const TSeekFrame* parent) {
  const int32_t block = frame.Page;
  if (block == kNdxNoRootBlock || !BlockInFile(block) || block >= kFileLimit / kNdxBlockSize)
    return kSeekSlow;
  const int32_t parentPage = parent != nullptr ? parent->Page : 0;
  TPageCache& cache = TagFile->SeekCache;
  bool sound = false;
  const uint8_t* bytes =
      cache.Get(*TagFile, static_cast<uint32_t>(block) * kNdxBlockSize, kNdxBlockSize, sound);
  TPageParent* seen =
      bytes != nullptr ? &cache.Parent(static_cast<uint32_t>(block) * kNdxBlockSize) : nullptr;
  if (seen == nullptr || seen->Parent != parentPage || seen->Epoch != ParentsEpoch()) {
    // As ReadNode notes it; a block already noted under this parent since
    // the parents were last forgotten needs no look-up.
    if (parent != nullptr && !NoteParent(block, parentPage, kSubNdxSharedBlock)) return kSeekFailed;
    if (seen != nullptr) *seen = {parentPage, ParentsEpoch()};
  }
  if (bytes == nullptr) return kSeekSlow;
  if (!sound) {
    if (CheckNdxPage(bytes, block, PageForm(), [this](int32_t b) { return BlockInFile(b); }) != 0)
      return kSeekSlow;
    cache.MarkSound(static_cast<uint32_t>(block) * kNdxBlockSize);
  }
  frame.Bytes = bytes;
  frame.Sequential = false;
  frame.Leaf = NdxGet32(bytes + kNdxPgEntries + kNdxItemChild) == 0;
  frame.Items = NdxGet16(bytes + kNdxPgCount);
  frame.Count = frame.Leaf ? frame.Items : frame.Items + 1;
  if (parent == nullptr) numericKeys_ = PageForm().Numeric;
  // Text keys lie at a fixed stride, padded with blanks.
  if (!numericKeys_ && KeyLength + kNdxItemKey <= EntrySize) {
    frame.DirectCount = frame.Items;
    frame.DirectKeys = bytes + kNdxPgEntries + kNdxItemKey;
    frame.DirectOffsets = nullptr;
    frame.DirectStride = EntrySize;
    frame.DirectFill = ' ';
  }
  return kSeekGo;
}

TSeekEntry TNdxTag::SeekEntry(TSeekFrame& frame, int index) {
  const uint8_t* e = frame.Bytes + kNdxPgEntries + index * EntrySize;
  TSeekEntry entry;
  entry.Ref = NdxGet32(e + (frame.Leaf ? kNdxItemRecNo : kNdxItemChild));
  // The rightmost child's key bytes mean nothing.
  if (!frame.Leaf && index == frame.Items) return entry;
  const uint8_t* stored = e + kNdxItemKey;
  if (numericKeys_) {
    // A number's image, most significant byte first, as DecodeNdxKey gives it.
    const std::string image = NdxKeyImage(std::bit_cast<double>(GetLe64(stored)));
    std::memcpy(frame.KeyBuffer, image.data(), image.size());
    entry.Key = std::string_view(reinterpret_cast<const char*>(frame.KeyBuffer), image.size());
    return entry;
  }
  const size_t length = TrimmedLength(stored, static_cast<size_t>(KeyLength), ' ');
  entry.Key = std::string_view(reinterpret_cast<const char*>(stored), length);
  return entry;
}

bool TNdxTag::WriteNode(TIndexNode& node, int32_t page) {
  const bool leaf = node.IsLeaf();
  const int count = node.Count();
  const TNdxPageForm form = PageForm();
  uint8_t b[kNdxBlockSize];
  // Entries [from, from + n) into b; a branch's last one is its rightmost child.
  auto fill = [&](int from, int n) {
    std::vector<const TNodeEntry*> entries;
    for (int i = from; i < from + n; ++i) entries.push_back(&node.Entry(i));
    EncodeNdxPage(b, form, leaf, entries.data(), n);
  };

  if (!leaf && count == 0) {  // a branch left without children: an empty leaf
    std::fill(b, b + kNdxBlockSize, 0);
    return TagFile->WritePage(page, b, kNdxBlockSize);
  }
  int from = 0;
  while (count - from > MaxKeys) {
    int rest = count - from;
    int take = std::min<int>(rest - rest / 2, MaxKeys);
    fill(from, take);
    int32_t newPage = TagFile->AllocPage();
    if (newPage < 0) return false;
    std::string lastKey = node.Entry(from + take - 1).Key;
    node.SplitOff(newPage, 0, lastKey);
    if (node.NodeType == kNodeNewRoot) node.NodeType = kNodeBranch;
    if (!TagFile->WritePage(newPage, b, kNdxBlockSize)) return false;
    from += take;
  }
  fill(from, count - from);
  return TagFile->WritePage(page, b, kNdxBlockSize);
}

}  // namespace keyscope
