#include "engine/base/dbf_table.h"

#include <algorithm>
#include <cstring>

#include "engine/base/bytes.h"
#include "engine/base/errors.h"
#include "engine/core/index_tag.h"
#include "engine/expr/text.h"

namespace keyscope {
namespace {

constexpr uint8_t kFieldTerminator = 0x0D;
constexpr int kMinHeaderLength = 33;           // the fixed header and the terminator
constexpr uint32_t kMaxChunkBytes = 1u << 20;  // records read at once

}  // namespace

std::unique_ptr<TDbfTable> TDbfTable::Init(std::string_view name, uint8_t mode) {
  std::unique_ptr<TDbfTable> table(new TDbfTable(name, mode));
  if (!table->Open()) return nullptr;
  if (!table->Load()) return nullptr;
  return table;
}

bool TDbfTable::Fail(int16_t subCode) {
  ReportError(kErrBadTable, subCode, FileName);
  return false;
}

bool TDbfTable::Load() {
  const int64_t size = FileSize();
  if (size < 0) return false;
  if (size < 32) return Fail(kSubTableShort);
  if (!ReadAt(0, HeaderImage, 32)) return Status == kErrShortRead ? Fail(kSubTableShort) : false;

  Version = HeaderImage[0];
  // dBase 7 tables keep 48-byte descriptors after a larger header.
  if ((Version & 0x07) == 4) return Fail(kSubTableVersion);
  const uint32_t recCount = GetLe32(HeaderImage + 4);
  HeaderLength = GetLe16(HeaderImage + 8);
  RecordLength = GetLe16(HeaderImage + 10);
  ChangeCounter = GetLe32(HeaderImage + 16);
  ProductionIndex = (HeaderImage[28] & 0x01) != 0;
  if (HeaderLength < kMinHeaderLength || HeaderLength > size) return Fail(kSubTableHeaderLength);
  if (RecordLength == 0) return Fail(kSubTableRecordLength);
  if (recCount > static_cast<uint32_t>(INT32_MAX) ||
      HeaderLength + int64_t{recCount} * RecordLength > size)
    return Fail(kSubTableRecords);
  RecCount = static_cast<int32_t>(recCount);

  // The descriptors: 32-byte slots from offset 32 up to the terminator.
  std::string area(HeaderLength - 32u, '\0');
  if (!ReadAt(32, area.data(), static_cast<uint32_t>(area.size())))
    return Status == kErrShortRead ? Fail(kSubTableHeaderLength) : false;
  size_t slots = 0;
  bool terminated = false;
  for (size_t pos = 0; pos < area.size(); pos += kFieldDescriptorSize, ++slots) {
    if (static_cast<uint8_t>(area[pos]) == kFieldTerminator) {
      terminated = true;
      break;
    }
    if (pos + kFieldDescriptorSize > area.size()) break;
  }
  // Some writers mangle the terminator byte; a header length that ends exactly
  // one byte after the last slot still marks where the descriptors end, and the
  // field lengths must then account for the record length exactly.
  const bool lengthEnds = !terminated && area.size() % kFieldDescriptorSize == 1;
  if (!terminated && !lengthEnds) return Fail(kSubTableTerminator);
  if (slots == 0) return Fail(kSubTableNoFields);
  if (slots > 0xFFFF) return Fail(kSubTableHeaderLength);

  FieldCount = static_cast<uint16_t>(slots);
  Fields.assign(area, 0, slots * kFieldDescriptorSize);
  FieldFlags.assign(slots, '\0');
  // Offsets are recomputed from the lengths: dBase III and IV leave them 0.
  uint32_t offset = 1;
  for (size_t f = 0; f < slots; ++f) {
    auto* d = reinterpret_cast<uint8_t*>(Fields.data() + f * kFieldDescriptorSize);
    PutLe32(d + kFieldOffset, offset);
    offset += d[kFieldLength];
  }
  if (offset > RecordLength || (lengthEnds && offset != RecordLength))
    return lengthEnds ? Fail(kSubTableTerminator) : Fail(kSubTableRecordLength);

  RecNo = 0;
  Eof = RecCount == 0;
  Bof = false;
  RecordBuffer.clear();
  return true;
}

bool TDbfTable::ReadRecord(int32_t recNo) {
  if (recNo < chunkFirst_ || recNo >= chunkFirst_ + chunkCount_) {
    const int32_t perChunk =
        std::max<int32_t>(1, static_cast<int32_t>(kMaxChunkBytes / RecordLength));
    // Stepping backwards, the chunk ends at the record asked for.
    int32_t first = recNo;
    if (chunkCount_ > 0 && recNo < chunkFirst_ && recNo >= chunkFirst_ - perChunk)
      first = std::max(1, recNo - perChunk + 1);
    const int32_t count = std::min(perChunk, RecCount - first + 1);
    chunk_.resize(static_cast<size_t>(count) * RecordLength);
    chunkCount_ = 0;
    const int64_t pos = HeaderLength + int64_t{first - 1} * RecordLength;
    if (!ReadAt(pos, chunk_.data(), static_cast<uint32_t>(chunk_.size()))) {
      if (Status == kErrShortRead) Fail(kSubTableRead);
      return false;
    }
    chunkFirst_ = first;
    chunkCount_ = count;
  }
  RecordBuffer.assign(chunk_, static_cast<size_t>(recNo - chunkFirst_) * RecordLength,
                      RecordLength);
  return true;
}

int32_t TDbfTable::Move(int32_t code) {
  int32_t target;
  switch (code) {
    case kMoveFirst:
      target = 1;
      break;
    case kMoveLast:
      target = RecCount;
      break;
    case kMoveNext:
      target = RecNo + 1;
      break;
    case kMovePrior:
      target = RecNo - 1;
      break;
    case kMoveCurrent:
      target = RecNo;
      break;
    default:
      target = code;
  }
  Bof = false;
  Eof = false;
  if (target < 1 || target > RecCount) {
    RecordBuffer.clear();
    if (target < 1 && code != kMoveFirst) {
      Bof = true;
      RecNo = 0;
    } else {
      Eof = true;
      RecNo = RecCount + 1;
    }
    return 0;
  }
  if (!ReadRecord(target)) {
    RecordBuffer.clear();
    Eof = true;
    RecNo = RecCount + 1;
    return 0;
  }
  RecNo = target;
  return RecNo;
}

int16_t TDbfTable::Evaluate(std::string_view tagName, std::string_view expr, std::string& out,
                            char& keyType, bool& isVolatile) {
  if (OnEvaluate) return OnEvaluate(tagName, expr, out, keyType, isVolatile);
  return -1;
}

void TDbfTable::Progress(int32_t code, int32_t value, int32_t total) {
  if (OnProgress) OnProgress(code, value, total);
}

std::string TDbfTable::FieldName(int index) const {
  if (index < 0 || index >= FieldCount) return {};
  const char* d = Fields.data() + index * kFieldDescriptorSize;
  return std::string(d, strnlen(d, 11));
}

char TDbfTable::FieldType(int index) const {
  if (index < 0 || index >= FieldCount) return 0;
  return Fields[index * kFieldDescriptorSize + kFieldType];
}

int TDbfTable::FieldLength(int index) const {
  if (index < 0 || index >= FieldCount) return 0;
  return static_cast<uint8_t>(Fields[index * kFieldDescriptorSize + kFieldLength]);
}

int TDbfTable::FieldDecimals(int index) const {
  if (index < 0 || index >= FieldCount) return 0;
  return static_cast<uint8_t>(Fields[index * kFieldDescriptorSize + kFieldLength + 1]);
}

int TDbfTable::FieldOffset(int index) const {
  if (index < 0 || index >= FieldCount) return 0;
  return static_cast<int>(GetLe32(reinterpret_cast<const uint8_t*>(Fields.data()) +
                                  index * kFieldDescriptorSize + kFieldOffset));
}

int TDbfTable::FindField(std::string_view name) const {
  for (int f = 0; f < FieldCount; ++f)
    if (CompareStr(FieldName(f), name, UpperTable) == 0) return f;
  return -1;
}

std::string_view TDbfTable::FieldText(int index) const {
  if (index < 0 || index >= FieldCount) return {};
  const size_t offset = static_cast<size_t>(FieldOffset(index));
  const size_t length = static_cast<size_t>(FieldLength(index));
  if (offset + length > RecordBuffer.size()) return {};
  return std::string_view(RecordBuffer).substr(offset, length);
}

}  // namespace keyscope
