// Writing an MDX tag's B-tree bottom-up from sorted keys.
//
// The key sorter hands over the pairs in key order (the tag's in-memory key
// form, so that the tree is in the order searches use). Each pair goes into
// the leaf block being filled; a full block is written at once and enters the
// level above with its last key. Finish writes the partly filled block of
// every level from the bottom up, so the root is the last block written and
// every branch entry carries the highest key of the block it points to. Only
// one block per level is held in memory, and each block is written once.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/key_sorter.h"
#include "engine/mdx/mdx.h"

namespace keyscope {

class TMdxBuilder : public TKeySorter {
 public:
  // Sorts unique and in ascending order as asked; memory as for TKeySorter.
  // A descending build still delivers equal keys by ascending record number,
  // as the peer programs store them: the sorter always sorts ascending, and
  // SortKey reverses the order of the keys themselves.
  TMdxBuilder(TMdxTag& tag, bool unique, bool ascending, int64_t memory = -1);
  // Finishes the tree when Finish has not run.
  ~TMdxBuilder() override;

  // The text to offer the sorter for an in-memory key of type: shorter, in
  // the same order (the reverse one when descending). PlainKey turns it back.
  //   'D'  the trailing zero bytes dropped (all dates have one length);
  //   'N'  the digits packed two to a byte: 11 * a + b + 1, where b is the
  //        second digit + 1 or 0 when there is none (for negatives the
  //        digits are 9 - d and b is 10 when there is none), then 0xFF after
  //        a negative value.
  //   descending: every byte complemented, 0xFE and 0xFF escaped as FE 00 and
  //        FE 01, then an 0xFF end, so that a key sorts after its extensions.
  static std::string SortKey(char type, bool descending, std::string_view key);
  static std::string PlainKey(char type, bool descending, std::string_view sortKey);
  // SortKey('N', false, MdxNumericKey(bcd)) made straight from the packed
  // decimal of a numeric key text.
  static std::string NumericSortKey(const uint8_t bcd[kMdxNumericLength]);
  std::string SortKey(std::string_view key) const {
    return SortKey(Tag->KeyType, descending_, key);
  }
  // The stored packed decimal of an ascending numeric sorter's text, as
  // EncodeStored(PlainKey('N', false, sortKey)) gives it.
  static void NumericStored(std::string_view sortKey, uint8_t stored[kMdxNumericLength]);
  // The sorter's text for a key expression's value: SortKey(StoredKey), a
  // number's straight from its digits. Valid until the next call.
  std::string_view ValueSortKey(const TExprValue& value);
  // Bytes a number's sorter text takes at most (descending and escaped).
  static constexpr size_t kNumberTextBytes = 2 * (3 + kMdxDigits / 2) + 1;
  // ValueSortKey's text of a number whose value ExactDecimal gives as scaled
  // at decimals, into out; its length. Shares nothing, so any thread may
  // call it.
  static size_t ExactNumberText(int64_t scaled, int decimals, bool descending,
                                char out[kNumberTextBytes]);
  // SortKey(key), kept until the next call (out of the callers' fast paths).
  [[gnu::noinline]] std::string_view SortText(std::string_view key);
  // Places one sorted pair.
  void OutputKey(int32_t recNo, std::string_view key) override;
  // Writes what is left and sets the tag's RootPage (an empty leaf when no
  // key arrived). False when a block could not be written.
  [[nodiscard]] bool Finish();

  TTableFile* Table = nullptr;  // owner table of the tag's file (progress)
  TMdxTag* Tag = nullptr;
  std::vector<uint8_t> CurrentKey;  // a stored key going up a level (Finish)
  int32_t KeysWritten = 0;
  int32_t KeysExpected = 0;
  bool Finishing = false;
  int32_t NodeBlockSize = 0;
  // The block being filled at each level (level 0: leaves); empty = unused.
  std::array<std::vector<uint8_t>, kMaxTreeDepth> Levels;

 private:
  // The key bytes of the next entry of a level's block, ref stored in the
  // entry (a full block written first, its last key sent up); null when the
  // tree would grow too deep. Failures clear ok_.
  uint8_t* NextEntry(int level, int32_t ref);
  // Gives a level a block with room: a new one, or its full one written,
  // the block's last key sent up, and emptied.
  [[gnu::noinline]] void MakeRoom(int level);
  void AddToLevel(int level, int32_t ref, const uint8_t* key);
  size_t KeyBytes() const {
    return std::min(static_cast<size_t>(std::max<int16_t>(Tag->KeyLength, 0)),
                    static_cast<size_t>(kMdxMaxKeyLength));
  }
  // OutputKey's ascending text of a descending sorter's one.
  [[gnu::noinline]] std::string_view AscendingText(std::string_view key);
  [[nodiscard]] bool WriteLevel(std::vector<uint8_t>& block, int32_t page);
  // ValueSortKey through the stored key, kept out of its fast path.
  [[gnu::noinline]] std::string_view StoredSortKey(const TExprValue& value);
  bool descending_ = false;
  bool ok_ = true;
  std::string storedKey_;  // ValueSortKey's stored key, reused
  std::string sortKey_;    // SortText's text
  // ValueSortKey's text of a number: mark, exponent, ten digit pairs and a
  // negative's end, all escaped when descending, and the descending end.
  char sortText_[kNumberTextBytes] = {};
  std::string ascending_;  // OutputKey's descending text turned back
};

}  // namespace keyscope
