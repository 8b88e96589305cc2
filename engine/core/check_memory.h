// What a check keeps of a tag while it compares, in bounded memory.
//
// A check notes the hash of every leaf entry in tree order (to compare with
// a walk of the tag), and, against the table, what the index holds for each
// record: the hash of its key and how many keys it has; for a unique tag,
// which key values the index holds. Each is kept in memory while it fits in
// its share of the budget (SortMemory), and beyond that goes to a spill
// file (TSpillFile) and comes back as the comparison needs it:
//
// - the entry hashes in blocks of kHashBlock, read back one block at a time
//   in either direction;
// - the records' hashes and counts by ranges of record numbers as large as
//   the memory share holds: each (record number, hash) pair noted goes to
//   its range's block, and the comparison, which runs in record order, reads
//   one range after another into one pair of arrays;
// - a unique tag's key values, and the keys of records that have none in
//   the index, sorted together by the key sorter (which spills its runs):
//   a record without a key is a finding only when no entry holds its key
//   value and no earlier record has it.
//
// The comparison's findings are few in a sound file and kept as they come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/key_sorter.h"
#include "engine/core/spill_file.h"

namespace keyscope {

// A set of key hashes in one array (open addressing): a unique tag's keys
// while they fit in memory.
class THashSet {
 public:
  explicit THashSet(size_t expected) {
    size_t size = 16;
    while (size < expected * 2) size *= 2;
    slots_.assign(size, 0);
  }
  bool Contains(uint64_t h) const {
    h = h == 0 ? 1 : h;
    for (size_t i = h & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == h) return true;
      if (slots_[i] == 0) return false;
    }
  }
  void Insert(uint64_t h) {
    h = h == 0 ? 1 : h;
    if ((count_ + 1) * 2 > slots_.size()) Grow();
    if (Put(slots_, h)) ++count_;
  }

 private:
  static bool Put(std::vector<uint64_t>& slots, uint64_t h) {
    for (size_t i = h & (slots.size() - 1);; i = (i + 1) & (slots.size() - 1)) {
      if (slots[i] == h) return false;
      if (slots[i] == 0) {
        slots[i] = h;
        return true;
      }
    }
  }
  void Grow() {
    std::vector<uint64_t> bigger(slots_.size() * 2, 0);
    for (uint64_t h : slots_)
      if (h != 0) Put(bigger, h);
    slots_.swap(bigger);
  }
  std::vector<uint64_t> slots_;
  size_t count_ = 0;
};

// Entries of a spilled block of hashes.
constexpr size_t kHashBlock = size_t{1} << 12;

// The hash of every leaf entry, in tree order.
class TEntryHashes {
 public:
  explicit TEntryHashes(size_t memoryBytes);
  void Push(uint64_t hash);
  size_t Size() const { return blocks_.size() * kHashBlock + memory_.size(); }
  // The hash at i < Size(); 0 when it could not be read back (reported).
  uint64_t At(size_t i);

 private:
  size_t limit_;  // entries kept in memory before the first spill
  std::vector<uint64_t> memory_;
  TSpillFile file_;
  std::vector<int64_t> blocks_;  // offsets in file_
  std::vector<uint64_t> block_;  // the block read last
  size_t blockAt_ = SIZE_MAX;
};

// A unique tag's key values held, against the keys of records without one.
class TUniqueCheck final : public TKeySorter {
 public:
  explicit TUniqueCheck(int64_t memory);
  void Held(uint64_t keyHash);
  void Missing(int32_t recNo, uint64_t keyHash, std::string_view key);
  // A record with keys, none of them this value of its fields.
  void Seen(int32_t recNo, uint64_t keyHash);
  // Sorts; Missed then lists the records whose key value no entry holds,
  // the first record of each value, in record order. False after a report.
  [[nodiscard]] bool Finish();
  void OutputKey(int32_t recNo, std::string_view key) override;
  std::vector<std::pair<int32_t, std::string>> Missed;

 private:
  void EndGroup();
  std::string key_;
  std::string groupHash_;
  bool inGroup_ = false;
  bool groupHeld_ = false;
  bool groupMissing_ = false;
  int32_t groupRecNo_ = 0;
  std::string groupKey_;
};

// What the index holds, by record number.
class THeld {
 public:
  // records: record numbers 0 .. records-1 are noted; memory: bytes the
  // hashes and counts may take.
  THeld(size_t records, bool unique, size_t memory);
  size_t Records() const { return records_; }
  void Hold(int32_t recNo, uint64_t keyHash);
  // Fetches the record's slot ahead of its Hold (when kept in memory).
  void Prefetch(int32_t recNo) const {
    if (ranges_ == 1 && recNo >= 1 && static_cast<size_t>(recNo) < records_) {
      __builtin_prefetch(&count_[static_cast<size_t>(recNo)], 1);
      __builtin_prefetch(&hash_[static_cast<size_t>(recNo)], 1);
    }
  }
  // Makes the range of recNo (inside Records()) present, for CountOf and
  // HashOf; record numbers are asked in increasing order. False when a
  // spilled range could not be read back (reported).
  [[nodiscard]] bool Load(int32_t recNo);
  uint16_t CountOf(int32_t recNo) const { return count_[Slot(recNo)]; }
  uint64_t HashOf(int32_t recNo) const { return hash_[Slot(recNo)]; }

  std::set<int32_t> Past;  // record numbers outside the table
  // A unique tag's key values: in memory (Keys), or to be sorted (Unique).
  std::optional<THashSet> Keys;
  std::unique_ptr<TUniqueCheck> Unique;

 private:
  size_t Slot(int32_t recNo) const { return static_cast<size_t>(recNo) - base_; }
  void Note(size_t slot, uint64_t keyHash) {
    if (count_[slot] == 0) hash_[slot] = keyHash;
    if (count_[slot] < UINT16_MAX) ++count_[slot];
  }
  size_t records_;
  size_t span_;    // record numbers per range
  size_t ranges_;  // 1: everything in memory
  size_t base_ = 0;
  size_t loaded_ = 0;
  std::vector<uint64_t> hash_;   // of the key, by recNo - base_
  std::vector<uint16_t> count_;  // keys of the record (saturating)
  // Spilled ranges: pairs waiting in memory, and the blocks written.
  std::vector<std::vector<uint8_t>> pending_;
  std::vector<std::vector<int64_t>> written_;
  TSpillFile file_;
};

}  // namespace keyscope
