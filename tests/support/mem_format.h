// A page format that belongs to the tests: an index file and tag whose node
// pages are kept in memory as entry lists, so that the tree logic can be
// checked on its own, with every page image open to inspection.
//
// Pages split the way the formats split them while writing: a node holding
// more than MaxKeys entries writes its lower part (the larger half, at most
// MaxKeys entries) to a new page, tells the parent through SplitOff, and
// keeps going until the rest fits its own page. A new root becomes a branch
// when it is written. With EmptyLastBranchKey a branch page stores no key for
// its last entry, as the dBase formats do; the separator lives in the parent.
//
// The disk file itself exists (created in a scratch directory) but is never
// written: AllocPage, ReadNode, WriteNode and the header work on Pages and
// Headers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/table_file.h"
#include "engine/core/index_file.h"
#include "engine/core/index_node.h"
#include "engine/core/index_tag.h"

namespace keyscope::testing {

struct MemPage {
  uint8_t Type = kNodeLeaf;
  std::vector<TNodeEntry> Entries;
};

struct MemFormatOptions {
  int MaxKeys = 4;
  bool EmptyLastBranchKey = false;
  bool RecNoOrdered = false;
};

class TMemFile;

class TMemTag : public TIndexTag {
 public:
  // headerPos -1 allocates a header page (the tag is then defined by Define).
  TMemTag(TMemFile* file, std::string_view name, int32_t headerPos);
  ~TMemTag() override { Release(); }

  // Character keys lose their trailing blanks; other keys are taken as they are.
  std::string EncodeKey(std::string_view src) override {
    if (KeyType == 'C') {
      while (!src.empty() && src.back() == ' ') src.remove_suffix(1);
    }
    return std::string(src);
  }
  bool Define(std::string_view name, std::string_view keyExpr, std::string_view forExpr,
              bool ascending, bool unique) override;
  bool AddKey(std::string_view keyText, int32_t recNo, int32_t aux) override {
    return InsertKey(keyText, recNo, aux);
  }
  int32_t ReadRootPage() override;
  bool ReadNode(TIndexNode& node, int32_t page) override;
  bool WriteNode(TIndexNode& node, int32_t page) override;
  bool ReadHeader() override;
  bool WriteHeader() override;

  TMemFile& File() const;
};

class TMemFile : public TIndexFile {
 public:
  // Creates the (empty, never written) disk file at path.
  static std::unique_ptr<TMemFile> Create(const std::string& path, MemFormatOptions options,
                                          TTableFile* owner = nullptr) {
    std::unique_ptr<TMemFile> file(new TMemFile(owner, path, options));
    if (!file->Initialized()) return nullptr;
    return file;
  }
  ~TMemFile() override { ReleaseTags(); }

  TIndexTag* AddTag(std::string_view name, std::string_view keyExpr, std::string_view forExpr,
                    bool ascending, bool unique) override {
    auto tag = std::make_unique<TMemTag>(this, name, -1);
    if (!tag->Define(name, keyExpr, forExpr, ascending, unique)) return nullptr;
    TMemTag* result = tag.get();
    Tags.Insert(std::move(tag));
    return result;
  }
  int32_t AllocPage() override { return NextPage++; }
  int64_t ResetNextPage() override { return NextPage; }
  bool ReadPage(int32_t, void*, uint32_t) override { return false; }
  bool WritePage(int32_t, const void*, uint32_t) override { return false; }
  bool Reindex() override { return false; }
  // Pages live in memory: one reference step, no file bytes of their own.
  TPageGeometry Geometry() const override { return {1, 1, 1}; }
  void MarkOwnBytes(const std::function<void(int64_t, int64_t)>&) override {}

  MemFormatOptions Options;
  std::map<int32_t, MemPage> Pages;
  std::map<int32_t, int32_t> Headers;  // header page -> root page
  std::set<int32_t> FailingReads;      // ReadNode of these pages fails
  int PageReads = 0;
  int PageWrites = 0;
  int HeaderWrites = 0;
  int PathMisses = 0;  // node writes with an ancestor off the path (see WriteNode)

 private:
  TMemFile(TTableFile* owner, const std::string& path, MemFormatOptions options)
      : TIndexFile(owner, path, 15), Options(options) {
    RecNoOrdered = options.RecNoOrdered;
    NextPage = 1;
  }
  friend class TMemTag;
};

inline TMemTag::TMemTag(TMemFile* file, std::string_view name, int32_t headerPos)
    : TIndexTag(file, name, headerPos) {
  TypeCode = "MEM";
  MaxKeys = static_cast<int16_t>(file->Options.MaxKeys);
  if (headerPos == -1) {
    HeaderPos = file->AllocPage();
    HeaderDirty = true;
  } else {
    ReadHeader();
  }
}

inline TMemFile& TMemTag::File() const {
  return *static_cast<TMemFile*>(TagFile);
}

inline bool TMemTag::Define(std::string_view, std::string_view keyExpr, std::string_view forExpr,
                            bool ascending, bool unique) {
  StoreDefinition(keyExpr, forExpr, ascending, unique);
  RootPage = File().AllocPage();
  File().Pages[RootPage] = MemPage{};
  HeaderDirty = true;
  return WriteHeader();
}

inline int32_t TMemTag::ReadRootPage() {
  auto it = File().Headers.find(HeaderPos);
  return it == File().Headers.end() ? -1 : it->second;
}

inline bool TMemTag::ReadNode(TIndexNode& node, int32_t page) {
  TMemFile& file = File();
  ++file.PageReads;
  auto it = file.Pages.find(page);
  if (it == file.Pages.end() || file.FailingReads.count(page) != 0) return false;
  node.NodeType = it->second.Type;
  for (const TNodeEntry& e : it->second.Entries) node.AppendEntry(e.Ref, e.Aux, e.Key);
  return true;
}

inline bool TMemTag::WriteNode(TIndexNode& node, int32_t page) {
  TMemFile& file = File();
  // Formats find the right edge of the tree through the ancestors' CurIndex:
  // each must stand on the entry of the node below it.
  for (const TIndexNode* n = &node; n->Parent != nullptr; n = n->Parent) {
    const TIndexNode& up = *n->Parent;
    if (up.IndexOfPage(n->PageNo) >= 0 &&
        (up.CurIndex < 0 || up.CurIndex >= up.Count() || up.Entry(up.CurIndex).Ref != n->PageNo)) {
      ++file.PathMisses;
    }
  }
  const int count = node.Count();
  const int maxKeys = std::max(1, static_cast<int>(MaxKeys));
  auto image = [&](int from, int to) {
    MemPage out;
    out.Type = node.IsLeaf() ? kNodeLeaf : kNodeBranch;
    for (int i = from; i < to; ++i) out.Entries.push_back(node.Entry(i));
    if (!node.IsLeaf() && file.Options.EmptyLastBranchKey && !out.Entries.empty()) {
      out.Entries.back().Key.clear();
    }
    ++file.PageWrites;
    return out;
  };
  int start = 0;
  if (count > maxKeys) {
    int part = std::min(count - count / 2, maxKeys);
    while (count - start > maxKeys) {
      const int end = start + part;
      const int32_t newPage = file.AllocPage();
      const TNodeEntry& last = node.Entry(end - 1);
      node.SplitOff(newPage, last.Aux, last.Key);
      if (node.NodeType == kNodeNewRoot) node.NodeType = kNodeBranch;
      file.Pages[newPage] = image(start, end);
      start = end;
      part = maxKeys;
    }
  }
  if (node.NodeType == kNodeNewRoot) node.NodeType = kNodeBranch;
  file.Pages[page] = image(start, count);
  return true;
}

inline bool TMemTag::ReadHeader() {
  RootPage = ReadRootPage();
  HeaderDirty = false;
  return RootPage >= 0;
}

inline bool TMemTag::WriteHeader() {
  if (!HeaderDirty) return true;
  File().Headers[HeaderPos] = RootPage;
  ++File().HeaderWrites;
  HeaderDirty = false;
  return true;
}

}  // namespace keyscope::testing
