// The four index formats behind one table, for tests that run the same
// checks over every format: how to open or create a file, and what differs
// between them in ways a test has to know (equal-key order, where an empty
// date sorts, how a tag is found again after re-opening).
#pragma once

#include <cctype>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/table_file.h"
#include "engine/cdx/cdx.h"
#include "engine/core/index_file.h"
#include "engine/core/index_tag.h"
#include "engine/mdx/mdx.h"
#include "engine/ndx/ndx.h"
#include "engine/ntx/ntx.h"

namespace keyscope::testing {

constexpr uint8_t kOpenReadOnly = 0;
constexpr uint8_t kOpenCreate = kModeCreate;

struct IndexFormat {
  std::string Name;       // "NTX", "NDX", "MDX", "CDX"; "MDX512" for 512-byte MDX blocks
  std::string Extension;  // ".ntx", ...
  bool MultiTag = false;  // the file holds several tags (MDX, CDX)
  // Equal keys of a tag are kept in record-number order (otherwise in the
  // order they were inserted, a build giving record-number order).
  bool RecNoOrdered = false;
  // An empty date sorts before every real date (otherwise after them).
  bool EmptyDateFirst = false;
  // The Aux value a caller passes to InsertKey for a leaf entry.
  bool AuxIsRecNo = false;
  std::function<std::unique_ptr<TIndexFile>(TTableFile*, const std::string&, uint8_t)> Init;
  // A tag can hold a FOR expression (a 512-byte MDX tag header has no room).
  bool HoldsFor = true;
};

inline void PrintTo(const IndexFormat& f, std::ostream* os) {
  *os << f.Name;
}

inline std::vector<IndexFormat> IndexFormats() {
  std::vector<IndexFormat> out;
  // Blank dates are eight blanks, which sort before digits.
  out.push_back({"NTX", ".ntx", false, false, true, true,
                 [](TTableFile* owner, const std::string& path, uint8_t mode) {
                   return std::unique_ptr<TIndexFile>(TNtxFile::Init(owner, path, mode));
                 }});
  // The empty date is stored as a huge double.
  out.push_back({"NDX", ".ndx", false, false, false, false,
                 [](TTableFile* owner, const std::string& path, uint8_t mode) {
                   return std::unique_ptr<TIndexFile>(TNdxFile::Init(owner, path, mode));
                 }});
  out.push_back({"MDX", ".mdx", true, false, false, false,
                 [](TTableFile* owner, const std::string& path, uint8_t mode) {
                   return std::unique_ptr<TIndexFile>(TMdxFile::Init(owner, path, mode));
                 }});
  // dBase IV's smallest block size: one page per tag header and node.
  out.push_back({"MDX512", ".mdx", true, false, false, false,
                 [](TTableFile* owner, const std::string& path, uint8_t mode) {
                   return std::unique_ptr<TIndexFile>(
                       TMdxFile::Init(owner, path, mode, kMdxPageSize));
                 },
                 false});
  // The empty date is Julian day 0.
  out.push_back({"CDX", ".cdx", true, true, true, true,
                 [](TTableFile* owner, const std::string& path, uint8_t mode) {
                   return std::unique_ptr<TIndexFile>(TCdxFile::Init(owner, path, mode));
                 }});
  return out;
}

inline bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(a[i])) !=
        std::toupper(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The tag of that name (letter case ignored); a single-order file's one tag
// whatever its name. Null when there is none.
inline TIndexTag* FindTag(const IndexFormat& format, TIndexFile& file, std::string_view name) {
  if (!format.MultiTag) return file.TagCount() == 1 ? file.TagAt(0) : nullptr;
  for (int i = 0; i < file.TagCount(); ++i) {
    if (SameName(file.TagAt(i)->TagName, name)) return file.TagAt(i);
  }
  return nullptr;
}

#if defined(__SANITIZE_ADDRESS__)
#define KEYSCOPE_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEYSCOPE_SANITIZED 1
#endif
#endif

// Levels of the tree: the nodes on the path from the root to the first leaf.
inline int TreeDepth(TIndexTag& tag) {
  tag.Reset(false);
  if (tag.Move(kMoveFirst) == 0 || tag.Root == nullptr) return 0;
  int depth = 0;
  for (const TIndexNode* n = tag.Root.get(); n != nullptr; n = n->Child.get()) ++depth;
  return depth;
}

}  // namespace keyscope::testing
