#include "engine/core/index_file.h"

#include <algorithm>
#include <string>

#include "engine/base/errors.h"
#include "engine/base/platform.h"
#include "engine/base/table_file.h"
#include "engine/base/text.h"

namespace keyscope {

namespace {

// Blanks and double quotes off both ends; a bare name takes the owner's directory.
std::string IndexFileName(const TTableFile* owner, std::string_view name) {
  auto clean = [](char c) { return c == ' ' || c == '"'; };
  while (!name.empty() && clean(name.front())) name.remove_prefix(1);
  while (!name.empty() && clean(name.back())) name.remove_suffix(1);
  std::string out(name);
  if (owner != nullptr && DirectoryOf(out).empty()) {
    out = DirectoryOf(owner->FileName) + out;
  }
  return out;
}

}  // namespace

TIndexFile::TIndexFile(TTableFile* owner, std::string_view name, uint8_t mode)
    : TDiskFile(IndexFileName(owner, name), mode == kModeCreate ? kAccessReadWrite : mode) {
  CommitMode = 0;
  ShortName = NameOf(FileName);
  Owner = owner;
  NextPage = -1;
  RecNoOrdered = false;
  // A missing file fails silently; a failed open or create was reported.
  if (mode == kModeCreate) {
    initialized_ = CreateFile();
  } else if (Exists) {
    initialized_ = Open();
  }
  initialized_ = initialized_ && !Closed;
}

TIndexFile::~TIndexFile() {
  ReleaseTags();
  if (lockDepth_ > 0) {
    lockDepth_ = 1;
    (void)UnlockIndex();
  }
}

// ---- Sharing with the applications -----------------------------------------

bool TIndexFile::SchemeLocks() const {
  // A whole-file lock of this object covers the scheme's bytes already.
  return Scheme.Active() && !Closed && !Aside && !ExclusiveUse && !LockedAll;
}

bool TIndexFile::ReadChangeMarks(std::string& marks) {
  marks = Env().FileStamp(Handle);
  return !marks.empty();
}

bool TIndexFile::LockIndex(bool write) {
  if (lockDepth_ > 0) {
    if (write && !lockWrite_ && lockTaken_) {
      // A read lock turns into a write lock (the platform converts it).
      if (!LockBytes(Scheme.IndexByte, 1, true)) return false;
      writesAtLock_ = WriteCount;
    }
    lockWrite_ = lockWrite_ || write;
    SchemeWriteLocked = lockWrite_;
    ++lockDepth_;
    return true;
  }
  lockTaken_ = SchemeLocks();
  if (lockTaken_) {
    if (!LockBytes(Scheme.IndexByte, 1, write)) return false;
    std::string marks;
    ++QuietCount;
    const bool read = ReadChangeMarks(marks);
    --QuietCount;
    if (!read || marks != marks_) {
      // Another program changed the file since it was last locked: nothing
      // read before is to be trusted.
      if (!marks_.empty() || !read) {
        NoteFileChange();
        ++changeEpoch_;
        NextPage = -1;
      }
      marks_ = read ? marks : std::string();
    }
  }
  lockDepth_ = 1;
  lockWrite_ = write;
  SchemeWriteLocked = write;
  writesAtLock_ = WriteCount;
  return true;
}

bool TIndexFile::UnlockIndex() {
  if (lockDepth_ == 0) return true;
  if (--lockDepth_ > 0) return true;
  bool ok = true;
  if (lockTaken_) {
    // What was written reaches the others' next lock through the marks.
    if (lockWrite_ && WriteCount != writesAtLock_) ok = MoveChangeMarks();
    if (lockWrite_) {
      // This object's own change is no news to it.
      ++QuietCount;
      if (!ReadChangeMarks(marks_)) marks_.clear();
      --QuietCount;
    }
    ok = UnlockBytes(Scheme.IndexByte, 1) && ok;
  }
  lockTaken_ = false;
  lockWrite_ = false;
  SchemeWriteLocked = false;
  return ok;
}

TIndexLock::TIndexLock(TIndexFile* file, bool write) : file_(file) {
  held_ = file_ == nullptr || file_->LockIndex(write);
}

TIndexLock::~TIndexLock() {
  (void)Release();
}

bool TIndexLock::Release() {
  if (!held_ || file_ == nullptr) {
    held_ = false;
    return true;
  }
  held_ = false;
  return file_->UnlockIndex();
}

void TIndexFile::ReleaseTags() {
  Tags.FreeAll();
}

bool TIndexFile::Replace(int64_t keep, const std::function<bool()>& build) {
  TFileOperation op;
  if (Closed || ReadOnly || Aside) {
    Status = Closed ? dos::kInvalidHandle : dos::kAccessDenied;
    return CheckError(Status, kSubReplace);
  }
  if (!ReadWhole() && !Salvage) {
    ReportError(kErrDamagedIndex, kSubNotReadWhole, FileName);
    return false;
  }
  // A file another program has open is never replaced under it: the file
  // and its table are held for exclusive use until the new file has the
  // name.
  if (!TakeExclusiveUse()) return false;
  if (Owner != nullptr && !Owner->TakeExclusiveUse()) return false;
  int64_t size = FileSize();
  if (size < 0) return false;
  if (keep >= 0 && keep < size) size = keep;

  const int32_t fresh = Env().CreateAside(FileName);
  if (fresh < 0) {
    Status = FailureCode(dos::kAccessDenied);
    return CheckError(Status, kSubCreate);
  }
  auto discard = [fresh] {
    Env().DiscardAside(fresh);
    Env().Close(fresh);
  };
  // Exclusive use of the new file: a program that opens its name once it is
  // published waits until this object is done with it.
  const bool freshExclusive = Env().ShareFile(fresh, true) == 0;
  // A fresh file: nobody else can hold it, but a lock that fails is a failure.
  int16_t lock = Env().LockRegion(fresh, 0, kWholeFile);
  if (lock > 1) {
    discard();
    Status = lock;
    return CheckError(Status, kSubLock);
  }
  // The part of the file the build keeps.
  std::vector<char> buffer(kMaxTransfer);
  for (int64_t at = 0; at < size;) {
    const uint32_t count = static_cast<uint32_t>(std::min<int64_t>(size - at, kMaxTransfer));
    int32_t n = Env().Seek(Handle, at, 0) < 0 ? -1 : Env().Read(Handle, buffer.data(), count);
    if (n <= 0) {
      Status = n == 0 ? kErrShortRead : FailureCode(dos::kReadFault);
      discard();
      ReportError(Status, kSubRead, FileName);
      return false;
    }
    if (Env().Seek(fresh, at, 0) < 0 || Env().Write(fresh, buffer.data(), n) != n) {
      Status = FailureCode(dos::kWriteFault);
      discard();
      ReportError(Status, kSubWrite, FileName);
      return false;
    }
    at += n;
  }

  // This object moves onto the new file; other objects on the path stay.
  const int32_t old = Handle;
  auto& users = Context().HandleUsers;
  const bool othersOnOld = --users[old] > 0;
  if (!othersOnOld) users.erase(old);
  users[fresh] = 1;
  Handle = fresh;
  // The copy is this object's alone (its whole-file lock is held too).
  ShareHeld = freshExclusive;
  ExclusiveUse = true;
  Aside = true;
  Position = 0;
  Dirty = true;

  bool ok = build();
  // Publish fails after the rename only when the directory's flush failed:
  // the new file is in place then, and this object stays with it.
  if (ok) ok = Publish(true);
  if (!ok && Aside) {
    // The name keeps the old file; this object stays on the copy, which
    // has no name any more.
    Env().DiscardAside(Handle);
    Aside = false;
  }
  if (!othersOnOld) Env().Close(old);  // releases the old file's lock
  return ok;
}

bool TIndexFile::Damaged(int16_t subCode) const {
  ReportError(kErrDamagedIndex, subCode, FileName);
  return false;
}

bool TIndexFile::ReadWholePage(int32_t page, void* buffer, uint32_t size, int16_t subCode) {
  if (ReadPage(page, buffer, size)) return true;
  return Status == kErrShortRead ? Damaged(subCode) : false;
}

bool TIndexFile::ReadPageAt(int64_t pos, void* buffer, uint32_t size) {
  if (pos >= 0) return ReadAt(pos, buffer, size);
  Status = kErrShortRead;
  return false;
}

bool TIndexFile::WritePageAt(int64_t pos, const void* buffer, uint32_t size) {
  return pos >= 0 && WriteAt(pos, buffer, size);
}

int32_t TIndexFile::TakeNextPage(int32_t step, int64_t limit) {
  if (NextPage < 0 && ResetNextPage() < 0) return kNoPage;
  if (NextPage + step > limit) {
    // Out of page numbers: the file cannot grow, as on a full disk.
    Status = dos::kDiskFull;
    CheckError(Status, kSubWrite);
    return kNoPage;
  }
  const auto page = static_cast<int32_t>(static_cast<uint32_t>(NextPage));
  NextPage += step;
  return page;
}

bool TIndexFile::RoomFor(int64_t bytes) {
  if (NextPage < 0 && ResetNextPage() < 0) return false;
  if (NextPage * Geometry().Unit + bytes <= kFileLimit) return true;
  Status = dos::kDiskFull;
  ReportError(dos::kDiskFull, kSubPastLimit, FileName);
  return false;
}

int64_t TIndexFile::NextPageAtEnd(int32_t grid, int32_t unit) {
  const int64_t size = FileSize();
  const int64_t next = (size + grid - 1) / grid * grid / unit;
  // Past the last page number: AllocPage refuses the next page.
  NextPage = size < 0 ? -1 : std::min<int64_t>(next, kFileLimit / unit);
  return NextPage;
}

bool TIndexFile::FreePage(int32_t /*page*/) {
  return true;
}

bool TIndexFile::WriteAt(int64_t pos, const void* buffer, uint32_t count) {
  if (changing_ && count > 0) {
    if (pos == -1) pos = Position;
    const auto kept = keptAt_.try_emplace(pos, 0).first;
    if (kept->second < count && pos < sizeBefore_) {
      kept->second = count;
      // Only the bytes inside the old size: the rest goes with the cut.
      const auto n = static_cast<uint32_t>(std::min<int64_t>(count, sizeBefore_ - pos));
      TBefore b{pos, std::string(n, '\0')};
      if (!ReadAt(pos, b.Bytes.data(), n)) return false;
      before_.push_back(std::move(b));
    }
  }
  return TDiskFile::WriteAt(pos, buffer, count);
}

bool TIndexFile::BeginChange() {
  const int64_t size = FileSize();
  if (size < 0) return false;
  before_.clear();
  keptAt_.clear();
  sizeBefore_ = size;
  changing_ = true;
  return true;
}

bool TIndexFile::EndChange(bool ok) {
  changing_ = false;
  std::vector<TBefore> before = std::move(before_);
  before_.clear();
  keptAt_.clear();
  if (ok) return true;
  bool restored = true;
  // Last write first: the first image of any byte is the one that stays.
  for (auto it = before.rbegin(); it != before.rend(); ++it)
    restored =
        TDiskFile::WriteAt(it->Pos, it->Bytes.data(), static_cast<uint32_t>(it->Bytes.size())) &&
        restored;
  const int64_t size = FileSize();
  if (size > sizeBefore_) restored = Truncate(sizeBefore_) && restored;
  NextPage = -1;
  ChangeUndone();
  for (TIndexTag* tag : Tags) tag->DiscardChanges();
  if (TIndexTag* directory = Directory()) directory->DiscardChanges();
  return restored;
}

bool TIndexFile::ChangeInPlace(const std::function<bool()>& change) {
  TFileOperation op;
  TIndexLock lock(this, true);
  if (!lock.Held()) return false;
  if (ResetNextPage() < 0 || !BeginChange()) return false;  // the lock goes
  bool ok = change();
  if (ok && !before_.empty()) ok = MoveChangeMarks();
  ok = EndChange(ok) && ok;
  // The marks moved with the change (or the file is as it was): the lock's
  // release has none to move.
  writesAtLock_ = WriteCount;
  return lock.Release() && ok;
}

TIndexTag* TIndexFile::TagAt(int index) const {
  if (index < 0 || index >= TagCount()) return nullptr;
  return Tags.At(index);
}

}  // namespace keyscope
