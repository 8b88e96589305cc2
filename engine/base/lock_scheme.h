// Lock schemes: the bytes that the xBase applications lock in an index file
// and in its table while they share them, so that a program beside them can
// take the same locks and be kept out, and keep them out, in the same way.
//
// Every lock is a classic POSIX record lock of the process (Platform::
// LockBytes), the kind these applications take on this system, placed far
// past the data so that it guards nothing but the protocol:
//
//   scheme   index lock (1 byte)  record lock (1 byte)    table lock (one region)
//   -------  -------------------  ----------------------  ---------------------------------
//   FoxPro   0x7FFFFFFE           0x7FFFFFFE - recno      0x78000000, 0x07FFFFFF bytes
//   Clipper  1,000,000,000        1,000,000,000 + recno   1,000,000,000, 1,000,000,001 bytes
//   dBase    0xEFFFFFFE           0xEFFFFFFE - recno      0xB46535FE, 1,000,000,002 bytes
//
// The index lock is taken to read (a read lock) or to change (a write lock)
// the index, for one operation. An application changes a record under its
// record lock and appends under a write lock of the scheme's append byte in
// the table (FoxPro 0x7FFFFFFE, Clipper 1,000,000,000, dBase 0xEFFFFFFF);
// the table lock covers every record lock and the append byte, so that
// while a program holds it (a read lock: several readers may) no record
// changes and none is added, and every index agrees with the table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/base/settings.h"

namespace keyscope {

struct TLockScheme {
  TLockSchemeKind Kind = TLockSchemeKind::None;
  uint64_t IndexByte = 0;
  uint64_t RecordBase = 0;  // record n's byte: RecordBase + RecordStep * n
  int RecordStep = 0;
  uint64_t AppendByte = 0;  // in the table: held while a record is added
  uint64_t TableOffset = 0;
  uint64_t TableLength = 0;

  bool Active() const { return Kind != TLockSchemeKind::None; }
  uint64_t RecordByte(int32_t recNo) const {
    return RecordBase + static_cast<uint64_t>(int64_t{RecordStep} * recNo);
  }
};

TLockScheme LockSchemeOf(TLockSchemeKind kind);
// The scheme of a format ("CDX", "NTX", "NDX", "MDX") under settings: the
// setting when set, else the format's own.
TLockScheme LockSchemeFor(std::string_view typeCode, const TEngineSettings& settings);
TLockSchemeKind DefaultLockScheme(std::string_view typeCode);

// "foxpro", "clipper", "dbase", "none".
const char* LockSchemeName(TLockSchemeKind kind);
std::optional<TLockSchemeKind> ParseLockScheme(std::string_view name);

}  // namespace keyscope
