// Builds an NDX tag's whole tree from its owner table, bottom-up.
//
// Every record's key goes to the key sorter in its stored form (EncodeKey),
// so the sorted order is the order searches use; the sorted keys come back
// through OutputKey and are encoded into full pages, one 512-byte buffer per
// tree level (two on branch levels), each page written once.
// Pages take their blocks from the file's AllocPage in the order they are
// completed; the root is the last page written.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_set>

#include "engine/core/key_sorter.h"
#include "engine/ndx/ndx.h"

namespace keyscope {

constexpr int kNdxBuildLevels = 32;

class TNdxBuilder : public TKeySorter {
 public:
  // NDX trees are always ascending.
  TNdxBuilder(TNdxTag* tag, bool unique);
  ~TNdxBuilder() override = default;

  // One sorted key in stored form.
  void OutputKey(int32_t recNo, std::string_view key) override;
  // Writes the pages still being filled, from the leaves up, and sets the
  // tag's RootPage (an empty leaf when no key arrived). False when a page
  // could not be written.
  [[nodiscard]] bool Finish();

  TTableFile* Table = nullptr;  // the owner table, told of the progress
  TNdxTag* Tag = nullptr;
  int32_t KeysWritten = 0;
  int32_t KeysExpected = 0;  // the table's record count
  bool Finishing = false;

 private:
  [[nodiscard]] bool AddToLevel(int level, int32_t ref, const uint8_t* key);
  // The next entry of the level's page, counted and zero-filled; a full page
  // is written (or held, on a branch level) and enters the level above
  // first. Null when a page could not be written.
  uint8_t* NextEntry(int level);
  uint8_t* Entry(uint8_t* page, int index) const;
  [[nodiscard]] bool WriteLevelPage(int level, int32_t block, uint8_t* page);

  std::array<std::unique_ptr<uint8_t[]>, kNdxBuildLevels> levels_;  // null: not started
  // The last full branch page of a level, not yet written, and its block.
  std::array<std::unique_ptr<uint8_t[]>, kNdxBuildLevels> pending_;
  std::array<int32_t, kNdxBuildLevels> pendingBlock_{};
  TNdxPageForm form_;  // the tag's key form
 public:
  // Records whose number key is a negative zero: their leaf entries store
  // the sign, as xBase64 writes them, while they sort as 0.
  std::unordered_set<int32_t> NegativeZeros;

 private:
  bool failed_ = false;
};

}  // namespace keyscope
