// The NDX builder and the tag's build from its owner table.
#include "engine/ndx/ndx_builder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "engine/base/bytes.h"
#include "engine/base/table_file.h"
#include "engine/core/owner_scan.h"
#include "engine/expr/expression.h"

namespace keyscope {

TNdxBuilder::TNdxBuilder(TNdxTag* tag, bool unique)
    : TKeySorter(unique, true),
      Table(tag->TagFile->Owner),
      Tag(tag),
      KeysExpected(Table != nullptr ? Table->RecCount : 0),
      form_(tag->PageForm()) {
  TiesReversed = tag->TiesReversed();
}

// While a page is being filled its count field holds its entries; a branch
// page is written with one less (its last entry is the rightmost child).
uint8_t* TNdxBuilder::Entry(uint8_t* page, int index) const {
  return NdxEntry(page, index, form_);
}

bool TNdxBuilder::WriteLevelPage(int level, int32_t block, uint8_t* page) {
  int entries = NdxKeyCount(page);
  if (level > 0) SetNdxKeyCount(page, entries - 1);
  bool ok = Tag->TagFile->WritePage(block, page, kNdxBlockSize);
  SetNdxKeyCount(page, entries);
  return ok;
}

void TNdxBuilder::OutputKey(int32_t recNo, std::string_view key) {
  ++KeysWritten;
  if (Table != nullptr) Table->Progress(2, KeysWritten, 0);
  if (failed_) return;
  // The key is encoded straight into its leaf entry, whose bytes are zero.
  uint8_t* e = NextEntry(0);
  if (e == nullptr) {
    failed_ = true;
    return;
  }
  SetNdxEntryRef(e, true, recNo);
  EncodeNdxKey(NdxEntryKey(e), key, form_);
  if (!NegativeZeros.empty() && NegativeZeros.count(recNo) != 0) NdxEntryKey(e)[7] |= 0x80;
}

bool TNdxBuilder::AddToLevel(int level, int32_t ref, const uint8_t* key) {
  uint8_t* e = NextEntry(level);
  if (e == nullptr) return false;
  SetNdxEntryRef(e, level == 0, ref);
  std::memcpy(NdxEntryKey(e), key, static_cast<size_t>(Tag->KeyLength));
  return true;
}

uint8_t* TNdxBuilder::NextEntry(int level) {
  if (level >= kNdxBuildLevels) return nullptr;
  const auto at = static_cast<size_t>(level);
  std::unique_ptr<uint8_t[]>& page = levels_[at];
  if (!page) page.reset(new uint8_t[kNdxBlockSize]());
  int n = NdxKeyCount(page.get());
  const auto keyLength = static_cast<size_t>(Tag->KeyLength);
  if (n >= Tag->MaxKeys) {
    uint8_t up[kNdxMaxKeyLength];
    std::memcpy(up, NdxEntryKey(Entry(page.get(), n - 1)), keyLength);
    int32_t block = Tag->TagFile->AllocPage();
    if (level == 0) {
      if (!WriteLevelPage(0, block, page.get())) return nullptr;
      MakeEmptyNdxPage(page.get());
    } else {
      // A full branch page waits until the next one on its level is full
      // too: the last one may need an entry from it (see Finish).
      if (pending_[at] && !WriteLevelPage(level, pendingBlock_[at], pending_[at].get())) {
        return nullptr;
      }
      if (!pending_[at]) pending_[at].reset(new uint8_t[kNdxBlockSize]);
      std::swap(pending_[at], page);
      MakeEmptyNdxPage(page.get());
      pendingBlock_[at] = block;
    }
    if (!AddToLevel(level + 1, block, up)) return nullptr;
    n = 0;
  }
  SetNdxKeyCount(page.get(), n + 1);
  return Entry(page.get(), n);
}

bool TNdxBuilder::Finish() {
  Finishing = true;
  bool ok = !failed_;
  bool rootSet = false;
  const auto keyLength = static_cast<size_t>(Tag->KeyLength);
  for (int level = 0; level < kNdxBuildLevels; ++level) {
    const auto at = static_cast<size_t>(level);
    std::unique_ptr<uint8_t[]>& page = levels_[at];
    if (!page) continue;
    bool higher = at + 1 < levels_.size() && levels_[at + 1];
    uint8_t* last = page.get();
    uint8_t* prior = pending_[at].get();
    // A last branch page of one entry would hold no key; other readers take
    // such a page for an empty one. It takes the last entry of the page
    // before it, whose key in the level above is its new last key.
    if (prior != nullptr && NdxKeyCount(last) == 1 && NdxKeyCount(prior) > 2 && higher) {
      const auto size = static_cast<size_t>(Tag->EntrySize);
      int moved = NdxKeyCount(prior) - 1;
      std::memmove(Entry(last, 1), Entry(last, 0), size);
      std::memcpy(Entry(last, 0), Entry(prior, moved), size);
      std::memset(Entry(prior, moved), 0, size);
      SetNdxKeyCount(last, 2);
      SetNdxKeyCount(prior, moved);
      uint8_t* above = levels_[at + 1].get();
      std::memcpy(NdxEntryKey(Entry(above, NdxKeyCount(above) - 1)),
                  NdxEntryKey(Entry(prior, moved - 1)), keyLength);
    }
    if (prior != nullptr && ok && !WriteLevelPage(level, pendingBlock_[at], prior)) ok = false;
    int32_t block = Tag->TagFile->AllocPage();
    if (!higher) {
      Tag->RootPage = block;
      rootSet = true;
    }
    uint8_t up[kNdxMaxKeyLength];
    std::memcpy(up, NdxEntryKey(Entry(last, NdxKeyCount(last) - 1)), keyLength);
    if (ok && !WriteLevelPage(level, block, last)) ok = false;
    if (ok && higher && !AddToLevel(level + 1, block, up)) ok = false;
    page.reset();
    pending_[at].reset();
  }
  if (!rootSet) {  // no key at all: an empty root leaf
    uint8_t empty[kNdxBlockSize];
    MakeEmptyNdxPage(empty);
    Tag->RootPage = Tag->TagFile->AllocPage();
    if (!Tag->TagFile->WritePage(Tag->RootPage, empty, kNdxBlockSize)) ok = false;
  }
  return ok;
}

bool TNdxTag::BuildFromTable() {
  TTableFile* table = TagFile->Owner;
  if (table == nullptr) return false;
  bool ok = true;
  {
    TNdxBuilder builder(this, Unique);
    TOwnerScan scan;
    // Numbers come as values, so that a negative zero is seen.
    scan.ValueKeys = KeyType == 'D' || KeyType == 'F' || KeyType == 'N';
    std::string key;
    scan.OnRecord = [&](const TOwnerRecord& record) {
      if (!record.Admitted) return true;
      if (record.Source == nullptr) {
        builder.AddKey(record.RecNo, record.Key);
        return true;
      }
      const TExprValue& value = *record.Source;
      if (value.Type == 'N' && value.Number == 0 && std::signbit(value.Number))
        builder.NegativeZeros.insert(record.RecNo);
      StoredKey(value, key);
      builder.AddKey(record.RecNo, key);
      return true;
    };
    builder.Expect(table->RecCount, static_cast<size_t>(std::max<int16_t>(KeyLength, 0)));
    ok = ScanOwner(*this, scan);
    // Refused before a page is written when even full leaves would pass the
    // format's limit (a unique tag's count is known only once sorted).
    const int64_t leaves = Unique ? 0 : (int64_t{builder.Count} + MaxKeys) / (MaxKeys + 1);
    if (ok && !TagFile->RoomFor(leaves * kNdxBlockSize)) return false;
    // Pages go out through the write-behind window, in large writes.
    TagFile->BeginWriteBuffer();
    ok = SortOwnerKeys(table, builder, builder.KeysExpected) && ok;
    ok = builder.Finish() && ok;
    ok = TagFile->EndWriteBuffer() && ok;
    BuiltKeys = builder.KeysWritten;
  }
  HeaderDirty = true;
  return WriteHeader() && ok;
}

}  // namespace keyscope
