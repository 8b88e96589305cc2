// Disk files, the registry of open files, and the index file base.
#include "engine/base/disk_file.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "engine/base/context.h"
#include "engine/base/errors.h"
#include "engine/base/platform.h"
#include "engine/base/settings.h"
#include "engine/base/shutdown.h"
#include "engine/base/table_file.h"
#include "engine/base/text.h"

namespace keyscope {

std::unique_ptr<TOpenFileList<TDiskFile>>& OpenFiles = DefaultContext().OpenFiles;

namespace {

constexpr int kRetryPauseMs = 20;

// File operations in progress on this thread.
thread_local int g_operationDepth = 0;

// The open file that name reaches: by its spelling, else by the file's
// identity (another case on a case-blind file system, another link).
TDiskFile* FindIn(const TEngineContext& context, const std::string& name) {
  if (!context.OpenFiles || context.OpenFiles->Count() == 0) return nullptr;
  for (TDiskFile* file : *context.OpenFiles) {
    if (file != nullptr && file->FileName == name) return file;
  }
  if (Env().Examine(name).Kind != FileKind::Regular) return nullptr;
  for (TDiskFile* file : *context.OpenFiles) {
    if (file != nullptr && !file->Closed && !file->Aside && file->Handle > 0 &&
        Env().SameFile(file->Handle, name))
      return file;
  }
  return nullptr;
}

}  // namespace

int16_t FailureCode(int16_t fallback) {
  return LastError != 0 ? LastError : fallback;
}

TFileOperation::TFileOperation() {
  ++g_operationDepth;
}

TFileOperation::~TFileOperation() {
  if (--g_operationDepth == 0) HaltIfQuitRequested();
}

bool TimedRetry(const std::function<bool()>& attempt) {
  return TimedRetryFor(kRetrySeconds, attempt);
}

bool TimedRetryFor(int seconds, const std::function<bool()>& attempt) {
  Platform& env = Env();
  // Whole clock seconds, as the minute turns: each attempt adds the seconds
  // the clock moved since the one before.
  int last = env.CurrentTime().Second;
  int64_t passed = 0;
  for (;;) {
    if (attempt()) return true;
    // A quit is only recorded: the operation completes first.
    if (env.ProcessMessages()) RequestQuit(env.QuitCode);
    const int now = env.CurrentTime().Second;
    passed += (now - last + 60) % 60;
    last = now;
    if (passed > seconds) return false;
    env.Sleep(kRetryPauseMs);
  }
}

// ---- TDiskFile -------------------------------------------------------------

namespace {
std::atomic<uint64_t> g_fileChanges{0};
}

uint64_t FileChangeCount() {
  return g_fileChanges.load(std::memory_order_relaxed);
}

void NoteFileChange() {
  g_fileChanges.fetch_add(1, std::memory_order_relaxed);
}

TDiskFile::TDiskFile(std::string_view name, uint8_t mode) : context_(&CurrentContext()) {
  FileName = Env().ExpandName(std::string(name));
  OpenMode = mode;
  Shared = mode > 8;
  int32_t attrs = Env().GetAttributes(FileName);
  Exists = attrs >= 0;
  if (Exists && (attrs & kAttrReadOnly) != 0) OpenMode &= 0xF8;
  ReadOnly = (OpenMode & 7) == 0;
  BeginBuild();
}

void TDiskFile::BeginBuild() {
  buildReports_ = ReportCount;
}

bool TDiskFile::BuildClean() const {
  return ReportCount == buildReports_;
}

TDiskFile::~TDiskFile() {
  TDiskFile::Close();
}

bool TDiskFile::CheckError(int16_t code, int16_t subCode) {
  if (code == 0 || QuietCount > 0) return true;
  ReportError(code, subCode, FileName.c_str());
  return false;
}

bool TDiskFile::SetCommitMode(uint8_t mode) {
  CommitMode = mode;
  return true;
}

bool TDiskFile::Close() {
  if (Closed) return true;
  g_fileChanges.fetch_add(1, std::memory_order_relaxed);
  (void)FlushWriteBuffer();  // a failed write is reported and makes EndWriteBuffer false
  window_.reset();
  TFileOperation op;
  Status = 0;
  if (context_->OpenFiles) {
    int index = context_->OpenFiles->IndexOf(this);
    if (index >= 0) context_->OpenFiles->AtDelete(index);
  }
  auto& users = context_->HandleUsers;
  auto it = users.find(Handle);
  bool last = it == users.end() || --it->second <= 0;
  if (last && it != users.end()) users.erase(it);
  // This object's lock goes with it either way; the handle stays open while
  // other objects on the path still use it.
  if (Locked) (void)Unlock();  // a failed unlock is reported; the handle goes anyway
  if (last) {
    if (Aside) Env().DiscardAside(Handle);
    Aside = false;
    Env().Close(Handle);
  } else if (Dirty) {
    (void)Commit();  // reported; the other users keep the handle
  }
  Closed = true;
  Position = 0;
  Handle = 0;
  Locked = false;
  LockedAll = false;
  ShareHeld = false;
  ExclusiveUse = false;
  return true;
}

int64_t TDiskFile::FileSize() {
  if (!FlushWriteBuffer()) return -1;
  TFileOperation op;
  if (Closed) {
    Status = dos::kInvalidHandle;
    CheckError(Status, kSubFileSize);
    return -1;
  }
  int64_t size = Env().Seek(Handle, 0, 2);
  if (size < 0) {
    Status = FailureCode(dos::kSeekError);
    CheckError(Status, kSubFileSize);
    return -1;
  }
  return size;
}

bool TDiskFile::Commit() {
  if (Closed) return false;
  if (!FlushWriteBuffer()) return false;
  if (!Dirty) return true;
  TFileOperation op;
  Status = Env().Commit(Handle);
  Dirty = false;
  return CheckError(Status, kSubCommit);
}

bool TDiskFile::LockAll() {
  return Shared ? LockRegion(0, kWholeFile) : true;
}

bool TDiskFile::LockRegion(uint32_t offset, uint32_t length) {
  g_fileChanges.fetch_add(
      1,
      std::memory_order_relaxed);  // another process may have written before the lock was granted
  TFileOperation op;
  if (!Shared || ReadOnly) {
    Status = dos::kInvalidFunction;
  } else if (Closed) {
    Status = dos::kInvalidHandle;
  } else if (Locked) {
    Status = offset == LockOffset && length == LockLength ? 0 : dos::kLockViolation;
  } else {
    TakeLock(offset, length);
  }
  return CheckError(Status, kSubLock);
}

bool TDiskFile::LockBytes(uint64_t offset, uint64_t length, bool write) {
  TFileOperation op;
  if (Closed) {
    Status = dos::kInvalidHandle;
    return CheckError(Status, kSubLock);
  }
  Status = Env().LockBytes(Handle, offset, length, write);
  if (Status == dos::kLockViolation) {
    TimedRetry([&] {
      Status = Env().LockBytes(Handle, offset, length, write);
      return Status != dos::kLockViolation;
    });
  }
  return CheckError(Status, kSubLock);
}

bool TDiskFile::UnlockBytes(uint64_t offset, uint64_t length) {
  TFileOperation op;
  Status = Closed ? dos::kInvalidHandle : Env().UnlockBytes(Handle, offset, length);
  return CheckError(Status, kSubUnlock);
}

void TDiskFile::TakeLock(uint32_t offset, uint32_t length) {
  LockOffset = offset;
  LockLength = length;
  Status = Env().LockRegion(Handle, offset, length);
  if (Status > 1) {
    TimedRetry([&] {
      Status = Env().LockRegion(Handle, offset, length);
      return Status <= 1;
    });
  }
  Locked = Status == 0;
  if (Locked) LockedAll = offset == 0 && length == kWholeFile;
}

bool TDiskFile::TakeExclusiveUse() {
  TFileOperation op;
  if (ExclusiveUse || !ShareHeld || Closed) return true;
  int16_t r = Env().ShareFile(Handle, true);
  if (r == dos::kSharingViolation && context_->Settings.ExclusiveWaitSeconds > 0) {
    TimedRetryFor(context_->Settings.ExclusiveWaitSeconds, [&] {
      r = Env().ShareFile(Handle, true);
      return r != dos::kSharingViolation;
    });
  }
  if (r == 0) {
    ExclusiveUse = true;
    if (OpenFiles) {
      for (TDiskFile* other : *OpenFiles)
        if (other != nullptr && other->Handle == Handle) other->ExclusiveUse = true;
    }
    return true;
  }
  // A refused conversion may have dropped the shared use: it is taken again.
  (void)Env().ShareFile(Handle, false);
  Status = r == dos::kSharingViolation ? r : dos::kSharingViolation;
  return CheckError(Status, kSubInUse);
}

bool TDiskFile::WantsExclusiveUse() const {
  return (OpenMode & kShareBits) == kShareDenyAll;
}

bool TDiskFile::TakeShare() {
  const bool exclusive = WantsExclusiveUse();
  // A file in use waits: exclusive use as long as the setting says, shared
  // use (behind another program's exclusive use, such as a rebuild) for the
  // timed retry.
  const int wait = exclusive ? context_->Settings.ExclusiveWaitSeconds : kRetrySeconds;
  // A name replaced again and again while this one waits gives up like a lock.
  constexpr int kReopens = 8;
  for (int reopened = 0;; ++reopened) {
    int16_t r = Env().ShareFile(Handle, exclusive);
    if (r == dos::kSharingViolation && wait > 0) {
      TimedRetryFor(wait, [&] {
        r = Env().ShareFile(Handle, exclusive);
        return r != dos::kSharingViolation;
      });
    }
    if (r == dos::kSharingViolation) {
      Status = r;
      return false;
    }
    // Any other failure: the file system has no share modes (as DOS without
    // SHARE); the file is used without them.
    ShareHeld = r == 0;
    ExclusiveUse = ShareHeld && exclusive;
    // A rebuild in another program may have put a new file under the name
    // while this one waited: that one is the file.
    if (!ShareHeld || Env().SameFile(Handle, FileName)) break;
    const int32_t replaced = Env().OpenFile(FileName, OpenMode & 7);
    if (replaced < 0 || reopened == kReopens) {
      if (replaced >= 0) Env().Close(replaced);
      Status = dos::kSharingViolation;
      return false;
    }
    context_->HandleUsers.erase(Handle);
    Env().Close(Handle);
    Handle = replaced;
    context_->HandleUsers[Handle] = 1;
  }
  // With exclusive use no writer is between naming its aside file and
  // renaming it: names a killed one left are removed.
  if (ExclusiveUse && !ReadOnly) Env().RemoveLeftAsides(FileName);
  Status = 0;
  return true;
}

bool TDiskFile::Publish(bool replace) {
  TFileOperation op;
  if (Closed || !Aside) {
    Status = dos::kInvalidHandle;
    return CheckError(Status, kSubReplace);
  }
  // Held writes belong to the file being put in place.
  if (!FlushWriteBuffer() || windowFailed_) return false;
  // An error met anywhere in the build: the new file is not put in place.
  if (!BuildClean()) return false;
  if (!BackupName.empty() && replace && FileExists(FileName)) {
    Status = Env().LinkBackup(FileName, BackupName);
    if (Status != 0) {
      ReportError(Status, kSubReplace, BackupName);
      return false;
    }
  }
  Status = Env().PublishAside(Handle, FileName, replace);
  if (Status != 0) return CheckError(Status, kSubReplace);
  Aside = false;
  Dirty = false;
  Exists = true;
  Status = Env().SyncDirectory(FileName);
  return CheckError(Status, kSubCommit);
}

bool TDiskFile::SeekForTransfer(int64_t pos) {
  LastCount = -1;
  if (Closed) {
    Status = dos::kInvalidHandle;
    return false;
  }
  if (Env().Seek(Handle, pos, 0) < 0) {
    Status = FailureCode(dos::kSeekError);
    return false;
  }
  return true;
}

bool TDiskFile::ReadAt(int64_t pos, void* buffer, uint32_t count) {
  if (!FlushWriteBuffer()) return false;
  TFileOperation op;
  if (pos == -1) pos = Position;
  auto attempt = [&] {
    LastCount = -1;
    if (Closed) {
      Status = dos::kInvalidHandle;
      return false;
    }
    // One platform transfer moves at most kMaxTransfer bytes.
    auto* p = static_cast<char*>(buffer);
    int64_t done = 0;
    while (done < count) {
      uint32_t chunk = std::min<uint32_t>(count - static_cast<uint32_t>(done), kMaxTransfer);
      int32_t n = Env().ReadAt(Handle, pos + done, p + done, chunk);
      if (n < 0) {
        Status = FailureCode(dos::kReadFault);
        return false;
      }
      done += n;
      if (static_cast<uint32_t>(n) < chunk) break;  // end of file
    }
    LastCount = done;
    Status = 0;
    return true;
  };
  if (!attempt() && !Closed) TimedRetry(attempt);
  if (Status == 0) Position = pos + count;
  bool ok = CheckError(Status, kSubRead);
  if (Status == 0 && LastCount < static_cast<int64_t>(count)) {
    Status = kErrShortRead;
    ok = false;
  }
  return ok;
}

bool TDiskFile::Open() {
  g_fileChanges.fetch_add(1, std::memory_order_relaxed);
  TFileOperation op;
  if (!Closed) {
    Status = 0;
    return true;
  }
  Status = 0;
  bool newHandle = false;
  if (TDiskFile* other = FindIn(*context_, FileName); other != nullptr && other != this) {
    Handle = other->Handle;
    Shared = other->Shared;
    ShareHeld = other->ShareHeld;
    ExclusiveUse = other->ExclusiveUse;
    ++context_->HandleUsers[Handle];
  } else {
    int32_t h = Env().OpenFile(FileName, OpenMode);
    if (h < 0) {
      Status = FailureCode(dos::kFileNotFound);
      if (!ReadOnly) {
        h = Env().OpenFile(FileName, OpenMode & 0xF8);
        Status = h < 0 ? FailureCode(dos::kFileNotFound) : 0;
      }
    }
    if (h >= 0) {
      Handle = h;
      context_->HandleUsers[Handle] = 1;
      newHandle = true;
    }
  }
  if (Status == 0 && newHandle && !TakeShare()) {
    Env().Close(Handle);
    context_->HandleUsers.erase(Handle);
    Handle = 0;
    return CheckError(Status, kSubInUse);
  }
  if (Status == 0 && newHandle && !ReadOnly && Shared) {
    // Probe the locking service. Only "not available" (1) turns locking off;
    // a region someone else holds right now proves that locking works.
    int16_t probe = Env().LockRegion(Handle, 0, 1);
    if (probe == 0) {
      Env().UnlockRegion(Handle, 0, 1);
    } else if (probe == dos::kInvalidFunction) {
      Shared = false;
    }
    Status = 0;
  }
  if (Status == 0) {
    Position = 0;
    Register();
    Closed = false;
  }
  return CheckError(Status, kSubOpen);
}

bool TDiskFile::CreateFile() {
  TFileOperation op;
  if (Settings().CreateFilesAside) {
    // The new file takes the name on Publish; whatever has the name now is
    // left alone until then.
    int32_t h = Env().CreateAside(FileName);
    if (h < 0) {
      Status = FailureCode(dos::kAccessDenied);
      return CheckError(Status, kSubCreate);
    }
    // Nobody else knows the file yet; the lock keeps it whole for this
    // object once it has its name.
    if (int16_t lock = Env().LockRegion(h, 0, kWholeFile); lock > 1) {
      Env().DiscardAside(h);
      Env().Close(h);
      Status = lock;
      return CheckError(Status, kSubLock);
    }
    // Exclusive use from the start: a program that opens the name once it
    // is published waits until this object is done with it.
    ShareHeld = Env().ShareFile(h, true) == 0;
    ExclusiveUse = ShareHeld;
    Handle = h;
    context_->HandleUsers[Handle] = 1;
    Aside = true;
    Exists = true;
    Status = 0;
    Position = 0;
    Register();
    Closed = false;
    return true;
  }
  if (FindIn(*context_, FileName) != nullptr) {
    Status = dos::kInvalidAccess;
  } else {
    int32_t h = Env().CreateFile(FileName);
    if (h < 0) {
      Status = FailureCode(dos::kAccessDenied);
    } else {
      Env().Close(h);
      Exists = true;
      if (!Open()) return false;  // reported by Open
    }
  }
  return CheckError(Status, kSubCreate);
}

void TDiskFile::Progress(int32_t code, int32_t value, int32_t total) {
  (void)code, (void)value, (void)total;
}

bool TDiskFile::Truncate(int64_t size) {
  g_fileChanges.fetch_add(1, std::memory_order_relaxed);
  ++WriteCount;
  if (!FlushWriteBuffer()) return false;
  TFileOperation op;
  if (ReadOnly || (Shared && !LockedAll && !SchemeWriteLocked)) {
    Status = dos::kAccessDenied;
  } else if (Closed) {
    Status = dos::kInvalidHandle;
  } else {
    if (size == -1) size = Position;
    Status = Env().SetEndOfFile(Handle, size) ? 0 : FailureCode(dos::kAccessDenied);
  }
  return CheckError(Status, kSubTruncate);
}

bool TDiskFile::Unlock() {
  g_fileChanges.fetch_add(1, std::memory_order_relaxed);
  (void)FlushWriteBuffer();  // a failed write is reported and makes EndWriteBuffer false
  TFileOperation op;
  Status = 0;
  LockedAll = false;
  if (Locked) {
    if (Closed) {
      Status = dos::kInvalidHandle;
    } else {
      Status = Env().UnlockRegion(Handle, LockOffset, LockLength);
      if (Status > 1) {
        TimedRetry([&] {
          Status = Env().UnlockRegion(Handle, LockOffset, LockLength);
          return Status <= 1;
        });
      }
    }
    Locked = Status != 0;
  }
  int16_t unlockStatus = Status;
  bool committed = true;
  if (CommitMode == 3 && !ReadOnly) {
    committed = Commit();
    if (unlockStatus != 0) Status = unlockStatus;
  }
  return CheckError(unlockStatus, kSubUnlock) && committed;
}

// ---- Write-behind ------------------------------------------------------------

namespace {
constexpr uint32_t kSector = 512;
}

struct TDiskFile::TWriteWindow {
  int64_t base = 0;  // file offset of data[0]
  std::vector<uint8_t> data = std::vector<uint8_t>(kWriteWindow);
  std::vector<bool> held = std::vector<bool>(kWriteWindow / kSector);
  bool any = false;
};

void TDiskFile::BeginWriteBuffer() {
  if (CommitMode == 1 || ReadOnly || window_) return;
  window_ = std::make_unique<TWriteWindow>();
  windowFailed_ = false;
}

bool TDiskFile::EndWriteBuffer() {
  bool ok = FlushWriteBuffer() && !windowFailed_;
  window_.reset();
  windowFailed_ = false;
  return ok;
}

bool TDiskFile::FlushWriteBuffer() {
  if (!window_ || !window_->any) return true;
  TWriteWindow& w = *window_;
  w.any = false;
  bool ok = true;
  const size_t sectors = w.held.size();
  for (size_t i = 0; i < sectors;) {
    if (!w.held[i]) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < sectors && w.held[j]) w.held[j++] = false;
    if (ok && !WriteThrough(w.base + static_cast<int64_t>(i * kSector), w.data.data() + i * kSector,
                            static_cast<uint32_t>((j - i) * kSector))) {
      ok = false;
    }
    i = j;
  }
  if (!ok) windowFailed_ = true;
  return ok;
}

bool TDiskFile::WriteAt(int64_t pos, const void* buffer, uint32_t count) {
  g_fileChanges.fetch_add(1, std::memory_order_relaxed);
  ++WriteCount;
  if (pos == -1) pos = Position;
  if (window_ && !ReadOnly && !Closed) {
    TWriteWindow& w = *window_;
    const bool whole = pos % kSector == 0 && count % kSector == 0 && count <= kWriteWindow;
    const int64_t end = pos + count;
    const int64_t windowEnd = w.base + kWriteWindow;
    if (whole && w.any && pos >= w.base && end <= windowEnd) {
      // Inside the window: held.
    } else if (w.any && end <= w.base) {
      return WriteThrough(pos, buffer, count);  // below the window
    } else {
      if (!FlushWriteBuffer()) return false;
      if (!whole) return WriteThrough(pos, buffer, count);
      w.base = pos;
    }
    const auto at = static_cast<size_t>(pos - w.base);
    std::memcpy(w.data.data() + at, buffer, count);
    for (size_t s = at / kSector; s < (at + count) / kSector; ++s) w.held[s] = true;
    w.any = true;
    Status = 0;
    LastCount = count;
    Position = end;
    Dirty = true;
    return true;
  }
  return WriteThrough(pos, buffer, count);
}

bool TDiskFile::WriteThrough(int64_t pos, const void* buffer, uint32_t count) {
  TFileOperation op;
  auto attempt = [&] {
    if (!SeekForTransfer(pos)) return false;
    // Write until every byte is out: a short write is a failure, never success.
    const auto* p = static_cast<const char*>(buffer);
    int64_t done = 0;
    while (done < count) {
      uint32_t chunk = std::min<uint32_t>(count - static_cast<uint32_t>(done), kMaxTransfer);
      int32_t n = Env().Write(Handle, p + done, chunk);
      if (n < 0) {
        Status = FailureCode(dos::kWriteFault);
        return false;
      }
      if (n == 0) {
        Status = dos::kDiskFull;
        return false;
      }
      done += n;
    }
    LastCount = done;
    Status = 0;
    return true;
  };
  if (ReadOnly) {
    // A read-only object writes nothing, even through a handle shared with a writer.
    Status = dos::kAccessDenied;
    LastCount = -1;
  } else if (!attempt() && !Closed) {
    TimedRetry(attempt);
  }
  if (Status != 0) return CheckError(Status, kSubWrite);
  Position = pos + count;
  Dirty = true;
  if (CommitMode == 1) return Commit();
  return true;
}

// ---- Registry ----------------------------------------------------------------

void TDiskFile::Register() {
  auto& files = context_->OpenFiles;
  if (!files) files = std::make_unique<TOpenFileList<TDiskFile>>();
  if (files->IndexOf(this) < 0) files->Insert(this);
}

TDiskFile* FindOpenFile(const std::string& name) {
  return FindIn(CurrentContext(), name);
}

void InitOpenFiles() {
  OpenFiles = std::make_unique<TOpenFileList<TDiskFile>>();
  InstallShutdown([] {
    if (!OpenFiles) return;
    for (TDiskFile* file : *OpenFiles) {
      if (file != nullptr && file->Locked) {
        Env().UnlockRegion(file->Handle, file->LockOffset, file->LockLength);
      }
    }
    OpenFiles.reset();
  });
}

}  // namespace keyscope
