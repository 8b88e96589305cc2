// A data table read from a dBase III, dBase IV or FoxPro .dbf file.
//
// File layout (little-endian):
//
//   offset  width  meaning
//   0       1      version (0x03 dBase III, 0x83/0x8B with memo, 0x30-0x32 Visual FoxPro, 0xF5 ...)
//   1       3      date of the last update: year - 1900 (or mod 100), month, day
//   4       4      record count
//   8       2      header length: file offset of the first record
//   10      2      record length, the deletion flag byte included
//   12      16     reserved (16..19: the engine's change counter)
//   28      1      table flags: bit 0 = the table has a production index
//   29      3      code page mark, reserved
//   32      32*n   field descriptors, ended by a 0x0D byte (Visual FoxPro
//                  keeps a 263-byte link area after it, inside the header)
//
//   descriptor:  0 name (11 bytes, zero-padded), 11 type letter, 12 offset in
//                the record (FoxPro; others leave it 0), 16 length, 17 decimals
//
//   descriptor byte 18 (Visual FoxPro): 0x01 system field, 0x02 may be null,
//                0x04 binary
//
//   record:      1 flag byte (" " live, "*" deleted), then the fields in order,
//                their raw bytes (memo fields hold the memo file's pointer).
//
// Field bytes by type: C text; N, F decimal text right-aligned; D YYYYMMDD;
// L one of T t Y y F f N n ? or blank; M (also G, W) a memo block number,
// 10 decimal digits or blanks, or (Visual FoxPro, length 4) a 32-bit integer;
// Visual FoxPro I 32-bit integer, Y 64-bit integer of ten-thousandths,
// B double, T 32-bit Julian day then 32-bit milliseconds since midnight.
// The system field _NullFlags (type '0') is a bit string, lowest bit of its
// first byte first: one bit for each V or Q field (the value is shorter than
// the field; not used here), then for each field that may be null one bit,
// set when the field is null, in field order.
//
// Memo files sit beside the table with its base name: .FPT for FoxPro
// tables (versions 0x30-0x32, 0xF5 and others with a memo), .DBT for dBase.
//
//   FPT (big-endian): 0 next free block (4), 6 block size (2); block n at
//                n * block size: type (4; 1 text), length (4), the bytes.
//   DBT dBase III: 512-byte blocks; block n at n * 512 holds the text up to
//                its first 0x1A.
//   DBT dBase IV (little-endian): 0 next free block (4), 20 block size (2);
//                a block starts FF FF 08 00, then the length (4) of the
//                8 bytes so far and the text.
//
// The table is only read; the one write is UpdateHeader (bytes 0..31). All
// access goes through TDiskFile::ReadAt; records are read in chunks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/table_file.h"

namespace keyscope {

// SubCodes of kErrBadTable (Name is the table file).
constexpr int16_t kSubTableShort = 2201;         // shorter than its 32-byte header
constexpr int16_t kSubTableHeaderLength = 2202;  // header length below 33 or beyond the file
constexpr int16_t kSubTableRecordLength = 2203;  // record length 0, or fields that overrun it
constexpr int16_t kSubTableTerminator = 2204;    // no 0x0D after the field descriptors
constexpr int16_t kSubTableRecords = 2205;       // records reach beyond the end of the file
constexpr int16_t kSubTableNoFields = 2206;      // no field descriptor
constexpr int16_t kSubTableVersion = 2207;       // a version this reader does not know (dBase 7)
constexpr int16_t kSubTableRead = 2208;          // a record could not be read (file cut short)
// SubCodes of kErrBadTable for memo files (Name is the memo file).
constexpr int16_t kSubMemoMissing = 2209;  // the table has memo fields, the memo file is missing
constexpr int16_t kSubMemoHeader = 2210;   // memo header cut short or a block size of 0
constexpr int16_t kSubMemoPointer = 2211;  // a memo pointer that is no block number of the file
constexpr int16_t kSubMemoBlock = 2212;    // a memo block that runs past the end of its file

// Field descriptor byte 18 (Visual FoxPro).
constexpr int kFieldFlags = 18;
constexpr uint8_t kFieldFlagSystem = 0x01;
constexpr uint8_t kFieldFlagNullable = 0x02;

// Values of the binary Visual FoxPro fields, from their record bytes (short
// input gives 0): I integer, Y currency, B double; T datetime as Julian day
// and milliseconds since midnight.
int32_t IntegerFieldValue(std::string_view bytes);
double CurrencyFieldValue(std::string_view bytes);
double DoubleFieldValue(std::string_view bytes);
void DateTimeFieldValue(std::string_view bytes, int32_t& julianDay, int32_t& milliseconds);

// The table versions FoxPro writes (Visual FoxPro's 0x30 to 0x32, 0xF5 and
// 0xFB): their memos are .fpt files, their production index a CDX file.
bool IsFoxProVersion(uint8_t version);

class TDbfTable : public TTableFile {
 public:
  // Opens and checks the table; null after a report on failure (a missing or
  // unopenable file is reported by the file layer, a damaged one as
  // kErrBadTable). Mode 0 reads only; a writable mode lets UpdateHeader write.
  [[nodiscard]] static std::unique_ptr<TDbfTable> Init(std::string_view name, uint8_t mode = 0);

  // -3 first, -1 next, -2 previous, -4 last, -5 re-read the current record,
  // n > 0 record n. Returns RecNo, or 0 with Eof (past the end) or Bof
  // (before the first record) and RecordBuffer empty.
  int32_t Move(int32_t code) override;
  // The record count from the header again (records appended since are
  // read), no record held from before; false after a report (the header
  // names records the file does not hold).
  [[nodiscard]] bool Refresh() override;

  // The evaluation hook: OnEvaluate when set, else -1 (the engine evaluates).
  int16_t Evaluate(std::string_view tagName, std::string_view expr, std::string& out, char& keyType,
                   bool& isVolatile) override;
  // Calls OnProgress when set.
  void Progress(int32_t code, int32_t value, int32_t total) override;

  std::function<int16_t(std::string_view tagName, std::string_view expr, std::string& out,
                        char& keyType, bool& isVolatile)>
      OnEvaluate;
  std::function<void(int32_t code, int32_t value, int32_t total)> OnProgress;

  // Memo fields (M, G, W) of the current record from the .FPT or .DBT file,
  // opened read-only at the first memo read. A blank or zero pointer is an
  // empty memo. A missing or damaged memo file is reported (kErrBadTable).
  bool MemoText(int fieldIndex, std::string& out) override;
  // From the _NullFlags field of the current record.
  bool FieldIsNull(int fieldIndex) const override;
  bool FieldNullable(int fieldIndex) const override;

  // Field access by 0-based index (0..FieldCount-1).
  std::string FieldName(int index) const;
  char FieldType(int index) const;
  int FieldLength(int index) const;
  int FieldDecimals(int index) const;
  int FieldOffset(int index) const;
  // The 0-based index of the field (letter case ignored), or -1.
  int FindField(std::string_view name) const;
  // The field's raw bytes in the current record; empty without a record.
  std::string_view FieldText(int index) const;
  bool Deleted() const { return !RecordBuffer.empty() && RecordBuffer[0] == '*'; }

  uint8_t Version = 0;  // byte 0 of the file
  bool Bof = false;     // a move went before the first record

 private:
  TDbfTable(std::string_view name, uint8_t mode) : TTableFile(name, mode) {}
  [[nodiscard]] bool Load();
  bool Fail(int16_t subCode);
  [[nodiscard]] bool ReadRecord(int32_t recNo);
  bool OpenMemo();
  bool MemoFail(int16_t subCode);
  bool ReadDbtText(int64_t pos, std::string& out);

  std::vector<int> nullBit_;  // per field: its bit in _NullFlags, -1 none
  int nullFlagsField_ = -1;
  std::unique_ptr<TDiskFile> memo_;  // opened at the first memo read
  std::string memoName_;
  bool memoFpt_ = false;
  bool memoTried_ = false;
  uint32_t memoBlockSize_ = 512;
  int64_t memoSize_ = 0;

  std::string chunk_;  // records chunkFirst_ .. chunkFirst_ + chunkCount_ - 1
  int32_t chunkFirst_ = 0;
  int32_t chunkCount_ = 0;
};

}  // namespace keyscope
