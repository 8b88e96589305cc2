// A minimal index file and tag for tests of the tag base and the evaluator:
// the slots do nothing except count header writes.
#pragma once

#include <string>
#include <string_view>

#include "engine/core/index_file.h"
#include "engine/core/index_tag.h"

namespace keyscope::testing {

// Makes the abstract index file and tag usable without any page storage, so that tests exercise
// only what the base classes and the evaluator do. Page slots return zero or failure, and
// EncodeKey returns the key text as it is. Define passes its arguments to StoreDefinition, while
// the two header slots work on HeaderDirty alone.
class TestIndexFile : public TIndexFile {
 public:
  // Mode 15 creates the file.
  TestIndexFile(TTableFile* owner, std::string_view path, uint8_t mode = 15)
      : TIndexFile(owner, path, mode) {}
  // Done here because, once the base destructor runs, virtual calls no longer reach this class.
  ~TestIndexFile() override { ReleaseTags(); }
  TIndexTag* AddTag(std::string_view, std::string_view, std::string_view, bool, bool) override {
    return nullptr;
  }
  int32_t AllocPage() override { return 0; }
  int64_t ResetNextPage() override { return 0; }
  bool ReadPage(int32_t, void*, uint32_t) override { return false; }
  bool WritePage(int32_t, const void*, uint32_t) override { return false; }
  bool Reindex() override { return false; }
  TPageGeometry Geometry() const override { return {}; }
  void MarkOwnBytes(const std::function<void(int64_t, int64_t)>&) override {}
};

class TestTag : public TIndexTag {
 public:
  // The counter stays the caller's and must outlive the tag; null means no counting.
  TestTag(TIndexFile* file, std::string_view name, int* headerWrites = nullptr)
      : TIndexTag(file, name, 0), headerWrites_(headerWrites) {}
  ~TestTag() override { Release(); }
  std::string EncodeKey(std::string_view src) override { return std::string(src); }
  bool Define(std::string_view, std::string_view keyExpr, std::string_view forExpr, bool ascending,
              bool unique) override {
    StoreDefinition(keyExpr, forExpr, ascending, unique);
    return true;
  }
  bool AddKey(std::string_view, int32_t, int32_t) override { return false; }
  int32_t ReadRootPage() override { return 0; }
  bool ReadNode(TIndexNode&, int32_t) override { return false; }
  bool WriteNode(TIndexNode&, int32_t) override { return false; }
  bool ReadHeader() override {
    HeaderDirty = false;
    return true;
  }
  bool WriteHeader() override {
    // Counts only when something was changed; a repeated call finds the flag cleared and adds
    // nothing.
    if (HeaderDirty && headerWrites_) ++*headerWrites_;
    HeaderDirty = false;
    return true;
  }

 private:
  int* headerWrites_;
};

}  // namespace keyscope::testing
