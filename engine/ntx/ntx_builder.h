// Building an NTX tree bottom-up from sorted keys.
//
// Every record of the owner table yields one key (in the stored form of
// TNtxTag::EncodeKey, so the tree is in the order searches use); records
// failing the FOR expression are left out. The key sorter hands the keys back
// in order and TNtxBuilder fills one page per tree level, writing each page
// once, when it is full: a key arriving at a full leaf becomes the separator
// in the level above (or, when it is the last key, the leaf's own last key
// does, so that no leaf on the right edge is empty), and a full branch sends
// its last item up and keeps that item's child as its rightmost pointer. Finish writes the partly
// filled pages from the leaves up; the last page written is the root.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/core/key_sorter.h"
#include "engine/ntx/ntx.h"

namespace keyscope {

// Deepest tree the builder makes (one page per level in memory).
constexpr int kNtxBuildLevels = 32;

class TNtxBuilder : public TKeySorter {
 public:
  // A descending tag is built from high to low.
  // memory: the sorter's trie budget (-1: the SortMemory setting).
  TNtxBuilder(TNtxTag& tag, int64_t memory = -1);
  ~TNtxBuilder() override;

  // Receives the keys in order (stored form) and puts each into the leaves.
  void OutputKey(int32_t recNo, std::string_view key) override;
  // Writes the pages still being filled, from the leaves up, and sets the
  // tag's RootPage to the last one. False when a page could not be written
  // (reported by the file layer) or the tree grew too deep.
  [[nodiscard]] bool Finish();
  // Descending sorting orders equal keys by decreasing record number; a
  // non-unique descending build offers the record numbers negated so that
  // equal keys come in increasing record order, as Clipper-compatible
  // programs store them. OutputKey turns them back.
  bool NegatesRecNo() const { return negateRecNo_; }

  TTableFile* Table = nullptr;  // the owner table; receives progress calls
  TNtxTag* Tag = nullptr;
  int32_t KeysWritten = 0;
  int32_t ExpectedKeys = 0;  // the table's record count when the builder was made

 private:
  using Page = std::array<uint8_t, kNtxPageSize>;
  void Fresh(Page& page) const;
  void AddItem(int level, int32_t recNo, int32_t child, std::string_view key);
  void WriteAt(int32_t pos, const Page& page);
  uint8_t* Slot(Page& page, int k) const;

  std::string keyBuffer_;  // the current key padded to KeyLength
  std::array<std::unique_ptr<Page>, kNtxBuildLevels> levels_;
  bool held_ = false;  // a key after a full leaf, not yet placed
  int32_t heldRecNo_ = 0;
  std::string heldKey_;
  bool negateRecNo_ = false;
  bool ok_ = true;
};

// Fills the tag's (empty) tree from every record of the owner table and
// writes the header. NextPage must stand where the first new page goes.
[[nodiscard]] bool BuildNtxTree(TNtxTag& tag, int64_t memory = -1);
// The second half of BuildNtxTree, for a rebuild that scanned the table once
// for several tags (engine/core/rebuild.h): the tree from the builder's
// sorted keys, then the header.
[[nodiscard]] bool FinishNtxTree(TNtxTag& tag, TNtxBuilder& builder);

}  // namespace keyscope
