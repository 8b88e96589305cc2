// Index files.
//
// TIndexFile adds to a disk file what every index format has: its tags
// (owned, in file order), the owner table, and the page allocator's
// position. Formats derive from it and fill in slots 13 to 19.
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

#include "engine/base/disk_file.h"
#include "engine/base/lock_scheme.h"
#include "engine/base/obj_list.h"
#include "engine/core/index_tag.h"  // Tags owns and destroys its tags
#include "engine/core/key_sorter.h"
#include "engine/core/page_cache.h"

namespace keyscope {

// Page positions and block numbers are the formats' unsigned 32-bit values,
// carried in int32_t: all bits set (-1) is no page, which no format places a
// page at. Every page lies below 4 GiB, the most 32-bit byte offsets reach.
constexpr int32_t kNoPage = -1;
constexpr int64_t kFileLimit = int64_t{1} << 32;
// The unsigned value of a page reference.
constexpr int64_t PageValue(int32_t page) {
  return static_cast<uint32_t>(page);
}
// A reference to no tree page: none, or 0 (where every format's header is).
constexpr bool NoTreePage(int32_t page) {
  return page == 0 || page == kNoPage;
}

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
  virtual int64_t ResetNextPage() = 0;
  [[nodiscard]] virtual bool ReadPage(int32_t page, void* buffer, uint32_t size) = 0;
  [[nodiscard]] virtual bool WritePage(int32_t page, const void* buffer, uint32_t size) = 0;
  [[nodiscard]] virtual bool Reindex() = 0;

  // Reindex in steps, so that the tags of several files of one table are
  // built from one scan of it (RebuildFiles, engine/core/rebuild.h); only
  // where RebuildsInSteps is true.
  // - PrepareRebuild: the checks that refuse a rebuild (Reindex's first
  //   steps; the tie orders are read next, then the whole-file lock is
  //   taken and pending writes are flushed). False after a report.
  // - RebuildKeep: the bytes of the old file the new one starts with.
  // - StartRebuild (on the new file): what comes before the first tag.
  // - TagBuilder: the builder (sorter) for a tag's keys; null when the tag
  //   is built without them. negate: it takes the record numbers negated.
  // - FinishTag (after the builder has its keys, sorted): the tag's pages
  //   and header, in the order the tags come in Tags.
  // - EndRebuild: what comes after the last tag.
  // - OpenToWalk: another object on this file for walking its trees on
  //   another thread: read-only, without the owner table, on this object's
  //   handle; null where the format has none.
  virtual bool RebuildsInSteps() const { return false; }
  virtual std::unique_ptr<TIndexFile> OpenToWalk() { return nullptr; }
  [[nodiscard]] virtual bool PrepareRebuild() { return false; }
  virtual int64_t RebuildKeep() const { return -1; }
  [[nodiscard]] virtual bool StartRebuild() { return false; }
  virtual std::unique_ptr<TKeySorter> TagBuilder(TIndexTag& tag, bool& negate) {
    (void)tag;
    negate = false;
    return nullptr;
  }
  [[nodiscard]] virtual bool FinishTag(TIndexTag& tag, TKeySorter* builder) {
    (void)tag, (void)builder;
    return false;
  }
  [[nodiscard]] virtual bool EndRebuild() { return true; }
  [[nodiscard]] virtual bool Zap() { return false; }  // single-order formats only
  // Takes a page that left its tree where the format's writers keep free
  // pages. The base leaves it where it is, reached by nothing.
  [[nodiscard]] virtual bool FreePage(int32_t page);
  // Moves the marks by which other programs learn that the file changed
  // (a counter in the header); the base has none.
  [[nodiscard]] virtual bool MoveChangeMarks() { return true; }
  // A failed change was written back: what the format keeps of the file in
  // memory is as it was before the change.
  virtual void ChangeUndone() {}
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
  // An in-place change of a file other programs may use: takes the index
  // write lock of the file's lock scheme (LockIndex), learns the next free
  // page anew, runs change inside BeginChange/EndChange, moves the change
  // marks when anything was written, and lets the lock go. False when any step failed (reported);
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
  // ---- Sharing the file with the applications that have it open ----
  //
  // Every operation that reads the index takes the scheme's index lock for
  // reading, every change made in place takes it for writing, each for that
  // one operation (TIndexLock); nothing holds it while waiting on anything
  // but the file. Taking it, the file compares its change marks (the
  // header's bytes that the applications move with every change) with those
  // it saw last: when they moved, every page image cached in the process is
  // dropped, NextPage is found again and ChangeEpoch counts on, so that a
  // tag whose path or position dates from an older count finds it again.
  // Nothing is locked (and the marks are not read) while the scheme is
  // none, the file is held for exclusive use, or the object is on a file
  // written aside: no other program can change it then.
  //
  // Locks nest: only the outermost takes and releases the lock; a write
  // lock asked for inside a read lock turns it into a write lock. False
  // after a report (1112, 33 when another program held the lock through the
  // timed retry).
  [[nodiscard]] bool LockIndex(bool write);
  // Releases one level; the outermost release of a write lock moves the
  // change marks first when anything was written under it. False after a
  // report.
  [[nodiscard]] bool UnlockIndex();
  uint64_t ChangeEpoch() const { return changeEpoch_; }
  int IndexLockDepth() const { return lockDepth_; }
  // The change marks: bytes of the header that every writer of the format
  // changes with each change (CDX bytes 4..11, the NTX version field).
  // The base (formats whose header keeps none) uses the file's
  // modification stamp, which every write moves. False when they cannot be
  // read (nothing reported).
  // MoveChangeMarks (above) moves them after a change in place.
  virtual bool ReadChangeMarks(std::string& marks);

  TLockScheme Scheme;  // the file's lock scheme, from the settings at construction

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
  int64_t NextPage = -1;           // next page to append; -1 = not yet known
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

 public:
  // Before a build writes its pages: true when bytes more from NextPage on
  // stay within kFileLimit; else reported (39, kSubPastLimit), false.
  [[nodiscard]] bool RoomFor(int64_t bytes);

 protected:
  // ResetNextPage by the rules above, for pages that start on multiples of
  // grid bytes and page numbers that count unit bytes.
  int64_t NextPageAtEnd(int32_t grid, int32_t unit);
  // Destroys the tags while the format's page operations still work. Every
  // format's destructor calls it where the format releases its tags.
  void ReleaseTags();

 private:
  // The index lock is taken through the platform (false: the file needs none).
  bool SchemeLocks() const;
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
  int lockDepth_ = 0;
  bool lockWrite_ = false;  // the held lock is a write lock
  bool lockTaken_ = false;  // the outermost level took a platform lock
  uint64_t writesAtLock_ = 0;
  uint64_t changeEpoch_ = 0;
  std::string marks_;  // the change marks seen last; empty: not yet read
};

// The index lock for one operation (TIndexFile::LockIndex), released when
// the object goes. A null file locks nothing.
class TIndexLock {
 public:
  TIndexLock(TIndexFile* file, bool write);
  TIndexLock(TIndexFile& file, bool write) : TIndexLock(&file, write) {}
  ~TIndexLock();
  TIndexLock(const TIndexLock&) = delete;
  TIndexLock& operator=(const TIndexLock&) = delete;
  // The lock was had (after a report when not).
  bool Held() const { return held_; }
  // Releases it now; false after a report.
  [[nodiscard]] bool Release();

 private:
  TIndexFile* file_;
  bool held_ = false;
};

}  // namespace keyscope
