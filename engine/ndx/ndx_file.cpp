// The NDX file: its one tag, block allocation, Zap and Reindex.
#include <memory>
#include <string>

#include "engine/base/errors.h"
#include "engine/base/platform.h"
#include "engine/base/text.h"
#include "engine/ndx/ndx.h"

namespace keyscope {

namespace {

std::string CleanName(std::string_view name) {
  size_t b = 0, e = name.size();
  while (b < e && (name[b] == ' ' || name[b] == '"')) ++b;
  while (e > b && (name[e - 1] == ' ' || name[e - 1] == '"')) --e;
  return std::string(name.substr(b, e - b));
}

}  // namespace

TNdxFile::TNdxFile(TTableFile* owner, std::string_view name, uint8_t mode)
    : TIndexFile(owner, name, mode) {}

std::unique_ptr<TNdxFile> TNdxFile::Init(TTableFile* owner, std::string_view name, uint8_t mode) {
  std::string path = AddDefaultExtension(CleanName(name), ".NDX");
  std::unique_ptr<TNdxFile> file(new TNdxFile(owner, path, mode));
  if (!file->Initialized()) return nullptr;
  file->Scheme = LockSchemeFor("NDX", file->Context().Settings);
  // What the open reads, it reads as one state of the file.
  TIndexLock reading(*file, false);
  if (!reading.Held()) return nullptr;
  if (mode == kModeCreate) {
    file->NextPage = 0;
    return file;
  }
  std::string tagName = NameOf(file->FileName);
  std::string::size_type dot = tagName.rfind('.');
  if (dot != std::string::npos && dot > 0) tagName.resize(dot);
  tagName = UpperCase(tagName);
  if (tagName.size() > static_cast<size_t>(kNdxMaxTagName)) tagName.resize(kNdxMaxTagName);
  std::unique_ptr<TNdxTag> tag = TNdxTag::Init(file.get(), tagName, 0);
  if (!tag) return nullptr;
  file->Tags.Insert(std::move(tag));
  file->ResetNextPage();
  return file;
}

TNdxFile::~TNdxFile() {
  ReleaseTags();
}

TNdxTag* TNdxFile::Tag() const {
  return TagCount() > 0 ? static_cast<TNdxTag*>(TagAt(0)) : nullptr;
}

TIndexTag* TNdxFile::AddTag(std::string_view name, std::string_view keyExpr,
                            std::string_view forExpr, bool ascending, bool unique) {
  if (TagCount() > 0) {
    ReportError(kErrBadDefinition, kSubNdxHasTag, FileName);
    return nullptr;
  }
  NextPage = 0;
  std::unique_ptr<TNdxTag> made = TNdxTag::Init(this, name, -1);
  if (!made) return nullptr;
  TNdxTag* tag = made.get();
  Tags.Insert(std::move(made));
  if (!tag->Define(name, keyExpr, forExpr, ascending, unique)) {
    tag->HeaderDirty = false;  // a refused definition leaves no header behind
    Tags.Free(tag);
    NextPage = -1;
    return nullptr;
  }
  return tag;
}

int32_t TNdxFile::AllocPage() {
  const int32_t block = TakeNextPage(1, kFileLimit / kNdxBlockSize);
  // The header's block count must follow every new block, or another
  // program would hand out the same block again.
  if (TNdxTag* tag = Tag(); tag != nullptr && block >= 0) tag->HeaderDirty = true;
  return block;
}

int64_t TNdxFile::ResetNextPage() {
  return NextPageAtEnd(kNdxBlockSize, kNdxBlockSize);
}

bool TNdxFile::ReadPage(int32_t page, void* buffer, uint32_t size) {
  return ReadPageAt(PageValue(page) * kNdxBlockSize, buffer, size);
}

bool TNdxFile::WritePage(int32_t page, const void* buffer, uint32_t size) {
  return WritePageAt(PageValue(page) * kNdxBlockSize, buffer, size);
}

bool TNdxFile::ZapLocked() {
  TNdxTag* tag = Tag();
  if (!tag->Flush() || !Truncate(2 * kNdxBlockSize)) return false;
  tag->RootPage = 1;
  tag->HeaderDirty = true;
  NextPage = 2;
  if (!tag->WriteHeader()) return false;
  uint8_t empty[kNdxBlockSize] = {};
  return WritePage(1, empty, kNdxBlockSize);
}

bool TNdxFile::Zap() {
  if (Tag() == nullptr || !LockAll()) return false;
  // The emptied file replaces the old one whole, or not at all.
  bool ok = Tag()->Flush() && Replace(2 * kNdxBlockSize, [this] { return ZapLocked(); });
  return Unlock() && ok;
}

bool TNdxFile::Reindex() {
  TNdxTag* tag = Tag();
  if (tag == nullptr || Owner == nullptr || !CheckExpressions(*tag)) return false;
  ReadTieOrder(*tag);
  if (!LockAll()) return false;
  // One lock from the start to the end: no other program writes between
  // emptying the file and building it again. The build goes into a new file
  // that replaces the old one only when complete.
  bool ok = tag->Flush() && Replace(2 * kNdxBlockSize, [this, tag] {
              if (!ZapLocked()) return false;
              NextPage = 1;
              return tag->BuildFromTable();
            });
  return Unlock() && ok;
}

TPageGeometry TNdxFile::Geometry() const {
  TPageGeometry g;
  g.Unit = kNdxBlockSize;
  g.Align = kNdxBlockSize;
  g.Size = kNdxBlockSize;
  return g;
}

bool TNdxFile::FreePage(int32_t page) {
  const uint8_t zero[kNdxBlockSize] = {};
  return WritePage(page, zero, kNdxBlockSize);
}

std::string TNdxFile::UnreachedPagesNormal(const std::vector<int64_t>& offsets) {
  uint8_t block[kNdxBlockSize];
  for (int64_t offset : offsets) {
    if (!ReadAt(offset, block, kNdxBlockSize)) return {};
    for (uint8_t b : block)
      if (b != 0) return {};
  }
  return "they are zeroed blocks, which key deletions leave (the format keeps no list of free "
         "blocks)";
}

void TNdxFile::MarkOwnBytes(const std::function<void(int64_t offset, int64_t size)>& mark) {
  mark(0, kNdxBlockSize);  // the header block
}

}  // namespace keyscope
