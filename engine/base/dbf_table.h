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
//   record:      1 flag byte (" " live, "*" deleted), then the fields in order,
//                their raw bytes (memo fields hold the memo file's pointer).
//
// The table is only read; the one write is UpdateHeader (bytes 0..31). All
// access goes through TDiskFile::ReadAt; records are read in chunks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

class TDbfTable : public TTableFile {
 public:
  // Opens and checks the table; null after a report on failure (a missing or
  // unopenable file is reported by the file layer, a damaged one as
  // kErrBadTable). Mode 0 reads only; a writable mode lets UpdateHeader write.
  static std::unique_ptr<TDbfTable> Init(std::string_view name, uint8_t mode = 0);

  // -3 first, -1 next, -2 previous, -4 last, -5 re-read the current record,
  // n > 0 record n. Returns RecNo, or 0 with Eof (past the end) or Bof
  // (before the first record) and RecordBuffer empty.
  int32_t Move(int32_t code) override;

  // The evaluation hook: OnEvaluate when set, else -1 (the engine evaluates).
  int16_t Evaluate(std::string_view tagName, std::string_view expr, std::string& out, char& keyType,
                   bool& isVolatile) override;
  // Calls OnProgress when set.
  void Progress(int32_t code, int32_t value, int32_t total) override;

  std::function<int16_t(std::string_view tagName, std::string_view expr, std::string& out,
                        char& keyType, bool& isVolatile)>
      OnEvaluate;
  std::function<void(int32_t code, int32_t value, int32_t total)> OnProgress;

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
  bool Load();
  bool Fail(int16_t subCode);
  bool ReadRecord(int32_t recNo);

  std::string chunk_;  // records chunkFirst_ .. chunkFirst_ + chunkCount_ - 1
  int32_t chunkFirst_ = 0;
  int32_t chunkCount_ = 0;
};

}  // namespace keyscope
