// What a check keeps of a tag, in bounded memory (see check_memory.h).
#include "engine/core/check_memory.h"

#include <algorithm>
#include <cstring>

#include "engine/base/bytes.h"

namespace keyscope {

namespace {

// A noted pair in a spilled range: record number, key hash (little-endian).
constexpr size_t kPairBytes = 12;
// Pairs gathered per range before they are written.
constexpr size_t kPairsPerBlock = 4096;

void PutBe64(uint8_t* p, uint64_t v) {
  for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

}  // namespace

// ---- TEntryHashes -------------------------------------------------------

TEntryHashes::TEntryHashes(size_t memoryBytes)
    : limit_(std::max(kHashBlock, memoryBytes / sizeof(uint64_t) / kHashBlock * kHashBlock)) {}

void TEntryHashes::Push(uint64_t hash) {
  memory_.push_back(hash);
  // Past the limit, whole blocks go to the file as they fill.
  if (blocks_.empty() ? memory_.size() < limit_ : memory_.size() < kHashBlock) return;
  for (size_t at = 0; at + kHashBlock <= memory_.size(); at += kHashBlock) {
    const int64_t offset = file_.Append(memory_.data() + at, kHashBlock * sizeof(uint64_t));
    blocks_.push_back(offset);  // -1 when it failed (reported): reads give 0
  }
  memory_.clear();
  memory_.shrink_to_fit();
  memory_.reserve(kHashBlock);
}

uint64_t TEntryHashes::At(size_t i) {
  const size_t block = i / kHashBlock;
  if (block >= blocks_.size()) return memory_[i - blocks_.size() * kHashBlock];
  if (block != blockAt_) {
    block_.resize(kHashBlock);
    blockAt_ = block;
    if (blocks_[block] < 0 ||
        !file_.Read(blocks_[block], block_.data(), kHashBlock * sizeof(uint64_t)))
      std::fill(block_.begin(), block_.end(), 0);
  }
  return block_[i % kHashBlock];
}

// ---- TUniqueCheck -------------------------------------------------------

// Keys: the key hash (big-endian), then 0 for a value the index holds, 1
// and the key for a record without one, 2 for a record whose keys are other
// values.
TUniqueCheck::TUniqueCheck(int64_t memory) : TKeySorter(false, true, memory) {}

void TUniqueCheck::Held(uint64_t keyHash) {
  key_.assign(9, '\0');
  PutBe64(reinterpret_cast<uint8_t*>(key_.data()), keyHash);
  AddKey(0, key_);
}

void TUniqueCheck::Missing(int32_t recNo, uint64_t keyHash, std::string_view key) {
  key_.assign(9, '\1');
  PutBe64(reinterpret_cast<uint8_t*>(key_.data()), keyHash);
  key_.append(key);
  AddKey(recNo, key_);
}

void TUniqueCheck::Seen(int32_t recNo, uint64_t keyHash) {
  key_.assign(9, '\2');
  PutBe64(reinterpret_cast<uint8_t*>(key_.data()), keyHash);
  AddKey(recNo, key_);
}

bool TUniqueCheck::Finish() {
  if (Count > 0 && !Execute()) return false;
  EndGroup();
  std::sort(Missed.begin(), Missed.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  return true;
}

void TUniqueCheck::OutputKey(int32_t recNo, std::string_view key) {
  if (key.size() < 9) return;
  const std::string_view hash = key.substr(0, 8);
  if (!inGroup_ || hash != groupHash_) {
    EndGroup();
    inGroup_ = true;
    groupHash_.assign(hash);
  }
  if (key[8] == '\0') {
    groupHeld_ = true;
  } else if (groupRecNo_ == 0 || recNo < groupRecNo_) {
    // The first record with the value: reported when it has no key.
    groupRecNo_ = recNo;
    groupMissing_ = key[8] == '\1';
    groupKey_.assign(key.substr(9));
  }
}

void TUniqueCheck::EndGroup() {
  if (inGroup_ && !groupHeld_ && groupMissing_) Missed.emplace_back(groupRecNo_, groupKey_);
  inGroup_ = groupHeld_ = groupMissing_ = false;
  groupRecNo_ = 0;
}

// ---- THeld --------------------------------------------------------------

THeld::THeld(size_t records, bool unique, size_t memory) : records_(records) {
  constexpr size_t kSlotBytes = sizeof(uint64_t) + sizeof(uint16_t);
  span_ = std::max<size_t>(kPairsPerBlock, memory / kSlotBytes);
  if (records_ <= span_) span_ = std::max<size_t>(records_, 1);
  ranges_ = (records_ + span_ - 1) / span_;
  if (ranges_ == 0) ranges_ = 1;
  hash_.assign(span_, 0);
  count_.assign(span_, 0);
  if (ranges_ > 1) {
    pending_.resize(ranges_);
    written_.resize(ranges_);
  }
  if (unique) {
    // Two sets (the values held, the values seen) of about two slots a key.
    if (records_ * 4 * sizeof(uint64_t) <= memory / 2) {
      Keys.emplace(records_);
    } else {
      Unique = std::make_unique<TUniqueCheck>(static_cast<int64_t>(memory / 2));
    }
  }
}

void THeld::Hold(int32_t recNo, uint64_t keyHash) {
  if (recNo < 1 || static_cast<size_t>(recNo) >= records_) {
    Past.insert(recNo);
  } else if (ranges_ == 1) {
    Note(static_cast<size_t>(recNo), keyHash);
  } else {
    const size_t range = static_cast<size_t>(recNo) / span_;
    std::vector<uint8_t>& pending = pending_[range];
    if (pending.capacity() == 0) pending.reserve(kPairsPerBlock * kPairBytes);
    const size_t at = pending.size();
    pending.resize(at + kPairBytes);
    PutLe32(pending.data() + at, static_cast<uint32_t>(recNo));
    PutLe64(pending.data() + at + 4, keyHash);
    if (pending.size() == kPairsPerBlock * kPairBytes) {
      written_[range].push_back(file_.Append(pending.data(), pending.size()));
      pending.clear();
    }
  }
  if (Keys) Keys->Insert(keyHash);
  if (Unique) Unique->Held(keyHash);
}

bool THeld::Load(int32_t recNo) {
  if (ranges_ == 1) return true;
  const size_t range = static_cast<size_t>(recNo) / span_;
  if (range + 1 == loaded_) return true;
  loaded_ = range + 1;
  base_ = range * span_;
  std::fill(hash_.begin(), hash_.end(), 0);
  std::fill(count_.begin(), count_.end(), 0);
  std::vector<uint8_t> block(kPairsPerBlock * kPairBytes);
  auto replay = [&](const uint8_t* p, size_t bytes) {
    for (size_t at = 0; at < bytes; at += kPairBytes)
      Note(static_cast<size_t>(GetLe32(p + at)) - base_, GetLe64(p + at + 4));
  };
  bool ok = true;
  for (int64_t offset : written_[range]) {
    if (offset < 0 || !file_.Read(offset, block.data(), block.size())) {
      ok = false;
      continue;
    }
    replay(block.data(), block.size());
  }
  replay(pending_[range].data(), pending_[range].size());
  // A range is read once: what was written for it is no longer needed.
  std::vector<uint8_t>().swap(pending_[range]);
  return ok;
}

}  // namespace keyscope
