// The lock schemes' bytes.
#include "engine/base/lock_scheme.h"

namespace keyscope {

namespace {

// Turns a lock scheme's kind into the byte positions to lock, and chooses, names and parses that
// kind. LockSchemeFor takes the kind from the settings or the format's type code and hands it to
// LockSchemeOf, which fills in the numbers. No lock is taken here.
constexpr uint64_t kFoxProBase = 0x7FFFFFFE;
constexpr uint64_t kFoxProTableLength = 0x07FFFFFF;
constexpr uint64_t kClipperBase = 1000000000;
constexpr uint64_t kDbaseBase = 0xEFFFFFFE;
constexpr uint64_t kDbaseRecords = 1000000000;

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

TLockScheme LockSchemeOf(TLockSchemeKind kind) {
  TLockScheme s;
  s.Kind = kind;
  switch (kind) {
    case TLockSchemeKind::FoxPro:
      s.IndexByte = kFoxProBase;
      s.RecordBase = kFoxProBase;
      s.RecordStep = -1;
      s.AppendByte = kFoxProBase;
      // Records up to 0x07FFFFFE and the append byte at the end.
      s.TableOffset = kFoxProBase + 1 - kFoxProTableLength;
      // The last byte is 0x78000000 + 0x07FFFFFF - 1 = 0x7FFFFFFE, the append byte; the first
      // belongs to record 0x07FFFFFE.
      s.TableLength = kFoxProTableLength;
      break;
    case TLockSchemeKind::Clipper:
      s.IndexByte = kClipperBase;
      s.RecordBase = kClipperBase;
      s.RecordStep = 1;
      s.AppendByte = kClipperBase;
      // The append byte, then records up to 1,000,000,000.
      s.TableOffset = kClipperBase;
      // Record 1,000,000,000 lies at byte 2,000,000,000, so the region needs one byte more than
      // its record count.
      s.TableLength = kClipperBase + 1;
      break;
    case TLockSchemeKind::dBase:
      s.IndexByte = kDbaseBase;
      s.RecordBase = kDbaseBase;
      s.RecordStep = -1;
      // Here the append byte lies one past the index byte; the other two schemes use one position
      // for both.
      s.AppendByte = kDbaseBase + 1;
      // Records up to 1,000,000,000, the header byte and the append byte.
      s.TableOffset = kDbaseBase - kDbaseRecords;
      s.TableLength = kDbaseRecords + 2;
      break;
    // Offsets and lengths stay 0 and Active() is false.
    case TLockSchemeKind::None:
      break;
  }
  return s;
}

TLockSchemeKind DefaultLockScheme(std::string_view typeCode) {
  // The match is exact, so a lower-case code gets None.
  if (typeCode == "CDX") return TLockSchemeKind::FoxPro;
  if (typeCode == "NTX") return TLockSchemeKind::Clipper;
  if (typeCode == "NDX" || typeCode == "MDX") return TLockSchemeKind::dBase;
  return TLockSchemeKind::None;
}

TLockScheme LockSchemeFor(std::string_view typeCode, const TEngineSettings& settings) {
  // A setting of None counts as set and overrides the format's own scheme.
  return LockSchemeOf(settings.LockScheme.value_or(DefaultLockScheme(typeCode)));
}

const char* LockSchemeName(TLockSchemeKind kind) {
  switch (kind) {
    case TLockSchemeKind::FoxPro:
      return "foxpro";
    case TLockSchemeKind::Clipper:
      return "clipper";
    case TLockSchemeKind::dBase:
      return "dbase";
    case TLockSchemeKind::None:
      break;
  }
  return "none";
}

std::optional<TLockSchemeKind> ParseLockScheme(std::string_view name) {
  std::string lower;
  for (char c : name) lower += Lower(c);
  for (TLockSchemeKind kind : {TLockSchemeKind::None, TLockSchemeKind::FoxPro,
                               TLockSchemeKind::Clipper, TLockSchemeKind::dBase}) {
    // Comparing with LockSchemeName keeps parsing and naming in step.
    if (lower == LockSchemeName(kind)) return kind;
  }
  return std::nullopt;
}

}  // namespace keyscope
