// Clipper NTX index files: one order per file, kept as a true B-tree.
//
// All numbers are little-endian. Page references are byte offsets from the
// start of the file; every page, the header included, is kNtxPageSize bytes
// and starts at a multiple of kNtxPageSize.
//
// Header page (offset 0; widths in bytes):
//
//   Offset  Width  Meaning
//   ------  -----  -------------------------------------------------------
//      0      2    format mark: 6, or 7 when a FOR expression is stored
//      2      2    update counter (1 after a fresh definition)
//      4      4    root page offset
//      8      4    first page of the free list, 0 none: a page that left
//                  the tree holds no items, and the child field of its item
//                  slot 0 names the next free page (0 ends the list)
//     12      2    entry size: key length + 8
//     14      2    key length, 1..255
//     16      2    key decimals (numeric keys; other keys hold garbage here)
//     18      2    maximum items per page (MaxKeys)
//     20      2    half page (MinKeys)
//     22    256    key expression, zero-terminated
//    278      1    bit 0: unique keys
//    279      1    1 when the order was defined not ascending
//    280      1    1 when the keys are stored in descending order
//    281      1    0
//    282    256    FOR expression, zero-terminated (format mark 7)
//    538    486    left as found (Clipper-compatible programs keep the order
//                  name at 538)
//
// B-tree page, for MaxKeys m and entry size e:
//
//   Offset       Width            Meaning
//   -----------  ---------------  ------------------------------------------
//   0            2                item count n, at most m
//   2            (m + 1) x 2      offset table: entry k is the offset inside
//                                 the page of item slot k (writers may permute
//                                 it; a fresh page uses 2(m + 2) + k e)
//   2(m + 2)     (m + 1) x e      item slots
//
// Item slot:
//
//   Offset  Width       Meaning
//   ------  ----------  ----------------------------------------------------
//      0      4         child page offset; 0 in a leaf page
//      4      4         record number; 0 in the rightmost slot of a branch
//      8     key length key, padded with blanks
//
// A leaf uses slots 0..n-1. A branch uses slots 0..n-1 as items (the child's
// subtree holds the keys that sort before the item's own key) and slot n for
// its rightmost child only. A page is a leaf when the child of slot 0 is 0,
// so an all-zero page is an empty leaf. Every key is stored exactly once.
//
// Capacity: h = ((1020 div (e + 2)) - 1) div 2, MinKeys = h, MaxKeys = 2h.
//
// In memory a page becomes a TIndexNode whose entries are its items (leaf:
// Ref and Aux = record number; branch: Ref = child, Aux = record number),
// closed by one extra entry: the parent's entry for this page (its key is the
// separator that follows the page's subtree), with Ref = its record number in
// a leaf and the rightmost child in a branch. A leaf on the right edge of the
// tree gets no closing entry; the root (and a branch without items) is
// closed by its rightmost child with an empty key. Walking the leaves
// therefore yields every key once, separators included, and each node's last
// entry carries the upper bound of its subtree.
//
// Keys in memory: character keys without trailing blanks, cut to the key
// length. Numeric keys ('N', 'F') are the number right-aligned in the key
// length with its decimals and leading zeros; a negative number has every
// character c replaced by 0x5C - c (so "0" becomes ","), which sorts it
// below every positive one and larger magnitudes first.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/bytes.h"
#include "engine/core/index_file.h"
#include "engine/core/index_node.h"
#include "engine/core/index_tag.h"

namespace keyscope {

constexpr int32_t kNtxPageSize = 1024;

// Header fields.
constexpr int kNtxHdrMark = 0;
constexpr int kNtxHdrVersion = 2;
constexpr int kNtxHdrRoot = 4;
constexpr int kNtxHdrFreeList = 8;
constexpr int kNtxHdrEntrySize = 12;
constexpr int kNtxHdrKeyLength = 14;
constexpr int kNtxHdrKeyDecimals = 16;
constexpr int kNtxHdrMaxKeys = 18;
constexpr int kNtxHdrMinKeys = 20;
constexpr int kNtxHdrKeyExpr = 22;
constexpr int kNtxExprWidth = 256;  // 255 characters and the terminating zero
constexpr int kNtxHdrUnique = 278;
constexpr int kNtxHdrNotAscending = 279;
constexpr int kNtxHdrDescending = 280;
constexpr int kNtxHdrForExpr = 282;
constexpr uint16_t kNtxMark = 6;
constexpr uint16_t kNtxMarkWithFor = 7;

// Page and item layout.
constexpr int kNtxPgCount = 0;
constexpr int kNtxPgOffsets = 2;
constexpr int kNtxItemChild = 0;
constexpr int kNtxItemRecNo = 4;
constexpr int kNtxItemKey = 8;
constexpr int kNtxItemOverhead = 8;  // child and record number before the key
constexpr int kNtxMaxKeyLength = 255;

// Subcodes of kErrDamagedIndex (the name reported is the file).
constexpr int16_t kSubNtxHeader = 5101;   // key length, entry size or page capacity impossible
constexpr int16_t kSubNtxExpr = 5102;     // key or FOR expression without its terminating zero
constexpr int16_t kSubNtxRoot = 5103;     // root page reference not a page of the file
constexpr int16_t kSubNtxPageRef = 5104;  // page reference not a multiple of 1024, or past the end
constexpr int16_t kSubNtxCount = 5105;    // item count above MaxKeys
constexpr int16_t kSubNtxOffset = 5106;   // offset-table entry puts an item outside the page
constexpr int16_t kSubNtxChild = 5107;    // branch child missing, repeated, or an ancestor
// Subcodes of kErrBadDefinition (the name reported is the expression at
// fault, else the file).
constexpr int16_t kSubNtxDefExpr = 5151;    // key or FOR expression over 255 characters
constexpr int16_t kSubNtxDefOneTag = 5153;  // the file already holds its order
constexpr int16_t kSubNtxNoTable = 5154;    // rebuilding needs the owner table

// Whether ref can name a page: a multiple of the page size past the header.
constexpr bool IsNtxPageRef(int64_t ref) {
  return ref >= kNtxPageSize && ref % kNtxPageSize == 0;
}
// A reference carried in int32_t: its unsigned value.
constexpr bool IsNtxPageRef(int32_t ref) {
  return IsNtxPageRef(int64_t{static_cast<uint32_t>(ref)});
}
constexpr bool IsNtxPageRef(uint32_t ref) {
  return IsNtxPageRef(int64_t{ref});
}

// Page capacity for a key length: MaxKeys = 2h, MinKeys = h.
constexpr int16_t NtxHalfPage(int keyLength) {
  return static_cast<int16_t>(((1020 / (keyLength + kNtxItemOverhead + 2)) - 1) / 2);
}

// ---- Page codec -------------------------------------------------------------

// How a tag's items sit in its pages.
struct TNtxPageForm {
  int KeyLength = 0;
  int EntrySize = 0;  // at least KeyLength + kNtxItemOverhead
  int MaxKeys = 0;    // (MaxKeys + 2) * 2 + (MaxKeys + 1) * EntrySize fit the page
};

// The items of one page, in slot order.
struct TNtxPageItems {
  bool Leaf = true;
  // Leaf: Ref = Aux = record number. Branch: Ref = child page, Aux = record
  // number. Keys without their trailing blanks.
  std::vector<TNodeEntry> Items;
  int32_t Rightmost = 0;  // a branch's last child (slot n)
};

// A page without items, with a fresh offset table.
void MakeEmptyNtxPage(uint8_t* page, const TNtxPageForm& form);

// A page's items in place, as a builder fills a page slot by slot: the item
// count, the item in slot k (where the offset table puts it), and an item's
// child, record number and key field (KeyLength bytes).
inline int NtxItemCount(const uint8_t* page) {
  return GetLe16(page + kNtxPgCount);
}
inline void SetNtxItemCount(uint8_t* page, int count) {
  PutLe16(page + kNtxPgCount, static_cast<uint16_t>(count));
}
inline uint8_t* NtxSlot(uint8_t* page, int k) {
  return page + GetLe16(page + kNtxPgOffsets + 2 * k);
}
inline int32_t NtxItemRecNo(const uint8_t* item) {
  return static_cast<int32_t>(GetLe32(item + kNtxItemRecNo));
}
inline void SetNtxItemRecNo(uint8_t* item, int32_t recNo) {
  PutLe32(item + kNtxItemRecNo, static_cast<uint32_t>(recNo));
}
inline std::string_view NtxItemKey(const uint8_t* item, const TNtxPageForm& form) {
  return {reinterpret_cast<const char*>(item + kNtxItemKey), static_cast<size_t>(form.KeyLength)};
}
// Child, record number and the key's first KeyLength bytes (the rest of the
// key field as it was).
inline void PutNtxItem(uint8_t* item, int32_t child, int32_t recNo, std::string_view key,
                       const TNtxPageForm& form) {
  PutLe32(item + kNtxItemChild, static_cast<uint32_t>(child));
  SetNtxItemRecNo(item, recNo);
  std::memcpy(item + kNtxItemKey, key.data(),
              std::min(key.size(), static_cast<size_t>(form.KeyLength)));
}
// An item's slot emptied: every byte zero.
inline void ClearNtxItem(uint8_t* item, const TNtxPageForm& form) {
  std::memset(item, 0, static_cast<size_t>(form.EntrySize));
}
// The items of the page at pageNo. 0, or a kSubNtx* code for a count above
// MaxKeys, an offset that puts an item outside the page, or a branch child
// that is no page reference, zero, repeated, or the page itself.
[[nodiscard]] int16_t DecodeNtxPage(const uint8_t* page, int32_t pageNo, const TNtxPageForm& form,
                                    TNtxPageItems& out);
// What DecodeNtxPage would return for the page, without decoding it.
[[nodiscard]] int16_t CheckNtxPage(const uint8_t* page, int32_t pageNo, const TNtxPageForm& form);
// A fresh page holding entries[0..count) in slots 0..count-1 (a leaf's child
// 0 and record number Ref; a branch's child Ref and record number Aux), of
// which itemCount are counted; a branch's last slot is its rightmost child
// and carries record number 0. count is at most MaxKeys + 1.
void EncodeNtxPage(uint8_t* page, const TNtxPageForm& form, bool leaf,
                   const TNodeEntry* const* entries, int count, int itemCount);
// Where a node of count entries is cut into pages: the end of each lower
// part, in order (none when it fits one page). The first part takes about
// half, at most MaxKeys + 1 entries, the later ones MaxKeys; each part's last
// entry goes up as its separator.
std::vector<int> NtxSplitEnds(int count, int maxKeys);

// How NTX keys are shown: the files record no key type, and numbers and
// dates are stored as text (numbers as NumericKey writes them, dates as
// YYYYMMDD), so the key bytes are the stored ones; character keys in code
// page 437.
const TKeyDisplay& NtxKeyDisplay();

class TNtxFile;

class TNtxTag : public TIndexTag {
 public:
  // headerPos -1 allocates a header page for a new tag (HeaderDirty set);
  // otherwise the header is read. Null when the header cannot be read or is
  // damaged (reported).
  [[nodiscard]] static std::unique_ptr<TNtxTag> Init(TNtxFile* file, std::string_view name,
                                                     int32_t headerPos);
  ~TNtxTag() override;

  // Slots 1 to 9.
  // Character keys: trailing blanks off, cut to KeyLength. 'N'/'F': the
  // number's stored form (see the file comment); a text already in stored
  // form passes unchanged. 'D': an 8-digit date text stays, an empty one is
  // the blank date, anything else is read as a day number.
  std::string EncodeKey(std::string_view src) override;
  // Refuses (1021) a key or FOR expression over 255 characters and a key
  // length of 0 or over 255 before writing anything; false without writing
  // when the key cannot be evaluated. Writes the header and an empty root
  // leaf (or builds the tree from the owner table's records).
  [[nodiscard]] bool Define(std::string_view name, std::string_view keyExpr,
                            std::string_view forExpr, bool ascending, bool unique) override;
  [[nodiscard]] bool AddKey(std::string_view keyText, int32_t recNo, int32_t aux) override;
  // The root page stored in the header now; RootPage when the header cannot
  // be read or holds no valid root (reported).
  int32_t ReadRootPage() override;
  [[nodiscard]] bool ReadNode(TIndexNode& node, int32_t page) override;
  // A page's items straight from its image, closed as ReadNode closes them.
  int OpenSeekFrame(TSeekFrame& frame, const TSeekFrame* parent) override;
  std::unique_ptr<TSeekFrame> NewSeekFrame() override;
  TSeekEntry SeekEntry(TSeekFrame& frame, int index) override;
  // Writes node at page, splitting it while it holds more than MaxKeys
  // entries: each lower part goes to a new page and its last key up to the
  // parent (TIndexNode::SplitOff).
  [[nodiscard]] bool WriteNode(TIndexNode& node, int32_t page) override;
  [[nodiscard]] bool ReadHeader() override;
  [[nodiscard]] bool WriteHeader() override;
  std::string DateToKey(std::string_view s) override;  // unchanged
  // Numbers as STR at KeyLength and KeyDecimals, dates as DTOS.
  std::string ValueText(const TExprValue& value) override;
  void StoredKey(const TExprValue& value, std::string& key) override;
  const TKeyDisplay& KeyDisplay() const override;
  // Puts the page on the header's free list.
  [[nodiscard]] bool ReleaseNode(TIndexNode& node) override;
  bool RightEdgeDropsKeys() const override { return true; }
  bool EqualKeysByRecNo() const override { return true; }
  // Moves the header's update counter.
  [[nodiscard]] bool MoveVersion();

  // Empties the tree: the file is cut to the header and an empty root leaf.
  // The caller holds the whole-file lock.
  [[nodiscard]] bool ZapTree();

  int16_t KeyDecimals = 0;  // decimals of a numeric key

  // How the tag's items sit in its pages.
  TNtxPageForm PageForm() const { return {KeyLength, EntrySize, MaxKeys}; }

 private:
  TNtxTag(TNtxFile* file, std::string_view name, int32_t headerPos);

  TNtxFile* File() const;
  // The key type of keyExpr for the owner table's current record, with the
  // sample key: a numeric value is 'N' or 'F' although the evaluator calls
  // every NTX key 'C'.
  [[nodiscard]] bool LearnKeyType(std::string_view keyExpr, std::string& sample);
  // Whether node lies on the right edge of the tree: every ancestor passes
  // through its last entry. The path's current entries when reading; the
  // entries for the node's pages when writing.
  static bool OnRightEdge(const TIndexNode& node, bool byCurIndex);
  std::string NumericKey(std::string_view text) const;
  // Appends the entry that closes a node read from page (see the file
  // comment); items is the page's item count.
  [[nodiscard]] bool AppendClosingEntry(TIndexNode& node, int32_t page, const TNtxPageItems& items);
  // Entries [from, end) of node as one page image of itemCount items.
  void EncodePart(const TIndexNode& node, bool leaf, uint8_t* page, int from, int end,
                  int itemCount) const;
  // Writes entries [from, end) of node to a new page, its last entry going up
  // to the parent as the separator.
  [[nodiscard]] bool SplitOffPart(TIndexNode& node, bool leaf, int from, int end);

  std::array<uint8_t, kNtxPageSize> header_{};  // the header as last read or written
};

class TNtxFile : public TIndexFile {
 public:
  // Name: blanks and double quotes off both ends, ".NTX" added when it has no
  // extension. Mode 15 creates the file (AddTag then defines its order); any
  // other mode opens it and reads its one tag, named after the file. Null when
  // the file is missing, cannot be opened or has a damaged header (reported).
  [[nodiscard]] static std::unique_ptr<TNtxFile> Init(TTableFile* owner, std::string_view name,
                                                      uint8_t mode);
  ~TNtxFile() override;

  // Slots 13 to 19.
  // Makes and defines the file's one order on a new file; refused (1021)
  // when the file holds it already. The tag, or null.
  [[nodiscard]] TIndexTag* AddTag(std::string_view name, std::string_view keyExpr,
                                  std::string_view forExpr, bool ascending, bool unique) override;
  [[nodiscard]] int32_t AllocPage() override;
  int64_t ResetNextPage() override;
  [[nodiscard]] bool ReadPage(int32_t page, void* buffer, uint32_t size) override;
  [[nodiscard]] bool WritePage(int32_t page, const void* buffer, uint32_t size) override;
  // Rebuilds the tree from the owner table under the whole-file lock, into a
  // new file that replaces the old one only when it is complete (Replace).
  // False, the file unchanged, when an expression cannot be evaluated.
  [[nodiscard]] bool Reindex() override;
  // Reindex in steps (index_file.h): the new file starts from the header
  // page with an empty tree.
  bool RebuildsInSteps() const override { return Tag() != nullptr && Owner != nullptr; }
  [[nodiscard]] bool PrepareRebuild() override;
  int64_t RebuildKeep() const override;
  [[nodiscard]] bool StartRebuild() override;
  std::unique_ptr<TKeySorter> TagBuilder(TIndexTag& tag, bool& negate) override;
  [[nodiscard]] bool FinishTag(TIndexTag& tag, TKeySorter* builder) override;
  // The change mark: the header's version field, which every writer moves.
  bool ReadChangeMarks(std::string& marks) override;
  // Cuts the file to the header and an empty root leaf, under the whole-file
  // lock and through Replace. Nothing happens on a file without its order.
  [[nodiscard]] bool Zap() override;
  [[nodiscard]] bool MoveChangeMarks() override;

  TPageGeometry Geometry() const override;
  void MarkOwnBytes(const std::function<void(int64_t offset, int64_t size)>& mark) override;
  // Pages on the free list count as the file's own.
  void MarkFreeList(const std::function<void(int64_t offset, int64_t size)>& mark);

  TNtxTag* Tag() const;  // the file's order, or null

 private:
  TNtxFile(TTableFile* owner, std::string_view name, uint8_t mode);
  std::string OrderName() const;  // the file's name without directory and extension
};

}  // namespace keyscope
