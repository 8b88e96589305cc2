// What the engine needs of a data table that owns an index file.
//
// A table is a disk file whose current record the key evaluator reads. The
// engine uses the members below; TDbfTable (engine/base/dbf_table.h) fills
// them from a dBase III, dBase IV or FoxPro .dbf file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/base/disk_file.h"
#include "engine/base/lock_scheme.h"
#include "engine/base/moves.h"

namespace keyscope {

// Offsets inside a 32-byte field descriptor of Fields.
constexpr int kFieldDescriptorSize = 32;
constexpr int kFieldName = 0;       // 11 bytes, zero-padded
constexpr int kFieldType = 11;      // type letter
constexpr int kFieldOffset = 12;    // 32-bit offset in RecordBuffer, little-endian
constexpr int kFieldLength = 16;    // length in bytes
constexpr int kFieldDecimals = 17;  // decimals of N and F fields

class TTableFile : public TDiskFile {
 public:
  TTableFile(std::string_view name, uint8_t mode) : TDiskFile(name, mode) {}

  // -3 first record, -1 next; refreshes RecNo, Eof and RecordBuffer.
  // Returns RecNo, 0 past the end.
  virtual int32_t Move(int32_t code) = 0;
  // Asked first by every key evaluation: -1 leaves the work to the engine;
  // anything else means out, keyType and isVolatile are filled.
  virtual int16_t Evaluate(std::string_view tagName, std::string_view expr, std::string& out,
                           char& keyType, bool& isVolatile) {
    (void)tagName, (void)expr, (void)out, (void)keyType, (void)isVolatile;
    return -1;
  }

  // The text of memo field fieldIndex (0-based) in the current record, read
  // from the table's memo file: true with out filled (empty for an empty
  // memo); false when the field is no memo field, or after a report when the
  // memo file is missing or damaged.
  virtual bool MemoText(int fieldIndex, std::string& out) {
    (void)fieldIndex;
    out.clear();
    return false;
  }
  // True when field fieldIndex (0-based) is null in the current record, as
  // the table's null flags say; false for a field that cannot be null.
  virtual bool FieldIsNull(int fieldIndex) const {
    (void)fieldIndex;
    return false;
  }
  // True when field fieldIndex (0-based) may hold null.
  virtual bool FieldNullable(int fieldIndex) const {
    (void)fieldIndex;
    return false;
  }
  // The field's long name where the table keeps one apart from its 10-letter
  // descriptor name (a Visual FoxPro database container); empty otherwise.
  virtual std::string LongFieldName(int fieldIndex) {
    (void)fieldIndex;
    return {};
  }

  // Another program may have written the table: reads its record count
  // again and forgets records held in memory. False after a report.
  [[nodiscard]] virtual bool Refresh() { return true; }
  // The table lock of scheme, for reading: while it is held no program that
  // follows the scheme changes or adds a record, so every index agrees with
  // the table. Taken with the timed retry (33/1112 when another program
  // still holds a record), then Refresh. Nothing is locked for scheme none
  // or a table held for exclusive use. False after a report.
  [[nodiscard]] bool LockTable(const TLockScheme& scheme);
  [[nodiscard]] bool UnlockTable();

  // Rewrites bytes 0..31 of the table (date, record count, change counter,
  // production-index flag) when HeaderState is 3. Subcode 1201 for a failed
  // lock or unlock of the header region.
  [[nodiscard]] bool UpdateHeader();

  uint8_t HeaderImage[32] = {};  // bytes 0..31 of the table file
  uint8_t HeaderState = 0;       // 3: header to be written; 2: written
  int32_t RecCount = 0;
  int32_t RecNo = 0;  // current record, from 1
  bool Eof = false;
  bool TableLocked = false;
  TLockScheme HeldScheme;  // the scheme whose table lock LockTable took
  bool ProductionIndex = false;
  bool ProductionIndexOpen = false;
  // The header's production-index flag as the table was opened (an index
  // opened since may have set ProductionIndex).
  bool ProductionFlagRead = false;
  uint32_t ChangeCounter = 0;
  uint16_t HeaderLength = 0;
  uint16_t RecordLength = 0;
  std::string RecordBuffer;  // current record; empty = none; first byte '*' = deleted
  uint16_t FieldCount = 0;
  std::string Fields;      // FieldCount descriptors of kFieldDescriptorSize bytes
  std::string FieldFlags;  // one volatility byte per field
};

// The 0-based field that expr is when it is nothing but one field's name
// (NAME, FIELD->NAME, alias->NAME or alias.NAME; letter case and outer
// blanks ignored), else -1. A name longer than 10 letters (a Visual FoxPro
// long name) matches the one field whose name is its first 10 letters.
int SingleFieldOf(const TTableFile& table, std::string_view expr);

}  // namespace keyscope
