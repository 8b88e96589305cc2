// The platform layer: the only door to the operating system.
//
// Every file, lock, clock and message call of the engine goes through the
// installed Platform. The default one works over POSIX; tests install a
// subclass that fails a chosen call with a chosen DOS error, holds locks,
// moves the clock or records the messages pumped during a retry.
//
// Results follow the DOS services the engine was written for: a failing call
// returns -1 (or a nonzero DOS error number where noted) and sets LastError
// to the DOS error number (2 file not found, 3 path not found, 4 too many open
// files, 5 access denied, 6 invalid handle, 29 write fault, 33 lock violation,
// 39 disk full, ...). Every call sets LastError to 0 on entry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/paths.h"

namespace keyscope {

// DOS error numbers used by the engine.
namespace dos {
constexpr int16_t kInvalidFunction = 1;
constexpr int16_t kFileNotFound = 2;
constexpr int16_t kPathNotFound = 3;
constexpr int16_t kTooManyOpenFiles = 4;
constexpr int16_t kAccessDenied = 5;
constexpr int16_t kInvalidHandle = 6;
constexpr int16_t kNotEnoughMemory = 8;
constexpr int16_t kInvalidAccess = 12;
constexpr int16_t kSeekError = 25;
constexpr int16_t kWriteFault = 29;
constexpr int16_t kReadFault = 30;
constexpr int16_t kSharingViolation = 32;
constexpr int16_t kGeneralFailure = 31;
constexpr int16_t kLockViolation = 33;
constexpr int16_t kSharingBufferExceeded = 36;
constexpr int16_t kDiskFull = 39;
constexpr int16_t kFileExists = 80;
constexpr int16_t kInvalidParameter = 87;
}  // namespace dos

// Open-mode access bits (bits 0..2 of the mode byte).
constexpr uint8_t kAccessRead = 0;
constexpr uint8_t kAccessWrite = 1;
constexpr uint8_t kAccessReadWrite = 2;
// File attribute bits: the file cannot be opened for writing; a directory.
constexpr int32_t kAttrReadOnly = 1;
constexpr int32_t kAttrDirectory = 0x10;
// Most bytes one Read or Write call moves.
constexpr uint32_t kMaxTransfer = 65535;

// What a name refers to (symbolic links followed), learnt without opening it.
enum class FileKind { Missing, Regular, Directory, Fifo, Device, Other };
struct FileInfo {
  FileKind Kind = FileKind::Missing;
  uint64_t Device = 0;  // with Inode: the same pair is the same file
  uint64_t Inode = 0;
};

// One entry of a directory listing.
struct DirEntry {
  std::string Name;  // as the directory holds it
  FileInfo Info;     // symbolic links followed; Kind Missing for a dangling link
};

struct DateParts {
  uint16_t Year, Month, Day, DayOfWeek;
};
struct TimeParts {
  uint16_t Hour, Minute, Second, Millisecond;
};

// A thread started by Platform::StartThread. Join waits for its work to end;
// the destructor joins a thread not joined yet.
class TThread {
 public:
  virtual ~TThread() = default;
  virtual void Join() = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Files. Handles are never 0 (0 means closed to the engine).
  virtual int32_t OpenFile(const std::string& path, uint8_t mode);  // handle or -1
  virtual int32_t CreateFile(const std::string& path);  // created or cut to 0 bytes; handle or -1
  // Creates a new file that must not exist yet (owner read/write only); -1 with
  // LastError 80 when it exists.
  virtual int32_t CreateExclusive(const std::string& path);
  virtual bool DeleteFile(const std::string& path);
  // Moves at most 65535 bytes; bytes moved or -1.
  virtual int32_t Read(int32_t handle, void* buffer, uint32_t count);
  // Read at offset without moving the file position: one call where a seek
  // and a read would take two.
  virtual int32_t ReadAt(int32_t handle, int64_t offset, void* buffer, uint32_t count);
  virtual int32_t Write(int32_t handle, const void* buffer, uint32_t count);
  // Standard input: what is there, up to count bytes, waiting only while
  // nothing is (so a program on a pipe is answered as it writes). Bytes
  // read, 0 at its end, -1 on an error (LastError set).
  virtual int32_t ReadInput(void* buffer, uint32_t count);
  virtual void Close(int32_t handle);
  // origin 0 from the start, 2 from the end; new position or -1 (LastError untouched).
  virtual int64_t Seek(int32_t handle, int64_t offset, int origin);
  virtual bool SetEndOfFile(int32_t handle, int64_t size);
  virtual int16_t Commit(int32_t handle);  // 0 or DOS error
  // Non-blocking byte-range locks; two handles of one process exclude each
  // other. 0 or DOS error (33 when held elsewhere).
  virtual int16_t LockRegion(int32_t handle, uint32_t offset, uint32_t length);
  virtual int16_t UnlockRegion(int32_t handle, uint32_t offset, uint32_t length);

  // Share modes, as the xBase applications of this system take them on
  // open (flock, never waiting): shared or exclusive use of the file open on
  // handle, held until UnshareFile or the last descriptor of that open goes.
  // 0, or 32 (sharing violation) when another open of the file holds a
  // use that conflicts (another program's, or another open in this one).
  virtual int16_t ShareFile(int32_t handle, bool exclusive);
  virtual int16_t UnshareFile(int32_t handle);
  // The applications' byte locks (classic POSIX record locks, never
  // waiting): a read lock (write false) or a write lock of length bytes at
  // offset, past the end of the file as well. They belong to the process,
  // not the handle: two handles of one process never exclude each other,
  // and closing ANY descriptor of the file in this process releases all of
  // them, so a lock holder keeps every descriptor of the file open. A write
  // lock needs a handle open for writing. 0, or 33 when another process
  // holds a conflicting lock.
  virtual int16_t LockBytes(int32_t handle, uint64_t offset, uint64_t length, bool write);
  virtual int16_t UnlockBytes(int32_t handle, uint64_t offset, uint64_t length);
  // A value that changes whenever the file open on handle is written,
  // truncated or replaced (its modification time, size and identity):
  // the change mark of files whose header keeps none. Empty on failure.
  virtual std::string FileStamp(int32_t handle);
  virtual int32_t GetAttributes(const std::string& path);  // attribute bits or -1
  // Kind and identity of path; Kind Missing (LastError set) when it cannot be
  // examined.
  virtual FileInfo Examine(const std::string& path);
  // The entries of the directory path, "." and ".." left out, in no order.
  // 0 or DOS error (3 when path is no directory, 5 when it cannot be read).
  virtual int16_t ListDirectory(const std::string& path, std::vector<DirEntry>& out);

  // Files written aside. A rebuild or a create writes a new file in the
  // directory of the one it will replace and puts it in place only when it
  // is complete.
  // Creates that file (read and write, target's permission bits when target
  // exists): unnamed where the file system allows, so that a killed process
  // leaves nothing behind, else under a hidden unique name. Handle or -1.
  virtual int32_t CreateAside(const std::string& target);
  // Makes the aside file durable and gives it target's name in one atomic
  // step, replacing a file there (replace false: fails with 80 when target
  // exists), then makes the directory entry durable. 0 or DOS error; on
  // failure target is as it was.
  virtual int16_t PublishAside(int32_t handle, const std::string& target, bool replace);
  // Removes the name an aside file may have; call before Close.
  virtual void DiscardAside(int32_t handle);
  // Removes the hidden names beside target that a writer killed between
  // naming its aside file and renaming it left behind. Only for a caller
  // that holds target's exclusive lock: writers publish under it, so no live
  // writer is between those two steps.
  virtual void RemoveLeftAsides(const std::string& target);
  // Gives the file named target the second name backup (replacing a file of
  // that name) without copying it. 0 or DOS error.
  virtual int16_t LinkBackup(const std::string& target, const std::string& backup);
  // Makes the directory entry of path durable (after a rename into it). 0 or DOS error.
  virtual int16_t SyncDirectory(const std::string& path);
  // True when path names the very file open on handle (a rebuild of another
  // process may have put a new file under the name since it was opened).
  virtual bool SameFile(int32_t handle, const std::string& path);

  // Names. Paths keep their case: this file system is case-sensitive.
  virtual std::string ExpandName(const std::string& name);  // absolute, normalised
  virtual std::string ProgramPath();
  virtual std::string TempDir();  // TMPDIR, else /tmp; with a trailing '/'
  // A value that differs between processes and between calls (temporary names).
  virtual uint32_t UniqueSeed();
  // Standard error is a terminal (progress bars are shown only there).
  virtual bool ErrorIsTerminal();

  // Text between one of the double-byte code pages (932, 936, 949, 950)
  // and UTF-8, through the system's converter: appends to out and returns
  // true, or false when a character has no counterpart (out then holds
  // part of the text) or the system does not know the code page.
  virtual bool ConvertDoubleByte(int codepage, std::string_view text, bool toUtf8,
                                 std::string& out);

  // Clock.
  virtual DateParts CurrentDate();
  virtual TimeParts CurrentTime();
  // Gives up the processor between two attempts of a timed retry.
  virtual void Sleep(int milliseconds);

  // Threads. Runs work on a thread of its own; null when none can be started
  // (the caller then does the work itself). The work makes no calls here,
  // unless the caller makes no engine call at all until Join (the engine
  // then runs on one thread at a time), or they are file operations on
  // handles that no other thread uses at the time (a rebuild's run files
  // and new index files): this platform's file calls are safe on several
  // threads at once.
  virtual std::unique_ptr<TThread> StartThread(std::function<void()> work);
  // Processors the machine offers (1 when it does not say).
  virtual int ProcessorCount();

  // Processes pending window-system messages; a front end installs the hook.
  // Returns true when a quit was requested (the caller finishes its operation
  // first, then halts with QuitCode).
  virtual bool ProcessMessages();
  std::function<bool()> MessageHook;
  int QuitCode = 0;  // exit code of a requested quit; set by the hook

  // Shows the default error handler's line: ErrorBoxHook when a window
  // installed one, else the line on standard error.
  virtual void ShowError(const std::string& line);
  std::function<void(const std::string&)> ErrorBoxHook;

  // Ends the process with code; the shut-down chain has run already.
  [[noreturn]] virtual void Exit(int code);
};

// The installed platform; SetPlatform returns the previous one (null restores
// the default POSIX platform).
Platform& Env();
Platform* SetPlatform(Platform* platform);

// Helpers over names by the rules of paths.h, no system calls.
bool FileExists(const std::string& path);
std::string DirectoryOf(const std::string& path);  // up to and including the last separator
std::string NameOf(const std::string& path);       // directory removed
// Directory removed, then ext (with its dot) removed when the name ends with it.
std::string BaseName(const std::string& path, const std::string& ext);
bool HasExtension(const std::string& path);
// Appends ext (".NTX") when the name has none: the upper-case form unless only
// the lower-case file exists.
std::string AddDefaultExtension(const std::string& name, const std::string& ext);

// Memory for a large buffer read at random: zero-filled, on large pages where
// the system gives them (fewer address-translation misses). Null when there
// is none; give it back with FreeLargeBuffer and the same size.
void* AllocLargeBuffer(size_t bytes);
void FreeLargeBuffer(void* buffer, size_t bytes);

}  // namespace keyscope
