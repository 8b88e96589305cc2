// CDX files: the tag directory, opening and creating files, adding tags and
// the page allocator.
#include <algorithm>
#include <cstring>

#include "engine/base/bytes.h"
#include "engine/base/errors.h"
#include "engine/base/platform.h"
#include "engine/base/table_file.h"
#include "engine/base/text.h"
#include "engine/cdx/cdx.h"
#include "engine/cdx/cdx_builder.h"
#include "engine/core/build_scan.h"
#include "engine/core/key_sorter.h"
#include "engine/core/rebuild.h"

namespace keyscope {

// Opens or creates an index file whose tags are listed in a directory that is itself a tag: its
// keys are tag names and its record numbers are the positions of the tags' headers. Init either
// walks that directory through OpenDirectory or defines an empty one. AddTag defines the new tag,
// takes an old one of the same name out of the directory and then lists the new one. A rebuild
// runs StartRebuild, FinishTag for each tag and EndRebuild in that order, because each works on
// the directory the step before left. NewTagCollation is shared by all open files: Init sets it
// and AddTag reads it.
uint8_t NewTagCollation = kCollationNone;

namespace {

// Strips blanks and double quotes from both ends in any mix and leaves those inside alone. A name
// made only of them becomes empty.
std::string CleanName(std::string_view name) {
  auto clean = [](char c) { return c == ' ' || c == '"'; };
  while (!name.empty() && clean(name.front())) name.remove_prefix(1);
  while (!name.empty() && clean(name.back())) name.remove_suffix(1);
  return std::string(name);
}

// The path without the extension of its file name.
std::string Stem(const std::string& path) {
  const std::string::size_type dot = path.rfind('.');
  // A last dot inside the directory part is no extension: dir.v2/orders has its dot at 3, before
  // the file name, so the path comes back whole.
  if (dot == std::string::npos || dot < DirectoryLength(path)) return path;
  return path.substr(0, dot);
}

// Folds only a to z, so the result does not depend on a locale; bytes above 0x7F must match
// exactly.
bool SameAsciiIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    if (up(a[i]) != up(b[i])) return false;
  }
  return true;
}

}  // namespace

TCdxFile::TCdxFile(TTableFile* owner, std::string_view name, uint8_t mode)
    : TIndexFile(owner, name, mode) {}

// Returns null on failure. The half-made file is then destroyed, so the destructor has to cope
// with a missing TagDirectory.
std::unique_ptr<TCdxFile> TCdxFile::Init(TTableFile* owner, std::string_view name, uint8_t mode) {
  std::string path = CleanName(name);
  if (owner != nullptr && DirectoryOf(path).empty()) path = DirectoryOf(owner->FileName) + path;
  path = AddDefaultExtension(path, ".CDX");
  // Creating over an existing file opens it instead: its tags are kept, and the mode test below
  // takes the OpenDirectory path.
  if (mode == kModeCreate && FileExists(path)) mode = kAccessReadWrite;

  std::unique_ptr<TCdxFile> file(new TCdxFile(owner, path, mode));
  if (!file->Initialized()) return nullptr;
  file->Scheme = LockSchemeFor("CDX", file->Context().Settings);
  // What the open reads, it reads as one state of the file.
  TIndexLock reading(*file, false);
  // The lock is declared after file, so on a failing return it is destroyed first, while the file
  // it refers to still exists.
  if (!reading.Held()) return nullptr;
  file->RecNoOrdered = true;
  if (mode != kModeCreate) {
    if (!file->OpenDirectory()) return nullptr;
  } else {
    // The directory's header must take the first pages of the file, since OpenDirectory looks for
    // it at position 0.
    file->NextPage = 0;
    const std::string base = Stem(NameOf(file->FileName));
    file->TagDirectory = TCdxTag::Init(file.get(), base, -1);
    if (!file->TagDirectory) return nullptr;
    file->TagDirectory->Options = kCdxDirectoryOptions;
    if (!file->TagDirectory->Define(base, "", "", true, false)) return nullptr;
    file->TagDirectory->Reset(false);
  }
  NewTagCollation = kCollationMachine;
  file->AttachProduction(path);
  return file;
}

// False only when the directory's own header cannot be opened. Damaged entries are noted in
// UnreadTags or UnreadDirectory, and the tags that could be read stay usable.
bool TCdxFile::OpenDirectory() {
  TagDirectory = TCdxTag::Init(this, Stem(NameOf(FileName)), 0);
  if (!TagDirectory) return false;
  TagDirectory->Options = kCdxDirectoryOptions;
  TagDirectory->Collation = kCollationNone;
  ResetNextPage();
  // A walk of the directory that meets damage may have missed tags.
  uint32_t reports = ReportCount;
  TagDirectory->Reset(false);
  if (ReportCount != reports) UnreadDirectory = true;
  // Every tag needs a header of its own: a longer walk goes round in circles.
  const int64_t size = FileSize();
  // With room for 5 headers the walk stops at the sixth entry. A negative size counts as 0 and
  // stops it at the first.
  const int64_t most = std::max<int64_t>(0, size / kCdxHeaderSize);
  int64_t seen = 0;
  while (!TagDirectory->Eof && TagDirectory->CurRecNo != 0) {
    if (++seen > most) {
      UnreadDirectory = true;
      Damaged(kSubCdxDirectory);
      break;
    }
    const std::string name = UpperCase(TagDirectory->CurKey);
    const int32_t headerPos = TagDirectory->CurRecNo;
    // Position 0 is the directory's own header, and a header starts on a page boundary; other
    // values cannot name a tag.
    if (headerPos < kCdxPageSize || headerPos % kCdxPageSize != 0) {
      UnreadTags.push_back(name);
      Damaged(kSubCdxDirectory);
    } else if (auto tag = TCdxTag::Init(this, name, headerPos)) {
      // Keeps the spelling stored in the file, which may be lower case; AddTag needs it to find
      // the entry again.
      tag->DirectoryKey = TagDirectory->CurKey;
      Tags.Insert(std::move(tag));
    } else {
      UnreadTags.push_back(name);
    }
    // Taken anew, so that reports made for this one tag do not count as damage to the directory
    // walk.
    reports = ReportCount;
    TagDirectory->Move(kMoveNext);
    if (ReportCount != reports) UnreadDirectory = true;
  }
  return true;
}

// Marks this file as the table's production index when both paths agree apart from extension and
// ASCII case, as data/ORDERS.DBF and data/orders.cdx do. A table that already has one keeps it.
void TCdxFile::AttachProduction(std::string_view cleanName) {
  (void)cleanName;
  if (Owner == nullptr || Owner->ProductionIndex) return;
  // Both full paths without their extensions.
  if (!SameAsciiIgnoringCase(Stem(Owner->FileName), Stem(FileName))) return;
  Owner->ProductionIndex = true;
  Owner->ProductionIndexOpen = true;
  // A read-only index writes nothing, not even its table's header.
  if (ReadOnly) return;
  Owner->HeaderState = 3;
  // A failed write is reported; the index stays usable without the flag.
  (void)Owner->UpdateHeader();
}

// The directory is flushed and freed before the tags are released. It is null when Init failed
// early.
TCdxFile::~TCdxFile() {
  if (TagDirectory) {
    (void)TagDirectory->Flush();  // reported by the file layer; no one to tell here
    TagDirectory.reset();
  }
  ReleaseTags();
}

TCdxTag* TCdxFile::Tag(int index) const {
  return static_cast<TCdxTag*>(TagAt(index));
}

// Does not stop at the first match: of several tags with the same name the last in the list is
// returned, and null when there is none.
TCdxTag* TCdxFile::FindTag(std::string_view name) const {
  TCdxTag* found = nullptr;
  for (TIndexTag* tag : Tags) {
    if (SameAsciiIgnoringCase(tag->TagName, name)) found = static_cast<TCdxTag*>(tag);
  }
  return found;
}

// Tags owns the tag returned. The name and the expressions are checked before the directory
// changes, so a bad definition leaves an old tag of the same name in place.
TIndexTag* TCdxFile::AddTag(std::string_view name, std::string_view keyExpr,
                            std::string_view forExpr, bool ascending, bool unique) {
  if (!TagDirectory) return nullptr;
  const std::string n = UpperCase(TrimRightStr(TrimLeftStr(name)));
  if (n.empty() || n.size() > static_cast<size_t>(TagDirectory->KeyLength)) {
    ReportError(kErrBadDefinition, kSubCdxTagName, n.empty() ? FileName : n);
    return nullptr;
  }
  auto tag = TCdxTag::Init(this, n, -1);
  if (!tag) return nullptr;
  tag->Collation = NewTagCollation;
  if (!tag->Define(n, keyExpr, forExpr, ascending, unique)) {
    tag->HeaderDirty = false;  // its pages stay unused
    return nullptr;
  }
  if (TCdxTag* old = FindTag(n)) {
    // An old tag that could not be built again is not replaced: the call ends here, with its
    // directory entry untouched.
    if (const std::string why = old->Unbuildable(); !why.empty()) {
      tag->HeaderDirty = false;
      ReportError(kErrBadDefinition, kSubCdxCollation, n + ": " + why);
      return nullptr;
    }
    TagDirectory->Reset(false);
    // The key as stored: a name stored in lower case is listed upper-cased.
    if (TagDirectory->Seek(old->DirectoryKey, old->HeaderPos) > 0 && TagDirectory->Path()) {
      // The entry was sought by key and header position together, so another entry with the same
      // name is not deleted by mistake.
      TagDirectory->Root->DeleteCurrent();
    }
    const bool removed = TagDirectory->Flush();
    (void)old->Flush();  // the old tag's pages are abandoned either way
    Tags.Free(old);      // its pages stay in the file, never reused
    if (!removed) return nullptr;
  }
  tag->DirectoryKey = n;
  TCdxTag* added = tag.get();
  Tags.Insert(std::move(tag));
  const bool listed = TagDirectory->AddKey(n, added->HeaderPos, 0);
  if (TagDirectory->Root) TagDirectory->Root->Dirty = true;
  // The result of AddKey is tested after the flush, so whatever changed in the directory is
  // written even when the key was not added.
  if (!TagDirectory->Flush() || !listed) return nullptr;
  return added;
}

// Gives kNoPage on failure; WriteSplitNode tests for it before it splits anything.
int32_t TCdxFile::AllocPage() {
  return TakeNextPage(kCdxPageSize, kFileLimit);
}

int64_t TCdxFile::ResetNextPage() {
  return NextPageAtEnd(kCdxPageSize, 1);
}

// Page numbers are byte offsets. One that is not a multiple of the page size is passed on as -1
// rather than rounded to a neighbouring page.
bool TCdxFile::ReadPage(int32_t page, void* buffer, uint32_t size) {
  return ReadPageAt(page % kCdxPageSize == 0 ? PageValue(page) : -1, buffer, size);
}

bool TCdxFile::WritePage(int32_t page, const void* buffer, uint32_t size) {
  return WritePageAt(page % kCdxPageSize == 0 ? PageValue(page) : -1, buffer, size);
}

bool TCdxFile::ReadChangeMarks(std::string& marks) {
  marks.assign(kCdxChangeMarksSize, '\0');
  return ReadAt(kCdxChangeMarks, marks.data(), kCdxChangeMarksSize);
}

bool TCdxFile::Reindex() {
  if (!TagDirectory || Owner == nullptr) return false;
  return RebuildFiles({this}, BuildJobs());
}

// Looks at all tags before StartRebuild truncates the file, so one tag that cannot be built stops
// the rebuild while the old trees still exist.
bool TCdxFile::PrepareRebuild() {
  if (!TagDirectory || Owner == nullptr) return false;
  for (TIndexTag* tag : Tags) {
    if (const std::string why = tag->Unbuildable(); !why.empty()) {
      ReportError(kErrBadDefinition, kSubCdxCollation, tag->TagName + ": " + why);
      return false;
    }
  }
  for (TIndexTag* tag : Tags)
    if (!CheckExpressions(*tag)) return false;
  return true;
}

// Without an owner the second object cannot become a production index or touch the table's header.
std::unique_ptr<TIndexFile> TCdxFile::OpenToWalk() {
  return TCdxFile::Init(nullptr, FileName, 0);  // read only
}

int64_t TCdxFile::RebuildKeep() const {
  return kCdxNewFileSize;
}

// Cuts the file back to the directory's header and an empty root leaf; the tags are then added
// again one by one by FinishTag.
bool TCdxFile::StartRebuild() {
  bool ok = Truncate(kCdxNewFileSize);
  // Set by hand to the new end, so the first page allocated follows the directory's root directly.
  NextPage = kCdxNewFileSize;

  uint8_t page[kCdxPageSize];
  MakeEmptyLeaf(page, TagDirectory->KeyLength, kCdxAttrRoot | kCdxAttrLeaf);
  ok = ok && WritePage(kCdxDirectoryRoot, page, kCdxPageSize);
  TagDirectory->RootPage = kCdxDirectoryRoot;
  TagDirectory->HeaderDirty = true;
  // The pages the free list named are gone.
  const uint8_t none[4] = {};
  ok = ok && WriteAt(kCdxHdrFreeList, none, sizeof none);
  return ok && TagDirectory->WriteHeader();
}

// The builder may be null, as for a tag without an owner table; FinishTag passes that on and gets
// an empty root leaf.
std::unique_ptr<TKeySorter> TCdxFile::TagBuilder(TIndexTag& tag, bool& negate) {
  negate = false;
  return MakeCdxBuilder(static_cast<TCdxTag&>(tag));
}

bool TCdxFile::FinishTag(TIndexTag& t, TKeySorter* builder) {
  auto& tag = static_cast<TCdxTag&>(t);
  tag.HeaderPos = -1;  // new header pages
  if (!tag.OpenHeader(kCdxHeaderSize / kCdxPageSize)) return false;
  // Each step runs only if the one before succeeded, so the directory never lists a tag whose
  // header or tree could not be written.
  const bool ok = tag.WriteHeader() && FinishCdxTag(tag, static_cast<TCdxBuilder*>(builder)) &&
                  TagDirectory->AddKey(tag.TagName, tag.HeaderPos, 0);
  tag.DirectoryKey = tag.TagName;
  return ok;
}

bool TCdxFile::EndRebuild() {
  return TagDirectory->Flush();
}

// Puts page at the front of the free list. With the head at 3072, freeing 5120 writes 3072 into
// the first 4 bytes of page 5120 and then makes 5120 the head. The page is written first, so a
// failure between the two writes leaves the old list intact.
bool TCdxFile::FreePage(int32_t page) {
  uint8_t buf[kCdxPageSize] = {};
  if (!ReadWholePage(0, buf, kCdxHdrFreeList + 4, kSubCdxPageOffset)) return false;
  std::memmove(buf, buf + kCdxHdrFreeList, 4);
  // Clears the rest of the file header that was read into buf, so the freed page holds nothing but
  // its link.
  std::memset(buf + 4, 0, kCdxHdrFreeList);
  // An empty list may be -1 in files of other writers; the list ends in 0.
  if (GetLe32(buf) == 0xFFFFFFFFu) PutLe32(buf, 0);
  if (!WritePage(page, buf, kCdxPageSize)) return false;
  uint8_t head[4];
  PutLe32(head, static_cast<uint32_t>(page));
  return WriteAt(kCdxHdrFreeList, head, sizeof head);
}

bool TCdxFile::MoveChangeMarks() {
  uint8_t head[kCdxHdrFreeList + 8];
  if (!ReadWholePage(0, head, sizeof head, kSubCdxPageOffset)) return false;
  uint8_t* counter = head + kCdxHdrFreeList + 4;
  // The counter is big-endian, unlike the free list head before it: bytes 00 00 00 FF become 00 00
  // 01 00. After the highest value it wraps to 0.
  PutBe32(counter, GetBe32(counter) + 1);
  return WriteAt(kCdxHdrFreeList + 4, counter, 4);
}

TPageGeometry TCdxFile::Geometry() const {
  TPageGeometry g;
  g.Unit = 1;
  g.Align = kCdxPageSize;
  g.Size = kCdxPageSize;
  g.CountedLeaves = false;  // compressed leaves: capacity depends on the keys
  g.SiblingLinks = true;
  return g;
}

void TCdxFile::MarkOwnBytes(const std::function<void(int64_t offset, int64_t size)>& mark) {
  mark(0, kCdxHeaderSize);  // the directory's header
  for (TIndexTag* tag : Tags) mark(tag->HeaderPos, kCdxHeaderSize);
  // The free list that other programs keep of the pages they released.
  const int64_t size = FileSize();
  uint8_t link[4];
  if (size < kCdxHeaderSize || !ReadAt(kCdxHdrFreeList, link, sizeof link)) return;
  int64_t page = GetLe32(link);
  // At most as many steps as the file has pages, so a list that runs in a circle ends. Both 0 and
  // -1 mark the end of the list.
  for (int64_t n = size / kCdxPageSize; n > 0 && page > 0 && page != PageValue(kNoPage); --n) {
    if (page % kCdxPageSize != 0 || page + kCdxPageSize > size) return;
    mark(page, kCdxPageSize);
    if (!ReadAt(page, link, sizeof link)) return;
    page = GetLe32(link);
  }
}

}  // namespace keyscope
