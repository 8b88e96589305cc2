// A temporary file for what a bounded amount of memory cannot hold (see
// spill_file.h).
#include "engine/core/spill_file.h"

#include <algorithm>
#include <cstdio>

#include "engine/base/errors.h"
#include "engine/base/paths.h"
#include "engine/base/platform.h"
#include "engine/base/settings.h"

namespace keyscope {

int32_t CreateScratchFile(const std::string& dir, const void* owner, std::string& path) {
  // A per-process value mixed with the owner's address names the file, so
  // that files of one or several processes do not meet.
  const auto seed = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(owner)) ^ Env().UniqueSeed();
  for (uint32_t attempt = 0;; ++attempt) {
    char name[16];
    // The multiplier is odd, so the names do not repeat within the loop: from seed 0 the second
    // try is 9E3779B9.CPL and the third, wrapped to 32 bits, 3C6EF372.CPL.
    std::snprintf(name, sizeof name, "%08X.CPL", seed + attempt * 0x9E3779B9u);
    path = dir + name;
    const int32_t handle = Env().CreateExclusive(path);
    if (handle > 0) return handle;
    // Only a taken name is worth another try; any other error ends the loop at once, and so does
    // the 1001st taken name.
    if (LastError != dos::kFileExists || attempt == 1000) return 0;
  }
}

bool WriteWhole(int32_t handle, int64_t at, const void* data, size_t bytes) {
  // One seek is enough, as each write goes on where the last one ended.
  if (Env().Seek(handle, at, 0) != at) return false;
  const auto* p = static_cast<const uint8_t*>(data);
  while (bytes > 0) {
    const auto chunk = static_cast<uint32_t>(std::min<size_t>(bytes, kMaxTransfer));
    const int32_t n = Env().Write(handle, p, chunk);
    if (n != static_cast<int32_t>(chunk)) {
      // A negative count leaves the error already in LastError; a short one gets its code here.
      if (n >= 0) LastError = dos::kDiskFull;
      return false;
    }
    p += chunk;
    bytes -= chunk;
  }
  return true;
}

TSpillFile::~TSpillFile() {
  if (handle_ > 0) {
    Env().Close(handle_);
    // Second try at the deletion, now that the handle is closed.
    if (!unlinked_) (void)Env().DeleteFile(path_);
  }
}

bool TSpillFile::Fail(int16_t subCode) {
  // Failure is final: later calls to Append and Read return at once, without a second report.
  failed_ = true;
  const int16_t code = LastError != 0 ? LastError : dos::kWriteFault;
  ReportError(code, subCode, path_);
  return false;
}

int64_t TSpillFile::Append(const void* data, size_t bytes) {
  if (failed_) return -1;
  if (handle_ <= 0) {
    handle_ = CreateScratchFile(WithSeparator(Settings().TempDirectory), this, path_);
    if (handle_ <= 0) {
      handle_ = 0;
      Fail(kSubCreate);
      return -1;
    }
    unlinked_ = Env().DeleteFile(path_);
  }
  const int64_t start = end_;
  if (!WriteWhole(handle_, end_, data, bytes)) {
    Fail(kSubWrite);
    return -1;
  }
  // Moves only after a whole write, so appends of 10 and 5 bytes return 0 and 10 and leave 15.
  end_ += static_cast<int64_t>(bytes);
  return start;
}

bool TSpillFile::Read(int64_t at, void* data, size_t bytes) {
  if (failed_ || handle_ <= 0) return false;
  auto* p = static_cast<uint8_t*>(data);
  while (bytes > 0) {
    const auto chunk = static_cast<uint32_t>(std::min<size_t>(bytes, kMaxTransfer));
    const int32_t n = Env().ReadAt(handle_, at, p, chunk);
    if (n != static_cast<int32_t>(chunk)) {
      // A short count, as at the end of the file, is a failure too.
      if (n >= 0) LastError = dos::kReadFault;
      return Fail(kSubRead);
    }
    p += chunk;
    at += chunk;
    bytes -= chunk;
  }
  return true;
}

}  // namespace keyscope
