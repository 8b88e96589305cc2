// dBase III single-order index files (.NDX).
//
// The file is a sequence of 512-byte blocks; block n starts at byte n * 512.
// Every page reference (header position, root, child pointers, NextPage) is a
// block number. Block 0 is the header, every other block a node page. All
// integers are little-endian.
//
// Header block (bytes not listed are written as zero):
//
//   offset  width  meaning
//   0       4      root block (signed)
//   4       4      number of blocks in the file, the next free block; not read
//
// The format has no list of free blocks: a block that key deletions empty
// leaves the tree zeroed and is reached by nothing.
//   8       4      reserved
//   12      2      key length in bytes (1..255; 8 for numeric and date keys)
//   14      2      maximum keys per node page (MaxKeys)
//   16      2      numeric flag: 1 the keys are 8-byte doubles, 0 character
//   18      2      entry size: key length + 8, rounded up to a multiple of 4
//   20      3      reserved
//   23      1      bit 0: unique keys
//   24      488    key expression, zero-terminated (at most 487 characters)
//
// Node page:
//
//   offset  width  meaning
//   0       2      key count n (signed)
//   2       2      reserved
//   4       ...    entries of EntrySize bytes: n in a leaf, n + 1 in a branch
//
// Entry:
//
//   offset  width      meaning
//   0       4          child block; 0 in every leaf entry
//   4       4          record number; 0 in branch entries
//   8       KeyLength  character keys left-aligned and padded with blanks;
//                      numeric and date keys as a little-endian IEEE double
//
// A page is a leaf when the child block of its first entry is 0, so an
// all-zero block is an empty leaf. In a branch the entry after the n counted
// ones carries the rightmost child; its key bytes are ignored on reading. A
// branch entry's key is the highest key of the subtree it points to. MaxKeys
// is 504 / EntrySize, and this engine writes no page of more than MaxKeys
// entries, the rightmost-child entry included. Other writers put MaxKeys keys
// into a branch; its rightmost entry then has only its child field inside
// the block (at offset 4 + MaxKeys * EntrySize), which must fit.
//
// Keys in memory: character keys without their trailing blanks; numeric and
// date keys as the 8-byte order-preserving image of the double, most
// significant byte first (a value with the sign bit clear gets it set, a
// negative value has every bit inverted), so that bytewise order is numeric
// order. A negative zero is the key of 0 (xBase64 compares the doubles, so
// the two are equal keys); a build stores its sign as xBase64 does. An empty
// date is 1.0E100 and sorts after every real date. Equal keys are not
// ordered by record number in this format.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/bytes.h"
#include "engine/core/index_file.h"
#include "engine/core/index_node.h"
#include "engine/core/index_tag.h"

namespace keyscope {

constexpr int32_t kNdxBlockSize = 512;

// Header fields.
constexpr int kNdxHdrRoot = 0;
constexpr int kNdxHdrBlocks = 4;
constexpr int kNdxHdrKeyLength = 12;
constexpr int kNdxHdrMaxKeys = 14;
constexpr int kNdxHdrNumeric = 16;
constexpr int kNdxHdrEntrySize = 18;
constexpr int kNdxHdrUnique = 23;
constexpr int kNdxHdrKeyExpr = 24;
constexpr int kNdxMaxKeyExpr = kNdxBlockSize - kNdxHdrKeyExpr - 1;  // 487

// Node pages and their entries.
constexpr int kNdxPgCount = 0;
constexpr int kNdxPgEntries = 4;
constexpr int kNdxEntrySpace = 504;  // MaxKeys = kNdxEntrySpace / EntrySize
constexpr int kNdxItemChild = 0;
constexpr int kNdxItemRecNo = 4;
constexpr int kNdxItemKey = 8;

constexpr int kNdxMaxKeyLength = 255;
constexpr int kNdxNumericKeyLength = 8;
constexpr double kNdxEmptyDate = 1.0E100;
constexpr int kNdxMaxTagName = 15;

// SubCodes of kErrDamagedIndex (the name reported is the file's).
constexpr int16_t kSubNdxHeaderShort = 6101;       // no whole header block
constexpr int16_t kSubNdxKeyLength = 6102;         // key length 0, above 255, or not 8 for numbers
constexpr int16_t kSubNdxPageGeometry = 6103;      // entry size or keys per page do not fit a block
constexpr int16_t kSubNdxExprUnterminated = 6104;  // key expression without its zero
constexpr int16_t kSubNdxBlockOutside = 6105;      // a block reference outside the file
constexpr int16_t kSubNdxKeyCount = 6106;          // a key count that does not fit the block
constexpr int16_t kSubNdxSharedBlock = 6107;  // a block referenced twice (cycle or shared subtree)
// SubCodes of kErrBadDefinition.
constexpr int16_t kSubNdxExprTooLong = 6111;   // key expression over 487 characters
constexpr int16_t kSubNdxNoFor = 6113;         // a FOR expression: the format cannot store one
constexpr int16_t kSubNdxNoDescending = 6114;  // descending order: the format has none
constexpr int16_t kSubNdxHasTag = 6115;        // AddTag on a file that holds its tag already

// What ReadRootPage gives for a header whose root is not a node block.
constexpr int32_t kNdxNoRootBlock = INT32_MAX;

// Counts, lengths and block numbers of NDX headers and pages are signed.
inline int16_t NdxGet16(const uint8_t* p) {
  return static_cast<int16_t>(GetLe16(p));
}
inline int32_t NdxGet32(const uint8_t* p) {
  return static_cast<int32_t>(GetLe32(p));
}

// ---- Page codec -------------------------------------------------------------

// How a tag's keys sit in its blocks.
struct TNdxPageForm {
  int KeyLength = 0;
  int EntrySize = 0;
  bool Numeric = false;  // keys are 8-byte doubles ('N', 'F' and 'D' keys)
};

// The entries of one node block, in order: Ref is the record number in a
// leaf, the child block in a branch, whose last entry (the rightmost child)
// has an empty key.
struct TNdxPageItems {
  bool Leaf = true;
  std::vector<TNodeEntry> Entries;
};

// The in-memory key of a stored key, and back (KeyLength bytes; an empty
// numeric key leaves dest as it is).
std::string DecodeNdxKey(const uint8_t* stored, const TNdxPageForm& form);
void EncodeNdxKey(uint8_t* dest, std::string_view key, const TNdxPageForm& form);
// The entries of the block at pageNo. 0, or a kSubNdx* code for a key count
// that does not fit the block, or a branch child that is the block itself,
// repeated (kSubNdxSharedBlock) or not a block for which inFile holds.
// What DecodeNdxPage would return for the page, without decoding it.
[[nodiscard]] int16_t CheckNdxPage(const uint8_t* page, int32_t pageNo, const TNdxPageForm& form,
                                   const std::function<bool(int32_t)>& inFile);
[[nodiscard]] int16_t DecodeNdxPage(const uint8_t* page, int32_t pageNo, const TNdxPageForm& form,
                                    const std::function<bool(int32_t)>& inFile, TNdxPageItems& out);
// A zero-filled block holding entries[0..count); a branch counts one key
// less, its last entry being the rightmost child.
void EncodeNdxPage(uint8_t* page, const TNdxPageForm& form, bool leaf,
                   const TNodeEntry* const* entries, int count);

// A block's entries in place, as a builder fills a block entry by entry:
// the key count, entry index, an entry's reference (the record number in a
// leaf, the child block in a branch) and its stored key (KeyLength bytes).
inline void MakeEmptyNdxPage(uint8_t* page) {
  std::memset(page, 0, kNdxBlockSize);  // no entries: every byte zero
}
inline int NdxKeyCount(const uint8_t* page) {
  return NdxGet16(page + kNdxPgCount);
}
inline void SetNdxKeyCount(uint8_t* page, int count) {
  PutLe16(page + kNdxPgCount, static_cast<uint16_t>(count));
}
inline uint8_t* NdxEntry(uint8_t* page, int index, const TNdxPageForm& form) {
  return page + kNdxPgEntries + index * form.EntrySize;
}
inline void SetNdxEntryRef(uint8_t* entry, bool leaf, int32_t ref) {
  PutLe32(entry + (leaf ? kNdxItemRecNo : kNdxItemChild), static_cast<uint32_t>(ref));
}
inline uint8_t* NdxEntryKey(uint8_t* entry) {
  return entry + kNdxItemKey;
}

// How NDX keys are shown: numbers and dates are the engine's 8-byte images
// (dates as Julian days), stored as little-endian doubles; character keys in
// code page 437.
const TKeyDisplay& NdxKeyDisplay();

class TNdxFile;

class TNdxTag : public TIndexTag {
 public:
  // headerPos -1 takes a new header block from the file (HeaderDirty set);
  // any other value reads the header there. Null when that read fails
  // (reported).
  [[nodiscard]] static std::unique_ptr<TNdxTag> Init(TNdxFile* file, std::string_view name,
                                                     int32_t headerPos);
  ~TNdxTag() override;

  // Trailing blanks off. Character keys are cut to KeyLength; other types
  // become the 8-byte image ("~" first on a date: the empty date; an empty or
  // unconvertible text: 0).
  std::string EncodeKey(std::string_view src) override;
  void StoredKey(const TExprValue& value, std::string& key) override;
  // Refuses (1021) a FOR expression, descending order, a key expression over
  // 487 characters and a key length the blocks cannot hold, before anything
  // is written. Without an owner table (or with an empty one) writes an empty
  // tree; otherwise builds the tree from the table.
  [[nodiscard]] bool Define(std::string_view name, std::string_view keyExpr,
                            std::string_view forExpr, bool ascending, bool unique) override;
  [[nodiscard]] bool AddKey(std::string_view keyText, int32_t recNo, int32_t aux) override;
  // The root block stored in the header now (RootPage when the header cannot
  // be read). A root below block 1 is reported and gives a block that no
  // read finds, so the tag has no search path (Root stays null).
  int32_t ReadRootPage() override;
  // A block's entries straight from its image.
  int OpenSeekFrame(TSeekFrame& frame, const TSeekFrame* parent) override;
  TSeekEntry SeekEntry(TSeekFrame& frame, int index) override;
  // False, after a report, for a block outside the file, a key count that
  // does not fit, or a block already reached from another page.
  [[nodiscard]] bool ReadNode(TIndexNode& node, int32_t page) override;
  // Splits a node of more than MaxKeys entries: the lower part (the larger
  // half) goes to a new block and its entry to the parent (SplitOff).
  [[nodiscard]] bool WriteNode(TIndexNode& node, int32_t page) override;
  // False, after a report, for a header the format cannot have.
  [[nodiscard]] bool ReadHeader() override;
  [[nodiscard]] bool WriteHeader() override;
  // The base conversion; an empty date (eight blanks) begins with "~".
  std::string DateToKey(std::string_view s) override;
  const TKeyDisplay& KeyDisplay() const override;

  // Builds the whole tree from the owner table's records, bottom-up; sets
  // RootPage and writes the header. The file's NextPage must be past the
  // header. False when the table or the sorter failed.
  [[nodiscard]] bool BuildFromTable();

  TNdxFile* NdxFile() const;
  TNdxPageForm PageForm() const;

 private:
  TNdxTag(TNdxFile* file, std::string_view name, int32_t headerPos);
  bool BlockInFile(int32_t block);

  bool numericKeys_ = false;  // PageForm().Numeric for the seek in progress
};

class TNdxFile : public TIndexFile {
 public:
  // Blanks and double quotes come off both ends of name; ".NDX" is added when
  // it has no extension. Mode 15 creates the file without a tag (AddTag makes
  // it); any other mode opens it and reads its one tag, named after the file.
  // Null when the file is missing, cannot be opened or its header is damaged.
  [[nodiscard]] static std::unique_ptr<TNdxFile> Init(TTableFile* owner, std::string_view name,
                                                      uint8_t mode);
  ~TNdxFile() override;

  // Only for a new file: the header is block 0. The tag, or null when the
  // definition is refused (the tag is then dropped and nothing is kept).
  [[nodiscard]] TIndexTag* AddTag(std::string_view name, std::string_view keyExpr,
                                  std::string_view forExpr, bool ascending, bool unique) override;
  [[nodiscard]] int32_t AllocPage() override;
  int64_t ResetNextPage() override;
  [[nodiscard]] bool ReadPage(int32_t page, void* buffer, uint32_t size) override;
  [[nodiscard]] bool WritePage(int32_t page, const void* buffer, uint32_t size) override;
  // Zap and build from the owner table, under one whole-file lock, into a
  // new file that replaces the old one only when it is complete (Replace).
  // False without an owner table or when an expression cannot be evaluated
  // (nothing is changed then).
  [[nodiscard]] bool Reindex() override;
  // Header and one empty root leaf: a file of 1024 bytes, through Replace.
  [[nodiscard]] bool Zap() override;

  TPageGeometry Geometry() const override;
  void MarkOwnBytes(const std::function<void(int64_t offset, int64_t size)>& mark) override;
  // The format keeps no list of free blocks: a block that deletions emptied
  // is zeroed and left where it is.
  [[nodiscard]] bool FreePage(int32_t page) override;
  // Zeroed blocks are what deletions leave.
  std::string UnreachedPagesNormal(const std::vector<int64_t>& offsets) override;

  TNdxTag* Tag() const;  // the file's tag, or null

 private:
  TNdxFile(TTableFile* owner, std::string_view name, uint8_t mode);
  [[nodiscard]] bool ZapLocked();
};

// The order-preserving image of a double, and back.
std::string NdxKeyImage(double value);
double NdxImageValue(std::string_view image);

}  // namespace keyscope
