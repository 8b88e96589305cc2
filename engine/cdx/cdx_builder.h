// Building CDX tags bottom-up from sorted keys.
//
// BuildTag reads every record of the owner table, evaluates the FOR and key
// expressions, and hands the stored keys to the key sorter; the sorter gives
// them back in order to TCdxBuilder, which encodes each key into the leaf
// page being filled as it arrives (TCdxLeafWriter) and packs the branch
// pages from left to right, one buffer per level, and never reads a page
// back. A page closes when the next key no longer fits (a leaf) or finds it
// full (a branch), as Harbour fills them; it is written once the next page of
// its level is allocated (its right sibling is then known) or at the end, so
// no page ever names a right sibling that is never written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/cdx/cdx.h"
#include "engine/core/key_sorter.h"

namespace keyscope {

// Levels beyond this do not arise: 32 levels of even two keys per branch
// hold more keys than a table has records.
constexpr size_t kCdxBuildLevels = 32;

class TCdxBuilder : public TKeySorter {
 public:
  // Keys of tag, for a table of table's record count (null: none).
  TCdxBuilder(TCdxTag& tag, TTableFile* table);

  // Receives the keys in order (stored form) and packs each into the leaves.
  void OutputKey(int32_t recNo, std::string_view key) override;
  // Writes every page still held and records the root. False when a page
  // could not be written (reported by the file layer) or the tree grew too
  // deep.
  [[nodiscard]] bool Finish();
  // Leaves the keys offered so far take at the least.
  int64_t LeastLeaves() const {
    const int64_t perLeaf = std::max(1, kCdxLeafAreaSize / layout_.EntryBytes);
    return (int64_t{Count} + perLeaf - 1) / perLeaf;
  }

  TCdxTag& Tag;
  TTableFile* Table;
  int32_t KeysWritten = 0;
  int32_t LastRecNo = 0;

 private:
  // Branch levels hold their entries; leaves are encoded as the keys come.
  struct Level {
    std::vector<TNodeEntry> current;  // the page being filled
    int32_t own = kCdxNoPage;         // its page, allocated with its first key
    int32_t left = kCdxNoPage;
  };

  void AddToLevel(size_t level, int32_t child, int32_t recNo, std::string_view key);
  void AddLeafKey(int32_t recNo, std::string_view key);
  // The leaf being filled is closed: it is written once its right sibling is
  // allocated.
  void CloseLeaf();
  // The closed leaf learns its right sibling and is written.
  void WriteFullLeaf(int32_t right);
  // A branch page.
  void WritePage(const std::vector<TNodeEntry>& entries, int32_t own, int32_t left, int32_t right,
                 bool root);

  TCdxKeyForm form_;
  TLeafLayout layout_;
  TCdxLeafWriter leaf_;
  int32_t leafOwn_ = kCdxNoPage;  // the leaf being filled, allocated with its first key
  int32_t leafLeft_ = kCdxNoPage;
  uint8_t fullLeaf_[kCdxPageSize];  // closed, waiting for its right sibling
  TCdxPageHeader fullLeafHeader_;
  int32_t fullLeafOwn_ = kCdxNoPage;
  bool hasFullLeaf_ = false;
  std::string lastKey_;  // the last key placed
  int branchLimit_ = 1;
  std::vector<Level> levels_;
  bool ok_ = true;
};

// Builds the tag's tree from the owner table (an empty root leaf without one)
// and writes its header. False when a page or the header could not be
// written or a record could not be read (reported by the file layer).
[[nodiscard]] bool BuildTag(TCdxTag& tag);
// BuildTag in two steps, for a rebuild that scans the table once for
// several tags (engine/core/rebuild.h): the builder for the tag's keys (null
// for the directory or without an owner table), and, once it holds them all,
// the tree from its sorted keys (an empty root leaf without a builder) and
// the header. FinishCdxTag is false as BuildTag.
std::unique_ptr<TCdxBuilder> MakeCdxBuilder(TCdxTag& tag);
[[nodiscard]] bool FinishCdxTag(TCdxTag& tag, TCdxBuilder* builder);
// An empty root leaf at a new page, recorded as the tag's RootPage. False
// when the page could not be written.
[[nodiscard]] bool WriteEmptyRoot(TCdxTag& tag);

}  // namespace keyscope
