// The NTX file: its one order, page allocation, Zap and Reindex.
#include <memory>

#include "engine/base/bytes.h"
#include "engine/base/errors.h"
#include "engine/base/platform.h"
#include "engine/base/text.h"
#include "engine/core/build_scan.h"
#include "engine/core/key_sorter.h"
#include "engine/core/rebuild.h"
#include "engine/ntx/ntx.h"
#include "engine/ntx/ntx_builder.h"

namespace keyscope {

namespace {}  // namespace

TNtxFile::TNtxFile(TTableFile* owner, std::string_view name, uint8_t mode)
    : TIndexFile(owner, name, mode) {}

// Strips blanks and double quotes from both ends of the name, adds .NTX where no extension is
// given, and opens the file. Returns null on failure; the unique_ptr then closes what was opened.
// A file in create mode comes back without a tag, since it has no header to read until AddTag
// defines the order.
std::unique_ptr<TNtxFile> TNtxFile::Init(TTableFile* owner, std::string_view name, uint8_t mode) {
  auto clean = [](char c) { return c == ' ' || c == '"'; };
  while (!name.empty() && clean(name.front())) name.remove_prefix(1);
  while (!name.empty() && clean(name.back())) name.remove_suffix(1);
  std::string path = AddDefaultExtension(std::string(name), ".NTX");
  std::unique_ptr<TNtxFile> file(new TNtxFile(owner, path, mode));
  if (!file->Initialized()) return nullptr;
  // The locking scheme has to be known before the read lock below is taken.
  file->Scheme = LockSchemeFor("NTX", file->Context().Settings);
  // What the open reads, it reads as one state of the file.
  TIndexLock reading(*file, false);
  if (!reading.Held()) return nullptr;
  if (mode == kModeCreate) {
    file->NextPage = 0;
    return file;
  }
  std::unique_ptr<TNtxTag> tag = TNtxTag::Init(file.get(), file->OrderName(), 0);
  if (tag == nullptr) return nullptr;
  file->Tags.Insert(std::move(tag));
  file->NextPage = file->ResetNextPage();
  return file;
}

TNtxFile::~TNtxFile() {
  ReleaseTags();
}

// The order is named after its file, in capitals and without the last extension: cust.a.ntx gives
// CUST.A. A dot in first place is part of the name, so that the result is not empty.
std::string TNtxFile::OrderName() const {
  std::string name = NameOf(FileName);
  std::string::size_type dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0) name.erase(dot);
  return UpperCase(name);
}

TNtxTag* TNtxFile::Tag() const {
  return TagCount() > 0 ? static_cast<TNtxTag*>(TagAt(0)) : nullptr;
}

// An NTX file holds one order, so a second call is refused. The name argument is not used for the
// tag, which takes OrderName; a refused definition leaves the file without a tag again.
TIndexTag* TNtxFile::AddTag(std::string_view name, std::string_view keyExpr,
                            std::string_view forExpr, bool ascending, bool unique) {
  if (TagCount() > 0) {
    ReportError(kErrBadDefinition, kSubNtxDefOneTag, FileName);
    return nullptr;
  }
  NextPage = 0;
  std::unique_ptr<TNtxTag> made = TNtxTag::Init(this, OrderName(), -1);
  if (made == nullptr) return nullptr;
  TNtxTag* tag = made.get();
  Tags.Insert(std::move(made));
  if (!tag->Define(name, keyExpr, forExpr, ascending, unique)) {
    tag->HeaderDirty = false;  // nothing of a refused order is written
    Tags.Free(tag);
    return nullptr;
  }
  return tag;
}

int32_t TNtxFile::AllocPage() {
  return TakeNextPage(kNtxPageSize, kFileLimit);
}

int64_t TNtxFile::ResetNextPage() {
  return NextPageAtEnd(kNtxPageSize, 1);
}

bool TNtxFile::ReadPage(int32_t page, void* buffer, uint32_t size) {
  return ReadPageAt(PageValue(page), buffer, size);
}

bool TNtxFile::WritePage(int32_t page, const void* buffer, uint32_t size) {
  return WritePageAt(PageValue(page), buffer, size);
}

// The two bytes are the version counter that WriteHeader and MoveVersion step, so a changed value
// tells that the file was written since.
bool TNtxFile::ReadChangeMarks(std::string& marks) {
  marks.assign(2, '\0');
  return ReadAt(kNtxHdrVersion, marks.data(), 2);
}

bool TNtxFile::Zap() {
  TNtxTag* tag = Tag();
  if (tag == nullptr) return true;
  if (!LockAll()) return false;
  // The emptied file replaces the old one whole, or not at all.
  bool ok = tag->Flush() && Replace(2 * kNtxPageSize, [tag] { return tag->ZapTree(); });
  // Unlock stands first so that the lock is released even when the flush or the replacement
  // failed.
  return Unlock() && ok;
}

bool TNtxFile::Reindex() {
  TNtxTag* tag = Tag();
  if (tag == nullptr) return true;
  if (Owner == nullptr) {
    ReportError(kErrBadDefinition, kSubNtxNoTable, FileName);
    return false;
  }
  return RebuildFiles({this}, BuildJobs());
}

// Unlike Reindex, which has nothing to do and succeeds without a tag, this reports false: a
// rebuild needs both an order and a table to take keys from.
bool TNtxFile::PrepareRebuild() {
  TNtxTag* tag = Tag();
  if (tag == nullptr || Owner == nullptr) return false;
  return CheckExpressions(*tag);
}

// The two pages are the header and the single empty root, the size ZapTree cuts the file to.
int64_t TNtxFile::RebuildKeep() const {
  return 2 * kNtxPageSize;
}

bool TNtxFile::StartRebuild() {
  // Built into a new file that replaces the old one only when complete.
  if (!Tag()->ZapTree()) return false;
  // ZapTree leaves NextPage behind its empty root. Set back by one page, it lets the first page of
  // the new tree overwrite that root, which would otherwise stay in the file unused.
  NextPage = kNtxPageSize;
  return true;
}

std::unique_ptr<TKeySorter> TNtxFile::TagBuilder(TIndexTag& tag, bool& negate) {
  auto builder = std::make_unique<TNtxBuilder>(static_cast<TNtxTag&>(tag));
  negate = builder->NegatesRecNo();
  return builder;
}

// The cast relies on TagBuilder having made the sorter; a null builder counts as failure.
bool TNtxFile::FinishTag(TIndexTag& tag, TKeySorter* builder) {
  return builder != nullptr &&
         FinishNtxTree(static_cast<TNtxTag&>(tag), *static_cast<TNtxBuilder*>(builder));
}

TPageGeometry TNtxFile::Geometry() const {
  TPageGeometry g;
  // Page references are byte offsets, hence a unit of 1, and they fall on multiples of the page
  // size.
  g.Unit = 1;
  g.Align = kNtxPageSize;
  g.Size = kNtxPageSize;
  return g;
}

void TNtxFile::MarkOwnBytes(const std::function<void(int64_t offset, int64_t size)>& mark) {
  mark(0, kNtxPageSize);  // the header page
  MarkFreeList(mark);
}

// Follows the chain ReleaseNode builds: the header names the first free page, and the child field
// of slot 0 in a free page names the next, 0 ending the list. A bad reference or failed read stops
// the walk, with the pages before it already marked.
void TNtxFile::MarkFreeList(const std::function<void(int64_t offset, int64_t size)>& mark) {
  const int64_t size = FileSize();
  uint8_t link[4];
  if (size < kNtxPageSize || !ReadAt(kNtxHdrFreeList, link, sizeof link)) return;
  int64_t page = GetLe32(link);
  const TNtxTag* tag = Tag();
  if (tag == nullptr) return;
  uint8_t buf[kNtxPageSize];
  // At most one step a page: a list that runs in a circle ends.
  for (int64_t n = size / kNtxPageSize; n > 0 && page > 0; --n) {
    if (!IsNtxPageRef(page) || page + kNtxPageSize > size) return;
    if (!ReadAt(page, buf, sizeof buf)) return;
    mark(page, kNtxPageSize);
    const int slot = GetLe16(buf + kNtxPgOffsets);
    // The slot offset comes from the page itself, so it is checked before the link is read through
    // it.
    if (slot + kNtxItemOverhead > kNtxPageSize) return;
    page = GetLe32(buf + slot + kNtxItemChild);
  }
}

bool TNtxFile::MoveChangeMarks() {
  TNtxTag* tag = Tag();
  return tag == nullptr || tag->MoveVersion();
}

}  // namespace keyscope
