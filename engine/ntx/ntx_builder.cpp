// The NTX builder: sorted keys into pages, bottom-up, each page written once.
#include "engine/ntx/ntx_builder.h"

#include <algorithm>
#include <cstring>

#include "engine/base/bytes.h"
#include "engine/base/errors.h"
#include "engine/base/table_file.h"
#include "engine/core/owner_scan.h"

namespace keyscope {

TNtxBuilder::TNtxBuilder(TNtxTag& tag, int64_t memory)
    : TKeySorter(tag.Unique, !tag.Descending, memory),
      Table(tag.TagFile->Owner),
      Tag(&tag),
      negateRecNo_(tag.Descending && !tag.Unique) {
  TiesReversed = tag.TiesReversed();
  ExpectedKeys = Table != nullptr ? Table->RecCount : 0;
}

TNtxBuilder::~TNtxBuilder() = default;

uint8_t* TNtxBuilder::Slot(Page& page, int k) const {
  return NtxSlot(page.data(), k);
}

void TNtxBuilder::WriteAt(int32_t pos, const Page& page) {
  if (!ok_) return;
  if (!IsNtxPageRef(pos) || !Tag->TagFile->WritePage(pos, page.data(), kNtxPageSize)) ok_ = false;
}

void TNtxBuilder::OutputKey(int32_t recNo, std::string_view key) {
  if (negateRecNo_) recNo = -recNo;
  ++KeysWritten;
  if (Table != nullptr && KeyProgress)
    Table->Progress(2, static_cast<int32_t>(KeysBefore + KeysWritten), 0);
  const size_t width = static_cast<size_t>(Tag->KeyLength);
  if (key.size() >= width) {
    AddItem(0, recNo, 0, key.substr(0, width));
    return;
  }
  // Padded with blanks to the key length.
  keyBuffer_.resize(width);
  std::memcpy(keyBuffer_.data(), key.data(), key.size());
  std::memset(keyBuffer_.data() + key.size(), ' ', width - key.size());
  AddItem(0, recNo, 0, keyBuffer_);
}

void TNtxBuilder::Fresh(Page& page) const {
  MakeEmptyNtxPage(page.data(), Tag->PageForm());
}

void TNtxBuilder::AddItem(int level, int32_t recNo, int32_t child, std::string_view key) {
  if (!ok_) return;
  if (level >= kNtxBuildLevels) {
    ok_ = false;
    return;
  }
  const int m = Tag->MaxKeys;
  std::unique_ptr<Page>& page = levels_[static_cast<size_t>(level)];
  if (page == nullptr) {
    page = std::make_unique<Page>();
    Fresh(*page);
  }
  const TNtxPageForm form = Tag->PageForm();
  int count = NtxItemCount(page->data());
  if (level == 0 && held_) {
    // A key follows the held one: the full leaf is written and the held key
    // becomes the separator after it.
    held_ = false;
    int32_t pos = Tag->TagFile->AllocPage();
    WriteAt(pos, *page);
    Fresh(*page);
    AddItem(1, heldRecNo_, pos, heldKey_);
    count = 0;
  } else if (level == 0 && count >= m) {
    // The key after a full leaf is held until the next one arrives: were it
    // the last key, it would leave an empty leaf on the right edge.
    held_ = true;
    heldRecNo_ = recNo;
    heldKey_ = key;
    return;
  } else if (count >= m) {
    // The last item goes up; its child stays as the rightmost pointer.
    int32_t pos = Tag->TagFile->AllocPage();
    uint8_t* last = Slot(*page, count - 1);
    int32_t lastRecNo = NtxItemRecNo(last);
    std::string lastKey(NtxItemKey(last, form));
    SetNtxItemRecNo(last, 0);
    SetNtxItemCount(page->data(), count - 1);
    WriteAt(pos, *page);
    Fresh(*page);
    AddItem(level + 1, lastRecNo, pos, lastKey);
    count = 0;
  }
  PutNtxItem(Slot(*page, count), child, recNo, key, form);
  SetNtxItemCount(page->data(), count + 1);
}

bool TNtxBuilder::Finish() {
  const TNtxPageForm form = Tag->PageForm();
  if (held_ && ok_) {
    // The build ended one key after a full leaf: the leaf's own last key
    // becomes the separator and the held key fills the rightmost leaf.
    held_ = false;
    Page& leaf = *levels_[0];
    int count = NtxItemCount(leaf.data());
    uint8_t* last = Slot(leaf, count - 1);
    int32_t lastRecNo = NtxItemRecNo(last);
    std::string lastKey(NtxItemKey(last, form));
    ClearNtxItem(last, form);
    SetNtxItemCount(leaf.data(), count - 1);
    int32_t pos = Tag->TagFile->AllocPage();
    WriteAt(pos, leaf);
    Fresh(leaf);
    AddItem(1, lastRecNo, pos, lastKey);
    AddItem(0, heldRecNo_, 0, heldKey_);
  }
  bool wrote = false;
  for (int level = 0; level < kNtxBuildLevels && ok_; ++level) {
    std::unique_ptr<Page>& page = levels_[static_cast<size_t>(level)];
    if (page == nullptr) continue;
    int32_t pos = Tag->TagFile->AllocPage();
    bool top = level + 1 >= kNtxBuildLevels || levels_[static_cast<size_t>(level) + 1] == nullptr;
    if (top) Tag->RootPage = pos;
    int count = NtxItemCount(page->data());
    // Only a build without keys leaves an empty leaf.
    uint8_t* last = Slot(*page, std::max(count - 1, 0));
    if (level > 0 && count > 0) {
      SetNtxItemRecNo(last, 0);
      SetNtxItemCount(page->data(), count - 1);
    }
    WriteAt(pos, *page);
    wrote = true;
    keyBuffer_.assign(NtxItemKey(last, form));
    int32_t recNo = NtxItemRecNo(last);
    std::unique_ptr<Page> done = std::move(page);
    if (!top) AddItem(level + 1, recNo, pos, keyBuffer_);
  }
  if (ok_ && !wrote) {
    // No keys: an empty root leaf.
    Page empty{};
    int32_t pos = Tag->TagFile->AllocPage();
    WriteAt(pos, empty);
    Tag->RootPage = pos;
  }
  return ok_;
}

bool BuildNtxTree(TNtxTag& tag, int64_t memory) {
  TTableFile* table = tag.TagFile->Owner;
  if (table == nullptr) {
    ReportError(kErrBadDefinition, kSubNtxNoTable, tag.TagFile->FileName);
    return false;
  }
  TNtxBuilder builder(tag, memory);
  TOwnerScan scan;
  scan.OnRecord = [&](const TOwnerRecord& record) {
    if (record.Admitted)
      builder.AddKey(builder.NegatesRecNo() ? -record.RecNo : record.RecNo, record.Key);
    return true;
  };
  builder.Expect(table->RecCount, static_cast<size_t>(std::max<int16_t>(tag.KeyLength, 0)));
  bool ok = ScanOwner(tag, scan);
  // Refused before a page is written when even full leaves would pass the
  // format's limit (a unique tag's count is known only once sorted).
  const int64_t leaves =
      tag.Unique ? 0 : (int64_t{builder.Count} + tag.MaxKeys) / (tag.MaxKeys + 1);
  if (ok && !tag.TagFile->RoomFor(leaves * kNtxPageSize)) return false;
  // Pages go out through the write-behind window, in large writes.
  tag.TagFile->BeginWriteBuffer();
  ok = SortOwnerKeys(table, builder, builder.ExpectedKeys) && ok;
  ok = ok && builder.Finish();
  ok = tag.TagFile->EndWriteBuffer() && ok;
  if (!ok) return false;
  tag.BuiltKeys = builder.KeysWritten;
  tag.HeaderDirty = true;
  return tag.WriteHeader();
}

bool FinishNtxTree(TNtxTag& tag, TNtxBuilder& builder) {
  // Pages go out through the write-behind window, in large writes.
  tag.TagFile->BeginWriteBuffer();
  bool ok = builder.Execute() && builder.Finish();
  ok = tag.TagFile->EndWriteBuffer() && ok;
  if (!ok) return false;
  tag.BuiltKeys = builder.KeysWritten;
  tag.HeaderDirty = true;
  return tag.WriteHeader();
}

}  // namespace keyscope
