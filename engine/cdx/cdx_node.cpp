// CDX tags' node operations: reading a page into a node and writing a node
// back, split into as many pages as it needs.
#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/base/bytes.h"
#include "engine/base/errors.h"
#include "engine/base/table_file.h"
#include "engine/base/text.h"
#include "engine/cdx/cdx.h"
#include "engine/core/page_cache.h"

namespace keyscope {

namespace {

// n without the filler bytes at the end of p[0, n), by 8-byte words.
size_t FilledLength(const uint8_t* p, size_t n, uint8_t filler) {
  // The filler repeated in all 8 bytes: 0x20 becomes 0x2020202020202020.
  const uint64_t fill8 = filler * 0x0101010101010101u;
  for (; n >= 8; n -= 8) {
    uint64_t word;
    std::memcpy(&word, p + n - 8, 8);
    const uint64_t x = word ^ fill8;
    if (x != 0) {
      // Filler bytes at the end of the word: its high bytes on a little-endian machine.
      const int same =
          std::endian::native == std::endian::little ? std::countl_zero(x) : std::countr_zero(x);
      // With n at 16 and exactly three filler bytes at the end, x has 24 to 31 zero bits on that
      // side; divided by 8 that is 3, and the result is 13.
      return n - static_cast<size_t>(same / 8);
    }
  }
  while (n > 0 && p[n - 1] == filler) --n;
  return n;
}

}  // namespace

// The bound from which WriteLeafNode sizes the record number field. The node's own entries count
// too, so a number above the table's record count still fits.
uint32_t TCdxTag::HighestRecNo(const TIndexNode& node) const {
  uint32_t highest = 0;
  for (const TNodeEntry* e : node) highest = std::max(highest, static_cast<uint32_t>(e->Ref));
  // The directory's record numbers are header positions, so the file size bounds them.
  if (IsDirectory()) {
    const int64_t size = TagFile->FileSize();
    if (size > 0)
      highest = std::max(highest, static_cast<uint32_t>(std::min<int64_t>(size, UINT32_MAX)));
  } else if (TagFile->Owner != nullptr && TagFile->Owner->RecCount > 0) {
    highest = std::max(highest, static_cast<uint32_t>(TagFile->Owner->RecCount));
  }
  return highest;
}

// Type, links and entries are set only after the whole page has decoded without damage. Unlike
// OpenSeekFrame, this path reports what it finds.
bool TCdxTag::ReadNode(TIndexNode& node, int32_t page) {
  if (IsBinary()) {
    ReportError(kErrBadDefinition, kSubCdxBinaryTag, TagFile->FileName);
    return false;
  }
  uint8_t buf[kCdxPageSize];
  if (PageValue(page) < kCdxPageSize) return Damaged(kSubCdxPageOffset);
  // Notes which page led here. A page reached from two different parents is refused, as the tree
  // would then share a branch.
  if (node.Parent != nullptr && !NoteParent(page, node.Parent->PageNo, kSubCdxSharedPage)) {
    return false;
  }
  if (!TagFile->ReadWholePage(page, buf, kCdxPageSize, kSubCdxPageOffset)) return false;
  const TCdxPageHeader header = ReadPageHeader(buf);
  // Bit 2 and above carry other marks in files of newer FoxPro versions.
  const bool leaf = (header.Attributes & kCdxAttrLeaf) != 0;
  const TCdxKeyForm form = KeyForm();
  std::vector<TNodeEntry> entries;
  const int16_t damage =
      leaf ? DecodeLeafPage(buf, form, node.Layout, entries) : DecodeBranchPage(buf, form, entries);
  if (damage != 0) return Damaged(damage);
  node.NodeType = leaf ? kNodeLeaf : kNodeBranch;
  node.LeftPage = header.Left;
  node.RightPage = header.Right;
  // Makes room for one entry more than the page holds: 40 entries set the limit to 41.
  if (entries.size() > 16) node.SetLimit(static_cast<int>(entries.size()) + 1);
  if (!leaf) {
    std::vector<int32_t> children;
    for (const TNodeEntry& e : entries) children.push_back(e.Ref);
    if (RepeatsAChild(std::move(children))) return Damaged(kSubCdxSharedPage);
  }
  for (TNodeEntry& e : entries) {
    // A branch that names itself as a child would be descended into without end. Entries already
    // appended are dropped again.
    if (!leaf && e.Ref == page) {
      node.FreeAll();
      return Damaged(kSubCdxChildPage);
    }
    node.AppendEntry(e.Ref, e.Aux, std::move(e.Key));
  }
  return true;
}

namespace {

// A seek's page with the state of a leaf's decoding, which goes front to
// back: the entry decoded last (Decoded - 1) is Last, its stored bytes at
// the start of Roll, Position where the next one starts.
struct TCdxSeekFrame : TSeekFrame {
  uint8_t Roll[256] = {};
  // Kept apart from Roll, because the next entry takes its duplicate bytes from Roll in their
  // stored form.
  uint8_t Key[256] = {};  // a GENERAL key restored from its stored bytes
  int Position = 0;
  // 0 means nothing is decoded yet; DecodeLeafEntry then sets Position itself at entry 0.
  int Decoded = 0;
  TSeekEntry Last;
};

}  // namespace

std::unique_ptr<TSeekFrame> TCdxTag::NewSeekFrame() {
  return std::make_unique<TCdxSeekFrame>();
}

// Opens a page for a seek straight from the cached bytes. What it cannot handle, such as a binary
// tag, an impossible position or a damaged page, gives kSeekSlow; kSeekFailed comes only from a
// refused parent.
int TCdxTag::OpenSeekFrame(TSeekFrame& seekFrame, const TSeekFrame* parent) {
  auto& frame = static_cast<TCdxSeekFrame&>(seekFrame);
  if (parent == nullptr) {
    seekForm_ = KeyForm();
    // A new descent may bring a different key at the same address, which the pointer test in
    // SeekLowerBound could not tell apart.
    seekPadded_ = false;
  }
  const TCdxKeyForm& form = seekForm_;
  if (IsBinary()) return kSeekSlow;
  const int32_t page = frame.Page;
  if (PageValue(page) < kCdxPageSize || page % kCdxPageSize != 0) return kSeekSlow;
  TPageCache& cache = TagFile->SeekCache;
  bool sound = false;
  const uint8_t* bytes = cache.Get(*TagFile, page, kCdxPageSize, sound);
  TPageParent* seen = bytes != nullptr ? &cache.Parent(page) : nullptr;
  if (parent != nullptr &&
      (seen == nullptr || seen->Parent != parent->Page || seen->Epoch != ParentsEpoch())) {
    // As ReadNode notes it; a page already noted under this parent since
    // the parents were last forgotten needs no look-up.
    if (!NoteParent(page, parent->Page, kSubCdxSharedPage)) return kSeekFailed;
    if (seen != nullptr) *seen = {parent->Page, ParentsEpoch()};
  }
  if (bytes == nullptr) return kSeekSlow;
  const TCdxPageHeader header = ReadPageHeader(bytes);
  const bool leaf = (header.Attributes & kCdxAttrLeaf) != 0;
  if (!sound) {
    if (CheckCdxPage(bytes, form, leaf) != 0) return kSeekSlow;
    if (!leaf) {
      // ReadNode's checks of the children.
      const int count = header.KeyCount;
      std::vector<int32_t> children;
      for (int i = 0; i < count; ++i) {
        // A branch entry is the key, a 4-byte record number and a 4-byte child, both big-endian.
        // With a key length of 10 entries are 18 bytes apart and the child is at offset 14.
        children.push_back(static_cast<int32_t>(
            GetBe32(bytes + kCdxBranchArea + i * (form.KeyLength + 8) + form.KeyLength + 4)));
      }
      if (std::find(children.begin(), children.end(), page) != children.end() ||
          RepeatsAChild(std::move(children))) {
        return kSeekSlow;
      }
    }
    // Only after all the checks, because later seeks that find the page marked skip them.
    cache.MarkSound(page);
  }
  // The frame borrows these bytes from the cache and does not own them.
  frame.Bytes = bytes;
  frame.Leaf = leaf;
  frame.Sequential = leaf;
  frame.Count = header.KeyCount;
  frame.Items = frame.Count;
  frame.Broken = false;
  frame.Decoded = 0;
  return kSeekGo;
}

// The key returned is a view into the page, Key or Roll. For a leaf or a GENERAL key, the next
// call on the same frame may overwrite it.
TSeekEntry TCdxTag::SeekEntry(TSeekFrame& seekFrame, int index) {
  auto& frame = static_cast<TCdxSeekFrame&>(seekFrame);
  const TCdxKeyForm& form = seekForm_;
  const int keyLength = form.KeyLength;
  if (!frame.Leaf) {
    const uint8_t* p = frame.Bytes + kCdxBranchArea + index * (keyLength + 8);
    const size_t length = form.Character ? FilledLength(p, static_cast<size_t>(keyLength),
                                                        static_cast<uint8_t>(form.Filler()))
                                         : static_cast<size_t>(keyLength);
    const char* key = reinterpret_cast<const char*>(p);
    if (form.General) {
      std::memcpy(frame.Key, p, length);
      RestoreGeneralBytes(frame.Key, length);
      key = reinterpret_cast<const char*>(frame.Key);
    }
    // The child comes first and the record number second, the reverse of their order on the page.
    return {std::string_view(key, length), static_cast<int32_t>(GetBe32(p + keyLength + 4)),
            static_cast<int32_t>(GetBe32(p + keyLength))};
  }
  // A leaf is read front to back; going back starts it again.
  if (index < frame.Decoded - 1) frame.Decoded = 0;
  // With 5 entries decoded, index 4 is answered from Last, index 7 decodes entries 5 to 7, and
  // index 2 starts again and decodes 0 to 2.
  while (frame.Decoded <= index) {
    int32_t recNo = 0;
    const size_t length =
        DecodeLeafEntry(frame.Bytes, form, frame.Decoded, frame.Position, frame.Roll, recNo);
    const uint8_t* key = frame.Roll;
    if (form.General) {
      std::memcpy(frame.Key, frame.Roll, length);
      RestoreGeneralBytes(frame.Key, length);
      key = frame.Key;
    }
    frame.Last = {std::string_view(reinterpret_cast<const char*>(key), length), recNo, recNo};
    ++frame.Decoded;
  }
  return frame.Last;
}

// The page searches give the first entry that key does not sort after, or the last entry when
// there is none: among B, D and F, key C gives 1 and key Z gives 2. The caller still has to
// compare.
int TCdxTag::SeekLowerBound(TSeekFrame& seekFrame, std::string_view key) {
  auto& frame = static_cast<TCdxSeekFrame&>(seekFrame);
  const TCdxKeyForm& form = seekForm_;
  // GENERAL keys are not their stored bytes; a compare table is not bytewise.
  if (form.General || KeyCompareTable != nullptr || frame.Count <= 0)
    return TIndexTag::SeekLowerBound(frame, key);
  if (frame.Leaf) {
    static_assert(sizeof frame.Roll >= kCdxSearchRoll);
    int32_t recNo = 0;
    size_t length = 0;
    const int index = SearchLeafPage(frame.Bytes, form, key, Descending, frame.Position, frame.Roll,
                                     recNo, length);
    frame.Last = {std::string_view(reinterpret_cast<const char*>(frame.Roll), length), recNo,
                  recNo};
    // Leaves the frame as if entry index had just been decoded, so SeekEntry returns it at once
    // and can read on from there.
    frame.Decoded = index + 1;
    return index;
  }
  if (key.size() > static_cast<size_t>(form.KeyLength))
    return TIndexTag::SeekLowerBound(frame, key);
  // The padded key is made once and serves each branch page on the way down, as long as pointer
  // and length stay the same.
  if (!seekPadded_ || seekPadKey_ != key.data() || seekPadLength_ != key.size()) {
    std::memcpy(seekPad_, key.data(), key.size());
    // Pads 8 bytes past the key length because ComparePadded loads whole words: with a length of
    // 10 its second load reads bytes 8 to 15.
    std::memset(seekPad_ + key.size(), form.Filler(),
                static_cast<size_t>(form.KeyLength) + 8 - key.size());
    seekPadded_ = true;
    seekPadKey_ = key.data();
    seekPadLength_ = key.size();
  }
  return SearchBranchPage(frame.Bytes, form, seekPad_, key.size(), Descending);
}

// Reads the neighbour, changes its right link alone and writes it back. Having no neighbour counts
// as success.
bool TCdxTag::LinkLeftSibling(int32_t oldLeft, int32_t newPage) {
  if (NoTreePage(oldLeft)) return true;
  uint8_t buf[kCdxPageSize];
  if (!TagFile->ReadWholePage(oldLeft, buf, kCdxPageSize, kSubCdxPageOffset)) return false;
  TCdxPageHeader h = ReadPageHeader(buf);
  h.Right = newPage;
  WritePageHeader(buf, h);
  return TagFile->WritePage(oldLeft, buf, kCdxPageSize);
}

bool TCdxTag::LinkRightSibling(int32_t oldRight, int32_t newPage) {
  if (NoTreePage(oldRight)) return true;
  uint8_t buf[kCdxPageSize];
  if (!TagFile->ReadWholePage(oldRight, buf, kCdxPageSize, kSubCdxPageOffset)) return false;
  TCdxPageHeader h = ReadPageHeader(buf);
  h.Left = newPage;
  WritePageHeader(buf, h);
  return TagFile->WritePage(oldRight, buf, kCdxPageSize);
}

// Joins the two neighbours before freeing the page, since FreePage overwrites it with a list link.
// If a neighbour cannot be written, the page is not freed.
bool TCdxTag::ReleaseNode(TIndexNode& node) {
  return LinkLeftSibling(node.LeftPage, node.RightPage) &&
         LinkRightSibling(node.RightPage, node.LeftPage) && TagFile->FreePage(node.PageNo);
}

bool TCdxTag::WriteNode(TIndexNode& node, int32_t /*page*/) {
  uint8_t buf[kCdxPageSize];
  std::memset(buf, 0, sizeof buf);
  TCdxPageHeader header;
  header.Attributes = static_cast<uint16_t>((node.NodeType >= kNodeLeaf ? kCdxAttrLeaf : 0) +
                                            (node.Parent == nullptr ? kCdxAttrRoot : 0));
  header.Left = node.LeftPage;
  header.Right = node.RightPage;
  // The leaf bit is the larger of the two that can be set here, so a smaller value means a branch,
  // root or not.
  if (header.Attributes < kCdxAttrLeaf) return WriteBranchNode(node, buf, header);
  return WriteLeafNode(node, buf, header);
}

// Each value in ends is one past the last entry of a part that moves to a new page; the rest stays
// on the node's page. With 10 entries and ends 4 and 7, entries 0 to 3 and 4 to 6 move and 7 to 9
// stay. The highest keys thus keep their page number, and only the lower parts need new entries in
// the parent.
bool TCdxTag::WriteSplitNode(TIndexNode& node, uint8_t* page, TCdxPageHeader header,
                             const std::vector<const TNodeEntry*>& entries,
                             const std::vector<int>& ends,
                             const std::function<bool(const TNodeEntry* const*, int)>& encode) {
  bool ok = true;
  const int first = ends.empty() ? 0 : ends.back();
  if (!ends.empty()) {
    // After a split none of the pages is the root any more, so the new pages and the node's own
    // page lose that bit.
    const uint16_t kept = static_cast<uint16_t>(header.Attributes & ~kCdxAttrRoot);
    const int32_t oldLeft = node.LeftPage;
    std::vector<int32_t> pages;
    for (size_t k = 0; k < ends.size(); ++k) {
      // All numbers are needed before the first write, because each part names the next one as its
      // right sibling.
      pages.push_back(TagFile->AllocPage());
      if (pages.back() == kNoPage) return false;  // reported; nothing split yet
    }
    int from = 0;
    for (size_t k = 0; k < ends.size(); ++k) {
      TCdxPageHeader h;
      h.Attributes = kept;
      h.KeyCount = static_cast<int16_t>(ends[k] - from);
      h.Left = k == 0 ? oldLeft : pages[k - 1];
      h.Right = k + 1 < ends.size() ? pages[k + 1] : node.PageNo;
      std::memset(page, 0, kCdxPageSize);
      WritePageHeader(page, h);
      ok = encode(entries.data() + from, ends[k] - from) && ok;
      const TNodeEntry* last = entries[static_cast<size_t>(ends[k] - 1)];
      // Hands over the new page with its highest key and record number. The entries must outlive
      // this call, as later parts are encoded through the same pointers.
      node.SplitOff(pages[k], last->Aux, last->Key);
      ok = TagFile->WritePage(pages[k], page, kCdxPageSize) && ok;
      from = ends[k];
    }
    if (node.NodeType == kNodeNewRoot) node.NodeType = kNodeBranch;
    // Only the old left neighbour needs a new link; the right one still points to the node's own
    // page.
    ok = LinkLeftSibling(oldLeft, pages.front()) && ok;
    header.Attributes = kept;
    header.Left = node.LeftPage = pages.back();
  }
  const int count = static_cast<int>(entries.size());
  // The same buffer held the parts written above, so it is cleared before the rest is encoded.
  std::memset(page, 0, kCdxPageSize);
  header.KeyCount = static_cast<int16_t>(count - first);
  WritePageHeader(page, header);
  ok = encode(entries.data() + first, count - first) && ok;
  return TagFile->WritePage(node.PageNo, page, kCdxPageSize) && ok;
}

bool TCdxTag::WriteLeafNode(TIndexNode& node, uint8_t* page, TCdxPageHeader header) {
  const TCdxKeyForm form = KeyForm();
  TLeafLayout layout = CalcLeafLayout(KeyLength, HighestRecNo(node));
  std::vector<const TNodeEntry*> entries(node.begin(), node.end());
  const int count = static_cast<int>(entries.size());

  // Lower parts that go to new pages, as long as the rest does not fit.
  std::vector<int> ends;
  int first = 0;
  while (count - first > 1) {
    const int n = LeafSplitCount(form, layout, entries.data() + first, count - first);
    // A count that covers the whole rest means it fits on one page and no further part is cut off.
    if (n >= count - first) break;
    first += n;
    ends.push_back(first);
  }
  bool ok =
      WriteSplitNode(node, page, header, entries, ends, [&](const TNodeEntry* const* e, int n) {
        return EncodeLeafEntries(page, form, layout, e, n);
      });
  // The encoder stores the free space in layout, and the node's own part is encoded last, so this
  // is the layout of the page the node keeps.
  node.Layout = layout;
  return ok;
}

bool TCdxTag::WriteBranchNode(TIndexNode& node, uint8_t* page, TCdxPageHeader header) {
  const TCdxKeyForm form = KeyForm();
  const int maxKeys = std::max(1, kCdxBranchAreaSize / (KeyLength + 8));
  std::vector<const TNodeEntry*> entries(node.begin(), node.end());
  const int count = static_cast<int>(entries.size());

  std::vector<int> ends;
  int first = 0;
  while (count - first > maxKeys) {
    const int rest = count - first;
    // The lower part gets the larger half, but no more than a page holds. With maxKeys 20, 21
    // entries split into 11 and 10, and 50 into 20, 15 and 15.
    first += std::min(rest - rest / 2, maxKeys);
    ends.push_back(first);
  }
  return WriteSplitNode(node, page, header, entries, ends, [&](const TNodeEntry* const* e, int n) {
    EncodeBranchEntries(page, form, e, n);
    return true;
  });
}

}  // namespace keyscope
