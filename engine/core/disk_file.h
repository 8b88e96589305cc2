// Disk files and index files.
//
// TDiskFile owns one platform handle and offers positioned reads and writes,
// size, truncation, commit, one held lock region with a timed retry, and the
// registry of open files (OpenFiles) through which several objects on the same
// path share one handle: the handle is counted and closed when the last object
// on the path leaves.
//
// TIndexFile adds what every index format has: its tags (owned, in file
// order), the owner table, and the page allocator's position. Formats derive
// from it and fill in slots 13 to 19.
//
// Failures set Status and are reported through CheckError (ReportError with
// the operation's subcode and FileName) unless QuietCount > 0.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/base/context.h"
#include "engine/base/obj_list.h"
#include "engine/core/index_tag.h"  // Tags owns and destroys its tags
#include "engine/core/page_cache.h"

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
  // Takes the whole-file lock and makes sure FileName still names the locked
  // file: a rebuild in another process may have renamed a new one into place
  // while this one waited, and then the new file is opened and locked
  // instead. Shared read-write files take the exclusive lock, read-only ones
  // (shared or not) a shared lock that writers wait for. 1112 when the lock
  // cannot be had within the timed retry. Nothing may have been read yet.
  // With the exclusive lock, names a killed writer's aside file left beside
  // the file are removed.
  [[nodiscard]] bool LockCurrent();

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

// Bytes a write-behind window holds.
constexpr uint32_t kWriteWindow = 256 * 1024;

// Counts the writes, truncations, locks and unlocks of every file in the
// process: what was read stays valid while the count stands still.
uint64_t FileChangeCount();

// Seconds a failing lock, unlock, read or write is retried.
constexpr int kRetrySeconds = 5;

// The timed retry, after a first attempt failed: repeats attempt (true on
// success) while processing messages, until it succeeds or about kRetrySeconds
// whole clock seconds have passed. A quit requested meanwhile is recorded and
// carried out when the operation has returned (see TFileOperation).
bool TimedRetry(const std::function<bool()>& attempt);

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

// How a format's page references map to its file, for the tree check.
struct TPageGeometry {
  int64_t Unit = 1;     // bytes per reference step: page p starts at p * Unit
  int64_t Align = 512;  // page offsets are multiples of this
  int64_t Size = 512;   // bytes of one tree page (a multiple of Align)
  int MaxDepth = kMaxTreeDepth;
  bool CountedLeaves = true;  // a leaf holds at most MaxKeys entries (else compressed)
  bool SiblingLinks = false;  // tree pages link to both neighbours on their level
};

class TIndexFile : public TDiskFile {
 public:
  ~TIndexFile() override;

  // Slots 13 to 19, in order.
  // Makes a tag of the format and defines it; the new tag or null.
  [[nodiscard]] virtual TIndexTag* AddTag(std::string_view name, std::string_view keyExpr,
                                          std::string_view forExpr, bool ascending,
                                          bool unique) = 0;
  //
  // Pages are numbered in the format's own unit (a byte offset, a block or
  // a 512-byte page); every driver keeps these rules:
  // - ReadPage reads size bytes of page. A page the file does not hold, or
  //   holds only in part (a negative page included), gives Status
  //   kErrShortRead and false without a report: ReadWholePage names the
  //   damage. Any other failure is reported by ReadAt.
  // - WritePage writes size bytes at page; false (reported) on failure. A
  //   negative page (a failed AllocPage) writes nothing and fails.
  // - AllocPage gives the page at NextPage and moves NextPage past it,
  //   asking ResetNextPage first while NextPage is not known. When the file
  //   size cannot be read, or the format's page numbers would not reach past
  //   the new page, it gives -1 (reported) and allocates nothing: a page is
  //   never handed out over data already in the file.
  // - ResetNextPage sets NextPage to the end of the file, rounded up to a
  //   whole page; -1 (in NextPage too) when the size cannot be read
  //   (reported).
  [[nodiscard]] virtual int32_t AllocPage() = 0;
  virtual int32_t ResetNextPage() = 0;
  [[nodiscard]] virtual bool ReadPage(int32_t page, void* buffer, uint32_t size) = 0;
  [[nodiscard]] virtual bool WritePage(int32_t page, const void* buffer, uint32_t size) = 0;
  [[nodiscard]] virtual bool Reindex() = 0;
  [[nodiscard]] virtual bool Zap() { return false; }  // single-order formats only
  // Takes a page that left its tree where the format's writers keep free
  // pages. The base leaves it where it is, reached by nothing.
  [[nodiscard]] virtual bool FreePage(int32_t page);
  // Moves the marks by which other programs learn that the file changed
  // (a counter in the header); the base has none.
  [[nodiscard]] virtual bool MoveChangeMarks() { return true; }
  // Writes bypass the journal below (TDiskFile::WriteAt otherwise).
  [[nodiscard]] bool WriteAt(int64_t pos, const void* buffer, uint32_t count) override;

  // An in-place change as one step: BeginChange keeps the file's size and,
  // from then on, what each write overwrites; EndChange(true) forgets it,
  // EndChange(false) writes it all back and cuts the file to its old size,
  // so that the file is byte for byte as before (false when that failed
  // too, reported). Either way the tags' paths are dropped and their
  // headers read again after a failure.
  [[nodiscard]] bool BeginChange();
  [[nodiscard]] bool EndChange(bool ok);
  bool Changing() const { return changing_; }
  // An in-place change of a file other programs may use: takes the
  // file's write lock, learns the next free page anew, runs change inside
  // BeginChange/EndChange, moves the change marks when anything was
  // written, and lets the lock go. False when any step failed (reported);
  // the file is then as before.
  [[nodiscard]] bool ChangeInPlace(const std::function<bool()>& change);

  // For the check.
  virtual TPageGeometry Geometry() const = 0;
  // The byte ranges the file uses besides its tags' trees (headers, tag
  // tables, free pages), given to mark in any order.
  virtual void MarkOwnBytes(const std::function<void(int64_t offset, int64_t size)>& mark) = 0;
  // A tree that lists the tags (checked as a tag of its own); null when the
  // format has none.
  virtual TIndexTag* Directory() const { return nullptr; }
  // Why the pages at these byte offsets, which nothing reaches, are no
  // damage in this file (writers of the format leave a replaced tag's pages
  // in place, or pages that deletions emptied); empty when they are damage.
  virtual std::string UnreachedPagesNormal(const std::vector<int64_t>& /*offsets*/) { return {}; }

  // Rebuilds the file without risking it: the first keep bytes (all with
  // -1) are copied into a new file beside it (mode of the original, locked
  // as a whole), this object moves onto it and build runs there; when build
  // succeeded and nothing was reported since the build began (Publish's
  // rule), the new file is flushed and renamed into place and this object
  // goes on with it. Otherwise
  // the file is left byte for byte as it was, the new one is removed, and
  // this object stays on the discarded copy: open the file again to go on.
  // The caller holds the whole-file lock when the file is Shared. A file
  // not read whole (ReadWhole) is refused (kErrDamagedIndex, 1116) unless
  // Salvage allows rebuilding what was read.
  [[nodiscard]] bool Replace(int64_t keep, const std::function<bool()>& build);

  // What opening the file could not read: the names of tags whose headers
  // were damaged, and whether the list of tags itself was (then some tags
  // may not even be named). A rebuild from what was read would lose the
  // rest, so it takes Salvage.
  std::vector<std::string> UnreadTags;
  bool UnreadDirectory = false;
  bool Salvage = false;
  bool ReadWhole() const { return UnreadTags.empty() && !UnreadDirectory; }

  // Reports kErrDamagedIndex with subCode and FileName; always false, so a
  // check can return it.
  bool Damaged(int16_t subCode) const;
  // ReadPage for what a sound file holds whole: a short read is damage,
  // reported with subCode. False on any failure.
  [[nodiscard]] bool ReadWholePage(int32_t page, void* buffer, uint32_t size, int16_t subCode);

  int TagCount() const { return Tags.Count(); }
  TIndexTag* TagAt(int index) const;  // null outside 0..TagCount-1

  std::string ShortName;           // file name without directory
  TObjList<TIndexTag> Tags{8, 8};  // owned, in file order
  TTableFile* Owner = nullptr;     // borrowed
  bool RecNoOrdered = false;       // equal keys stay in record-number order
  int32_t NextPage = -1;           // next page to append; -1 = not yet known
  TPageCache SeekCache;            // page images for the tags' seeks

 protected:
  // The name is cleaned (blanks and double quotes off both ends); without a
  // directory it takes the owner's. Mode 15 creates the file; any other mode
  // opens an existing one.
  TIndexFile(TTableFile* owner, std::string_view name, uint8_t mode);
  // False when the constructor failed: a missing file (mode != 15, nothing
  // reported) or a failed open or create (reported). Formats check it first.
  bool Initialized() const { return initialized_; }
  // ReadPage and WritePage by the rules above, for the page that starts at
  // byte pos (negative: a page the file cannot hold).
  [[nodiscard]] bool ReadPageAt(int64_t pos, void* buffer, uint32_t size);
  [[nodiscard]] bool WritePageAt(int64_t pos, const void* buffer, uint32_t size);
  // AllocPage by the rules above: step page numbers from NextPage, the new
  // page ending at or below limit (in page numbers).
  [[nodiscard]] int32_t TakeNextPage(int32_t step, int64_t limit);
  // ResetNextPage by the rules above, for pages that start on multiples of
  // grid bytes and page numbers that count unit bytes.
  int32_t NextPageAtEnd(int32_t grid, int32_t unit);
  // Destroys the tags while the format's page operations still work. Every
  // format's destructor calls it where the format releases its tags.
  void ReleaseTags();

 private:
  bool initialized_ = false;
  // The journal of an in-place change: the bytes each write overwrote, in
  // the order written, and the size before.
  struct TBefore {
    int64_t Pos;
    std::string Bytes;
  };
  bool changing_ = false;
  int64_t sizeBefore_ = 0;
  std::vector<TBefore> before_;
  std::unordered_map<int64_t, uint32_t> keptAt_;  // bytes kept from each position
};

}  // namespace keyscope
