// The MDX file: header, tag table, page allocation and the production index.
#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/base/bytes.h"
#include "engine/base/errors.h"
#include "engine/base/platform.h"
#include "engine/base/table_file.h"
#include "engine/base/text.h"
#include "engine/expr/dates.h"
#include "engine/mdx/mdx.h"

namespace keyscope {

namespace {

// Opens or creates an index file, keeps its header and tag table on disk in step with the tags in
// memory, and adds or rebuilds tags. Init either writes a fresh header or reads one and loads a
// tag per table entry. Pages are handed out through NextPage, and TableDirty records that the
// header on disk lags behind, which the destructor settles. WriteTagTable puts down the entries
// and WriteCloseHeader the date and next free page, so the two run in that order after a change of
// tags.
std::string CleanName(std::string_view name) {
  size_t b = 0, e = name.size();
  auto junk = [](char c) { return c == ' ' || c == '"'; };
  while (b < e && junk(name[b])) ++b;
  while (e > b && junk(name[e - 1])) --e;
  return std::string(name.substr(b, e - b));
}

// The path without the extension of its last component.
std::string Stem(const std::string& path) {
  size_t dot = path.rfind('.');
  // A dot in a directory name starts no extension: "a.b/c" has its last dot before the directory's
  // end and comes back whole.
  if (dot != std::string::npos && dot >= DirectoryLength(path)) {
    return path.substr(0, dot);
  }
  return path;
}

void PutDate(uint8_t* p) {
  uint16_t month = 0, day = 0, year = 0;
  JulianToDate(Today(), month, day, year);
  // One byte holds the year without its century, so 1999 is stored as 99.
  p[0] = static_cast<uint8_t>(year % 100);
  p[1] = static_cast<uint8_t>(month);
  p[2] = static_cast<uint8_t>(day);
}

}  // namespace

TMdxFile::TMdxFile(TTableFile* owner, std::string_view name, uint8_t mode)
    : TIndexFile(owner, name, mode) {}

std::unique_ptr<TMdxFile> TMdxFile::Init(TTableFile* owner, std::string_view name, uint8_t mode,
                                         uint16_t blockSize) {
  std::string path = CleanName(name);
  // A bare name is placed in the owner table's directory; one that brings its own directory is
  // left as given.
  if (owner != nullptr && !path.empty() && DirectoryOf(path).empty()) {
    path = DirectoryOf(owner->FileName) + path;
  }
  path = AddDefaultExtension(path, ".MDX");
  // Must come before the create test: mode 15 on an existing file becomes a read/write open, which
  // reads the header instead of writing a new one.
  if (mode == 15 && FileExists(path)) mode = kAccessReadWrite;
  bool create = mode == kModeCreate;
  // Tested before the file object is made, since CreateFileHeader takes the size as it comes.
  if (create && !ValidBlockSize(blockSize)) {
    ReportError(kErrBadDefinition, kSubMdxNewBlockSize, path);
    return nullptr;
  }

  std::unique_ptr<TMdxFile> file(new TMdxFile(owner, path, mode));
  if (!file->Initialized()) return nullptr;
  file->Scheme = LockSchemeFor("MDX", file->Context().Settings);
  // What the open reads, it reads as one state of the file.
  TIndexLock reading(*file, false);
  if (!reading.Held()) return nullptr;
  // While this is set, AllocPage leaves TableDirty alone, so pages taken during the open do not by
  // themselves cause a header write at close.
  file->Loading = true;
  bool ok = create ? file->CreateFileHeader(blockSize) : file->ReadFileHeader();
  if (!ok) return nullptr;
  file->AttachToOwner();
  file->Loading = false;
  return file;
}

TMdxFile::~TMdxFile() {
  // Splits made while the paths are written allocate pages: flush them first
  // so that the header records the file's real end.
  // Failures are reported by the file layer; a destructor has no one to tell.
  for (TIndexTag* tag : Tags) (void)tag->Flush();
  // Has to precede ReleaseTags, because the header written here stores TagCount().
  if (TableDirty) (void)WriteCloseHeader();
  ReleaseTags();
}

bool TMdxFile::ValidBlockSize(uint32_t size) {
  return size >= kMdxPageSize && size <= kMdxMaxBlockSize && size % kMdxPageSize == 0;
}

// Entry 0 of the table holds no tag but only the link to the first one, hence the - 1: space for
// 48 entries allows 47 tags. A nonzero TagTableSize from the header can lower the limit further,
// and the cap of 254 keeps tag numbers within the one-byte link that WriteTagTable stores.
int TMdxFile::MaxTags() const {
  int room = (HeaderSize - kMdxTableOffset) / kMdxTableEntrySize - 1;
  if (TagTableSize > 0) room = std::min(room, TagTableSize - 1);
  return std::clamp(room, 0, 254);
}

TMdxTag* TMdxFile::MdxTagAt(int index) const {
  return static_cast<TMdxTag*>(TagAt(index));
}

bool TMdxFile::ReadFileHeader() {
  uint8_t head[kMdxPageSize];
  if (!ReadWholePage(0, head, sizeof head, kSubMdxHeader)) return false;
  BlockPages = GetLe16(head + kMdxHdrBlockPages);
  BlockSize = GetLe16(head + kMdxHdrBlockSize);
  TagTableSize = head[kMdxHdrEntries];
  // The header states the block size twice, in bytes and in pages, and both must agree. As a valid
  // size is at least one page, this also refuses a page count of zero.
  if (!ValidBlockSize(BlockSize) || BlockPages * kMdxPageSize != BlockSize) {
    return Damaged(kSubMdxBlockSize);
  }
  // The header and the 48 table entries fill 2048 bytes whatever the block.
  HeaderSize = kMdxHeaderSize;
  int count = GetLe16(head + kMdxHdrTagCount);
  // The + 1 counts entry 0, which precedes the tags' entries; past this test every entry read in
  // the loop lies inside the table buffer.
  if (kMdxTableOffset + kMdxTableEntrySize * (count + 1) > HeaderSize) {
    return Damaged(kSubMdxTagCount);
  }

  std::vector<uint8_t> table(HeaderSize);
  if (!ReadWholePage(0, table.data(), HeaderSize, kSubMdxHeader)) return false;
  int64_t size = FileSize();
  if (size < 0) return false;
  // Taken from the file's length, not from the header's own next-page field, and rounded up: a
  // file that ends inside page 9 gives 10, so a new block never overlaps the partial page.
  NextPage = static_cast<int32_t>((size + kMdxPageSize - 1) / kMdxPageSize);

  for (int k = 1; k <= count; ++k) {
    const uint8_t* entry = table.data() + kMdxTableOffset + kMdxTableEntrySize * k;
    const uint8_t* name = entry + kMdxEntName;
    // The terminating zero must lie within the name field, or the name would run on into the bytes
    // behind it.
    const void* end = std::memchr(name, 0, kMdxMaxTagName + 1);
    if (end == nullptr) return Damaged(kSubMdxTagName);
    std::string tagName(reinterpret_cast<const char*>(name),
                        static_cast<const uint8_t*>(end) - name);
    uint32_t page = GetLe32(entry + kMdxEntHeaderPage);
    // A tag's header block may not overlap the file header and must fit whole before the file's
    // end. The product is formed in 64 bits, so a huge page number cannot wrap around and pass.
    if (page < static_cast<uint32_t>(FirstBlockPage()) ||
        static_cast<int64_t>(page) * kMdxPageSize + BlockSize > size) {
      return Damaged(kSubMdxTagEntry);
    }
    auto tag = TMdxTag::Init(this, UpperCase(tagName), static_cast<int32_t>(page));
    if (tag == nullptr) return false;
    Tags.Insert(std::move(tag));
  }
  return true;
}

bool TMdxFile::CreateFileHeader(uint16_t blockSize) {
  BlockSize = blockSize;
  HeaderSize = kMdxHeaderSize;
  BlockPages = static_cast<uint16_t>(blockSize / kMdxPageSize);
  TagTableSize = kMdxTagTableEntries;
  // The first free page directly follows the header, as no block exists yet.
  NextPage = HeaderSize / kMdxPageSize;
  std::vector<uint8_t> head(HeaderSize, 0);
  head[kMdxHdrVersion] = kMdxVersion;
  PutDate(head.data() + kMdxHdrChanged);
  PutDate(head.data() + kMdxHdrCreated);
  if (Owner != nullptr) {
    std::string table = Stem(NameOf(Owner->FileName));
    // At most 15 bytes of the table's name are kept; the buffer was zeroed, so a shorter name is
    // followed by zeros.
    table.resize(std::min<size_t>(table.size(), 15));
    std::memcpy(head.data() + kMdxHdrTableName, table.data(), table.size());
  }
  PutLe16(head.data() + kMdxHdrBlockPages, BlockPages);
  PutLe16(head.data() + kMdxHdrBlockSize, BlockSize);
  head[kMdxHdrProduction] = 1;
  head[kMdxHdrEntries] = kMdxTagTableEntries;
  PutLe16(head.data() + kMdxHdrEntryLength, kMdxTableEntrySize);
  PutLe16(head.data() + kMdxHdrTagCount, static_cast<uint16_t>(TagCount()));
  PutLe32(head.data() + kMdxHdrNextPage, static_cast<uint32_t>(NextPage));
  return WritePage(0, head.data(), HeaderSize);
}

void TMdxFile::AttachToOwner() {
  // Only an index with the table's own name, extensions aside, becomes its production index, and a
  // table already flagged as having one is left untouched.
  if (Owner == nullptr || Owner->ProductionIndex) return;
  if (!SameFileName(Stem(FileName), Stem(Owner->FileName))) return;
  Owner->ProductionIndex = true;
  Owner->ProductionIndexOpen = true;
  Owner->HeaderState = 3;
  // A failed write is reported; the index stays usable without the flag.
  (void)Owner->UpdateHeader();
}

bool TMdxFile::WriteTagTable() {
  std::vector<uint8_t> table(HeaderSize);
  // The current header is read back first, so that the fields not set below keep their values.
  if (!ReadWholePage(0, table.data(), HeaderSize, kSubMdxHeader)) return false;
  int count = TagCount();
  PutLe16(table.data() + kMdxHdrTagCount, static_cast<uint16_t>(count));
  for (int k = 1; k <= count; ++k) {
    uint8_t* prior = table.data() + kMdxTableOffset + kMdxTableEntrySize * (k - 1);
    uint8_t* entry = prior + kMdxTableEntrySize;
    TIndexTag* tag = TagAt(k - 1);
    // Each entry is linked from the one before it: with two tags, entry 0 gets link 1 and entry 1
    // gets link 2.
    prior[kMdxEntLink] = static_cast<uint8_t>(k);
    // Cleared over its full length, so that a short name leaves no tail of a longer earlier one
    // and always ends in the zero ReadFileHeader looks for.
    std::memset(entry + kMdxEntName, 0, kMdxMaxTagName + 1);
    std::memcpy(entry + kMdxEntName, tag->TagName.data(),
                std::min(tag->TagName.size(), kMdxMaxTagName));
    PutLe32(entry + kMdxEntHeaderPage, static_cast<uint32_t>(tag->HeaderPos));
    entry[kMdxEntKeyType] = static_cast<uint8_t>(tag->KeyType);
    entry[kMdxEntMark] = 2;
  }
  // The next free page is not updated here, so the header stays due until WriteCloseHeader runs.
  TableDirty = true;
  return WritePage(0, table.data(), HeaderSize);
}

bool TMdxFile::WriteCloseHeader() {
  if (ReadOnly) return false;
  std::vector<uint8_t> head(HeaderSize);
  if (!ReadWholePage(0, head.data(), HeaderSize, kSubMdxHeader)) return false;
  PutDate(head.data() + kMdxHdrChanged);
  PutLe16(head.data() + kMdxHdrTagCount, static_cast<uint16_t>(TagCount()));
  PutLe32(head.data() + kMdxHdrNextPage, static_cast<uint32_t>(NextPage));
  TableDirty = false;
  return WritePage(0, head.data(), HeaderSize);
}

TIndexTag* TMdxFile::AddTag(std::string_view name, std::string_view keyExpr,
                            std::string_view forExpr, bool ascending, bool unique) {
  std::string upper = UpperCase(name);
  int replaced = -1;
  for (int i = 0; i < TagCount(); ++i) {
    if (UpperCase(TagAt(i)->TagName) == upper) replaced = i;
  }
  if (ReadOnly) {
    ReportError(kErrBadDefinition, kSubMdxReadOnly, FileName);
    return nullptr;
  }
  if (upper.empty() || upper.size() > kMdxMaxTagName) {
    ReportError(kErrBadDefinition, kSubMdxTagNameLength, upper.empty() ? FileName : upper);
    return nullptr;
  }
  // A replacement reuses its predecessor's place, so a full table refuses only new names.
  if (replaced < 0 && TagCount() >= MaxTags()) {
    ReportError(kErrBadDefinition, kSubMdxTooManyTags, FileName);
    return nullptr;
  }

  // Remembered because Init and Define may take pages for a tag that then fails.
  int32_t nextPage = NextPage;
  auto tag = TMdxTag::Init(this, upper, -1);
  if (tag == nullptr || !tag->Define(upper, keyExpr, forExpr, ascending, unique)) {
    if (tag != nullptr) tag->HeaderDirty = false;  // nothing of it may reach the file
    tag.reset();
    // Give back the pages when nothing was written to them.
    int64_t size = FileSize();
    // If NextPage was 20 and the failed tag took pages from there, a file still ending at or
    // before page 20 shows that none was written, and 20 becomes free again. A longer file keeps
    // the advanced value.
    if (size >= 0 && size <= static_cast<int64_t>(nextPage) * kMdxPageSize) NextPage = nextPage;
    return nullptr;
  }

  // The old tag goes only now that its successor is defined, so a bad expression leaves it in
  // place. The insert position is sought afterwards, because the removal shifts the indexes.
  if (replaced >= 0) Tags.Free(TagAt(replaced));
  int at = TagCount();
  for (int i = 0; i < TagCount(); ++i) {
    // The new tag goes before the first greater name, or at the end when there is none.
    if (CompareStr(TagAt(i)->TagName, upper, UpperTable) > 0) {
      at = i;
      break;
    }
  }
  TMdxTag* added = tag.get();
  Tags.AtInsert(at, std::move(tag));
  // The header's next free page is written now, where a failure can be told.
  if (!WriteTagTable() || !WriteCloseHeader()) return nullptr;
  return added;
}

int32_t TMdxFile::AllocPage() {
  // Node references past 4 GiB are refused on reading.
  const int32_t page = TakeNextPage(BlockPages, kFileLimit / kMdxPageSize);
  // The header's next free page must follow the file's end.
  if (!Loading && page >= 0) TableDirty = true;
  return page;
}

int64_t TMdxFile::ResetNextPage() {
  return NextPageAtEnd(kMdxPageSize, kMdxPageSize);
}

// Page numbers count units of kMdxPageSize, not blocks: with two-page blocks, the block at page 6
// is followed by the one at page 8.
bool TMdxFile::ReadPage(int32_t page, void* buffer, uint32_t size) {
  return ReadPageAt(PageValue(page) * kMdxPageSize, buffer, size);
}

bool TMdxFile::WritePage(int32_t page, const void* buffer, uint32_t size) {
  return WritePageAt(PageValue(page) * kMdxPageSize, buffer, size);
}

bool TMdxFile::Reindex() {
  if (ReadOnly) {
    ReportError(kErrBadDefinition, kSubMdxReadOnly, FileName);
    return false;
  }
  // All expressions are checked before anything is changed, so one bad tag stops the reindex with
  // the file as it was.
  for (TIndexTag* tag : Tags)
    if (!CheckExpressions(*tag)) return false;
  for (TIndexTag* tag : Tags) ReadTieOrder(*tag);
  // This walks the existing tree to learn how its keys were rounded, so it must come before
  // RebuildTags discards that tree.
  for (int i = 0; i < TagCount(); ++i) ReadSixDecimals(*MdxTagAt(i));
  if (!LockAll()) return false;
  bool flushed = true;
  // Flush stands on the left of the && so that it runs for every tag, even after one has failed.
  for (TIndexTag* tag : Tags) flushed = tag->Flush() && flushed;
  // Built into a new file that replaces the old one only when complete.
  const bool ok = flushed && Replace(HeaderSize, [this] { return RebuildTags(); });
  // Unlock comes first for the same reason: the lock is released even when the rebuild failed.
  return Unlock() && ok;
}

bool TMdxFile::RebuildTags() {
  if (!Truncate(HeaderSize)) return false;
  // Page numbering restarts right behind the header, as the truncation has dropped all blocks.
  NextPage = FirstBlockPage();
  // Every tag gets its new blocks even when one build fails, so that the
  // table never names a page beyond the file's end.
  bool ok = true;
  for (int i = 0; i < TagCount(); ++i) {
    TMdxTag* tag = MdxTagAt(i);
    tag->HeaderPos = -1;  // a new header block
    if (!tag->OpenHeader()) return false;
    if (!tag->WriteHeader()) ok = false;
    bool built =
        Owner != nullptr && Owner->RecCount > 0 ? BuildFromTable(*tag) : tag->WriteEmptyRoot();
    if (!built) ok = false;
  }
  // The header's next free page and date are final before the file is put
  // in place.
  if (!WriteTagTable() || !WriteCloseHeader()) ok = false;
  return ok;
}

TPageGeometry TMdxFile::Geometry() const {
  TPageGeometry g;
  g.Unit = kMdxPageSize;
  g.Align = kMdxPageSize;
  // Falls back to the default size while no block size has been set.
  g.Size = BlockSize > 0 ? BlockSize : kMdxBlockSize;
  return g;
}

void TMdxFile::MarkOwnBytes(const std::function<void(int64_t offset, int64_t size)>& mark) {
  mark(0, HeaderSize);  // the file header and the tag table
  const int64_t block = BlockSize > 0 ? BlockSize : kMdxBlockSize;
  // HeaderPos is a page number, widened before the multiplication so that the byte offset cannot
  // overflow 32 bits. Of each tag only its header block is marked here, not the blocks of its
  // tree.
  for (TIndexTag* tag : Tags) mark(int64_t{tag->HeaderPos} * kMdxPageSize, block);
}

}  // namespace keyscope
