// NDX tags' node operations: a block read into a search-path node, and a
// node written back, split into as many blocks as it needs.
#include <algorithm>
#include <string>
#include <vector>

#include "engine/base/errors.h"
#include "engine/ndx/ndx.h"

namespace keyscope {

bool TNdxTag::ReadNode(TIndexNode& node, int32_t page) {
  if (page == kNdxNoRootBlock) return false;  // reported by ReadRootPage
  if (!BlockInFile(page)) return Damaged(kSubNdxBlockOutside);
  int32_t parentPage = node.Parent != nullptr ? node.Parent->PageNo : 0;
  auto [seen, fresh] = parentOf_.try_emplace(page, parentPage);
  if (!fresh && seen->second != parentPage) return Damaged(kSubNdxSharedBlock);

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

bool TNdxTag::WriteNode(TIndexNode& node, int32_t page) {
  parentOf_.clear();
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
