// Building CDX tags bottom-up from sorted keys (see cdx_builder.h).
#include "engine/cdx/cdx_builder.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/base/platform.h"
#include "engine/base/table_file.h"
#include "engine/core/key_sorter.h"
#include "engine/core/owner_scan.h"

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
          table != nullptr ? static_cast<uint32_t>(std::max(0, table->RecCount)) : 0)),
      leaf_(form_, layout_) {
  TiesReversed = tag.TiesReversed();
  // Keys of at most 240 bytes leave room for two entries at least.
  branchLimit_ = std::max(2, kCdxBranchAreaSize / (tag.KeyLength + 8));
  levels_.reserve(kCdxBuildLevels);  // references to a level stay valid while levels are added
}

void TCdxBuilder::OutputKey(int32_t recNo, std::string_view key) {
  ++KeysWritten;
  if (Table != nullptr && KeyProgress)
    Table->Progress(2, static_cast<int32_t>(KeysBefore + KeysWritten), 0);
  AddLeafKey(recNo, key);
  LastRecNo = recNo;
}

void TCdxBuilder::AddLeafKey(int32_t recNo, std::string_view key) {
  if (levels_.empty()) levels_.resize(1);
  if (leaf_.Count() == 0) leafOwn_ = Tag.TagFile->AllocPage();
  if (leaf_.Append(recNo, key)) return;
  if (leaf_.Count() == 0) {
    ok_ = false;
    return;
  }
  // The leaf is full: it closes, the next one starts with this key, and the
  // closed page's last key goes up.
  CloseLeaf();
  leafOwn_ = Tag.TagFile->AllocPage();
  WriteFullLeaf(leafOwn_);
  AddToLevel(1, fullLeafOwn_, LastRecNo, lastKey_);
  if (!leaf_.Append(recNo, key)) ok_ = false;
}

void TCdxBuilder::CloseLeaf() {
  lastKey_.assign(leaf_.LastKey());
  fullLeafHeader_ = TCdxPageHeader();
  fullLeafHeader_.Attributes = kCdxAttrLeaf;
  fullLeafHeader_.KeyCount = static_cast<int16_t>(leaf_.Count());
  fullLeafHeader_.Left = leafLeft_;
  std::memcpy(fullLeaf_, leaf_.Finish(fullLeafHeader_), kCdxPageSize);
  fullLeafOwn_ = leafOwn_;
  hasFullLeaf_ = true;
  leafLeft_ = leafOwn_;
  leafOwn_ = kCdxNoPage;
  leaf_.Reset();
}

void TCdxBuilder::WriteFullLeaf(int32_t right) {
  fullLeafHeader_.Right = right;
  WritePageHeader(fullLeaf_, fullLeafHeader_);
  if (!Tag.TagFile->WritePage(fullLeafOwn_, fullLeaf_, kCdxPageSize)) ok_ = false;
  hasFullLeaf_ = false;
}

bool TCdxBuilder::Finish() {
  if (!levels_.empty()) {
    if (leaf_.Count() > 0) {
      lastKey_.assign(leaf_.LastKey());
      const bool root = levels_.size() == 1;
      TCdxPageHeader h;
      h.Attributes = static_cast<uint16_t>(kCdxAttrLeaf | (root ? kCdxAttrRoot : 0));
      h.KeyCount = static_cast<int16_t>(leaf_.Count());
      h.Left = leafLeft_;
      const int32_t own = leafOwn_;
      if (root) Tag.RootPage = own;
      if (!Tag.TagFile->WritePage(own, leaf_.Finish(h), kCdxPageSize)) ok_ = false;
      leaf_.Reset();
      if (!root) AddToLevel(1, own, LastRecNo, lastKey_);
    }
  }
  // Every level holds a page with entries; the one above the last is the root.
  for (size_t level = 1; level < levels_.size(); ++level) {
    Level& lv = levels_[level];
    if (lv.current.empty()) continue;
    const bool root = level + 1 == levels_.size();
    if (root) Tag.RootPage = lv.own;
    WritePage(lv.current, lv.own, lv.left, kCdxNoPage, root);
    lv.current.clear();
    if (!root) AddToLevel(level + 1, lv.own, LastRecNo, lastKey_);
  }
  if (levels_.empty() && !WriteEmptyRoot(Tag)) ok_ = false;
  return ok_;
}

void TCdxBuilder::AddToLevel(size_t level, int32_t child, int32_t recNo, std::string_view key) {
  if (level >= kCdxBuildLevels) {
    ok_ = false;
    return;
  }
  if (level >= levels_.size()) levels_.resize(level + 1);
  Level& lv = levels_[level];
  if (static_cast<int>(lv.current.size()) >= branchLimit_) {
    // The page is full: it closes, the next one starts with this entry, and
    // the closed page's last key goes up.
    const int32_t closed = lv.own;
    const TNodeEntry last = lv.current.back();
    lv.own = Tag.TagFile->AllocPage();
    WritePage(lv.current, closed, lv.left, lv.own, false);
    lv.current.clear();
    lv.left = closed;
    AddToLevel(level + 1, closed, last.Aux, last.Key);
  } else if (lv.current.empty()) {
    lv.own = Tag.TagFile->AllocPage();
  }
  TNodeEntry e;
  e.Aux = recNo;
  e.Ref = child;
  e.Key = key;
  lv.current.push_back(std::move(e));
}

void TCdxBuilder::WritePage(const std::vector<TNodeEntry>& entries, int32_t own, int32_t left,
                            int32_t right, bool root) {
  uint8_t page[kCdxPageSize] = {};
  TCdxPageHeader h;
  h.Attributes = static_cast<uint16_t>(root ? kCdxAttrRoot : 0);
  h.KeyCount = static_cast<int16_t>(entries.size());
  h.Left = left;
  h.Right = right;
  WritePageHeader(page, h);
  std::vector<const TNodeEntry*> ptrs;
  ptrs.reserve(entries.size());
  for (const TNodeEntry& e : entries) ptrs.push_back(&e);
  EncodeBranchEntries(page, form_, ptrs.data(), static_cast<int>(ptrs.size()));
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
    builder.Expect(table->RecCount, static_cast<size_t>(std::max<int16_t>(tag.KeyLength, 0)));
    ok = ScanOwner(tag, scan);
    // Refused before a page is written when even leaves of entries without
    // key bytes would pass the format's limit (a unique tag's count is known
    // only once sorted).
    if (ok && !tag.Unique && !tag.TagFile->RoomFor(builder.LeastLeaves() * kCdxPageSize))
      return false;
    // Pages go out through the write-behind window, in large writes.
    tag.TagFile->BeginWriteBuffer();
    ok = SortOwnerKeys(table, builder, builder.Count) && ok;
    ok = builder.Finish() && ok;
    ok = tag.TagFile->EndWriteBuffer() && ok;
    tag.BuiltKeys = builder.KeysWritten;
  }
  tag.HeaderDirty = true;
  return tag.WriteHeader() && ok;
}

std::unique_ptr<TCdxBuilder> MakeCdxBuilder(TCdxTag& tag) {
  TTableFile* table = tag.TagFile->Owner;
  if (tag.IsDirectory() || table == nullptr) return nullptr;
  return std::make_unique<TCdxBuilder>(tag, table);
}

bool FinishCdxTag(TCdxTag& tag, TCdxBuilder* builder) {
  bool ok = true;
  if (builder == nullptr) {
    ok = WriteEmptyRoot(tag);
    tag.BuiltKeys = 0;
  } else {
    // Pages go out through the write-behind window, in large writes.
    tag.TagFile->BeginWriteBuffer();
    ok = builder->Execute();
    ok = builder->Finish() && ok;
    ok = tag.TagFile->EndWriteBuffer() && ok;
    tag.BuiltKeys = builder->KeysWritten;
  }
  tag.HeaderDirty = true;
  return tag.WriteHeader() && ok;
}

}  // namespace keyscope
