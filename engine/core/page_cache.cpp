// The seek page cache: runs of pages read in one transfer, kept until the
// files change or the bound is passed.
#include "engine/core/page_cache.h"

#include <algorithm>

#include "engine/core/disk_file.h"

namespace keyscope {

struct TPageCache::TRun {
  uint8_t Bytes[kCacheRun];
  TCachedPage Pages[kCacheRun / kCacheUnit];
  uint32_t Length = 0;
};

TPageCache::TPageCache() = default;
TPageCache::~TPageCache() = default;

void TPageCache::Clear() {
  for (auto& run : runs_) {
    if (run != nullptr && spare_.size() < 64) spare_.push_back(std::move(run));
  }
  runs_.clear();
  order_.clear();
  kept_ = 0;
  fileSize_ = -1;
}

bool TPageCache::Begin() {
  const uint64_t now = FileChangeCount();
  if (now != stamp_) {
    stamp_ = now;
    Clear();
    return true;
  }
  while (kept_ * kCacheRun > kPageCacheBytes && !order_.empty()) {
    std::unique_ptr<TRun>& run = runs_[order_.front()];
    order_.pop_front();
    if (spare_.size() < 64) spare_.push_back(std::move(run));
    run.reset();
    --kept_;
  }
  return false;
}

TCachedPage* TPageCache::Get(TDiskFile& file, int32_t page, uint32_t size) {
  if (page < 0 || size == 0 || size > kCacheRun || size % kCacheUnit != 0 || page % size != 0)
    return nullptr;
  const uint32_t at = static_cast<uint32_t>(page) % kCacheRun;
  if (at + size > kCacheRun) return nullptr;
  const uint32_t index = static_cast<uint32_t>(page) / kCacheRun;
  TRun* run = index < runs_.size() ? runs_[index].get() : nullptr;
  if (run == nullptr) {
    if (fileSize_ < 0) {
      ++file.QuietCount;
      fileSize_ = file.FileSize();
      --file.QuietCount;
      if (fileSize_ < 0) return nullptr;
    }
    const int64_t from = static_cast<int64_t>(index) * kCacheRun;
    if (from >= fileSize_) return nullptr;
    std::unique_ptr<TRun> fresh;
    if (!spare_.empty()) {
      fresh = std::move(spare_.back());
      spare_.pop_back();
    } else {
      fresh = std::make_unique<TRun>();
    }
    const auto length = static_cast<uint32_t>(std::min<int64_t>(kCacheRun, fileSize_ - from));
    ++file.QuietCount;
    const bool read = file.ReadAt(from, fresh->Bytes, length) && file.LastCount == length;
    --file.QuietCount;
    if (!read) return nullptr;
    fresh->Length = length;
    for (TCachedPage& p : fresh->Pages) p = TCachedPage{};
    if (runs_.size() <= index) runs_.resize(index + 1);
    run = fresh.get();
    runs_[index] = std::move(fresh);
    order_.push_back(index);
    ++kept_;
  }
  if (at + size > run->Length) return nullptr;
  TCachedPage& cached = run->Pages[at / kCacheUnit];
  if (cached.Size != size) {
    cached = TCachedPage{};
    cached.Size = size;
  }
  cached.Bytes = run->Bytes + at;
  return &cached;
}

}  // namespace keyscope
