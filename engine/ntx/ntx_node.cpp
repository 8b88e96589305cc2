// NTX tags' node operations: a page read into a search-path node, and a
// node written back, split into as many pages as it needs.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "engine/base/bytes.h"
#include "engine/base/errors.h"
#include "engine/base/text.h"
#include "engine/core/page_cache.h"
#include "engine/ntx/ntx.h"

namespace keyscope {

// True when each step up to the root goes through the parent's last entry; a root is on the edge
// by itself. With byCurIndex the parent's current position decides, which suits a descent in
// progress. Without it the child is looked up by page number, as WriteNode needs when the position
// may stand elsewhere.
bool TNtxTag::OnRightEdge(const TIndexNode& node, bool byCurIndex) {
  for (const TIndexNode* n = &node; n->Parent != nullptr; n = n->Parent) {
    const TIndexNode& parent = *n->Parent;
    int index = byCurIndex ? parent.CurIndex : parent.IndexOfPage(n->PageNo);
    // A position outside the parent's entries says nothing about the path, so the page number
    // decides instead.
    if (index < 0 || index >= parent.Count()) index = parent.IndexOfPage(n->PageNo);
    if (index != parent.Count() - 1) return false;
  }
  return true;
}

// Checks the reference, decodes the page and fills the node, then adds the closing entry. Callers
// thus see a leaf together with the separator that follows its keys, although the separator is
// stored in the parent.
bool TNtxTag::ReadNode(TIndexNode& node, int32_t page) {
  if (!IsNtxPageRef(page)) return Damaged(kSubNtxPageRef);
  if (node.Parent != nullptr && !NoteParent(page, node.Parent->PageNo, kSubNtxChild)) return false;
  std::array<uint8_t, kNtxPageSize> buf{};
  if (!File()->ReadWholePage(page, buf.data(), kNtxPageSize, kSubNtxPageRef)) return false;
  TNtxPageItems items;
  if (const int16_t damage = DecodeNtxPage(buf.data(), page, PageForm(), items)) {
    return Damaged(damage);
  }
  node.NodeType = items.Leaf ? kNodeLeaf : kNodeBranch;
  // In a leaf both Ref and Aux are the record number; in a branch Ref is the child page and Aux
  // the separator's record.
  for (const TNodeEntry& e : items.Items) node.AppendEntry(e.Ref, e.Aux, e.Key);
  return AppendClosingEntry(node, page, items);
}

namespace {

// A seek's page with the closing entry ReadNode adds after the items.
struct TNtxSeekFrame : TSeekFrame {
  TSeekEntry Closing;
};

}  // namespace

std::unique_ptr<TSeekFrame> TNtxTag::NewSeekFrame() {
  return std::make_unique<TNtxSeekFrame>();
}

// Does ReadNode's work for a seek on the cached page bytes, without building a node. Missing or
// unsound bytes give kSeekSlow with no damage reported here; a failed parent check gives
// kSeekFailed, and is made first so that it counts even when the page is not cached.
int TNtxTag::OpenSeekFrame(TSeekFrame& seekFrame, const TSeekFrame* parent) {
  auto& frame = static_cast<TNtxSeekFrame&>(seekFrame);
  if (!IsNtxPageRef(frame.Page)) return kSeekSlow;
  bool sound = false;
  const uint8_t* page = TagFile->SeekCache.Get(*TagFile, frame.Page, kNtxPageSize, sound);
  const TPageParent* seen = page != nullptr ? &TagFile->SeekCache.Parent(frame.Page) : nullptr;
  if (!SeekParentNoted(seen, parent) &&
      !NoteSeekParent(frame.Page, frame.Page, page, parent, kSubNtxChild)) {
    return kSeekFailed;
  }
  if (page == nullptr) return kSeekSlow;
  if (!sound) {
    // The whole page is checked once and then marked, so later seeks through the same cached copy
    // skip the check. The reads below depend on it: slots 0 to Items must lie inside the page.
    if (CheckNtxPage(page, frame.Page, PageForm()) != 0) return kSeekSlow;
    TagFile->SeekCache.MarkSound(frame.Page);
  }
  frame.Bytes = page;
  frame.Sequential = false;
  frame.Items = GetLe16(page + kNtxPgCount);
  frame.Count = frame.Items;
  frame.Leaf = GetLe32(page + GetLe16(page + kNtxPgOffsets) + kNtxItemChild) == 0;
  // Items lie where the offset table says, their keys padded with blanks.
  if (KeyLength + kNtxItemKey <= EntrySize) {
    frame.DirectCount = frame.Items;
    frame.DirectKeys = page + kNtxItemKey;
    frame.DirectOffsets = page + kNtxPgOffsets;
    frame.DirectFill = ' ';
  }
  // The closing entry, as AppendClosingEntry adds it.
  const auto rightmost = [&] {
    return static_cast<int32_t>(
        GetLe32(page + GetLe16(page + kNtxPgOffsets + 2 * frame.Items) + kNtxItemChild));
  };
  if (!frame.Leaf && (parent == nullptr || frame.Items == 0)) {
    frame.Closing = {std::string_view(), rightmost(), 0};
    ++frame.Count;
  } else if (parent != nullptr && !(frame.Leaf && frame.RightEdge)) {
    // The entry the parent was left through closes this page. If it is key M of record 7, a leaf
    // with three items gets a fourth entry M with reference 7, while a branch gets M with its own
    // rightmost child as reference. A leaf on the right edge has no such separator.
    const TSeekEntry& above = parent->Through;
    frame.Closing = {above.Key, frame.Leaf ? above.Aux : rightmost(), above.Aux};
    ++frame.Count;
  }
  return kSeekGo;
}

TSeekEntry TNtxTag::SeekEntry(TSeekFrame& frame, int index) {
  // The closing entry has no slot of its own holding its key, so it is answered from the frame.
  if (index >= frame.Items) return static_cast<const TNtxSeekFrame&>(frame).Closing;
  const uint8_t* item = frame.Bytes + GetLe16(frame.Bytes + kNtxPgOffsets + 2 * index);
  const auto recNo = static_cast<int32_t>(GetLe32(item + kNtxItemRecNo));
  // Keys without their trailing blanks, as the decoder gives them.
  const char* key = reinterpret_cast<const char*>(item + kNtxItemKey);
  const size_t length = TrimmedLength(item + kNtxItemKey, static_cast<size_t>(KeyLength), ' ');
  const int32_t ref = frame.Leaf ? recNo : static_cast<int32_t>(GetLe32(item + kNtxItemChild));
  return {std::string_view(key, length), ref, recNo};
}

// Must add the same entry as OpenSeekFrame, or a seek and a walk through nodes would disagree on
// positions. A root branch, or a branch without items, closes with an empty key and its rightmost
// child; a root leaf and a leaf on the right edge get nothing.
bool TNtxTag::AppendClosingEntry(TIndexNode& node, int32_t page, const TNtxPageItems& items) {
  if (!items.Leaf && (node.Parent == nullptr || items.Items.empty())) {
    node.AppendEntry(items.Rightmost, 0, std::string());
  } else if (node.Parent != nullptr && !(items.Leaf && OnRightEdge(node, true))) {
    const TIndexNode& parent = *node.Parent;
    int index = parent.CurIndex;
    if (index < 0 || index >= parent.Count()) index = parent.IndexOfPage(page);
    if (index < 0) return Damaged(kSubNtxChild);
    const TNodeEntry& above = parent.Entry(index);
    node.AppendEntry(items.Leaf ? above.Aux : items.Rightmost, above.Aux, above.Key);
  }
  return true;
}

// Writes lower parts to new pages and the last part to the node's own page, so the parent's
// existing reference stays right. With MaxKeys 10, 11 entries split at 6: the new page keeps five
// items and sends the sixth up, and five entries remain here.
bool TNtxTag::WriteNode(TIndexNode& node, int32_t page) {
  if (!IsNtxPageRef(page)) return Damaged(kSubNtxPageRef);
  // Asked before any part is split off, because a split changes the entries above this node.
  const bool rightEdge = OnRightEdge(node, false);
  const bool leaf = node.IsLeaf();
  const int count = node.Count();
  const int savedIndex = node.CurIndex;
  bool ok = true;
  int from = 0;
  for (int end : NtxSplitEnds(count, MaxKeys)) {
    ok = SplitOffPart(node, leaf, from, end);
    if (!ok) break;
    from = end;
  }
  if (ok) {
    // A branch's last entry is its rightmost pointer; a leaf's last entry
    // below the right edge is the parent's separator, stored there.
    std::array<uint8_t, kNtxPageSize> buf;
    const int rest = count - from;
    // The last entry is put into its slot but not counted, except in a leaf on the right edge,
    // where it is a key of its own. An empty node must not give a count of -1.
    EncodePart(node, leaf, buf.data(), from, count,
               leaf && rightEdge ? rest : std::max(rest - 1, 0));
    ok = File()->WritePage(page, buf.data(), kNtxPageSize);
  }
  // SplitOffPart moves CurIndex to each separator, so the position is put back, also after a
  // failure.
  node.CurIndex = savedIndex;
  return ok;
}

void TNtxTag::EncodePart(const TIndexNode& node, bool leaf, uint8_t* page, int from, int end,
                         int itemCount) const {
  std::vector<const TNodeEntry*> entries;
  for (int i = from; i < end; ++i) entries.push_back(&node.Entry(i));
  EncodeNtxPage(page, PageForm(), leaf, entries.data(), end - from, itemCount);
}

// Stores the entries from up to end in a new page and hands the last one to the parent. The node
// keeps its entries, since WriteNode goes on counting in their original positions. Without a new
// page it returns before the parent is touched.
bool TNtxTag::SplitOffPart(TIndexNode& node, bool leaf, int from, int end) {
  // The part's last entry moves up as the separator (in a branch its child
  // stays behind as the rightmost pointer).
  std::array<uint8_t, kNtxPageSize> buf;
  EncodePart(node, leaf, buf.data(), from, end, end - from - 1);
  const int32_t lower = File()->AllocPage();
  if (!IsNtxPageRef(lower)) return false;
  const TNodeEntry& last = node.Entry(end - 1);
  // In a leaf the record number is the entry's reference.
  const int32_t recNo = leaf ? last.Ref : last.Aux;
  const std::string key = last.Key;
  node.CurIndex = end - 1;
  node.SplitOff(lower, recNo, key);
  if (node.NodeType == kNodeNewRoot) node.NodeType = kNodeBranch;
  // The parent names the new page by now, so a failed write must reach WriteNode, which then
  // leaves the node's own page unwritten.
  return File()->WritePage(lower, buf.data(), kNtxPageSize);
}

}  // namespace keyscope
