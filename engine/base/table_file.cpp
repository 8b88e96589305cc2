// The engine's own operation on an owner table: rewriting its header.
#include "engine/base/table_file.h"

#include <algorithm>
#include <cstring>

#include "engine/base/errors.h"
#include "engine/base/platform.h"

namespace keyscope {

namespace {

// Header bytes rewritten when a production index is attached.
constexpr int kHeaderLockLength = 32;
constexpr int kHeaderYear = 1;      // year modulo 100, then month and day
constexpr int kHeaderRecCount = 4;  // 32-bit, little-endian
constexpr int kHeaderCounter = 16;  // change counter, 32-bit
constexpr int kHeaderProduction = 28;

void PutLE32(uint8_t* p, uint32_t v) {
  // Shifting puts the lowest byte first whatever the machine's byte order: 0x01020304 is stored as
  // 04 03 02 01.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// One lock or unlock of the header region with the timed retry; the final
// result (0 or 1 is success).
int16_t HeaderRegion(TTableFile& table, bool lock) {
  auto call = [&] {
    return lock ? Env().LockRegion(table.Handle, 0, kHeaderLockLength)
                : Env().UnlockRegion(table.Handle, 0, kHeaderLockLength);
  };
  int16_t r = call();
  if (r > 1) {
    // The retry's own outcome is not looked at: r keeps the result of the last attempt, and the
    // caller judges that.
    TimedRetry([&] {
      r = call();
      return r <= 1;
    });
  }
  return r;
}

bool IsNameChar(char c) {
  // Bytes from 0x80 up count as letters of a name; the cast is needed because a signed char would
  // be negative there.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         static_cast<unsigned char>(c) >= 0x80;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Folds ASCII letters only; bytes from 0x80 must match exactly.
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

bool TTableFile::LockTable(const TLockScheme& scheme) {
  // Cleared first, so that after a failed lock UnlockTable finds nothing to release.
  HeldScheme = TLockScheme();
  if (scheme.Active() && !ExclusiveUse) {
    if (!LockBytes(scheme.TableOffset, scheme.TableLength, false)) return false;
    HeldScheme = scheme;
  }
  // Runs even when nothing was locked. If it fails, HeldScheme still records the lock, and
  // UnlockTable has to release it.
  return Refresh();
}

bool TTableFile::UnlockTable() {
  if (!HeldScheme.Active()) return true;
  // Copied because HeldScheme is cleared before the unlock; a second call then returns true
  // without touching the file.
  const TLockScheme held = HeldScheme;
  HeldScheme = TLockScheme();
  return UnlockBytes(held.TableOffset, held.TableLength);
}

int SingleFieldOf(const TTableFile& table, std::string_view expr) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
  };
  // Traced: " cust->name " gives "name". In ".T." the dot is at position 0, so it is not taken as
  // an alias and IsNameChar refuses it below.
  std::string_view name = trim(expr);
  // An alias in front: "alias->" or "alias.".
  if (const size_t arrow = name.find("->"); arrow != std::string_view::npos)
    name = trim(name.substr(arrow + 2));
  else if (const size_t dot = name.find('.'); dot != std::string_view::npos && dot > 0)
    name = name.substr(dot + 1);
  if (name.empty()) return -1;
  for (char c : name)
    if (!IsNameChar(c)) return -1;
  // Refuses numbers: "12.5" has lost "12." as if it were an alias, and the "5" left over ends
  // here.
  if (name.front() >= '0' && name.front() <= '9') return -1;
  // Bounded by the bytes really held: FieldCount 5 with 96 bytes in Fields looks at 3 descriptors.
  const size_t count =
      std::min<size_t>(table.FieldCount, table.Fields.size() / kFieldDescriptorSize);
  int found = -1;
  for (size_t f = 0; f < count; ++f) {
    const char* d = table.Fields.data() + f * kFieldDescriptorSize + kFieldName;
    // The length is limited to 11 because a name that fills its bytes has no zero behind it.
    const std::string_view field(d, strnlen(d, 11));
    if (SameName(field, name)) return static_cast<int>(f);
    // A match by the first 10 letters is only remembered, so that the search goes on to find a
    // second one, which makes the name ambiguous.
    if (name.size() > 10 && field.size() == 10 && SameName(field, name.substr(0, 10))) {
      if (found >= 0) return -1;  // two fields share the first 10 letters
      found = static_cast<int>(f);
    }
  }
  return found;
}

bool TTableFile::UpdateHeader() {
  if (ReadOnly || HeaderState != 3) return true;
  TFileOperation op;
  bool locked = false;
  if (Shared && !TableLocked) {
    int16_t r = HeaderRegion(*this, true);
    if (r > 1) {
      Status = r;
      CheckError(Status, kSubTableHeader);
      return false;
    }
    // Only result 0 is a lock to give back; 1 also lets the write go on, but the unlock below is
    // then skipped.
    locked = r == 0;
  }
  DateParts today = Env().CurrentDate();
  HeaderImage[kHeaderYear] = static_cast<uint8_t>(today.Year % 100);
  HeaderImage[kHeaderYear + 1] = static_cast<uint8_t>(today.Month);
  HeaderImage[kHeaderYear + 2] = static_cast<uint8_t>(today.Day);
  PutLE32(HeaderImage + kHeaderRecCount, static_cast<uint32_t>(RecCount));
  HeaderImage[kHeaderProduction] = ProductionIndex ? 1 : 0;
  // Unsigned, so after 0xFFFFFFFF it goes on from 0.
  ++ChangeCounter;
  PutLE32(HeaderImage + kHeaderCounter, ChangeCounter);
  bool written = WriteAt(0, HeaderImage, sizeof HeaderImage);
  // After a failed write the state stays 3, and the next call tries again.
  if (written) HeaderState = 2;
  // The region is released after a failed write too. A failed unlock returns false even when the
  // header has been written.
  if (locked) {
    int16_t r = HeaderRegion(*this, false);
    if (r > 1) {
      Status = r;
      CheckError(Status, kSubTableHeader);
      return false;
    }
  }
  return written;
}

}  // namespace keyscope
