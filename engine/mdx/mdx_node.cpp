// MDX node blocks: reading a block into a search-path node and writing a node
// back, splitting it into several blocks when it holds more than MaxKeys
// entries.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/base/bytes.h"
#include "engine/base/errors.h"
#include "engine/core/page_cache.h"
#include "engine/mdx/mdx.h"

namespace keyscope {

namespace {

// 0, or the damage a node block's shape shows: a key count past the block,
// or a branch child in the header area, past the page numbers, the block
// itself or named twice. branch: the block is a branch.
int16_t MdxBlockDamage(const uint8_t* block, int32_t page, int64_t entrySize, int64_t blockSize,
                       int32_t firstPage, bool& branch) {
  // The count comes straight from the block, so the offset of the reference after the last entry
  // is worked out in 64 bits: a huge n cannot wrap round and pass the size test below.
  const uint32_t n = GetLe32(block);
  const int64_t lastRef = kMdxPgEntries + n * entrySize;
  if (lastRef > blockSize) return kSubMdxKeyCount;
  // A block has no type field that is read here. A non-zero reference after the n-th entry makes
  // it a branch; a block too full to hold that reference counts as a leaf.
  branch = lastRef + 4 <= blockSize && GetLe32(block + lastRef) != 0;
  if (!branch) return 0;
  std::vector<int32_t> refs;
  refs.reserve(n + 1);
  // n keys separate n + 1 children, so the reference after the last key is checked too.
  for (uint32_t i = 0; i <= n; ++i) {
    const uint32_t ref = GetLe32(block + kMdxPgEntries + i * entrySize);
    if (ref < static_cast<uint32_t>(firstPage) || ref >= kFileLimit / kMdxPageSize ||
        ref == static_cast<uint32_t>(page)) {
      return kSubMdxChildRef;
    }
    refs.push_back(static_cast<int32_t>(ref));
  }
  return RepeatsAChild(std::move(refs)) ? kSubMdxChildRef : 0;
}

}  // namespace

// Reads one block into node, checking the shape before any entry is decoded. On failure it returns
// false, and no entries have been appended.
bool TMdxTag::ReadNode(TIndexNode& node, int32_t page) {
  if (page < file_->FirstBlockPage()) return file_->Damaged(kSubMdxNodePage);
  // A node without a parent, such as a root, has nothing to note.
  if (node.Parent != nullptr && !NoteParent(page, node.Parent->PageNo, kSubMdxChildRef)) {
    return false;
  }

  std::vector<uint8_t> block(BlockSize, 0);
  if (!file_->ReadWholePage(page, block.data(), BlockSize, kSubMdxNodePage)) return false;
  const int64_t entrySize = EntrySize;
  bool branch = false;
  if (const int16_t damage = MdxBlockDamage(block.data(), page, entrySize, BlockSize,
                                            file_->FirstBlockPage(), branch)) {
    return file_->Damaged(damage);
  }
  const uint32_t n = GetLe32(&block[0]);
  node.LeftPage = static_cast<int32_t>(GetLe32(&block[4]));
  // A branch with 3 keys gives 4 entries, a leaf with 3 keys gives 3.
  const uint32_t entries = branch ? n + 1 : n;

  node.NodeType = branch ? kNodeBranch : kNodeLeaf;
  for (uint32_t i = 0; i < entries; ++i) {
    const uint8_t* entry = &block[kMdxPgEntries + i * entrySize];
    int32_t ref = static_cast<int32_t>(GetLe32(entry));
    // The last child of a branch has no key. Only its 4-byte reference is known to fit in the
    // block, so decoding a key there could read past the end.
    std::string key = branch && i == n ? std::string() : DecodeStored(entry + 4);
    node.AppendEntry(ref, 0, std::move(key));
  }
  return true;
}

// Prepares a frame over the cached block instead of building a node. Damage in the block's shape
// is not reported here but answered with kSeekSlow; a parent that cannot be noted gives
// kSeekFailed.
int TMdxTag::OpenSeekFrame(TSeekFrame& frame, const TSeekFrame* parent) {
  const int32_t page = frame.Page;
  // Tested before the page number is multiplied into an unsigned byte offset.
  if (page < file_->FirstBlockPage() || page >= kFileLimit / kMdxPageSize) return kSeekSlow;
  bool sound = false;
  const uint8_t* block = file_->SeekCache.Get(*file_, static_cast<uint32_t>(page) * kMdxPageSize,
                                              static_cast<uint32_t>(BlockSize), sound);
  const TPageParent* seen =
      block != nullptr ? &file_->SeekCache.Parent(static_cast<uint32_t>(page) * kMdxPageSize)
                       : nullptr;
  if (!SeekParentNoted(seen, parent) &&
      !NoteSeekParent(page, static_cast<uint32_t>(page) * kMdxPageSize, block, parent,
                      kSubMdxChildRef)) {
    return kSeekFailed;
  }
  if (block == nullptr) return kSeekSlow;
  const int64_t entrySize = EntrySize;
  const uint32_t n = GetLe32(block);
  const int64_t lastRef = kMdxPgEntries + n * entrySize;
  // The shape is checked once per cached block; MarkSound spares later visits the work.
  if (!sound) {
    bool branch = false;  // ReadNode's checks
    if (MdxBlockDamage(block, page, entrySize, BlockSize, file_->FirstBlockPage(), branch) != 0) {
      return kSeekSlow;
    }
    file_->SeekCache.MarkSound(static_cast<uint32_t>(page) * kMdxPageSize);
  }
  // The frame points into the block and does not copy it, and so do the text keys SeekEntry
  // returns.
  frame.Bytes = block;
  frame.Sequential = false;
  frame.Leaf = !(lastRef + 4 <= BlockSize && GetLe32(block + lastRef) != 0);
  frame.Items = static_cast<int>(n);
  frame.Count = frame.Leaf ? frame.Items : frame.Items + 1;
  // Text keys lie at a fixed stride, padded with blanks or ended by a zero.
  if (KeyType != 'N' && KeyType != 'D' && KeyLength + 4 <= EntrySize) {
    // Items and not Count, as the last child of a branch has no key to compare.
    frame.DirectCount = frame.Items;
    frame.DirectKeys = block + kMdxPgEntries + 4;
    frame.DirectOffsets = nullptr;
    frame.DirectStride = EntrySize;
    frame.DirectFill = ' ';
  }
  return kSeekGo;
}

// Returns the entry's reference and a view of its key. A number or date key lies in
// frame.KeyBuffer, so the next such call on the same frame overwrites it.
TSeekEntry TMdxTag::SeekEntry(TSeekFrame& frame, int index) {
  const uint8_t* entry = frame.Bytes + kMdxPgEntries + static_cast<int64_t>(index) * EntrySize;
  TSeekEntry e;
  e.Ref = static_cast<int32_t>(GetLe32(entry));
  if (!frame.Leaf && index == frame.Items) return e;
  const uint8_t* stored = entry + 4;
  if (KeyType == 'N' || KeyType == 'D') {
    const std::string key = DecodeStored(stored);
    const size_t length = std::min(key.size(), sizeof frame.KeyBuffer);
    std::memcpy(frame.KeyBuffer, key.data(), length);
    e.Key = std::string_view(reinterpret_cast<const char*>(frame.KeyBuffer), length);
    return e;
  }
  // Text up to a zero byte, without trailing blanks.
  const auto* text = reinterpret_cast<const char*>(stored);
  // With KeyLength 5, the bytes "AB", blank, zero, "x" give length 3 here and the key "AB" after
  // trimming.
  const void* zero = std::memchr(text, 0, static_cast<size_t>(KeyLength));
  const size_t length =
      TrimmedLength(stored,
                    zero != nullptr ? static_cast<size_t>(static_cast<const char*>(zero) - text)
                                    : static_cast<size_t>(KeyLength),
                    ' ');
  e.Key = std::string_view(text, length);
  return e;
}

// Writes the node from left to right. When it is split, the earlier parts go to new pages and the
// last part stays on page.
bool TMdxTag::WriteNode(TIndexNode& node, int32_t page) {
  std::vector<uint8_t> block(BlockSize, 0);
  const int count = node.Count();
  const int maxKeys = std::max<int>(MaxKeys, 2);
  // With maxKeys 10, 11 entries are split into 6 for the new page and 5 for the old one.
  int room = count <= maxKeys ? count : count - count / 2;
  int position = 0;
  bool ok = true;
  node.CurIndex = 0;
  // In a branch the last entry placed is the keyless child: 6 entries count as 5 keys, while a
  // leaf counts all 6.
  auto keyCount = [&node](int placed) {
    return node.NodeType < kNodeLeaf ? std::max(placed - 1, 0) : placed;
  };
  for (int i = 0; i < count; ++i) {
    // Tested before placing an entry, so a node that fits exactly ends the loop without a split.
    if (room == 0) {
      // The block is full and entries remain: it moves to a new page on the
      // left and enters the parent with its last key.
      SetMdxKeyCount(block.data(), static_cast<uint32_t>(keyCount(position)));
      // LastPage must still be the previous page here, as it becomes the new block's link; it is
      // updated only after the allocation succeeds.
      SetMdxLink(block.data(), LastPage);
      int32_t newPage = file_->AllocPage();
      if (newPage < 0) return false;
      if (FirstPage == 0) FirstPage = newPage;
      LastPage = newPage;
      HeaderDirty = true;
      if (!file_->WritePage(newPage, block.data(), BlockSize)) ok = false;
      node.SplitOff(newPage, 0, node.Entry(i - 1).Key);
      if (node.NodeType == kNodeNewRoot) node.NodeType = kNodeBranch;
      // Leftover bytes would do harm: a stale non-zero reference after a leaf's last key would
      // make MdxBlockDamage take the leaf for a branch.
      std::fill(block.begin(), block.end(), 0);
      room = maxKeys;
      position = 0;
    }
    const TNodeEntry& e = node.Entry(i);
    uint8_t* entry = MdxEntry(block.data(), static_cast<size_t>(position), EntrySize);
    SetMdxEntryRef(entry, e.Ref);
    EncodeStored(e.Key, MdxEntryKey(entry));
    ++node.CurIndex;
    --room;
    ++position;
  }
  SetMdxKeyCount(block.data(), static_cast<uint32_t>(keyCount(position)));
  SetMdxLink(block.data(), std::max(node.LeftPage, 0));
  // A failed write is remembered in ok, but the remaining steps still run.
  if (!file_->WritePage(page, block.data(), BlockSize)) ok = false;
  return ok;
}

}  // namespace keyscope
