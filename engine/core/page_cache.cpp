// The seek page cache: runs of pages read in one transfer, kept until the
// files change or the bound is passed.
#include "engine/core/page_cache.h"

#include <algorithm>

#include "engine/core/disk_file.h"

namespace keyscope {

struct TPageCache::TRun {
  uint8_t Bytes[kCacheRun];
  uint32_t Length = 0;
};

TPageCache::TPageCache() = default;
TPageCache::~TPageCache() = default;

void TPageCache::Clear() {
  for (auto& run : runs_) {
    if (run != nullptr && spare_.size() < 64) spare_.push_back(std::move(run));
  }
  runs_.clear();
  pages_.clear();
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

TCachedPage* TPageCache::Get(TDiskFile& file, int32_t page, uint32_t size, const uint8_t*& bytes) {
  if (page < 0 || size == 0 || size > kCacheRun || size % kCacheUnit != 0 || page % kCacheUnit != 0)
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
      pages_.assign(static_cast<size_t>(fileSize_ / kCacheUnit) + 1, TCachedPage{});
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
    if (runs_.size() <= index) runs_.resize(index + 1);
    for (uint32_t unit = 0; unit < length / kCacheUnit; ++unit)
      pages_[from / kCacheUnit + unit] = TCachedPage{};
    run = fresh.get();
    runs_[index] = std::move(fresh);
    order_.push_back(index);
    ++kept_;
  }
  if (at + size > run->Length) return nullptr;
  // A seek reads a page in a few scattered places: fetching all of its
  // lines at once costs about what the first miss does.
  bytes = run->Bytes + at;
  for (uint32_t line = 0; line < size; line += 64) __builtin_prefetch(bytes + line);
  TCachedPage& cached = pages_[static_cast<uint32_t>(page) / kCacheUnit];
  if (cached.Size != size / kCacheUnit) {
    cached = TCachedPage{};
    cached.Size = static_cast<uint16_t>(size / kCacheUnit);
  }
  return &cached;
}

}  // namespace keyscope
