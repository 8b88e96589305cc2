// The tag object: one index order of an index file.
//
// A tag carries its definition (name, key and FOR expressions, key length and
// type, flags), its root page, and a current position (CurKey, CurRecNo, Bof,
// Eof). Formats derive from TIndexTag and implement slots 1 to 9; the tree
// operations (InsertKey, Seek, Move, Flush, Reset, NewRoot) are the same for
// every format and work through the search path of TIndexNode. Seek first
// tries the format's raw pages (OpenSeekFrame, SeekLowerBound, SeekEntry)
// through the file's page cache, which needs no node and no string per
// entry: a binary search where a page's entries can be reached directly, a
// front-to-back decode where they cannot (compressed CDX leaves). Anything
// unusual on the way sends the seek to the search path, which reads and
// reports as always.
//
// Keys are byte strings in the format's stored form: numeric and date keys
// keep their full width, zero bytes included; character keys lose their
// trailing blanks.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/base/moves.h"
#include "engine/core/index_node.h"
#include "engine/core/page_cache.h"

namespace keyscope {

class TIndexFile;
class TExprCache;
class TKeyDisplay;
struct TExprValue;

struct TCachedPage;

// An entry of a page as a seek reads it, without a node: the key is a view
// into the page image or the frame's decode buffer, in stored form.
struct TSeekEntry {
  std::string_view Key;
  int32_t Ref = 0;
  int32_t Aux = 0;
};

// What a format's part of a seek returned.
enum : int {
  kSeekGo = 0,      // go on
  kSeekSlow = 1,    // leave it to the search path (which reads and reports)
  kSeekFailed = 2,  // the walk failed, reported
};

// One page on a seek's way down, read from the file's page cache. Count and
// the entries are those the page's node would hold (ReadNode). A format
// that keeps state of its own while it decodes a page derives its frame
// from this one and makes it in NewSeekFrame: the frames a seek hands to
// the format's OpenSeekFrame, SeekEntry and SeekLowerBound are its own.
struct TSeekFrame {
  TSeekFrame() = default;
  TSeekFrame(const TSeekFrame&) = delete;
  TSeekFrame& operator=(const TSeekFrame&) = delete;
  virtual ~TSeekFrame() = default;

  int32_t Page = 0;
  const uint8_t* Bytes = nullptr;
  bool Leaf = false;
  // Entries decode front to back (compressed leaves): searched in order,
  // decoded only as far as the search goes.
  bool Sequential = false;
  bool RightEdge = true;  // every page above passes through its last entry
  int Count = 0;
  int Index = 0;       // the entry the seek passes through
  TSeekEntry Through;  // that entry, once a child below it is opened
  int Items = 0;       // the page's items (Count adds an entry after them where the format has one)
  // Where SeekEntry may give a key that differs from its stored bytes.
  uint8_t KeyBuffer[256] = {};
  bool Broken = false;  // a sequential decode found damage: the slow path reports it
  // Entries below DirectCount keep their stored key in place, KeyLength
  // bytes at DirectKeys + index * DirectStride or, with DirectOffsets, at
  // DirectKeys + the 16-bit little-endian offset stored there for index.
  // SeekEntry gives a prefix of those bytes, and the bytes after it are
  // DirectFill up to the end or up to a byte below DirectFill. A binary
  // search compares such keys in place, without SeekEntry. Reset to 0
  // before each OpenSeekFrame: every key through SeekEntry.
  int DirectCount = 0;
  const uint8_t* DirectKeys = nullptr;
  const uint8_t* DirectOffsets = nullptr;
  int DirectStride = 0;
  uint8_t DirectFill = ' ';
};

// The length of the length bytes at key without their trailing fill bytes,
// eight at a time.
inline size_t TrimmedLength(const uint8_t* key, size_t length, uint8_t fill) {
  const uint64_t fills = fill * uint64_t{0x0101010101010101};
  for (; length >= 8; length -= 8) {
    uint64_t word = 0;
    std::memcpy(&word, key + length - 8, 8);
    if (const uint64_t differ = word ^ fills; differ != 0) {
      // Bytes at the higher addresses first.
      const int same = std::endian::native == std::endian::little ? std::countl_zero(differ)
                                                                  : std::countr_zero(differ);
      return length - static_cast<size_t>(same / 8);
    }
  }
  while (length > 0 && key[length - 1] == fill) --length;
  return length;
}

class TIndexTag {
 public:
  // headerPos -1 makes a new tag (the format allocates its header page).
  TIndexTag(TIndexFile* file, std::string_view name, int32_t headerPos);
  virtual ~TIndexTag();
  TIndexTag(const TIndexTag&) = delete;
  TIndexTag& operator=(const TIndexTag&) = delete;

  // Slots 1 to 9, in order.
  // A key value from the evaluator turned into the stored, byte-comparable form.
  virtual std::string EncodeKey(std::string_view src) = 0;
  [[nodiscard]] virtual bool Define(std::string_view name, std::string_view keyExpr,
                                    std::string_view forExpr, bool ascending, bool unique) = 0;
  [[nodiscard]] virtual bool AddKey(std::string_view keyText, int32_t recNo, int32_t aux) = 0;
  // Re-reads the header; the root page stored there. Below 0: no usable root
  // (Reset then leaves the tag without a path).
  virtual int32_t ReadRootPage() = 0;
  [[nodiscard]] virtual bool ReadNode(TIndexNode& node, int32_t page) = 0;   // appends entries
  [[nodiscard]] virtual bool WriteNode(TIndexNode& node, int32_t page) = 0;  // splits if too full
  // Loads the definition at HeaderPos, clears HeaderDirty.
  [[nodiscard]] virtual bool ReadHeader() = 0;
  [[nodiscard]] virtual bool WriteHeader() = 0;  // writes when HeaderDirty, clears it
  virtual std::string DateToKey(std::string_view s);
  // Seeks on raw pages: fills frame for frame.Page (parent: the frame above,
  // null at the root) with its entries as ReadNode would give them. A format
  // without this leaves every seek to the search path.
  virtual int OpenSeekFrame(TSeekFrame& frame, const TSeekFrame* parent);
  // A frame for OpenSeekFrame: the base frame, or the format's own kind.
  virtual std::unique_ptr<TSeekFrame> NewSeekFrame();
  // Entry index (below frame.Count) of an open frame.
  virtual TSeekEntry SeekEntry(TSeekFrame& frame, int index);
  // The first entry of an open frame not below key in the tag's order, the
  // last one when every entry is below it; a sequential frame is left
  // decoded up to it. The base: a binary search (in place over a frame's
  // direct keys, else through SeekEntry), the first entry of a sequential
  // frame (whose search then goes in order).
  virtual int SeekLowerBound(TSeekFrame& frame, std::string_view key);
  // False when neither the file nor the owner table tells the key type (a
  // key that may be a number or a date stored without its type).
  virtual bool KeyTypeKnown() const { return true; }
  // Why a check cannot verify this tag's tree (a tag that holds no key
  // order); empty when it can.
  virtual std::string TreeUncheckable() const { return {}; }
  // Why the tag's keys cannot be computed from the owner table for a
  // comparison (a collation the engine does not compute); empty when they can.
  virtual std::string KeysUncomputable() const { return {}; }
  // The collation the tag's keys are in, as its header names it (CDX:
  // "MACHINE", "GENERAL", "SPANISH", ...); empty where the format has none.
  virtual std::string CollationLabel() const { return {}; }
  // Why a rebuild cannot make the tag's keys as the file holds them (a
  // collation whose weights the engine does not have); empty when it can.
  virtual std::string Unbuildable() const { return {}; }
  // Whether a walk of a tag this format builds meets equal keys highest
  // record first (a FoxPro descending CDX tag); otherwise lowest first.
  virtual bool TiesHighFirstByDefault() const { return false; }
  // The order of equal keys a rebuild writes: 0 the format's usual one, 1
  // lowest record first, -1 highest first (ReadTieOrder sets it from the
  // file before a rebuild, so that the rebuild keeps the writer's choice).
  int8_t TieOrder = 0;
  // True when the builder's sorter is to reverse its order of equal keys.
  bool TiesReversed() const { return TieOrder != 0 && (TieOrder < 0) != TiesHighFirstByDefault(); }
  // The stored key of the owner's current record, whose key expression gave
  // value: EncodeKey, plus what a format takes from the record itself (the
  // null flag of a CDX key).
  virtual std::string RecordKey(std::string_view value) { return EncodeKey(value); }
  // A value of the compiled key expression as the text EncodeKey takes: its
  // key text (KeyText; a number with its decimals, however wide), dates
  // through DateToKey. Formats that store numbers or dates in other forms
  // give their own.
  virtual std::string ValueText(const TExprValue& value);
  // RecordKey(ValueText(value)) written into key, whose buffer is reused:
  // formats make the common values' keys straight from the value (a number
  // without its text), byte for byte the same.
  virtual void StoredKey(const TExprValue& value, std::string& key) {
    key = RecordKey(ValueText(value));
  }
  // How the format writes number and date keys, for showing them
  // (key_text.h); the base gives the engine's own forms.
  virtual const TKeyDisplay& KeyDisplay() const;
  // The filler of character keys on disk, which keys lose in memory.
  virtual char KeyFill() const { return ' '; }
  // Gives the page of a node that left the tree (emptied by deletions) to
  // where the format's writers keep free pages (TIndexFile::FreePage);
  // formats with sibling links first link its neighbours to each other.
  // False when a write failed (reported).
  [[nodiscard]] virtual bool ReleaseNode(TIndexNode& node);
  // True when a page on the tree's right edge stores no key for its last
  // entry (NTX): the key of an entry that becomes the edge's last must then
  // move down into the edge's leaf (MendRightEdge).
  virtual bool RightEdgeDropsKeys() const { return false; }
  // True when AddStored keeps equal keys in record-number order although
  // the file's searches do not rely on it (NTX: as a fresh build has them).
  virtual bool EqualKeysByRecNo() const { return false; }

  // The first step of every format's Init: a new tag (HeaderPos -1) takes
  // the pages of its header from the file (HeaderDirty set), any other
  // reads its header. False when that failed (reported); nothing is
  // written for the tag then.
  [[nodiscard]] bool OpenHeader(int pages = 1);

  // Reports kErrDamagedIndex with subCode for the tag's file (TIndexFile::
  // Damaged); always false.
  bool Damaged(int16_t subCode) const;

  // The branch each page was reached from since the tree may last have
  // changed shape: a page met below a second branch is shared by both, and
  // a walk over it would visit it again and again. (A page on the path
  // above, a cycle, is refused before it is read: kSubTreeShape.)
  // Records parent for page; false, reported with the format's sharedSub,
  // when page was reached from another branch before.
  [[nodiscard]] bool NoteParent(int32_t page, int32_t parent, int16_t sharedSub);
  // Forgets every page reached: a node is written, or the root read anew.
  void ForgetParents();
  // Counts ForgetParents calls: a parent noted under an older count is gone.
  uint32_t ParentsEpoch() const { return parentsEpoch_; }
  // NoteParent for a raw seek that reached page (at position in the file;
  // bytes its cached image, null when it could not be read) from parent
  // (null at the root): the page cache keeps the parent noted since the
  // last ForgetParents with the page, so a page met again below it needs no
  // look-up.
  [[nodiscard]] bool NoteSeekParent(int32_t page, uint32_t position, const uint8_t* bytes,
                                    const TSeekFrame* parent, int16_t sharedSub);
  // True when NoteSeekParent would find nothing to note: at the root, or the
  // page's record (null: not read) holds parent since the last ForgetParents.
  bool SeekParentNoted(const TPageParent* seen, const TSeekFrame* parent) const {
    return parent == nullptr ||
           (seen != nullptr && seen->Parent == parent->Page && seen->Epoch == parentsEpoch_);
  }

  // Stores the expressions and flags; HasFor when forExpr is not empty.
  void StoreDefinition(std::string_view keyExpr, std::string_view forExpr, bool ascending,
                       bool unique);

  // Tree operations.
  // Equal keys go behind the existing ones (in record-number order when the
  // file is RecNoOrdered; before them on a Descending tag); false for an
  // existing key of a Unique tag, an unreadable or damaged path. The tag is
  // left on the new entry. Anything reported before the entry goes in (damage
  // met on the way there) makes the insert write nothing.
  [[nodiscard]] bool InsertKey(std::string_view keyText, int32_t recNo, int32_t aux);
  // InsertKey of a key in stored form.
  [[nodiscard]] bool InsertStored(const std::string& key, int32_t recNo, int32_t aux);
  // InsertKey for a file that other programs use at the same time: takes
  // the index write lock of the file's lock scheme, re-reads the header and
  // the file's next free page (another program may have moved both since),
  // builds the path anew, inserts, writes every changed page and the
  // header, moves the change marks (the others' next lock reads the
  // change) and lets the lock go. A host inserting into a shared file calls
  // this, never InsertKey alone. False when any step failed (reported); the
  // lock goes either way.
  [[nodiscard]] bool InsertKeyShared(std::string_view keyText, int32_t recNo, int32_t aux);
  // Seek, Move and Reset each take the file's index read lock for their
  // run (TIndexFile::LockIndex). Found the file changed by another program
  // since the tag was last positioned, they read the tree anew: Move finds
  // the entry it stood on again (by key and record) and moves from there,
  // or, when that entry is gone, stands on the one that followed it.
  // Record found or 0. The seek reads raw pages through the file's page
  // cache where the format can (the search path is then built only when
  // Move or Path needs it); otherwise, and for anything unusual on the way,
  // through the search path.
  int32_t Seek(std::string_view keyText, int32_t recNo = -1);
  // Seek with a key already in stored form (a CurKey read before): with its
  // record number, the tag stands on that very entry again.
  int32_t SeekStored(std::string_view key, int32_t recNo = -1);
  // The search path, as the last operation left it.
  TIndexNode* Path();
  int32_t Move(int32_t code);  // CurRecNo, 0 when the move ran off either end
  // Releases the path (writing dirty nodes), then writes a dirty header.
  // False when that or any node or header write since the last Flush failed
  // (reported by the file layer): a caller that checks Flush after a series
  // of operations learns whether all of it reached the file.
  [[nodiscard]] bool Flush();
  void Reset(bool resync);  // path from the root page on disk; positions the tag
  void NewRoot(TIndexNode* oldRoot);
  // Removes the entry of (key, recNo); found tells whether there was one
  // (none is no failure). False when the path could not be read or a write
  // failed (reported). The changed pages are written before it returns.
  [[nodiscard]] bool DeleteKey(std::string_view keyText, int32_t recNo, bool& found);
  [[nodiscard]] bool DeleteStored(const std::string& key, int32_t recNo, bool& found);
  // Inserts the entry unless the tag holds it already, or (Unique) holds
  // its key for any record: added tells whether it went in. False only when
  // the path could not be read or a write failed (reported).
  [[nodiscard]] bool AddEntry(std::string_view keyText, int32_t recNo, int32_t aux, bool& added);
  [[nodiscard]] bool AddStored(const std::string& key, int32_t recNo, int32_t aux, bool& added);
  // The Aux a leaf entry of recNo carries in this format (AddKey's rule).
  int32_t EntryAux(int32_t recNo) const {
    return TypeCode == "CDX" || TypeCode == "NTX" ? recNo : 0;
  }
  // A record whose key changed: the entry of oldKeyText deleted and one of
  // newKeyText added, as AddEntry adds it; nothing when the stored keys are
  // equal. False as DeleteKey and AddEntry.
  [[nodiscard]] bool ReplaceKey(std::string_view oldKeyText, std::string_view newKeyText,
                                int32_t recNo, int32_t aux);
  // The path is dropped unwritten and the header read again: what the file
  // holds counts after a failed change was undone (TIndexFile::EndChange).
  void DiscardChanges();
  // A removal made node's last entry the last of its level; see
  // RightEdgeDropsKeys.
  void NoteEdgeMoved(TIndexNode* node) { pendingEdge_ = node; }
  // For a format whose right edge drops keys: when the node noted by
  // NoteEdgeMoved now lies on the right edge, the key of its last entry,
  // which only its page above stored, goes into the rightmost leaf below
  // it as that leaf's last item. Called on the path that made the removal.
  void MendRightEdge();
  // A node write that could not report itself (a node released by its
  // destructor) failed: the next Flush returns false.
  void NoteWriteFailure() { writeFailed_ = true; }
  // Sets or clears (nullopt) the scope bounds, in stored form.
  void SetScope(std::optional<std::string> bottom, std::optional<std::string> top);

  std::string TypeCode = "UNK";  // "NTX", "NDX", "MDX", "CDX"
  std::string TagName;
  std::string KeyExpr;  // empty = none
  int16_t KeyLength = 0;
  int16_t EntrySize = 0;
  int16_t MaxKeys = 0;
  int16_t MinKeys = 0;
  std::string ForExpr;  // empty = none
  std::optional<std::string> ScopeBottom;
  std::optional<std::string> ScopeTop;
  TIndexFile* TagFile = nullptr;  // the owning file
  int32_t HeaderPos = 0;
  int32_t RootPage = 0;
  std::unique_ptr<TIndexNode> Root;
  bool HeaderDirty = false;
  bool Ascending = true;
  bool Unique = false;
  bool HasFor = false;
  char KeyType = 'C';
  std::string CurKey;
  int32_t CurRecNo = 0;
  bool Bof = false;
  bool Eof = false;
  bool Descending = false;  // stored order is descending: comparisons negated
  bool ReverseNav = false;  // logical order is the reverse of the stored order
  // Seeks read raw pages through the page cache where the format can; false
  // sends every seek through the search path (a reference to compare with).
  bool RawSeeks = true;
  // Compiled key and FOR expressions, filled by the evaluator on first use.
  std::unique_ptr<TExprCache> Compiled;
  // Keys the last build of this tag wrote; -1 when it was not built by this
  // object or keys were inserted since.
  int64_t BuiltKeys = -1;

 protected:
  // The base destructor body: releases the path and writes a dirty header.
  // Format destructors call it first, while their own slots still work.
  void Release();

 private:
  // Flush without taking the failure note.
  void ReleasePath();
  // Releases the path without writing what changed on it.
  void DiscardPath();
  // For a format whose right edge drops keys (NTX): a leaf a deletion left
  // with only the key its page above stores would be a page without items,
  // which other programs do not walk past; that key moves into the next
  // leaf and the leaf leaves the tree.
  void LiftBareLeaf();
  // SeekStored with the index lock held.
  int32_t SeekLocked(std::string_view key, int32_t recNo);
  // Records the file's change epoch the position belongs to.
  void NotePosition();
  // The file changed under the position since it was taken.
  bool PositionStale() const;
  // On a path read anew: finds the entry (atKey, atRecNo) the tag stood on
  // and gives the move code that goes on from there (the same code, or
  // kMoveCurrent when the path already stands on the entry that followed a
  // vanished one); 0 when nothing follows it. atRecNo 0: code unchanged.
  int32_t Refind(int32_t code, int32_t atRecNo, std::string_view atKey);
  // Seek through the search path; the root page is read first unless known.
  int32_t PathSeek(int32_t recNo, bool rootKnown);
  // Seek on raw pages: kSeekGo with result set, or kSeekSlow, kSeekFailed.
  int RawSeek(int32_t recNo, int& result);
  int RawSearch(int depth, int32_t recNo, std::string_view key, bool exact, int& status);
  // True when key, padded with fill to KeyLength in padded_, compares with
  // a direct frame's stored bytes as with its entries' keys (see
  // PaddedCompare); built once a seek.
  bool PaddedKey(std::string_view key, uint8_t fill);
  bool PadKey(std::string_view key, uint8_t fill);  // PaddedKey's first call
  bool OpenChild(int depth, int32_t page, int& status);
  // A raw seek's result as a search path, for the operations that need one.
  void BuildPendingPath();

  bool writeFailed_ = false;
  TIndexNode* pendingEdge_ = nullptr;             // see NoteEdgeMoved
  uint64_t positionEpoch_ = 0;                    // TIndexFile::ChangeEpoch of the position
  std::unordered_map<int32_t, int32_t> parents_;  // see NoteParent
  uint32_t parentsEpoch_ = 1;
  // The path a Seek left, with FileChangeCount then: the next Seek starts
  // from it, root and header unread, while nothing was written or locked.
  uint64_t seekPathChanges_ = ~uint64_t{0};
  std::string seekKey_;  // the stored key of the last seek
  // A raw seek left no path yet: Move and Path build it from seekKey_.
  bool pendingSeek_ = false;
  int32_t pendingRecNo_ = -1;
  // The root page read for raw seeks, with FileChangeCount then.
  uint64_t rawRootChanges_ = ~uint64_t{0};
  bool rawSeekOff_ = false;  // the format has no raw seek
  std::vector<std::unique_ptr<TSeekFrame>> frames_;
  // Pages a raw seek opened; more send it to the search path.
  static constexpr int kMaxVisited = 256;
  int32_t visited_[kMaxVisited] = {};
  int visitedCount_ = 0;
  TSeekEntry found_;
  // The seek key padded for direct frames: kPadUnknown until a frame needs
  // it, then whether it can be used, for paddedFill_.
  int padState_ = 0;
  uint8_t paddedFill_ = ' ';
  uint8_t padded_[256] = {};
};

// Compiles the tag's key and FOR expressions for its file's owner table and
// evaluates them once (on the first record, or the blank one when the table
// has none), as a build would: false when either is reported, or when the
// FOR condition is not logical. Builds call it for every tag before the first
// byte of the index changes. True without a table.
[[nodiscard]] bool CheckExpressions(TIndexTag& tag);

// Whether a rebuild keeps the order of equal keys the tag holds: not for a
// unique tag, a tree that cannot be checked, or a RecNoOrdered file (its
// format fixes the order).
[[nodiscard]] bool KeepsWritersTieOrder(const TIndexTag& tag);

// Walks the tag once: 1 when every pair of equal keys comes lowest record
// first, -1 when every pair comes highest first, 0 when there are none, both
// orders occur, or the walk reported anything. Writes nothing.
[[nodiscard]] int8_t WalkTieOrder(TIndexTag& tag);

// Walks the tag quietly and sets TieOrder from the equal keys it meets: 1 when
// every pair of them comes lowest record first, -1 when every pair comes
// highest first, 0 when there are none, both orders occur, or
// KeepsWritersTieOrder is false. Writes nothing.
void ReadTieOrder(TIndexTag& tag);

}  // namespace keyscope
