/*
 * Opens a DBF table, checks its header against the file's real size, and serves records, field
 * bytes and memo texts from it. Init runs Open and Load; Load fills the descriptors, offsets and
 * null bits that the field methods index. Move then picks a record and has ReadRecord copy it from
 * a block of neighbouring records into RecordBuffer, which FieldText, FieldIsNull and MemoText
 * read. The memo file is opened only when a memo with a nonzero block number, or a malformed
 * pointer, is met. An empty RecordBuffer means that there is no current record.
 */
#include "engine/base/dbf_table.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "engine/base/bytes.h"
#include "engine/base/errors.h"
#include "engine/base/platform.h"
#include "engine/base/text.h"

namespace keyscope {
namespace {

constexpr uint8_t kFieldTerminator = 0x0D;
constexpr int kMinHeaderLength = 33;           // the fixed header and the terminator
constexpr uint32_t kMaxChunkBytes = 1u << 20;  // records read at once

constexpr std::string_view kNullFlagsName = "_NullFlags";
constexpr uint32_t kMemoHeaderSize = 512;
constexpr uint32_t kDbtBlockSize = 512;
constexpr int kDbt4BlockSizeAt = 20;
constexpr int kFptBlockSizeAt = 6;
constexpr int kFptBlockHeader = 8;   // type and length
constexpr int kDbt4BlockHeader = 8;  // FF FF 08 00 and length
constexpr uint8_t kDbtEnd = 0x1A;

bool IsMemoType(char type) {
  return type == 'M' || type == 'G' || type == 'W';
}

uint32_t GetBe16(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 8 | p[1];
}

}  // namespace

// Decides which memo extension OpenMemo tries first; the layout of the memo file is then judged by
// the extension found.
bool IsFoxProVersion(uint8_t version) {
  return version == 0x30 || version == 0x31 || version == 0x32 || version == 0xF5 ||
         version == 0xFB;
}

int32_t IntegerFieldValue(std::string_view bytes) {
  if (bytes.size() < 4) return 0;
  return static_cast<int32_t>(GetLe32(reinterpret_cast<const uint8_t*>(bytes.data())));
}

// The stored integer counts ten-thousandths: 123456 gives 12.3456. Fewer than 8 bytes give 0, as a
// stored zero does.
double CurrencyFieldValue(std::string_view bytes) {
  if (bytes.size() < 8) return 0;
  const auto v = static_cast<int64_t>(GetLe64(reinterpret_cast<const uint8_t*>(bytes.data())));
  return static_cast<double>(v) / 10000.0;
}

double DoubleFieldValue(std::string_view bytes) {
  if (bytes.size() < 8) return 0;
  const uint64_t bits = GetLe64(reinterpret_cast<const uint8_t*>(bytes.data()));
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

void DateTimeFieldValue(std::string_view bytes, int32_t& julianDay, int32_t& milliseconds) {
  julianDay = milliseconds = 0;
  if (bytes.size() < 8) return;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  julianDay = static_cast<int32_t>(GetLe32(p));
  milliseconds = static_cast<int32_t>(GetLe32(p + 4));
}

// Hands out a table only when both steps succeed, so its holders can rely on the lengths and
// counts that Load has checked.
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
  int64_t size = FileSize();
  if (size < 0) return false;
  if (size < 32) return Fail(kSubTableShort);
  // Only a short read is turned into a table error here; other read failures return false without
  // a second report from this method.
  if (!ReadAt(0, HeaderImage, 32)) return Status == kErrShortRead ? Fail(kSubTableShort) : false;
  // The size again, after the count: a program adding records writes each
  // record before the count that takes it in.
  size = FileSize();
  if (size < 0) return false;

  Version = HeaderImage[0];
  // dBase 7 tables keep 48-byte descriptors after a larger header.
  if ((Version & 0x07) == 4) return Fail(kSubTableVersion);
  const uint32_t recCount = GetLe32(HeaderImage + 4);
  HeaderLength = GetLe16(HeaderImage + 8);
  RecordLength = GetLe16(HeaderImage + 10);
  ChangeCounter = GetLe32(HeaderImage + 16);
  ProductionIndex = (HeaderImage[28] & 0x01) != 0;
  ProductionFlagRead = ProductionIndex;
  if (HeaderLength < kMinHeaderLength || HeaderLength > size) return Fail(kSubTableHeaderLength);
  if (RecordLength == 0) return Fail(kSubTableRecordLength);
  // The product is taken in 64 bits so that it cannot wrap. With a header of 129 bytes and records
  // of 50, a count of 10 needs 629 bytes; a longer file passes, since a trailing end mark or a
  // record not yet counted may follow.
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
  // For three fields and a header length of 129, area holds 97 bytes and 97 % 32 is 1, so the
  // three slots stand even if the last byte is not 0x0D.
  if (!terminated && !lengthEnds) return Fail(kSubTableTerminator);
  if (slots == 0) return Fail(kSubTableNoFields);
  if (slots > 0xFFFF) return Fail(kSubTableHeaderLength);

  FieldCount = static_cast<uint16_t>(slots);
  Fields.assign(area, 0, slots * kFieldDescriptorSize);
  FieldFlags.assign(slots, '\0');
  // Offsets are recomputed from the lengths: dBase III and IV leave them 0.
  uint32_t offset = 1;
  // Counting starts at 1 because byte 0 of a record is its deletion mark. Lengths 10, 8 and 5 get
  // the offsets 1, 11 and 19, and the final 24 must not exceed RecordLength.
  for (size_t f = 0; f < slots; ++f) {
    auto* d = reinterpret_cast<uint8_t*>(Fields.data() + f * kFieldDescriptorSize);
    PutLe32(d + kFieldOffset, offset);
    offset += d[kFieldLength];
  }
  if (offset > RecordLength || (lengthEnds && offset != RecordLength))
    return lengthEnds ? Fail(kSubTableTerminator) : Fail(kSubTableRecordLength);

  // Null flag bits: one per V or Q field, then one per field that may be null.
  nullBit_.assign(slots, -1);
  nullFlagsField_ = -1;
  int bits = 0;
  for (size_t f = 0; f < slots; ++f) {
    const char* d = Fields.data() + f * kFieldDescriptorSize;
    const uint8_t flags = static_cast<uint8_t>(d[kFieldFlags]);
    // The flags column itself takes no bit, so it must be passed over before the counting below.
    if (d[kFieldType] == '0' && FieldName(static_cast<int>(f)) == kNullFlagsName) {
      nullFlagsField_ = static_cast<int>(f);
      continue;
    }
    // Bits are dealt out in field order, and a nullable V or Q field takes two, the null bit
    // second. For nullable fields of types N, V and C the null bits are 0, 2 and 3, with bit 1
    // going to the V field's other flag.
    if (d[kFieldType] == 'V' || d[kFieldType] == 'Q') ++bits;
    if ((flags & kFieldFlagNullable) != 0 && (flags & kFieldFlagSystem) == 0) nullBit_[f] = bits++;
  }
  // Without the flags column there is nowhere to read the bits from, so no field counts as
  // nullable.
  if (nullFlagsField_ < 0) nullBit_.assign(slots, -1);

  // No record is current yet: a Move must come before field contents are read, and kMoveNext from
  // here lands on record 1.
  RecNo = 0;
  Eof = RecCount == 0;
  Bof = false;
  RecordBuffer.clear();
  return true;
}

// Takes in a changed record count only; the lengths and descriptors stay as Load found them. The
// position is lost even on failure, while RecCount keeps its old value then.
bool TDbfTable::Refresh() {
  // A zero count puts every record number outside the chunk, so the next ReadRecord goes to the
  // file.
  chunkCount_ = 0;
  RecordBuffer.clear();
  RecNo = 0;
  uint8_t count[4];
  if (!ReadAt(4, count, sizeof count))
    return Status == kErrShortRead ? Fail(kSubTableShort) : false;
  const uint32_t recCount = GetLe32(count);
  // Measured after the count for the same reason as in Load.
  const int64_t size = FileSize();
  if (size < 0) return false;
  if (recCount > static_cast<uint32_t>(INT32_MAX) ||
      HeaderLength + int64_t{recCount} * RecordLength > size)
    return Fail(kSubTableRecords);
  RecCount = static_cast<int32_t>(recCount);
  std::memcpy(HeaderImage + 4, count, sizeof count);
  Eof = RecCount == 0;
  return true;
}

// Expects recNo within 1..RecCount, which Move checks first; it leaves RecNo, Bof and Eof to the
// caller.
bool TDbfTable::ReadRecord(int32_t recNo) {
  if (recNo < chunkFirst_ || recNo >= chunkFirst_ + chunkCount_) {
    const int32_t perChunk =
        std::max<int32_t>(1, static_cast<int32_t>(kMaxChunkBytes / RecordLength));
    // Stepping backwards, the chunk ends at the record asked for.
    int32_t first = recNo;
    // With 100-byte records a chunk holds 10485 of them. Stepping from a chunk that starts at
    // 20001 to record 20000 loads 9516 to 20000, so further backward steps are served from memory;
    // a longer jump back reads forward from its target.
    if (chunkCount_ > 0 && recNo < chunkFirst_ && recNo >= chunkFirst_ - perChunk)
      first = std::max(1, recNo - perChunk + 1);
    const int32_t count = std::min(perChunk, RecCount - first + 1);
    chunk_.resize(static_cast<size_t>(count) * RecordLength);
    // Cleared before the read because chunk_ is already resized and may be partly overwritten; a
    // failed read must not leave the old range looking valid.
    chunkCount_ = 0;
    const int64_t pos = HeaderLength + int64_t{first - 1} * RecordLength;
    if (!ReadAt(pos, chunk_.data(), static_cast<uint32_t>(chunk_.size()))) {
      if (Status == kErrShortRead) Fail(kSubTableRead);
      return false;
    }
    chunkFirst_ = first;
    chunkCount_ = count;
  }
  const char* record = chunk_.data() + static_cast<size_t>(recNo - chunkFirst_) * RecordLength;
  if (RecordBuffer.size() == RecordLength)
    std::memcpy(RecordBuffer.data(), record, RecordLength);  // the common case: no reallocation
  else
    RecordBuffer.assign(record, RecordLength);
  return true;
}

// Takes one of the kMove codes or a plain record number, and returns the record number reached or
// 0.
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
  // RecNo is parked just outside the table, at 0 or RecCount + 1, so a step back in returns to the
  // nearest record: with 10 records, kMoveNext from 10 parks at 11 and kMovePrior then gives 10.
  // On an empty table kMoveFirst sets Eof and kMoveLast sets Bof.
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
  // A failed read takes the same state as the end of the table, so loops that run until Eof stop
  // here too.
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
  // Without a handler the result is -1 and the output arguments are left untouched.
  if (OnEvaluate) return OnEvaluate(tagName, expr, out, keyType, isVolatile);
  return -1;
}

void TDbfTable::Progress(int32_t code, int32_t value, int32_t total) {
  if (OnProgress) OnProgress(code, value, total);
}

std::string TDbfTable::FieldName(int index) const {
  if (index < 0 || index >= FieldCount) return {};
  const char* d = Fields.data() + index * kFieldDescriptorSize;
  // The name may fill all 11 bytes without a closing zero, hence the bounded length.
  return std::string(d, strnlen(d, 11));
}

char TDbfTable::FieldType(int index) const {
  if (index < 0 || index >= FieldCount) return 0;
  return Fields[index * kFieldDescriptorSize + kFieldType];
}

int TDbfTable::FieldLength(int index) const {
  if (index < 0 || index >= FieldCount) return 0;
  // Through uint8_t, since a length such as 200 would come out negative where char is signed.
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

// The view points into RecordBuffer, so it holds only until the next Move or Refresh. With no
// current record it is empty.
std::string_view TDbfTable::FieldText(int index) const {
  if (index < 0 || index >= FieldCount) return {};
  const size_t offset = static_cast<size_t>(FieldOffset(index));
  const size_t length = static_cast<size_t>(FieldLength(index));
  if (offset + length > RecordBuffer.size()) return {};
  return std::string_view(RecordBuffer).substr(offset, length);
}

bool TDbfTable::FieldNullable(int index) const {
  return index >= 0 && static_cast<size_t>(index) < nullBit_.size() && nullBit_[index] >= 0;
}

bool TDbfTable::FieldIsNull(int index) const {
  if (!FieldNullable(index)) return false;
  const std::string_view flags = FieldText(nullFlagsField_);
  const auto bit = static_cast<size_t>(nullBit_[index]);
  // Bit 10, for example, is bit 2 of byte 1. With no current record flags is empty, so the answer
  // is false.
  if (bit / 8 >= flags.size()) return false;
  return (static_cast<uint8_t>(flags[bit / 8]) >> (bit % 8) & 1) != 0;
}

bool TDbfTable::MemoFail(int16_t subCode) {
  // Names the memo file once OpenMemo has settled on a name, and the table until then.
  ReportError(kErrBadTable, subCode, memoName_.empty() ? FileName : memoName_);
  return false;
}

// Finds the memo file beside the table (.FPT for FoxPro tables, else .DBT,
// the other one when that is missing; either case of the extension) and
// reads its block size.
bool TDbfTable::OpenMemo() {
  // memo_ is set only after every check below has passed, so a failed attempt is made afresh on
  // the next call.
  if (memo_) return true;
  const std::string dir = DirectoryOf(FileName);
  std::string base = NameOf(FileName);
  const size_t dot = base.rfind('.');
  if (dot != std::string::npos) base.resize(dot);
  const bool lowerExt = dot != std::string::npos && dot + 1 < NameOf(FileName).size() &&
                        std::islower(static_cast<unsigned char>(NameOf(FileName)[dot + 1]));
  const std::string first = IsFoxProVersion(Version) ? "fpt" : "dbt";
  const std::string second = first == "fpt" ? "dbt" : "fpt";
  std::string found;
  for (const std::string& ext : {first, second}) {
    const std::string upper = UpperCase(ext);
    // The table's own letter case goes first, which matters where file names are case-sensitive. A
    // FoxPro table ending in .DBF tries FPT, fpt, DBT, dbt, and the first hit is kept.
    for (const std::string& e : lowerExt ? std::vector{ext, upper} : std::vector{upper, ext}) {
      if (found.empty() && FileExists(dir + base + "." + e)) found = dir + base + "." + e;
    }
  }
  if (found.empty()) {
    memoName_ = dir + base + "." + UpperCase(first);
    if (memoTried_) return false;  // reported once
    memoTried_ = true;
    return MemoFail(kSubMemoMissing);
  }
  memoName_ = found;
  memoFpt_ = UpperCase(found.substr(found.size() - 3)) == "FPT";
  auto memo = std::make_unique<TDiskFile>(found, 0);
  if (!memo->Open()) return false;
  // Taken once, at opening; the bounds checks in MemoText and ReadDbtText measure against this
  // size.
  memoSize_ = memo->FileSize();
  if (memoSize_ < 0) return false;
  uint8_t header[kMemoHeaderSize];
  if (memoSize_ < static_cast<int64_t>(kMemoHeaderSize) ||
      !memo->ReadAt(0, header, kMemoHeaderSize))
    return MemoFail(kSubMemoHeader);
  if (memoFpt_) {
    memoBlockSize_ = GetBe16(header + kFptBlockSizeAt);
  } else {
    // dBase IV records its block size; dBase III and Clipper always use 512.
    const uint32_t size = GetLe16(header + kDbt4BlockSizeAt);
    memoBlockSize_ = (Version & 0x08) != 0 && size != 0 ? size : kDbtBlockSize;
  }
  if (memoBlockSize_ == 0) return MemoFail(kSubMemoHeader);
  memo_ = std::move(memo);
  return true;
}

// dBase III text: from pos up to the first 0x1A or the end of the file.
bool TDbfTable::ReadDbtText(int64_t pos, std::string& out) {
  char buf[kDbtBlockSize];
  while (pos < memoSize_) {
    const auto n = static_cast<uint32_t>(std::min<int64_t>(kDbtBlockSize, memoSize_ - pos));
    if (!memo_->ReadAt(pos, buf, n))
      return memo_->Status == kErrShortRead ? MemoFail(kSubMemoBlock) : false;
    const char* end = static_cast<const char*>(std::memchr(buf, kDbtEnd, n));
    if (end != nullptr) {
      out.append(buf, static_cast<size_t>(end - buf));
      return true;
    }
    out.append(buf, n);
    pos += n;
  }
  return true;
}

// True with empty text means an empty memo; false means that the field is no memo field or that
// reading failed.
bool TDbfTable::MemoText(int index, std::string& out) {
  out.clear();
  if (!IsMemoType(FieldType(index))) return false;
  const std::string_view ptr = FieldText(index);
  uint64_t block = 0;
  // A 4-byte field holds the block number in binary; other widths hold it as decimal text.
  if (ptr.size() == 4) {
    block = GetLe32(reinterpret_cast<const uint8_t*>(ptr.data()));
  } else {
    // Decimal digits with blanks around them; all blanks is an empty memo.
    const size_t from = ptr.find_first_not_of(' ');
    const size_t to = ptr.find_last_not_of(' ');
    if (from != std::string_view::npos) {
      for (size_t i = from; i <= to; ++i) {
        if (ptr[i] < '0' || ptr[i] > '9') {
          // Called for its side effect on memoName_, so that the report below can name the memo
          // file.
          OpenMemo();
          return MemoFail(kSubMemoPointer);
        }
        block = block * 10 + static_cast<uint64_t>(ptr[i] - '0');
        // Stopping here keeps block small enough that the multiplication by the block size below
        // cannot overflow 64 bits.
        if (block > UINT32_MAX) break;
      }
    }
  }
  // Block 0 means no text, and returning before OpenMemo lets a table whose memos are all empty be
  // read without a memo file.
  if (block == 0) return true;
  if (!OpenMemo()) return false;
  const uint64_t pos = block * memoBlockSize_;
  // The first 512 bytes are the header. With 64-byte blocks, block 7 starts at 448 and is refused,
  // while block 8 starts at 512 and is the first accepted.
  if (pos < kMemoHeaderSize || pos >= static_cast<uint64_t>(memoSize_))
    return MemoFail(kSubMemoPointer);
  const auto at = static_cast<int64_t>(pos);

  uint8_t head[8] = {};
  // Text near the end of a DBT file may have fewer than 8 bytes left; head stays zero-filled
  // there, and the memo is read as plain text.
  const auto headBytes = static_cast<uint32_t>(std::min<int64_t>(8, memoSize_ - at));
  if (!memo_->ReadAt(at, head, headBytes)) return MemoFail(kSubMemoBlock);
  int64_t start = 0, length = 0;
  if (memoFpt_) {
    if (headBytes < kFptBlockHeader) return MemoFail(kSubMemoBlock);
    start = at + kFptBlockHeader;
    length = GetBe32(head + 4);
  } else if (headBytes == kDbt4BlockHeader && head[0] == 0xFF && head[1] == 0xFF &&
             head[2] == 0x08 && head[3] == 0x00) {
    start = at + kDbt4BlockHeader;
    // The stored length counts the 8-byte block header as well: 108 means 100 bytes of text.
    length = static_cast<int64_t>(GetLe32(head + 4)) - kDbt4BlockHeader;
    if (length < 0) return MemoFail(kSubMemoBlock);
  } else {
    return ReadDbtText(at, out);
  }
  // Checked before the resize, so a damaged length cannot cause an allocation larger than the memo
  // file.
  if (length > memoSize_ - start) return MemoFail(kSubMemoBlock);
  out.resize(static_cast<size_t>(length));
  if (length > 0 && !memo_->ReadAt(start, out.data(), static_cast<uint32_t>(length))) {
    out.clear();
    return MemoFail(kSubMemoBlock);
  }
  return true;
}

}  // namespace keyscope
