// Disk files.
//
// TDiskFile owns one platform handle and offers positioned reads and writes,
// size, truncation, commit, one held lock region with a timed retry, and the
// registry of open files (OpenFiles) through which several objects on the same
// path share one handle: the handle is counted and closed when the last object
// on the path leaves. Index files (engine/core/index_file.h) and tables
// derive from it.
//
// Failures set Status and are reported through CheckError (ReportError with
// the operation's subcode and FileName) unless QuietCount > 0.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/context.h"
#include "engine/base/obj_list.h"

namespace keyscope {

class TTableFile;

class TDiskFile {
 public:
  // The file is not opened here: Name is expanded to a full path; a read-only
  // attribute turns Mode's access into read access (sharing bits kept).
  TDiskFile(std::string_view name, uint8_t mode);
  virtual ~TDiskFile();  // Close, then release
  TDiskFile(const TDiskFile&) = delete;
  TDiskFile& operator=(const TDiskFile&) = delete;

  // Slots 1 to 12, in order.
  virtual bool Close();                  // always true; see the sharing rule above
  virtual int64_t FileSize();            // -1 on failure (1105)
  [[nodiscard]] virtual bool Commit();   // fsync when Dirty (1111)
  [[nodiscard]] virtual bool LockAll();  // whole-file lock when Shared
  [[nodiscard]] virtual bool LockRegion(uint32_t offset, uint32_t length);  // 1112
  // Reads count bytes at pos (-1: Position). A short read gives Status 221
  // and false without a report.
  [[nodiscard]] virtual bool ReadAt(int64_t pos, void* buffer, uint32_t count);  // 1101
  [[nodiscard]] virtual bool Open();                                             // 1107
  [[nodiscard]] virtual bool CreateFile();                                       // 1108
  virtual void Progress(int32_t code, int32_t value, int32_t total);             // hook
  [[nodiscard]] virtual bool Truncate(
      int64_t size);                    // 1109; refused (5) unless wholly locked when Shared
  [[nodiscard]] virtual bool Unlock();  // 1114
  // Writes every byte or fails (39 disk full, 29 write fault).
  [[nodiscard]] virtual bool WriteAt(int64_t pos, const void* buffer, uint32_t count);  // 1102

  // True when code is 0 or QuietCount > 0; else ReportError(code, subCode, FileName).
  bool CheckError(int16_t code, int16_t subCode);
  [[nodiscard]] bool SetCommitMode(uint8_t mode);

  // Write-behind for a build, which writes each page once, mostly in
  // ascending order: whole 512-byte sectors written inside a window of
  // kWriteWindow bytes are held and go out as large writes when a write
  // falls past the window, and before any read, size query, truncation,
  // commit, unlock or close. Writes below the window go straight out.
  // Nothing happens with CommitMode 1 (a commit after every write).
  void BeginWriteBuffer();
  // Writes what is held and ends the buffering; false when this or an
  // earlier write of held data failed (reported by WriteAt's rules).
  [[nodiscard]] bool EndWriteBuffer();
  // Puts the file this object writes aside (see Aside) in place of FileName
  // in one atomic rename, after making it durable; with BackupName set the
  // file it replaces keeps that name too. replace false: only when no file
  // has the name yet (80 otherwise). On failure FileName is as it was.
  // Reported with subcode 1115 (1111 when only the directory's flush failed:
  // the new file is in place then). Refused, without a report of its own,
  // when anything was reported since the build began (BuildClean): a write
  // that met an error puts nothing in place.
  [[nodiscard]] bool Publish(bool replace = true);
  // The build whose file Publish puts in place begins when this object is
  // made (a command's open) or when BeginBuild marks it (a host's call on a
  // file it keeps open); BuildClean: nothing was reported since.
  void BeginBuild();
  bool BuildClean() const;
  // Turns the shared use this open holds into exclusive use, waiting as
  // ExclusiveWaitSeconds says while another program has the file open;
  // false after a report (32, kSubInUse) when it still has. True at once
  // for a file held exclusively already or opened without a share mode.
  [[nodiscard]] bool TakeExclusiveUse();
  // Byte locks of a lock scheme (Platform::LockBytes: the applications'
  // kind, owned by the process), with the timed retry while another program
  // holds a conflicting one; false after a report (1112) when it still does.
  // Any number may be held; each is released by UnlockBytes of the same
  // bytes, and all of them when any descriptor of the file closes.
  [[nodiscard]] bool LockBytes(uint64_t offset, uint64_t length, bool write);
  [[nodiscard]] bool UnlockBytes(uint64_t offset, uint64_t length);  // 1114

  int32_t Handle = 0;    // platform handle; 0 when closed
  int16_t Status = 0;    // result of the last operation
  bool Exists = false;   // the file existed when the object was built
  std::string FileName;  // full path; the registry key
  int64_t Position = 0;  // just behind the last transfer
  bool Shared = false;   // a sharing mode was asked for: region locking in force
  uint8_t OpenMode = 0;
  uint8_t CommitMode = 0;  // 0 none, 1 after every write, 3 after every unlock
  bool ReadOnly = false;
  int64_t LastCount = 0;  // bytes moved by the last transfer, -1 on failure
  bool Locked = false;
  bool LockedAll = false;
  uint32_t LockOffset = 0;
  uint32_t LockLength = 0;
  int16_t QuietCount = 0;
  bool Dirty = false;
  bool Closed = true;
  // The share mode the open took (flock): ShareHeld when the file system
  // gave one, ExclusiveUse when it is exclusive use (no other program has
  // the file open). The sharing bits of OpenMode choose: deny read and
  // write (0x10) asks for exclusive use, any other mode for shared use.
  bool ShareHeld = false;
  bool ExclusiveUse = false;
  uint64_t WriteCount = 0;  // writes and truncations through this object
  // The lock scheme's write lock is held (TIndexFile::LockIndex): the others
  // keep out as under the whole-file lock, and the file may be cut.
  bool SchemeWriteLocked = false;

 private:
  // A transfer's first step: LastCount -1, the handle moved to pos; false,
  // with Status, on a closed file or a failed seek.
  bool SeekForTransfer(int64_t pos);
  bool WriteThrough(int64_t pos, const void* buffer, uint32_t count);
  // Writes the held sectors; false when a write failed.
  bool FlushWriteBuffer();
  struct TWriteWindow;
  std::unique_ptr<TWriteWindow> window_;
  bool windowFailed_ = false;
  // Locks the region through the platform with the timed retry and records it.
  void TakeLock(uint32_t offset, uint32_t length);
  bool WantsExclusiveUse() const;
  // Takes the share mode of a newly opened handle, waiting as the setting
  // says; a name another program replaced meanwhile is opened again. False
  // with Status 32 when the file is in use.
  bool TakeShare();

 public:
  // The handle is on a new file that has not taken FileName yet (a create
  // with CreateFilesAside, or a rebuild): Publish puts it in place, Close
  // without Publish throws it away. The file at FileName is untouched.
  bool Aside = false;
  std::string BackupName;  // where Publish keeps the replaced file; empty: nowhere

  // The engine context current when the object was made: its registry holds
  // the file while it is open.
  TEngineContext& Context() const { return *context_; }

 private:
  void Register();             // into the context's registry
  uint32_t buildReports_ = 0;  // ReportCount when the build began
  TEngineContext* context_;
};

// A lock region that covers the whole file.
constexpr uint32_t kWholeFile = 0xFFFFFFFF;

// Bytes a write-behind window holds.
constexpr uint32_t kWriteWindow = 256 * 1024;

// Counts the writes, truncations, locks and unlocks of every file in the
// process: what was read stays valid while the count stands still.
uint64_t FileChangeCount();
// Counts on FileChangeCount: another program changed a file (its change
// marks moved), so nothing read before is valid.
void NoteFileChange();

// The DOS error of a failed platform call, never 0 (a fake or odd platform
// may leave LastError unset): LastError, else fallback.
int16_t FailureCode(int16_t fallback);

// Seconds a failing lock, unlock, read or write is retried.
constexpr int kRetrySeconds = 5;

// The timed retry, after a first attempt failed: repeats attempt (true on
// success) while processing messages, until it succeeds or about kRetrySeconds
// whole clock seconds have passed. A quit requested meanwhile is recorded and
// carried out when the operation has returned (see TFileOperation).
bool TimedRetry(const std::function<bool()>& attempt);
// The same for about seconds whole clock seconds (0: one more attempt).
bool TimedRetryFor(int seconds, const std::function<bool()>& attempt);

// Marks a file operation in progress for its lifetime; a quit requested while
// it ran is carried out when the outermost one ends.
class TFileOperation {
 public:
  TFileOperation();
  ~TFileOperation();
  TFileOperation(const TFileOperation&) = delete;
  TFileOperation& operator=(const TFileOperation&) = delete;
};

// Registry of open files (not owning) of the default context; each engine
// context has its own. Null before start-up and after shut-down.
extern std::unique_ptr<TOpenFileList<TDiskFile>>& OpenFiles;
// The file of that full name in the current context's registry, or null.
TDiskFile* FindOpenFile(const std::string& name);
// Registry unit start-up: creates OpenFiles and installs its shut-down step
// (releases held region locks, then drops the registry without closing files).
void InitOpenFiles();

// The open mode that creates an index file (any other opens an existing one).
constexpr uint8_t kModeCreate = 15;
// Sharing bits of an open mode (bits 4 to 6) and the DOS modes used here.
constexpr uint8_t kShareBits = 0x70;
constexpr uint8_t kShareDenyAll = 0x10;   // exclusive use
constexpr uint8_t kShareDenyNone = 0x40;  // shared use, region locks in force

}  // namespace keyscope
