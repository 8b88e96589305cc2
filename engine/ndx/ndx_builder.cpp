// The NDX builder and the tag's build from its owner table.
#include "engine/ndx/ndx_builder.h"

#include <cstring>

#include "engine/base/table_file.h"
#include "engine/expr/evaluator.h"

namespace keyscope {

namespace {

int PageCount(const uint8_t* page) {
  return static_cast<int16_t>(page[0] | (page[1] << 8));
}

void SetCount(uint8_t* page, int n) {
  page[kNdxNodeCount] = static_cast<uint8_t>(n);
  page[kNdxNodeCount + 1] = static_cast<uint8_t>(n >> 8);
}

void Put32(uint8_t* p, int32_t v) {
  auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

}  // namespace

TNdxBuilder::TNdxBuilder(TNdxTag* tag, bool unique)
    : TKeySorter(unique, true),
      Table(tag->TagFile->Owner),
      Tag(tag),
      KeysExpected(Table != nullptr ? Table->RecCount : 0),
      keyBuffer_(new uint8_t[kNdxMaxKeyLength + 1]()) {}

uint8_t* TNdxBuilder::LastKey(uint8_t* page) {
  return page + kNdxNodeEntries + (PageCount(page) - 1) * Tag->EntrySize + kNdxEntryKey;
}

void TNdxBuilder::OutputKey(int32_t recNo, const std::string& key) {
  ++KeysWritten;
  if (Table != nullptr) Table->Progress(2, KeysWritten, 0);
  std::memset(keyBuffer_.get(), 0, kNdxMaxKeyLength + 1);
  Tag->PageKey(keyBuffer_.get(), key);
  if (!failed_ && !AddToLevel(0, recNo, keyBuffer_.get())) failed_ = true;
}

bool TNdxBuilder::AddToLevel(int level, int32_t ref, const uint8_t* key) {
  if (level >= kNdxBuildLevels) return false;
  std::unique_ptr<uint8_t[]>& page = levels_[static_cast<size_t>(level)];
  if (!page) page.reset(new uint8_t[kNdxBlockSize]());
  int n = PageCount(page.get());
  const int keyLength = Tag->KeyLength;
  if (n >= Tag->MaxKeys) {
    uint8_t up[kNdxMaxKeyLength];
    std::memcpy(up, LastKey(page.get()), static_cast<size_t>(keyLength));
    if (level > 0) SetCount(page.get(), n - 1);  // the last entry is the rightmost child
    int32_t block = Tag->TagFile->AllocPage();
    if (!Tag->TagFile->WritePage(block, page.get(), kNdxBlockSize)) return false;
    if (!AddToLevel(level + 1, block, up)) return false;
    std::memset(page.get(), 0, kNdxBlockSize);
    n = 0;
  }
  uint8_t* e = page.get() + kNdxNodeEntries + n * Tag->EntrySize;
  Put32(e + (level == 0 ? kNdxEntryRecNo : kNdxEntryChild), ref);
  std::memcpy(e + kNdxEntryKey, key, static_cast<size_t>(keyLength));
  SetCount(page.get(), n + 1);
  return true;
}

bool TNdxBuilder::Finish() {
  Finishing = true;
  bool ok = !failed_;
  bool rootSet = false;
  for (int level = 0; level < kNdxBuildLevels; ++level) {
    std::unique_ptr<uint8_t[]>& page = levels_[static_cast<size_t>(level)];
    if (!page) continue;
    bool higher = level + 1 < kNdxBuildLevels && levels_[static_cast<size_t>(level) + 1];
    int32_t block = Tag->TagFile->AllocPage();
    if (!higher) {
      Tag->RootPage = block;
      rootSet = true;
    }
    uint8_t up[kNdxMaxKeyLength];
    std::memcpy(up, LastKey(page.get()), static_cast<size_t>(Tag->KeyLength));
    if (level > 0) SetCount(page.get(), PageCount(page.get()) - 1);
    if (ok && !Tag->TagFile->WritePage(block, page.get(), kNdxBlockSize)) ok = false;
    if (ok && higher && !AddToLevel(level + 1, block, up)) ok = false;
    page.reset();
  }
  if (!rootSet) {  // no key at all: an empty root leaf
    uint8_t empty[kNdxBlockSize] = {};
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
    table->Progress(-1, 1, table->RecCount);
    std::string key;
    table->Move(kMoveFirst);
    while (!table->Eof) {
      key.clear();
      char type = KeyType;
      bool isVolatile = false;
      EvaluateKey(*this, TagName, KeyExpr, key, type, isVolatile);
      builder.AddKey(table->RecNo, EncodeKey(key));
      table->Progress(1, table->RecNo, 0);
      table->Move(kMoveNext);
    }
    table->Progress(0, 0, 0);
    table->Progress(-1, 2, builder.KeysExpected);
    ok = builder.Execute();
    table->Progress(0, 0, 0);
    ok = builder.Finish() && ok;
  }
  HeaderDirty = true;
  return WriteHeader() && ok;
}

}  // namespace keyscope
