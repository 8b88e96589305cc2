// Building an MDX tag from its owner table: the sorter feeds TMdxBuilder.
#include "engine/mdx/mdx_builder.h"

#include <cstring>

#include "engine/base/errors.h"
#include "engine/base/table_file.h"
#include "engine/expr/evaluator.h"
#include "engine/mdx/mdx_bytes.h"

namespace keyscope {

using mdx::GetDword;
using mdx::PutDword;

TMdxBuilder::TMdxBuilder(TMdxTag& tag, bool unique, bool ascending, int64_t memory)
    : TKeySorter(unique, true, memory),
      Table(tag.File()->Owner),
      Tag(&tag),
      CurrentKey(static_cast<size_t>(tag.KeyLength), 0),
      KeysExpected(Table != nullptr ? Table->RecCount : 0),
      NodeBlockSize(tag.File()->BlockSize),
      descending_(!ascending) {}

std::string TMdxBuilder::SortKey(std::string_view key) const {
  if (!descending_) return std::string(key);
  std::string flipped;
  flipped.reserve(key.size() + 1);
  for (char c : key) flipped.push_back(static_cast<char>(~static_cast<uint8_t>(c)));
  flipped.push_back('\xFF');
  return flipped;
}

TMdxBuilder::~TMdxBuilder() {
  if (!Finishing) Finish();
}

void TMdxBuilder::OutputKey(int32_t recNo, const std::string& key) {
  ++KeysWritten;
  if (Table != nullptr) Table->Progress(2, KeysWritten, 0);
  if (descending_) {
    std::string plain;
    for (size_t i = 0; i + 1 < key.size(); ++i)
      plain.push_back(static_cast<char>(~static_cast<uint8_t>(key[i])));
    Tag->EncodeStored(plain, CurrentKey.data());
  } else {
    Tag->EncodeStored(key, CurrentKey.data());
  }
  if (!AddToLevel(0, recNo, CurrentKey.data())) ok_ = false;
}

bool TMdxBuilder::WriteLevel(std::vector<uint8_t>& block, int32_t page) {
  PutDword(&block[4], static_cast<uint32_t>(Tag->LastPage));
  bool ok = Tag->File()->WritePage(page, block.data(), static_cast<uint32_t>(NodeBlockSize));
  if (Tag->FirstPage == 0) Tag->FirstPage = page;
  Tag->LastPage = page;
  return ok;
}

bool TMdxBuilder::AddToLevel(int level, int32_t ref, const uint8_t* key) {
  if (level >= kMaxTreeDepth) {
    ReportError(kErrDamagedIndex, kSubTreeShape, Tag->File()->FileName);
    return false;
  }
  std::vector<uint8_t>& block = Levels[static_cast<size_t>(level)];
  if (block.empty()) block.assign(static_cast<size_t>(NodeBlockSize), 0);
  const size_t entrySize = static_cast<size_t>(Tag->EntrySize);
  const size_t keyLength = static_cast<size_t>(Tag->KeyLength);
  uint32_t n = GetDword(&block[0]);
  bool ok = true;
  if (n >= static_cast<uint32_t>(Tag->MaxKeys)) {
    // Full: the last entry of a branch block carries no counted key.
    if (level > 0) PutDword(&block[0], n - 1);
    int32_t page = Tag->File()->AllocPage();
    ok = WriteLevel(block, page);
    std::vector<uint8_t> last(&block[kMdxNodeEntries + (n - 1) * entrySize + 4],
                              &block[kMdxNodeEntries + (n - 1) * entrySize + 4] + keyLength);
    if (!AddToLevel(level + 1, page, last.data())) ok = false;
    std::fill(block.begin(), block.end(), 0);
    n = 0;
  }
  uint8_t* entry = &block[kMdxNodeEntries + n * entrySize];
  PutDword(entry, static_cast<uint32_t>(ref));
  std::memcpy(entry + 4, key, keyLength);
  PutDword(&block[0], n + 1);
  return ok;
}

bool TMdxBuilder::Finish() {
  Finishing = true;
  const size_t entrySize = static_cast<size_t>(Tag->EntrySize);
  const size_t keyLength = static_cast<size_t>(Tag->KeyLength);
  bool any = false;
  for (int level = 0; level < kMaxTreeDepth; ++level) {
    std::vector<uint8_t>& block = Levels[static_cast<size_t>(level)];
    if (block.empty()) continue;
    any = true;
    bool top = level + 1 >= kMaxTreeDepth || Levels[static_cast<size_t>(level) + 1].empty();
    int32_t page = Tag->File()->AllocPage();
    if (top) Tag->RootPage = page;
    uint32_t n = GetDword(&block[0]);
    if (level > 0) PutDword(&block[0], n - 1);
    if (!WriteLevel(block, page)) ok_ = false;
    std::memcpy(CurrentKey.data(), &block[kMdxNodeEntries + (n - 1) * entrySize + 4], keyLength);
    if (!top && !AddToLevel(level + 1, page, CurrentKey.data())) ok_ = false;
    std::vector<uint8_t>().swap(block);
  }
  if (!any) {
    // No key at all (a FOR that excludes every record): an empty leaf root.
    std::vector<uint8_t> block(static_cast<size_t>(NodeBlockSize), 0);
    int32_t page = Tag->File()->AllocPage();
    Tag->RootPage = page;
    if (!Tag->File()->WritePage(page, block.data(), static_cast<uint32_t>(NodeBlockSize)))
      ok_ = false;
    if (Tag->FirstPage == 0) Tag->FirstPage = page;
    Tag->LastPage = page;
  }
  return ok_;
}

bool BuildFromTable(TMdxTag& tag) {
  TTableFile* table = tag.File()->Owner;
  bool ok = true;
  tag.Flush();
  tag.FirstPage = tag.LastPage = 0;
  {
    TMdxBuilder builder(tag, tag.Unique, tag.Ascending);
    if (table != nullptr) {
      std::string buffer;
      bool isVolatile = false;
      table->Progress(-1, 1, table->RecCount);
      for (table->Move(kMoveFirst); !table->Eof; table->Move(kMoveNext)) {
        buffer.assign(1, 'T');
        if (tag.HasFor && !tag.ForExpr.empty()) {
          char forType = 'L';
          if (!EvaluateKey(tag, tag.TagName, tag.ForExpr, buffer, forType, isVolatile)) {
            ok = false;
            buffer.clear();
          }
        }
        if (!buffer.empty() && buffer[0] == 'T') {
          char type = tag.KeyType;
          if (EvaluateKey(tag, tag.TagName, tag.KeyExpr, buffer, type, isVolatile)) {
            builder.AddKey(table->RecNo, builder.SortKey(tag.EncodeKey(buffer)));
          } else {
            ok = false;
          }
        }
        table->Progress(1, table->RecNo, 0);
        if (table->RecNo == 0) break;
      }
      table->Progress(0, 0, 0);
      table->Progress(-1, 2, builder.KeysExpected);
      if (!builder.Execute()) ok = false;
      table->Progress(0, 0, 0);
    }
    if (!builder.Finish()) ok = false;
  }
  tag.HeaderDirty = true;
  if (!tag.WriteHeader()) ok = false;
  return ok;
}

}  // namespace keyscope
