// The engine's own operation on an owner table: rewriting its header.
#include "engine/base/table_file.h"

#include "engine/base/errors.h"
#include "engine/core/platform.h"

namespace keyscope {

namespace {

// Header bytes rewritten when a production index is attached.
constexpr int kHeaderLockLength = 32;
constexpr int kHeaderYear = 1;      // year modulo 100, then month and day
constexpr int kHeaderRecCount = 4;  // 32-bit, little-endian
constexpr int kHeaderCounter = 16;  // change counter, 32-bit
constexpr int kHeaderProduction = 28;

void PutLE32(uint8_t* p, uint32_t v) {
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
    TimedRetry([&] {
      r = call();
      return r <= 1;
    });
  }
  return r;
}

}  // namespace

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
    locked = r == 0;
  }
  DateParts today = Env().CurrentDate();
  HeaderImage[kHeaderYear] = static_cast<uint8_t>(today.Year % 100);
  HeaderImage[kHeaderYear + 1] = static_cast<uint8_t>(today.Month);
  HeaderImage[kHeaderYear + 2] = static_cast<uint8_t>(today.Day);
  PutLE32(HeaderImage + kHeaderRecCount, static_cast<uint32_t>(RecCount));
  HeaderImage[kHeaderProduction] = ProductionIndex ? 1 : 0;
  ++ChangeCounter;
  PutLE32(HeaderImage + kHeaderCounter, ChangeCounter);
  bool written = WriteAt(0, HeaderImage, sizeof HeaderImage);
  if (written) HeaderState = 2;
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
