// The seek page cache: runs of pages read in one transfer, kept until the
// files change or the bound is passed.
#include "engine/core/page_cache.h"

#include <algorithm>

#include "engine/core/disk_file.h"
#include "engine/core/platform.h"

namespace keyscope {

struct TPageCache::TRun {
  uint8_t Bytes[kCacheRun];
};

static_assert(kCacheRun / kCacheUnit <= 64, "one bit a unit");

TPageCache::TPageCache() = default;
TPageCache::~TPageCache() {
  FreeLargeBuffer(arena_, arenaBytes_);
}

void TPageCache::Clear() {
  for (TSlot& slot : runs_) {
    if (slot.Run != nullptr && spare_.size() < 64) spare_.push_back(std::move(slot.Run));
  }
  runs_.clear();
  parents_.clear();
  order_.clear();
  kept_ = 0;
  fileSize_ = -1;
  inArena_ = false;
}

bool TPageCache::Begin() {
  const uint64_t now = FileChangeCount();
  if (now != stamp_) {
    stamp_ = now;
    Clear();
    return true;
  }
  while (kept_ * kCacheRun > kPageCacheBytes && !order_.empty()) {
    TSlot& slot = runs_[order_.front()];
    order_.pop_front();
    if (slot.Run != nullptr && spare_.size() < 64) spare_.push_back(std::move(slot.Run));
    slot.Run.reset();
    slot.Bytes = nullptr;
    slot.Sound = 0;
    --kept_;
  }
  return false;
}

const uint8_t* TPageCache::Read(TDiskFile& file, int32_t page, uint32_t size, bool& sound) {
  sound = false;
  if (page < 0 || size == 0 || size > kCacheRun || size % kCacheUnit != 0 || page % kCacheUnit != 0)
    return nullptr;
  const uint32_t at = static_cast<uint32_t>(page) % kCacheRun;
  if (at + size > kCacheRun) return nullptr;
  const uint32_t index = static_cast<uint32_t>(page) / kCacheRun;
  TSlot* slot = index < runs_.size() ? &runs_[index] : nullptr;
  if (slot == nullptr || slot->Bytes == nullptr) {
    if (fileSize_ < 0) {
      ++file.QuietCount;
      fileSize_ = file.FileSize();
      --file.QuietCount;
      if (fileSize_ < 0) return nullptr;
      parents_.assign(static_cast<size_t>(fileSize_ / kCacheUnit) + 1, TPageParent{});
      const size_t whole = (static_cast<size_t>(fileSize_) + kCacheRun - 1) / kCacheRun * kCacheRun;
      if (OneBuffer && whole <= kPageCacheBytes) {
        if (whole > arenaBytes_) {
          FreeLargeBuffer(arena_, arenaBytes_);
          arena_ = static_cast<uint8_t*>(AllocLargeBuffer(whole));
          arenaBytes_ = arena_ != nullptr ? whole : 0;
        }
        inArena_ = arena_ != nullptr;
      }
    }
    const int64_t from = static_cast<int64_t>(index) * kCacheRun;
    if (from >= fileSize_) return nullptr;
    std::unique_ptr<TRun> fresh;
    uint8_t* into = nullptr;
    if (inArena_) {
      into = arena_ + from;
    } else {
      if (!spare_.empty()) {
        fresh = std::move(spare_.back());
        spare_.pop_back();
      } else {
        fresh.reset(new TRun);  // the read fills it
      }
      into = fresh->Bytes;
    }
    const auto length = static_cast<uint32_t>(std::min<int64_t>(kCacheRun, fileSize_ - from));
    ++file.QuietCount;
    const bool read = file.ReadAt(from, into, length) && file.LastCount == length;
    --file.QuietCount;
    if (!read) {
      if (fresh != nullptr && spare_.size() < 64) spare_.push_back(std::move(fresh));
      return nullptr;
    }
    if (runs_.size() <= index) runs_.resize(index + 1);
    for (uint32_t unit = 0; unit < length / kCacheUnit; ++unit)
      parents_[from / kCacheUnit + unit] = TPageParent{};
    slot = &runs_[index];
    slot->Run = std::move(fresh);
    slot->Bytes = into;
    slot->Sound = 0;
    order_.push_back(index);
    ++kept_;
  }
  if (static_cast<int64_t>(page) + size > fileSize_) return nullptr;
  return Found(*slot, at, size, sound);
}

void TPageCache::MarkSound(int32_t page) {
  const uint32_t index = static_cast<uint32_t>(page) / kCacheRun;
  if (index < runs_.size()) {
    runs_[index].Sound |= uint64_t{1} << (static_cast<uint32_t>(page) % kCacheRun / kCacheUnit);
  }
}

}  // namespace keyscope
