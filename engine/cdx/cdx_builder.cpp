// Building CDX tags bottom-up from sorted keys (see cdx_builder.h).
#include "engine/cdx/cdx_builder.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/base/table_file.h"
#include "engine/core/key_sorter.h"
#include "engine/core/owner_scan.h"
#include "engine/core/platform.h"

namespace keyscope {

// Turns a stream of sorted keys into a tree of pages, and wraps that in the full build of one tag.
// OutputKey puts a key into level 0; when a page closes there, AddToLevel sends its last key one
// level up, which may close a page in turn. StartPending and Finish write the closed pages once
// their right side is settled. A failed page write only clears ok_, so the build runs on and
// Finish returns the outcome. Finish has to follow the last key, since it writes the held pages
// and sets RootPage.
bool WriteEmptyRoot(TCdxTag& tag) {
  uint8_t page[kCdxPageSize];
  MakeEmptyLeaf(page, tag.KeyLength, kCdxAttrRoot | kCdxAttrLeaf);
  tag.RootPage = tag.TagFile->AllocPage();
  return tag.TagFile->WritePage(tag.RootPage, page, kCdxPageSize);
}

TCdxBuilder::TCdxBuilder(TCdxTag& tag, TTableFile* table)
    : TKeySorter(tag.Unique, true),
      Tag(tag),
      Table(table),
      form_(tag.KeyForm()),
      layout_(CalcLeafLayout(
          tag.KeyLength,
          table != nullptr ? static_cast<uint32_t>(std::max(0, table->RecCount)) : 0)) {
  // A branch entry takes the key plus two four-byte numbers. Room for 20 keys gives a limit of 19,
  // room for 2 stays at 2.
  const int maxKeys = std::max(1, kCdxBranchAreaSize / (tag.KeyLength + 8));
  // With room for two keys or fewer, a page closed one key early would
  // send a single key up to every new level.
  branchLimit_ = maxKeys <= 2 ? maxKeys : maxKeys - 1;
  levels_.reserve(kCdxBuildLevels);  // references to a level stay valid while levels are added
}

void TCdxBuilder::OutputKey(int32_t recNo, std::string_view key) {
  ++KeysWritten;
  if (Table != nullptr) Table->Progress(2, KeysWritten, 0);
  CurrentKey = key;
  // In a leaf the record number is both the child and the record of the entry.
  AddToLevel(0, recNo, recNo, CurrentKey);
  LastRecNo = recNo;
}

bool TCdxBuilder::Finish() {
  // The size is read again on each turn: sending a page up can close one above and add a level.
  for (size_t level = 0; level < levels_.size(); ++level) {
    Level& lv = levels_[level];
    if (!lv.current.empty()) {
      StartPending(lv);
      if (level + 1 == levels_.size()) {
        Tag.RootPage = lv.own;
        WritePage(level, lv.current, lv.own, lv.left, kCdxNoPage, true);
      } else {
        WritePage(level, lv.current, lv.own, lv.left, kCdxNoPage, false);
        // The very last key is also the highest key of the rightmost page on every level.
        AddToLevel(level + 1, lv.own, LastRecNo, CurrentKey);
      }
      lv.current.clear();
    } else if (lv.hasFull) {
      // No page followed this one, and its last key went up when it closed, so only the write is
      // left.
      WritePage(level, lv.full, lv.fullOwn, lv.fullLeft, kCdxNoPage, false);
      lv.hasFull = false;
    }
  }
  if (levels_.empty() && !WriteEmptyRoot(Tag)) ok_ = false;
  return ok_;
}

void TCdxBuilder::StartPending(Level& lv) {
  if (!lv.hasFull) return;
  const size_t level = static_cast<size_t>(&lv - levels_.data());
  WritePage(level, lv.full, lv.fullOwn, lv.fullLeft, lv.own, false);
  lv.full.clear();
  lv.hasFull = false;
}

void TCdxBuilder::AddToLevel(size_t level, int32_t child, int32_t recNo, const std::string& key) {
  if (level >= kCdxBuildLevels) {
    ok_ = false;
    return;
  }
  if (level >= levels_.size()) levels_.resize(level + 1);
  Level& lv = levels_[level];
  if (lv.current.empty()) {
    // The number is needed before StartPending, which writes it into the closed page as its right
    // sibling.
    lv.own = Tag.TagFile->AllocPage();
    lv.free = kCdxLeafAreaSize;
    StartPending(lv);
  }
  TNodeEntry e;
  e.Aux = recNo;
  e.Ref = child;
  e.Key = key;
  bool close = false;
  if (level == 0) {
    const std::string_view prev =
        lv.current.empty() ? std::string_view() : std::string_view(lv.current.back().Key);
    const TLeafTail t = LeafTail(form_, key, lv.current.empty() ? nullptr : &prev);
    // With EntryBytes 3 and KeyLength 10 the limit below is 42: 41 bytes left close the page, 42
    // keep it open.
    lv.free -= layout_.EntryBytes + t.Bytes();
    // Closed while two more full-size entries would still fit.
    close = lv.free < 2 * (layout_.EntryBytes + Tag.KeyLength + 8);
  }
  lv.current.push_back(std::move(e));
  if (level > 0) close = static_cast<int>(lv.current.size()) >= branchLimit_;
  if (!close) return;

  // The page's last key goes up; the page waits for its right sibling.
  lv.full = std::move(lv.current);
  // An empty current makes the next key of this level allocate a new page.
  lv.current.clear();
  lv.fullOwn = lv.own;
  lv.fullLeft = lv.left;
  lv.hasFull = true;
  lv.left = lv.own;
  lv.own = kCdxNoPage;
  // key refers to CurrentKey, not to the entry just moved, so it is still valid here.
  AddToLevel(level + 1, lv.fullOwn, recNo, key);
}

void TCdxBuilder::WritePage(size_t level, const std::vector<TNodeEntry>& entries, int32_t own,
                            int32_t left, int32_t right, bool root) {
  uint8_t page[kCdxPageSize] = {};
  TCdxPageHeader h;
  h.Attributes = static_cast<uint16_t>((level == 0 ? kCdxAttrLeaf : 0) | (root ? kCdxAttrRoot : 0));
  h.KeyCount = static_cast<int16_t>(entries.size());
  h.Left = left;
  h.Right = right;
  WritePageHeader(page, h);
  std::vector<const TNodeEntry*> ptrs;
  ptrs.reserve(entries.size());
  for (const TNodeEntry& e : entries) ptrs.push_back(&e);
  if (level == 0) {
    TLeafLayout layout = layout_;
    if (!EncodeLeafEntries(page, form_, layout, ptrs.data(), static_cast<int>(ptrs.size())))
      ok_ = false;
  } else {
    EncodeBranchEntries(page, form_, ptrs.data(), static_cast<int>(ptrs.size()));
  }
  if (!Tag.TagFile->WritePage(own, page, kCdxPageSize)) ok_ = false;
}

bool BuildTag(TCdxTag& tag) {
  TTableFile* table = tag.TagFile->Owner;
  bool ok = true;
  if (tag.IsDirectory() || table == nullptr) {
    // The directory starts empty; without a table there are no records.
    ok = WriteEmptyRoot(tag);
    tag.BuiltKeys = 0;
  } else {
    TCdxBuilder builder(tag, table);
    TOwnerScan scan;
    scan.OnRecord = [&](const TOwnerRecord& record) {
      if (record.Admitted) builder.AddKey(record.RecNo, record.Key);
      return true;
    };
    ok = ScanOwner(tag, scan);
    // Pages go out through the write-behind window, in large writes.
    tag.TagFile->BeginWriteBuffer();
    // Each call stands before "&& ok", so after a failed scan the held pages are still written and
    // the write buffer is still ended.
    ok = SortOwnerKeys(table, builder, builder.Count) && ok;
    ok = builder.Finish() && ok;
    ok = tag.TagFile->EndWriteBuffer() && ok;
    tag.BuiltKeys = builder.KeysWritten;
  }
  tag.HeaderDirty = true;
  return tag.WriteHeader() && ok;
}

}  // namespace keyscope
