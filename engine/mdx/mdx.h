// dBase IV multiple index files (.MDX).
//
// One file holds up to 47 tags, each with its own header block and B-tree of
// fixed-size node blocks. Every position in the file is a page number of
// kMdxPageSize bytes (byte offset = page * 512); tag header and node blocks
// are one block of BlockPages pages (1024 bytes in a new file; dBase IV lets
// the user choose any multiple of 512, and 512 is common). Numbers are
// little-endian. New blocks are always appended at the end; no block is ever
// reused, and the free-block fields of the header are neither read nor kept.
//
// File header area: the first 2048 bytes (pages 0-3) whatever the block size,
// the 512-byte file header followed by the 48 entries of the tag table.
//
//   Offset  Width  Meaning
//   0       1      version (2)
//   1       3      date of last change: year mod 100, month, day
//   4       16     data file name without directory and extension, zero-terminated
//   20      2      block size in pages (BlockPages)
//   22      2      block size in bytes (BlockSize = BlockPages * 512)
//   24      1      production-index flag (1)
//   25      1      number of tag table entries (48, anchor included)
//   26      2      length of a tag table entry (32)
//   28      2      number of tags in use
//   32      4      next free page (written on close, never read)
//   44      3      creation date: year mod 100, month, day
//
// Tag table: entry k (k = 1 .. tag count) at 512 + 32 * k; the 32 bytes at 512
// are an anchor of which only the link byte is used.
//
//   Offset  Width  Meaning
//   0       4      page of the tag's header block
//   4       11     tag name, zero-terminated, at most 10 characters
//   17      1      link: number of the next entry (anchor: 1)
//   19      1      2
//   20      1      key type letter: 'C', 'D' or 'N'
//
// Tag header block (written from a zero-filled block):
//
//   Offset  Width  Meaning
//   0       4      root page
//   8       1      key format: 16, + 8 descending, + 64 unique
//   9       1      key type letter
//   12      2      key length in bytes (1..255)
//   14      2      maximum keys per node (MaxKeys): (block size - 12) div
//                  entry size, so that the reference after the last key is
//                  always inside the block
//   18      2      entry size: key length + 4, rounded up to a multiple of 4
//   23      1      64 when unique
//   24      221    key expression, zero-terminated (at most 220 characters)
//   245     1      1 when a FOR expression is present
//   246     1      1
//   248     4      FirstPage: first node page written by a split or the builder
//   252     4      LastPage: node page written most recently by a split or the builder
//   762     rest   FOR expression, zero-terminated (so a tag of a file with
//                  512-byte blocks has no FOR expression)
//
// Node block:
//
//   Offset  Width        Meaning
//   0       4            number of keys n
//   4       4            link page (the tag's LastPage when the block was split off)
//   8       EntrySize*m  entries: 4-byte reference, then the key in stored form
//
// A block is a branch when the reference of entry n (after the last key) is
// not zero: it then holds n + 1 entries, the last without a key, and the
// references are child pages. A leaf holds n entries whose references are
// record numbers.
//
// Stored key forms:
//   'C'  the text padded with blanks to the key length.
//   'D'  8-byte IEEE double (little-endian) of the Julian day; empty = 1e100.
//   'N'  12-byte packed decimal. Value = 0.d1 d2 d3 ... * 10^e with d1 != 0:
//        byte 0 = 52 + e; byte 1 = 4 * n + 1, + 128 when negative, where n is
//        the number of digits up to the last non-zero one, but at least e (so
//        1000 gives n = 4); bytes 2..11 = d1 .. d20, two per byte, high nibble
//        first. Zero is 52, 1 and zero digits.
//
// In-memory key forms (node entries, CurKey, EncodeKey), ordered bytewise in
// value order:
//   'C'  the text up to its first zero byte, without trailing blanks.
//   'D'  the 8 bytes of the double in big-endian order, the top bit set when
//        the value is positive, every bit inverted when it is negative.
//   'N'  zero:     0x02.
//        positive: 0x03, the exponent byte, the digits as upper-case hex
//                  characters without trailing zeros.
//        negative: 0x01, 255 - exponent byte, each digit d as the hex
//                  character of 15 - d, then '~': larger magnitudes first.
//        Stored digits with leading zeros are normalised on reading.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/base/bytes.h"
#include "engine/core/index_file.h"
#include "engine/core/index_tag.h"

namespace keyscope {

class TTableFile;

constexpr int32_t kMdxPageSize = 512;
constexpr int32_t kMdxBlockSize = 1024;      // block of a new file
constexpr int32_t kMdxHeaderSize = 2048;     // header area of every file
constexpr int32_t kMdxMaxBlockSize = 32768;  // largest block accepted
constexpr uint8_t kMdxVersion = 2;
constexpr int32_t kMdxTableOffset = 512;     // anchor entry of the tag table
constexpr int32_t kMdxTableEntrySize = 32;   // one tag table entry
constexpr uint8_t kMdxTagTableEntries = 48;  // anchor included
constexpr int kMdxMaxTags = 47;
constexpr size_t kMdxMaxTagName = 10;
constexpr size_t kMdxMaxKeyExpr = 220;
constexpr int32_t kMdxForOffset = 762;
constexpr int kMdxMaxKeyLength = 255;
constexpr int32_t kMdxPgCount = 0;    // number of keys of a node block
constexpr int32_t kMdxPgLink = 4;     // its link page
constexpr int32_t kMdxPgEntries = 8;  // first entry of a node block
constexpr int32_t kMdxRefSize = 4;    // the reference that opens each entry
constexpr int kMdxNumericLength = 12;
constexpr int kMdxDateLength = 8;
constexpr int kMdxDigits = 20;        // packed digits of a numeric key
constexpr int kMdxZeroExponent = 52;  // byte 0 of a value below 1 and at least 0.1
constexpr double kMdxEmptyDate = 1e100;

// A node block's fields in place, as the builder and WriteNode fill a
// block entry by entry: the key count, the link page, entry index of the
// block's entries (entrySize bytes each) and an entry's reference and
// stored key.
inline uint32_t MdxKeyCount(const uint8_t* block) {
  return GetLe32(block + kMdxPgCount);
}
inline void SetMdxKeyCount(uint8_t* block, uint32_t count) {
  PutLe32(block + kMdxPgCount, count);
}
inline void SetMdxLink(uint8_t* block, int32_t page) {
  PutLe32(block + kMdxPgLink, static_cast<uint32_t>(page));
}
inline uint8_t* MdxEntry(uint8_t* block, size_t index, size_t entrySize) {
  return block + kMdxPgEntries + index * entrySize;
}
inline void SetMdxEntryRef(uint8_t* entry, int32_t ref) {
  PutLe32(entry, static_cast<uint32_t>(ref));
}
inline uint8_t* MdxEntryKey(uint8_t* entry) {
  return entry + kMdxRefSize;
}

// File header offsets.
constexpr int kMdxHdrVersion = 0;
constexpr int kMdxHdrChanged = 1;
constexpr int kMdxHdrTableName = 4;
constexpr int kMdxHdrBlockPages = 20;
constexpr int kMdxHdrBlockSize = 22;
constexpr int kMdxHdrProduction = 24;
constexpr int kMdxHdrEntries = 25;
constexpr int kMdxHdrEntryLength = 26;
constexpr int kMdxHdrTagCount = 28;
constexpr int kMdxHdrNextPage = 32;
constexpr int kMdxHdrCreated = 44;

// Tag table entry offsets.
constexpr int kMdxEntHeaderPage = 0;
constexpr int kMdxEntName = 4;
constexpr int kMdxEntLink = 17;
constexpr int kMdxEntMark = 19;
constexpr int kMdxEntKeyType = 20;

// Tag header offsets.
constexpr int kMdxTagRoot = 0;
constexpr int kMdxTagFormat = 8;
constexpr int kMdxTagKeyType = 9;
constexpr int kMdxTagKeyLength = 12;
constexpr int kMdxTagMaxKeys = 14;
constexpr int kMdxTagEntrySize = 18;
constexpr int kMdxTagUnique = 23;
constexpr int kMdxTagKeyExpr = 24;
constexpr int kMdxTagHasFor = 245;
constexpr int kMdxTagMark = 246;
constexpr int kMdxTagFirstPage = 248;
constexpr int kMdxTagLastPage = 252;
constexpr uint8_t kMdxFormatBase = 16;
constexpr uint8_t kMdxFormatDescending = 8;
constexpr uint8_t kMdxFormatUnique = 64;

// SubCodes of kErrDamagedIndex (the file's bytes cannot be right).
constexpr int16_t kSubMdxHeader = 7101;     // file shorter than its header area
constexpr int16_t kSubMdxBlockSize = 7102;  // block size 0, not a multiple of 512, or inconsistent
constexpr int16_t kSubMdxTagCount = 7103;   // more tags than the header area holds
constexpr int16_t kSubMdxTagEntry = 7104;  // tag header page outside the file or in the header area
constexpr int16_t kSubMdxTagName = 7105;   // tag name not terminated
constexpr int16_t kSubMdxKeyLength = 7106;  // key length 0, above 255 or not that of its type
constexpr int16_t kSubMdxKeyType = 7107;    // key type other than C, D, N
constexpr int16_t kSubMdxNodeShape = 7108;  // entry size or keys per node do not fit a block
constexpr int16_t kSubMdxKeyExpr = 7109;    // key expression not terminated
constexpr int16_t kSubMdxForExpr = 7110;    // FOR expression not terminated or outside the block
constexpr int16_t kSubMdxRootPage = 7111;   // root page outside the file or in the header area
constexpr int16_t kSubMdxNodePage = 7112;   // node page outside the file or in the header area
constexpr int16_t kSubMdxKeyCount = 7113;   // key count does not fit the block
constexpr int16_t kSubMdxChildRef = 7114;   // child reference repeated or pointing up the path
// SubCodes of kErrBadDefinition (refused before anything is written).
constexpr int16_t kSubMdxTooManyTags = 7151;    // a 48th tag
constexpr int16_t kSubMdxTagNameLength = 7152;  // tag name empty or over 10 characters
constexpr int16_t kSubMdxKeyExprLength = 7153;  // key expression over 220 characters
constexpr int16_t kSubMdxForExprLength =
    7154;  // FOR expression longer than the block leaves room for
constexpr int16_t kSubMdxKeyTypeUnknown = 7156;  // key type the format cannot store
constexpr int16_t kSubMdxReadOnly = 7157;        // the file is open for reading only
constexpr int16_t kSubMdxNewBlockSize = 7158;    // block size of a new file not 512 * (1..64)

class TMdxTag;

class TMdxFile : public TIndexFile {
 public:
  // Opens (mode 0..255) or creates (mode 15) an MDX file; ".MDX" is added to a
  // name without extension, and mode 15 on an existing file opens it for
  // reading and writing. Null when the file is missing (nothing reported),
  // cannot be opened or created, or is damaged (reported as kErrDamagedIndex
  // with a 71xx subcode). With an owner table whose path without extension is
  // the index file's, the file becomes the table's production index and the
  // table's header is rewritten. A created file gets blocks of blockSize
  // bytes (refused as kErrBadDefinition when it is not a multiple of 512 up to
  // kMdxMaxBlockSize); an opened file keeps its own.
  [[nodiscard]] static std::unique_ptr<TMdxFile> Init(TTableFile* owner, std::string_view name,
                                                      uint8_t mode,
                                                      uint16_t blockSize = kMdxBlockSize);
  // Flushes every tag, brings the header up to date when TableDirty, then
  // releases the tags.
  ~TMdxFile() override;

  // Slots 13 to 18.
  // Adds a tag, or replaces the tag of the same name (letter case ignored)
  // once the new one is defined; Tags stay in name order and the tag table is
  // rewritten. The new tag, or null when the definition is refused (reported
  // as kErrBadDefinition) or fails; the file's tags are then unchanged.
  // Pointers to a replaced tag become invalid.
  [[nodiscard]] TIndexTag* AddTag(std::string_view name, std::string_view keyExpr,
                                  std::string_view forExpr, bool ascending, bool unique) override;
  [[nodiscard]] int32_t AllocPage() override;  // the first page of a new block
  int64_t ResetNextPage() override;
  [[nodiscard]] bool ReadPage(int32_t page, void* buffer, uint32_t size) override;
  [[nodiscard]] bool WritePage(int32_t page, const void* buffer, uint32_t size) override;
  // Rebuilds every tag from the owner table (or empties it without one),
  // holding the whole-file lock throughout, into a new file that replaces
  // the old one only when it is complete (Replace). False, the file
  // unchanged, when an expression cannot be evaluated.
  [[nodiscard]] bool Reindex() override;

  TPageGeometry Geometry() const override;
  void MarkOwnBytes(const std::function<void(int64_t offset, int64_t size)>& mark) override;
  // AddTag replacing a tag leaves the old blocks; dBase's free-block list is not read.
  std::string UnreachedPagesNormal(const std::vector<int64_t>& /*offsets*/) override {
    return "writers of MDX files leave the blocks of replaced or deleted tags in place";
  }

  TMdxTag* MdxTagAt(int index) const;

  bool Loading = false;       // true while Init runs
  uint16_t BlockSize = 0;     // bytes
  uint16_t HeaderSize = 0;    // bytes of the header area (header and tag table)
  uint16_t TagTableSize = 0;  // tag table entries named by the header
  uint16_t BlockPages = 0;    // pages per block
  bool TableDirty = false;    // close rewrites date, tag count and next free page

  // The first page after the header area: the lowest page of any block.
  int32_t FirstBlockPage() const { return HeaderSize / kMdxPageSize; }
  // Most tags the header area holds.
  int MaxTags() const;
  // A block size the format can hold: a multiple of 512 up to kMdxMaxBlockSize.
  static bool ValidBlockSize(uint32_t size);

 private:
  TMdxFile(TTableFile* owner, std::string_view name, uint8_t mode);
  [[nodiscard]] bool ReadFileHeader();
  [[nodiscard]] bool CreateFileHeader(uint16_t blockSize);
  void AttachToOwner();
  [[nodiscard]] bool WriteTagTable();
  [[nodiscard]] bool WriteCloseHeader();
  // An in-place change writes the close header itself, under its lock.
  [[nodiscard]] bool MoveChangeMarks() override { return !TableDirty || WriteCloseHeader(); }
  void ChangeUndone() override { TableDirty = false; }
  // The rebuild proper, on a file cut to its header area.
  [[nodiscard]] bool RebuildTags();
};

class TMdxTag : public TIndexTag {
 public:
  // headerPos -1 makes a new tag whose header block is allocated now (Define
  // follows); otherwise the header is read. Null when it is damaged (reported).
  [[nodiscard]] static std::unique_ptr<TMdxTag> Init(TMdxFile* file, std::string_view name,
                                                     int32_t headerPos);
  ~TMdxTag() override;

  // Slots 1 to 9.
  // A character key keeps a zero byte inside it (a seek value's byte: no
  // stored key holds one); trailing zeros and blanks go.
  std::string EncodeKey(std::string_view src) override;
  void StoredKey(const TExprValue& value, std::string& key) override;
  // A character value up to its first zero byte, as the stored key has it.
  std::string ValueText(const TExprValue& value) override;
  // Evaluates the key once (type and length), refuses what the format cannot
  // hold, writes the header block and builds the tree from the owner table, or
  // writes an empty leaf root without records.
  [[nodiscard]] bool Define(std::string_view name, std::string_view keyExpr,
                            std::string_view forExpr, bool ascending, bool unique) override;
  [[nodiscard]] bool AddKey(std::string_view keyText, int32_t recNo,
                            int32_t aux) override;  // aux is ignored
  // The root page stored in the header; RootPage when that cannot be read.
  int32_t ReadRootPage() override;
  [[nodiscard]] bool ReadNode(TIndexNode& node, int32_t page) override;
  // A block's entries straight from its image.
  int OpenSeekFrame(TSeekFrame& frame, const TSeekFrame* parent) override;
  TSeekEntry SeekEntry(TSeekFrame& frame, int index) override;
  [[nodiscard]] bool WriteNode(TIndexNode& node, int32_t page) override;
  [[nodiscard]] bool ReadHeader() override;
  [[nodiscard]] bool WriteHeader() override;
  // The base form; an empty or invalid date starts with '~' (encoded as 1e100).
  std::string DateToKey(std::string_view s) override;
  const TKeyDisplay& KeyDisplay() const override;

  TMdxFile* File() const { return file_; }
  // A new root: an empty leaf block at a new page, recorded in the header.
  [[nodiscard]] bool WriteEmptyRoot();

  int32_t BlockSize = 0;  // copy of the file's block size
  int32_t FirstPage = 0;  // first node page written by a split or the builder
  int32_t LastPage = 0;   // node page written most recently by a split or the builder
  // The tag's number keys are their values printed with C's %f (six
  // decimals), as xBase64 makes them; ReadSixDecimals sets it before a
  // rebuild, which then keys the values the same way.
  bool SixDecimals = false;

  // In-memory form of a stored key of this tag's type (KeyLength bytes).
  std::string DecodeStored(const uint8_t* stored) const;
  // Stored form (KeyLength bytes) of an in-memory key of this tag's type.
  void EncodeStored(std::string_view key, uint8_t* stored) const;

 private:
  TMdxTag(TMdxFile* file, std::string_view name, int32_t headerPos);
  TMdxFile* file_;
};

// Builds tag's B-tree from every record of its file's owner table and writes
// the tag header; the header block must be reserved already.
[[nodiscard]] bool BuildFromTable(TMdxTag& tag);

// Sets SixDecimals from the tag's keys and its table, quietly: true when
// no key has more than six decimals and some record's value, which has,
// is keyed as that value rounded to six (xBase64's rule). A damaged tree,
// a key that is no number or a value of six decimals at most leave it
// false.
void ReadSixDecimals(TMdxTag& tag);

// A number as C's %f prints it, read back: rounded to six decimals.
double SixDecimalValue(double value);

// Packs a numeric text (blanks, sign, digits, point, exponent) into the
// 12-byte stored form. errPos is the position (from 0) of the last character
// that does not belong to a number, 0 when there is none; a character at
// position 0 is skipped and counts as no error. An exponent outside the
// format's range sets errPos to the text's length. Always fills bcd.
void NumToBcd(std::string_view text, uint8_t bcd[kMdxNumericLength], uint16_t& errPos);
// NumToBcd of the text of scaled / 10^decimals (expr::ScaledText), made from
// the digits; |scaled| below 10^15, decimals 0..15.
void ScaledToBcd(int64_t scaled, int decimals, uint8_t bcd[kMdxNumericLength]);
// Upper-case hexadecimal digits of b.
void ByteToHex(uint8_t b, char& hi, char& lo);
// 16 * value(hi) + value(lo); characters other than 0-9 and A-F count as 0.
void HexToByte(char hi, char lo, uint8_t& b);

// Key form conversions of the three key types (stored bytes <-> in-memory).
std::string MdxNumericKey(const uint8_t stored[kMdxNumericLength]);
void MdxNumericStored(std::string_view key, uint8_t stored[kMdxNumericLength]);
std::string MdxDateKey(double value);
double MdxDateValue(std::string_view key);

// How MDX keys are shown: numbers in their in-memory form (above), stored as
// the 12-byte packed decimal; dates as the engine's 8-byte images of Julian
// days, stored as little-endian doubles; character keys in code page 437.
const TKeyDisplay& MdxKeyDisplay();

}  // namespace keyscope
