// FoxPro compound index files (.CDX).
//
// A CDX file holds any number of tags in one file of 512-byte pages. Its
// first 1024 bytes are the header of a special tag, the tag directory, whose
// keys are the names of the other tags and whose record numbers are the byte
// offsets of their headers. Every tag (the directory too) is a B-tree of
// compressed leaf pages and branch pages. All offsets below are bytes; every
// page reference is a byte offset in the file and a multiple of 512.
//
// File layout
//
//   offset   size  content
//   0        1024  tag directory header (tag header format below; options
//                  0xE0, no collation, empty key expression)
//   1024     ...   512-byte pages in allocation order: directory nodes, each
//                  tag's header (two pages) and its nodes
//
// A file created here is 1536 bytes: the directory header and the directory's
// empty root leaf at 1024. Pages are only ever appended; a page that key
// deletions empty goes on the free list.
//
// Tag header (1024 bytes at the tag's header offset; little-endian)
//
//   offset  width  content
//   0       4      page offset of the root node
//   4       4      the file header only: first page of the free list, 0 or -1
//                  none (each free page is zeroed and holds the next at its
//                  offset 0, the last 0); pages that deletions empty go here
//   8       4      the file header only: change counter, big-endian, moved by
//                  every change in place; zero in other tag headers.
//                  Applications that share the file (FoxPro, Harbour)
//                  re-read bytes 4..11 (the change marks) after taking the
//                  index lock and drop their cached pages when they moved
//   12      2      key length in bytes, 1 to 240
//   14      1      options: 0x01 unique, 0x02 keys carry a null-flag byte in
//                  front (0x80 a value, 0x00 null), 0x04 candidate (primary)
//                  key, 0x08 FOR expression,
//                  0x20 and 0x40 always set here, 0x80 tag directory
//   15      1      signature: 1 machine, 2 collated, 5 binary (bitmap) tag
//   16      478    zero (foreign writers keep statistics here; not read)
//   494     8      collation name, zero-padded: "GENERAL" or "MACHINE"
//                  (FoxPro also writes others, such as "SPANISH")
//   502     2      order: 0 ascending, anything else descending
//   504     2      position of the FOR expression in the pool (key length + 1)
//   506     2      length of the FOR expression + 1, or 1 when there is none
//   508     2      position of the key expression in the pool: 0
//   510     2      length of the key expression + 1, or 1 when there is none
//   512     512    expression pool: the key expression, a zero byte, then
//                  (with option 0x08) the FOR expression and a zero byte
//
// Common page header (both page kinds)
//
//   offset  width  content
//   0       2      attributes: bit 0 root, bit 1 leaf
//   2       2      key count
//   4       4      left sibling on the same level, -1 none
//   8       4      right sibling on the same level, -1 none
//
// Key forms: character keys (C, and L as "T" or "F") are the text; N and D
// keys the 8-byte NumberKey of the value (a date: its Julian day); a key
// that is a Visual FoxPro integer field (I) is 4 bytes, the value big-endian
// with its sign bit flipped. A tag with option 0x02 puts the null-flag byte
// in front of each key; the key length counts it.
//
// Branch page: from byte 12, KeyCount entries of KeyLength + 8 bytes: the key
// padded to KeyLength (blanks for machine character keys, zeros otherwise),
// the record number and the child page offset, both big-endian. Each key is
// the highest key of its child's subtree. At most 500 / (KeyLength + 8).
//
// Leaf page
//
//   offset  width  content
//   12      2      free bytes of the 488-byte key area
//   14      4      record-number mask (2^RecNoBits - 1)
//   18      1      duplicate-count mask
//   19      1      trailing-count mask
//   20      1      RecNoBits
//   21      1      DupBits
//   22      1      TrailBits    (RecNoBits + DupBits + TrailBits = 8 * EntryBytes)
//   23      1      EntryBytes
//   24      488    entries growing up from 24, key tails growing down from 512
//
// Entry i is the little-endian integer of EntryBytes bytes at 24 + i *
// EntryBytes: the low RecNoBits bits are the record number, then DupBits of
// duplicate count (leading bytes shared with the previous key of the page, 0
// for the first), then TrailBits of trailing count (filler bytes at the key's
// end: blanks for machine character keys, zeros for collated and for
// non-character keys). The page stores the KeyLength - dup - trail bytes in
// between; the first key's tail ends at byte 511, each next one where the
// previous one begins. GENERAL keys store their accent bytes 0xF0-0xFF as
// 0x00-0x0F at the end of each tail and get them back when read.
//
// Binary (bitmap) tags of the newest FoxPro version (signature 5) hold a
// record bitmap in their root page instead of keys; they are listed, but a
// walk reports that they hold no key order.
//
// Bad input (a header or page that does not fit these rules) is reported as
// kErrDamagedIndex with one of the kCdx* subcodes and the file name; the
// operation then fails without reading outside its buffers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/bytes.h"
#include "engine/core/index_file.h"
#include "engine/core/index_node.h"
#include "engine/core/index_tag.h"
#include "engine/expr/collation.h"

namespace keyscope {

constexpr int32_t kCdxPageSize = 512;
constexpr int32_t kCdxHeaderSize = 1024;     // a tag header: two pages
constexpr int32_t kCdxDirectoryRoot = 1024;  // root of a new file's directory
constexpr int32_t kCdxNewFileSize = 1536;
constexpr int kCdxMaxKeyLength = 240;
constexpr int kCdxNoPage = -1;  // sibling link: none
constexpr int kCdxIntegerKeyLength = 4;
constexpr uint8_t kCdxNotNull = 0x80;  // null-flag byte of a key with a value
constexpr uint8_t kCdxNull = 0x00;

// Tag header fields.
constexpr int kCdxHdrRoot = 0;
constexpr int kCdxHdrFreeList = 4;
constexpr int kCdxHdrCounter = 8;
constexpr int kCdxChangeMarks = 4;  // bytes 4..11 of the file header
constexpr int kCdxChangeMarksSize = 8;
constexpr int kCdxHdrKeyLength = 12;
constexpr int kCdxHdrOptions = 14;
constexpr int kCdxHdrSignature = 15;
constexpr int kCdxHdrCollation = 494;
constexpr int kCdxCollationNameSize = 8;
constexpr int kCdxHdrOrder = 502;
constexpr int kCdxHdrForPos = 504;
constexpr int kCdxHdrForLen = 506;
constexpr int kCdxHdrKeyPos = 508;
constexpr int kCdxHdrKeyLen = 510;
constexpr int kCdxHdrPool = 512;

constexpr uint8_t kCdxOptUnique = 0x01;
constexpr uint8_t kCdxOptNullFlag = 0x02;
constexpr uint8_t kCdxOptCandidate = 0x04;
constexpr uint8_t kCdxOptFor = 0x08;
constexpr uint8_t kCdxOptNew = 0x60;  // 0x20 | 0x40: every tag written here
constexpr uint8_t kCdxOptDirectory = 0x80;
constexpr uint8_t kCdxDirectoryOptions = 0xE0;

constexpr uint8_t kCdxSigMachine = 1;
constexpr uint8_t kCdxSigCollated = 2;
constexpr uint8_t kCdxSigBinary = 5;

// Page header fields.
constexpr int kCdxPgAttributes = 0;
constexpr int kCdxPgKeyCount = 2;
constexpr int kCdxPgLeft = 4;
constexpr int kCdxPgRight = 8;
constexpr uint16_t kCdxAttrRoot = 1;
constexpr uint16_t kCdxAttrLeaf = 2;

constexpr int kCdxBranchArea = 12;  // first branch entry
constexpr int kCdxBranchAreaSize = 500;
constexpr int kCdxLfFreeSpace = 12;
constexpr int kCdxLfRecNoMask = 14;
constexpr int kCdxLfDupMask = 18;
constexpr int kCdxLfTrailMask = 19;
constexpr int kCdxLfRecNoBits = 20;
constexpr int kCdxLfDupBits = 21;
constexpr int kCdxLfTrailBits = 22;
constexpr int kCdxLfEntryBytes = 23;
constexpr int kCdxLeafArea = 24;  // first leaf entry
constexpr int kCdxLeafAreaSize = 488;
// A leaf is split when its entries and tails reach this estimate; the lower
// part takes the entries that stay below kCdxLeafSplitBytes.
constexpr int kCdxLeafSplitBytes = 250;

// SubCodes of kErrDamagedIndex (and of kErrBadDefinition where noted).
constexpr int16_t kSubCdxHeader = 8101;      // tag header outside the file or unreadable
constexpr int16_t kSubCdxKeyLength = 8102;   // key length not 1 to 240
constexpr int16_t kSubCdxExpression = 8103;  // expression without its zero byte
constexpr int16_t kSubCdxPageOffset = 8104;  // page outside the file or not on a page boundary
constexpr int16_t kSubCdxKeyCount = 8105;    // key count does not fit the page
constexpr int16_t kSubCdxLeafLayout = 8106;  // leaf bit counts or masks do not add up
constexpr int16_t kSubCdxLeafEntry = 8107;   // counts or tails that do not fit the page
constexpr int16_t kSubCdxDupCount = 8108;    // duplicate count longer than the previous key
constexpr int16_t kSubCdxChildPage = 8109;   // branch entry naming its own page
constexpr int16_t kSubCdxDirectory = 8110;   // directory entry that names no tag header
constexpr int16_t kSubCdxBinaryTag = 8111;   // kErrBadDefinition: bitmap tag, no key order
constexpr int16_t kSubCdxDefineKey = 8112;   // kErrBadDefinition: an expression over 255 characters
constexpr int16_t kSubCdxTagName = 8113;     // kErrBadDefinition: tag name empty or too long
constexpr int16_t kSubCdxSharedPage = 8114;  // a page reached from two places
constexpr int16_t kSubCdxCollation = 8115;   // kErrBadDefinition: a collation not built here

// ---- Page codec -------------------------------------------------------------

// How a tag's keys look in its pages.
struct TCdxKeyForm {
  int KeyLength = 0;
  bool Character = true;  // KeyType 'C'
  bool General = false;   // GENERAL collation of character keys: accent mapping
  // Character keys of weights (a collated tag of another collation, such as
  // SPANISH): filled with zeros like GENERAL keys, read as stored.
  bool Collated = false;
  // The byte that leaf trailing counts and branch padding stand for.
  uint8_t Filler() const { return Character && !General && !Collated ? ' ' : 0; }
};

uint32_t SwapLong(uint32_t value);
// A GENERAL key read back: from the last byte back to the first weight
// (0x10 or more), accents 0x00-0x0F become 0xF0-0xFF; the first byte is
// never an accent.
void RestoreGeneralBytes(uint8_t* key, size_t size);
// Equal leading bytes, stopping at the first difference or the end of a or b.
size_t CommonPrefixLength(std::string_view a, std::string_view b);
// 2^n - 1; all 32 bits for n of 32 or more.
uint32_t LowBitMask(unsigned n);

// Entry layout of a leaf whose record numbers reach highestRecNo (unsigned,
// widened by a byte at a time up to 32 bits of record number).
TLeafLayout CalcLeafLayout(int keyLength, uint32_t highestRecNo);

struct TCdxPageHeader {
  uint16_t Attributes = 0;
  int16_t KeyCount = 0;
  int32_t Left = kCdxNoPage;
  int32_t Right = kCdxNoPage;
};
inline TCdxPageHeader ReadPageHeader(const uint8_t* page) {
  TCdxPageHeader h;
  h.Attributes = GetLe16(page + kCdxPgAttributes);
  h.KeyCount = static_cast<int16_t>(GetLe16(page + kCdxPgKeyCount));
  h.Left = static_cast<int32_t>(GetLe32(page + kCdxPgLeft));
  h.Right = static_cast<int32_t>(GetLe32(page + kCdxPgRight));
  return h;
}
void WritePageHeader(uint8_t* page, const TCdxPageHeader& header);

// The entries of a leaf page, in page order (Aux = Ref = record number).
// 0 or a kSubCdx* code for a page that breaks the format's rules.
int16_t DecodeLeafPage(const uint8_t* page, const TCdxKeyForm& form, TLeafLayout& layout,
                       std::vector<TNodeEntry>& out);
// The entries of a branch page (Aux record number, Ref child page).
int16_t DecodeBranchPage(const uint8_t* page, const TCdxKeyForm& form,
                         std::vector<TNodeEntry>& out);

// What DecodeLeafPage (leaf) or DecodeBranchPage would return for the page,
// without decoding it.
[[nodiscard]] int16_t CheckCdxPage(const uint8_t* page, const TCdxKeyForm& form, bool leaf);
// Entry index of a leaf page CheckCdxPage found sound, decoded right after
// entry index - 1 (index 0 starts afresh): its record number, and the
// length of its stored bytes (a GENERAL key before RestoreGeneralBytes),
// which stand at the start of roll (kCdxMaxKeyLength bytes, carried from entry to entry, as is
// position).
size_t DecodeLeafEntry(const uint8_t* page, const TCdxKeyForm& form, int index, int& position,
                       uint8_t* roll, int32_t& recNo);

// DecodeLeafEntry from entry 0 up to the first entry whose key is not below
// key (not above it when descending), or the last entry: its index, with
// position, roll (kCdxSearchRoll bytes) , recNo and length as
// DecodeLeafEntry leaves them. Keys
// compare bytewise, a proper prefix first; not for GENERAL keys, whose
// stored bytes are not the key. The page has at least one entry.
constexpr int kCdxSearchRoll = kCdxMaxKeyLength + 8;  // room for 8-byte stores
int SearchLeafPage(const uint8_t* page, const TCdxKeyForm& form, std::string_view key,
                   bool descending, int& position, uint8_t* roll, int32_t& recNo, size_t& length);
// The comparison of a key with the key of branch entry p (its padded bytes)
// as DecodeBranchPage gives it: -1, 0 or 1, bytewise, a proper prefix
// first; not for GENERAL keys. The key is its length bytes at padded, then
// filler up to the key length and 8 bytes beyond.
int CompareBranchKey(const uint8_t* padded, size_t length, const uint8_t* p,
                     const TCdxKeyForm& form);
// The first entry of a branch page with at least one entry whose key is not
// below that key (not above it when descending), the last one at most: a
// binary search by CompareBranchKey.
int SearchBranchPage(const uint8_t* page, const TCdxKeyForm& form, const uint8_t* padded,
                     size_t length, bool descending);

// The key as a leaf stores it: cut to KeyLength, with its duplicate count
// against prev (none for the first key of a page) and its trailing count.
struct TLeafTail {
  int Dup = 0;
  int Trail = 0;
  int Bytes() const;  // stored tail bytes, given the key length
  int KeyLength = 0;
};
TLeafTail LeafTail(const TCdxKeyForm& form, std::string_view key, const std::string_view* prev);

// How many of entries[first .. first+count) the lower half of a split takes,
// or count when they fit one page (estimate: key bytes not shared with the
// previous entry plus EntryBytes each, below 488 in total). Both halves get
// at least one entry.
int LeafSplitCount(const TCdxKeyForm& form, const TLeafLayout& layout,
                   const TNodeEntry* const* entries, int count);
// Encodes entries into the key area of page and fills the leaf header fields
// (the page's common header is the caller's). False when they do not fit.
[[nodiscard]] bool EncodeLeafEntries(uint8_t* page, const TCdxKeyForm& form, TLeafLayout& layout,
                                     const TNodeEntry* const* entries, int count);
// A leaf page encoded one entry at a time, byte for byte as
// EncodeLeafEntries encodes the same entries at once: what a build uses to
// go from the sorted keys straight to the page.
class TCdxLeafWriter {
 public:
  TCdxLeafWriter(const TCdxKeyForm& form, const TLeafLayout& layout);
  // An empty page.
  void Reset();
  // Appends the entry after the last one. False when it does not fit.
  [[nodiscard]] bool Append(int32_t recNo, std::string_view key);
  // The page with header and layout filled in (valid until the next Reset).
  const uint8_t* Finish(const TCdxPageHeader& header);
  int Count() const { return count_; }
  int Free() const { return free_; }
  // The last key appended, cut to the key length.
  std::string_view LastKey() const { return std::string_view(prev_.data(), prevSize_); }

 private:
  TCdxKeyForm form_;
  TLeafLayout layout_;
  uint8_t page_[kCdxPageSize];
  int count_ = 0;
  int position_ = kCdxLeafAreaSize;
  int free_ = kCdxLeafAreaSize;
  bool trimFiller_ = true;
  std::string prev_;  // the last key, cut to the key length (sized to it)
  size_t prevSize_ = 0;
};

// Encodes at most 500 / (KeyLength + 8) entries from byte 12.
void EncodeBranchEntries(uint8_t* page, const TCdxKeyForm& form, const TNodeEntry* const* entries,
                         int count);
// An empty leaf page (no keys, Attributes as given).
void MakeEmptyLeaf(uint8_t* page, int keyLength, uint16_t attributes);

// The 8-byte stored form of a number: IEEE 754 double, big-endian, all bits
// inverted when negative, else the sign bit set.
std::string NumberKey(double value);

// ---- Tag --------------------------------------------------------------------

class TCdxFile;

// How CDX keys are shown: character keys in code page 1252; numbers and
// dates are the engine's 8-byte images (dates as Julian days), which the file
// stores as they are.
const TKeyDisplay& CdxKeyDisplay();

class TCdxTag : public TIndexTag {
 public:
  // headerPos -1 makes a new tag whose header pages are allocated at once
  // (written by WriteHeader); any other value reads the header there. Null
  // when that header is damaged (reported).
  [[nodiscard]] static std::unique_ptr<TCdxTag> Init(TCdxFile* file, std::string_view name,
                                                     int32_t headerPos);
  TCdxTag(TCdxFile* file, std::string_view name, int32_t headerPos);
  ~TCdxTag() override;

  // Character values lose trailing blanks and are cut to KeyLength; GENERAL
  // tags (not the directory) get the collation key. Integer keys become the
  // 4-byte form, other types the 8-byte NumberKey (a text that is not a
  // number counts as 0). A null-flag tag puts 0x80 (a value) in front.
  std::string EncodeKey(std::string_view src) override;
  // EncodeKey; a null-flag tag whose key field is null in the current record
  // gets the null key: 0x00, then zeros for a non-character key.
  std::string RecordKey(std::string_view value) override;
  // Numbers with every digit of the double, dates as their Julian day.
  std::string ValueText(const TExprValue& value) override;
  void StoredKey(const TExprValue& value, std::string& key) override;
  // Stores the definition, evaluates the key once for its type and length,
  // builds the tree from the owner table and writes the header. False when
  // the key cannot be evaluated or its length is not 1 to 240.
  [[nodiscard]] bool Define(std::string_view name, std::string_view keyExpr,
                            std::string_view forExpr, bool ascending, bool unique) override;
  // InsertKey with the record number as Aux.
  [[nodiscard]] bool AddKey(std::string_view keyText, int32_t recNo, int32_t aux) override;
  // The root page recorded in the header; RootPage when it cannot be read.
  int32_t ReadRootPage() override;
  // False (reported) for a damaged page or a binary tag.
  [[nodiscard]] bool ReadNode(TIndexNode& node, int32_t page) override;
  // Branch entries straight from the page image; leaf entries decoded as
  // far as a seek reads them.
  int OpenSeekFrame(TSeekFrame& frame, const TSeekFrame* parent) override;
  std::unique_ptr<TSeekFrame> NewSeekFrame() override;  // with a leaf's decoding state
  TSeekEntry SeekEntry(TSeekFrame& frame, int index) override;
  // Branch keys compared in the page image, leaf keys as they are decoded.
  int SeekLowerBound(TSeekFrame& frame, std::string_view key) override;
  // Writes node at its PageNo, splitting it into as many pages as it needs;
  // the lower parts go to new pages linked in front of it.
  [[nodiscard]] bool WriteNode(TIndexNode& node, int32_t page) override;
  [[nodiscard]] bool ReadHeader() override;  // false (reported) for a damaged header
  // Only when HeaderDirty. The file header (the directory's) keeps the free
  // list and change counter the file holds.
  [[nodiscard]] bool WriteHeader() override;
  // Links the node's neighbours to each other, then puts its page on the
  // file's free list.
  [[nodiscard]] bool ReleaseNode(TIndexNode& node) override;

  TCdxKeyForm KeyForm() const;
  // The header records no key type: without an owner table only a key
  // length that no number, date or integer key has tells a character key.
  bool KeyTypeKnown() const override;
  std::string TreeUncheckable() const override;
  std::string KeysUncomputable() const override;
  std::string CollationLabel() const override;
  std::string Unbuildable() const override;
  bool TiesHighFirstByDefault() const override { return !Ascending; }
  const TKeyDisplay& KeyDisplay() const override;
  // Blanks; zero bytes in collated tags.
  char KeyFill() const override;
  bool IsDirectory() const { return (Options & kCdxOptDirectory) != 0; }
  bool IsBinary() const { return Signature == kCdxSigBinary; }
  TCdxFile* File() const;

  uint8_t Options =
      kCdxOptNew;  // header options as kept here (unique and FOR bits merged on write)
  uint8_t Collation = kCollationNone;
  std::string CollationText;           // the collation name the header holds, as it holds it
  uint8_t Signature = kCdxSigMachine;  // as read; 5 marks a binary tag
  std::string DirectoryKey;            // the tag's key in the directory, as stored there
  int NullField = -1;                  // the owner's field whose null flag the keys carry; -1 none

 private:
  // Integer keys and the null-flag field from the key expression: a key that
  // is one Visual FoxPro integer field is typed 'I'.
  void TypeFromField();
  bool HasNullFlag() const { return (Options & kCdxOptNullFlag) != 0; }
  std::string EncodeValue(std::string_view src, int keyLength) const;
  uint32_t HighestRecNo(const TIndexNode& node) const;
  [[nodiscard]] bool WriteLeafNode(TIndexNode& node, uint8_t* page, TCdxPageHeader header);
  [[nodiscard]] bool WriteBranchNode(TIndexNode& node, uint8_t* page, TCdxPageHeader header);
  // Writes an overflowing node: entries [0, first) go to new pages in front of
  // it, cut at the given ends (one past each page's last entry) and linked in
  // order, each added to the parent; the rest stays on the node's page.
  // encode fills a page with count entries. False when a page write failed.
  [[nodiscard]] bool WriteSplitNode(
      TIndexNode& node, uint8_t* page, TCdxPageHeader header,
      const std::vector<const TNodeEntry*>& entries, const std::vector<int>& ends,
      const std::function<bool(const TNodeEntry* const*, int)>& encode);
  // Points the old left neighbour of a split node at the new page in front.
  [[nodiscard]] bool LinkLeftSibling(int32_t oldLeft, int32_t newPage);
  // Points the right neighbour of a removed node at the page left of it.
  [[nodiscard]] bool LinkRightSibling(int32_t oldRight, int32_t newPage);

  TCdxKeyForm seekForm_;  // KeyForm() for the seek in progress
  // The seek key padded for SearchBranchPage, made once a seek (for the key
  // at seekPadKey_).
  bool seekPadded_ = false;
  const char* seekPadKey_ = nullptr;
  size_t seekPadLength_ = 0;
  uint8_t seekPad_[kCdxMaxKeyLength + 8] = {};
};

// ---- File -------------------------------------------------------------------

// The collation AddTag gives a new tag: 0 none, 1 MACHINE, 2 GENERAL. Every
// successful CDX construction sets it to 1.
extern uint8_t NewTagCollation;

class TCdxFile : public TIndexFile {
 public:
  // Opens (mode 0 read-only, other DOS modes) or creates (mode 15, or open
  // when the file exists) a CDX file; ".CDX" is added to a name without an
  // extension. Null when the file is missing, cannot be opened or created, or
  // its directory header is damaged (reported).
  [[nodiscard]] static std::unique_ptr<TCdxFile> Init(TTableFile* owner, std::string_view name,
                                                      uint8_t mode);
  ~TCdxFile() override;

  // Defines a new tag (name upper-cased) and, once that succeeded, replaces a
  // tag of the same name in the directory and in Tags. Null when the name is
  // empty or longer than the directory's key length, or Define failed.
  [[nodiscard]] TIndexTag* AddTag(std::string_view name, std::string_view keyExpr,
                                  std::string_view forExpr, bool ascending, bool unique) override;
  [[nodiscard]] int32_t AllocPage() override;  // appends; the free list is not reused
  // Puts the page at the head of the free list (header offset 4) as other
  // writers do: the page zeroed, its first 4 bytes the list's old head.
  [[nodiscard]] bool FreePage(int32_t page) override;
  // Counts up the header's change counter (offset 8, big-endian).
  [[nodiscard]] bool MoveChangeMarks() override;
  int64_t ResetNextPage() override;
  // A page off the 512-byte grid is one the file does not hold.
  [[nodiscard]] bool ReadPage(int32_t page, void* buffer, uint32_t size) override;
  [[nodiscard]] bool WritePage(int32_t page, const void* buffer, uint32_t size) override;
  // Rebuilds every tag from the owner table under the whole-file lock, into
  // a new file that replaces the old one only when it is complete (Replace).
  // False, the file unchanged, when an expression cannot be evaluated.
  [[nodiscard]] bool Reindex() override;
  // Reindex in steps (index_file.h): the new file starts from the header
  // page with an empty directory; each tag takes its header pages and then
  // its tree, and is listed.
  bool RebuildsInSteps() const override { return TagDirectory != nullptr; }
  [[nodiscard]] bool PrepareRebuild() override;
  std::unique_ptr<TIndexFile> OpenToWalk() override;
  int64_t RebuildKeep() const override;
  [[nodiscard]] bool StartRebuild() override;
  std::unique_ptr<TKeySorter> TagBuilder(TIndexTag& tag, bool& negate) override;
  [[nodiscard]] bool FinishTag(TIndexTag& tag, TKeySorter* builder) override;
  [[nodiscard]] bool EndRebuild() override;
  bool ReadChangeMarks(std::string& marks) override;  // bytes 4..11

  TPageGeometry Geometry() const override;
  void MarkOwnBytes(const std::function<void(int64_t offset, int64_t size)>& mark) override;
  // The tag directory.
  TIndexTag* Directory() const override { return TagDirectory.get(); }
  // FoxPro, and AddTag replacing a tag, leave the old tag's pages unlisted.
  std::string UnreachedPagesNormal(const std::vector<int64_t>& /*offsets*/) override {
    return "writers of CDX files leave the pages of replaced or deleted tags in place";
  }

  TCdxTag* Tag(int index) const;                  // TagAt as a CDX tag
  TCdxTag* FindTag(std::string_view name) const;  // ignoring case

  std::unique_ptr<TCdxTag> TagDirectory;  // owned; not part of Tags

 private:
  TCdxFile(TTableFile* owner, std::string_view name, uint8_t mode);
  [[nodiscard]] bool OpenDirectory();
  void AttachProduction(std::string_view cleanName);
};

}  // namespace keyscope
