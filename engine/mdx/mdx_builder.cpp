// Building an MDX tag from its owner table: the sorter feeds TMdxBuilder.
#include "engine/mdx/mdx_builder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/bytes.h"
#include "engine/base/errors.h"
#include "engine/base/platform.h"
#include "engine/base/table_file.h"
#include "engine/core/key_text.h"
#include "engine/core/owner_scan.h"
#include "engine/expr/expr_text.h"
#include "engine/expr/expression.h"
#include "engine/mdx/mdx_number_texts.h"

namespace keyscope {

TMdxBuilder::TMdxBuilder(TMdxTag& tag, bool unique, bool ascending, int64_t memory)
    : TKeySorter(unique, true, memory),
      Table(tag.File()->Owner),
      Tag(&tag),
      CurrentKey(static_cast<size_t>(tag.KeyLength), 0),
      KeysExpected(Table != nullptr ? Table->RecCount : 0),
      NodeBlockSize(tag.File()->BlockSize),
      descending_(!ascending) {
  TiesReversed = tag.TiesReversed();
}

TMdxBuilder::~TMdxBuilder() {
  if (!Finishing) (void)Finish();  // an abandoned build; its caller has failed already
}

void TMdxBuilder::OutputKey(int32_t recNo, std::string_view key) {
  ++KeysWritten;
  if (Table != nullptr) Table->Progress(2, KeysWritten, 0);
  if (descending_) key = AscendingText(key);
  uint8_t* stored = NextEntry(0, recNo);
  if (stored == nullptr) return;
  // EncodeStored(PlainKey(...)) without the texts, straight into the entry.
  if (Tag->KeyType == 'N') {
    NumericStored(key, stored);
  } else if (Tag->KeyType == 'D') {
    // The day's double from the key's bytes, zero-extended.
    PutLe64(stored, std::bit_cast<uint64_t>(OrderedDoubleValue(key)));
  } else {
    Tag->EncodeStored(key, stored);
  }
}

bool TMdxBuilder::WriteLevel(std::vector<uint8_t>& block, int32_t page) {
  SetMdxLink(block.data(), Tag->LastPage);
  bool ok = Tag->File()->WritePage(page, block.data(), static_cast<uint32_t>(NodeBlockSize));
  if (Tag->FirstPage == 0) Tag->FirstPage = page;
  Tag->LastPage = page;
  return ok;
}

uint8_t* TMdxBuilder::NextEntry(int level, int32_t ref) {
  if (level >= kMaxTreeDepth) {
    if (!Tag->Damaged(kSubTreeShape)) ok_ = false;
    return nullptr;
  }
  std::vector<uint8_t>& block = Levels[static_cast<size_t>(level)];
  if (block.empty() || MdxKeyCount(block.data()) >= static_cast<uint32_t>(Tag->MaxKeys))
    MakeRoom(level);
  const uint32_t n = MdxKeyCount(block.data());
  uint8_t* entry = MdxEntry(block.data(), n, static_cast<size_t>(Tag->EntrySize));
  SetMdxEntryRef(entry, ref);
  SetMdxKeyCount(block.data(), n + 1);
  return MdxEntryKey(entry);
}

void TMdxBuilder::MakeRoom(int level) {
  std::vector<uint8_t>& block = Levels[static_cast<size_t>(level)];
  if (block.empty()) {
    block.assign(static_cast<size_t>(NodeBlockSize), 0);
    return;
  }
  const uint32_t n = MdxKeyCount(block.data());
  // The last entry of a branch block carries no counted key.
  if (level > 0) SetMdxKeyCount(block.data(), n - 1);
  int32_t page = Tag->File()->AllocPage();
  if (!WriteLevel(block, page)) ok_ = false;
  std::array<uint8_t, kMdxMaxKeyLength> last;
  std::memcpy(last.data(),
              MdxEntryKey(MdxEntry(block.data(), n - 1, static_cast<size_t>(Tag->EntrySize))),
              KeyBytes());
  AddToLevel(level + 1, page, last.data());
  std::fill(block.begin(), block.end(), 0);
}

void TMdxBuilder::AddToLevel(int level, int32_t ref, const uint8_t* key) {
  uint8_t* k = NextEntry(level, ref);
  if (k != nullptr) std::memcpy(k, key, KeyBytes());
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
    uint32_t n = MdxKeyCount(block.data());
    if (level > 0) SetMdxKeyCount(block.data(), n - 1);
    if (!WriteLevel(block, page)) ok_ = false;
    std::memcpy(CurrentKey.data(), MdxEntryKey(MdxEntry(block.data(), n - 1, entrySize)),
                keyLength);
    if (!top) AddToLevel(level + 1, page, CurrentKey.data());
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
  bool ok = tag.Flush();
  tag.FirstPage = tag.LastPage = 0;
  {
    TMdxBuilder builder(tag, tag.Unique, tag.Ascending);
    // Pages go out through the write-behind window, in large writes.
    tag.File()->BeginWriteBuffer();
    if (table != nullptr) {
      TOwnerScan scan;
      // The scan gives the in-memory key. An ascending text key is its own
      // sorter's text, and so is an ascending date, whole: the sorter pads
      // keys with zero bytes, so it orders dates as it does SortKey's texts
      // without their trailing zeros, and OutputKey reads them zero-extended.
      const bool plain = (tag.KeyType == 'C' || tag.KeyType == 'D') && tag.Ascending;
      // Numbers go from their value straight to the sorter's text.
      scan.ValueKeys = tag.KeyType == 'N';
      std::unique_ptr<TMdxNumberTexts> texts;
      if (scan.ValueKeys && table->RecCount >= kMdxNumberTextsFrom) {
        texts = std::make_unique<TMdxNumberTexts>(builder, !tag.Ascending);
        if (!texts->Start()) texts.reset();
      }
      TExprValue rounded;
      scan.OnRecord = [&](const TOwnerRecord& in) {
        TOwnerRecord record = in;
        if (tag.SixDecimals && record.Source != nullptr && record.Source->Type == 'N') {
          // The value as xBase64 keys it: printed with %f.
          rounded = *record.Source;
          rounded.Number = SixDecimalValue(rounded.Number);
          rounded.Decimals = std::min<int16_t>(rounded.Decimals, 6);
          record.Source = &rounded;
        }
        if (!record.Evaluated) ok = false;
        if (!record.Admitted) return true;
        if (texts) {
          // Every pair goes through the worker, so that all keep their order.
          if (record.Source != nullptr && record.Source->Type == 'N') {
            const TExprValue& value = *record.Source;
            TMdxNumberTexts::TItem& item = texts->Next();
            item.RecNo = record.RecNo;
            item.Number = value.Number;
            item.Width = value.Width;
            item.Decimals = value.Decimals;
            item.Integer = value.Integer;
            item.Length = TMdxNumberTexts::kToMake;
            return true;
          }
          const std::string_view text = record.Source != nullptr
                                            ? builder.ValueSortKey(*record.Source)
                                            : builder.SortText(record.Key);
          if (text.size() > TMdxBuilder::kNumberTextBytes) {
            // Longer than any number's text: offered after all before it.
            texts->Drain();
            builder.AddKey(record.RecNo, text);
            return true;
          }
          TMdxNumberTexts::TItem& item = texts->Next();
          item.RecNo = record.RecNo;
          std::memcpy(item.Text, text.data(), text.size());
          item.Length = static_cast<uint8_t>(text.size());
          return true;
        }
        if (record.Source != nullptr) {
          builder.AddKey(record.RecNo, builder.ValueSortKey(*record.Source));
        } else if (plain) {
          builder.AddKey(record.RecNo, record.Key);
        } else {
          builder.AddKey(record.RecNo, builder.SortText(record.Key));
        }
        return true;
      };
      builder.Expect(table->RecCount,
                     plain ? static_cast<size_t>(std::max<int16_t>(tag.KeyLength, 0)) : 0);
      if (!ScanOwner(tag, scan)) ok = false;
      if (texts) texts->Drain();
      texts.reset();
      // Refused before a block is written when even full leaves would pass
      // the format's limit (a unique tag's count is known only once sorted).
      const int64_t leaves =
          tag.Unique ? 0 : (int64_t{builder.Count} + tag.MaxKeys) / (tag.MaxKeys + 1);
      if (ok && !tag.File()->RoomFor(leaves * tag.BlockSize)) return false;
      if (!SortOwnerKeys(table, builder, builder.KeysExpected)) ok = false;
    }
    if (!builder.Finish()) ok = false;
    if (!tag.File()->EndWriteBuffer()) ok = false;
    tag.BuiltKeys = builder.KeysWritten;
  }
  tag.HeaderDirty = true;
  if (!tag.WriteHeader()) ok = false;
  return ok;
}

double SixDecimalValue(double value) {
  if (!std::isfinite(value)) return value;
  char text[400];  // %f of the largest double: 309 digits and six decimals
  const int n = std::snprintf(text, sizeof text, "%.6f", value);
  double back = value;
  if (n > 0 && static_cast<size_t>(n) < sizeof text) std::from_chars(text, text + n, back);
  return back;
}

void ReadSixDecimals(TMdxTag& tag) {
  tag.SixDecimals = false;
  TTableFile* table = tag.File()->Owner;
  if (tag.KeyType != 'N' || table == nullptr || table->RecCount <= 0) return;
  if (!tag.TreeUncheckable().empty()) return;
  TErrorHandler handler = std::move(ErrorHandler);
  const int16_t lastError = LastError;
  const uint32_t reports = ReportCount;
  bool damaged = false;
  ErrorHandler = [&damaged](int16_t, int16_t, const char*) { damaged = true; };
  // Each record's key value; NaN for a record without one.
  std::vector<double> keys(static_cast<size_t>(table->RecCount) + 1, std::nan(""));
  bool six = true;
  std::string text;
  tag.Reset(false);
  for (int32_t r = tag.Move(kMoveFirst); r != 0 && six; r = tag.Move(kMoveNext)) {
    text.clear();
    double v = 0;
    if (!tag.KeyDisplay().AppendNumber(tag.CurKey, text) ||
        std::from_chars(text.data(), text.data() + text.size(), v).ec != std::errc()) {
      six = false;
      break;
    }
    const size_t point = text.find('.');
    if (point != std::string::npos && text.size() - point - 1 > 6) six = false;
    if (r > 0 && r <= table->RecCount) keys[static_cast<size_t>(r)] = v;
  }
  (void)tag.Flush();  // a walk writes nothing
  int64_t rounded = 0;
  if (six && !damaged) {
    TOwnerScan scan;
    scan.ValueKeys = true;
    scan.Progress = false;
    scan.Building = false;
    scan.OnRecord = [&](const TOwnerRecord& record) {
      if (!record.Admitted || record.Source == nullptr || record.Source->Type != 'N') return true;
      // Values of six decimals at most key alike under either rule.
      if (record.Source->Decimals <= 6) return false;
      const double v = record.Source->Number, k = keys[static_cast<size_t>(record.RecNo)];
      const double r = SixDecimalValue(v);
      if (r != v && k == r) ++rounded;
      return true;
    };
    (void)ScanOwner(tag, scan);
  }
  ErrorHandler = std::move(handler);
  LastError = lastError;
  ReportCount = reports;
  tag.SixDecimals = six && !damaged && rounded > 0;
}

}  // namespace keyscope
