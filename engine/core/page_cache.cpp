// The seek page cache: runs of pages read in one transfer, kept until the
// files change or the bound is passed.
#include "engine/core/page_cache.h"

#include <algorithm>

#include "engine/base/platform.h"
#include "engine/core/index_file.h"

namespace keyscope {

// Serves page images to seeks from memory and goes to the file only on a miss. Begin opens a seek
// and either clears everything or evicts down to the bound. The first Read after a clear calls
// Measure, which picks between whole runs and single pages, and that choice holds until the next
// clear. Read and ReadPage return pointers into the cached buffers, and MarkSound records the
// caller's verdict on a page so that later hits report it. Cached data carries no file identity,
// so calls between two clears must pass the same file.
struct TPageCache::TRun {
  uint8_t Bytes[kCacheRun];
};

// TSlot::Sound is a 64-bit mask, and 32768 / 512 uses all 64 bits; a longer run or a smaller unit
// needs a wider mask.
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
  // A negative size makes the next Read call Measure, which picks the caching mode afresh.
  fileSize_ = -1;
  inArena_ = false;
  byPage_ = false;
  images_.clear();
  imageAt_.clear();
  freeImages_.clear();
  imageBytes_ = 0;
  hand_ = 0;
  lastPage_ = ~uint32_t{0};
}

bool TPageCache::Begin() {
  const uint64_t now = FileChangeCount();
  if (now != stamp_) {
    stamp_ = now;
    Clear();
    return true;
  }
  if (byPage_) {
    TrimPages();
    return false;
  }
  while (kept_ * kCacheRun > BoundBytes && !order_.empty()) {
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

bool TPageCache::Measure(TDiskFile& file) {
  ++file.QuietCount;
  fileSize_ = file.FileSize();
  --file.QuietCount;
  if (fileSize_ < 0) return false;
  // Rounded up to whole runs, because runs are placed in the arena by index: 40000 bytes give
  // 65536.
  const size_t whole = (static_cast<size_t>(fileSize_) + kCacheRun - 1) / kCacheRun * kCacheRun;
  if (whole > BoundBytes) {
    // Runs of a file this large would each be read for one page of them
    // and dropped before their other pages were wanted.
    byPage_ = true;
    return true;
  }
  parents_.assign(static_cast<size_t>(fileSize_ / kCacheUnit) + 1, TPageParent{});
  if (OneBuffer) {
    if (whole > arenaBytes_) {
      FreeLargeBuffer(arena_, arenaBytes_);
      arena_ = static_cast<uint8_t*>(AllocLargeBuffer(whole));
      // When the allocation fails, inArena_ stays false and runs get blocks of their own.
      arenaBytes_ = arena_ != nullptr ? whole : 0;
    }
    inArena_ = arena_ != nullptr;
  }
  return true;
}

const uint8_t* TPageCache::Read(TDiskFile& file, uint32_t page, uint32_t size, bool& sound) {
  sound = false;
  if (size == 0 || size > kCacheRun || size % kCacheUnit != 0 || page % kCacheUnit != 0)
    return nullptr;
  if (fileSize_ < 0 && !Measure(file)) return nullptr;
  if (static_cast<int64_t>(page) + size > fileSize_) return nullptr;
  if (byPage_) return ReadPage(file, page, size, sound);
  const uint32_t at = page % kCacheRun;
  // A page may not cross into the next run, whose bytes can lie in another block: offset 32256
  // takes 512 bytes but not 1024.
  if (at + size > kCacheRun) return nullptr;
  const uint32_t index = page / kCacheRun;
  TSlot* slot = index < runs_.size() ? &runs_[index] : nullptr;
  if (slot == nullptr || slot->Bytes == nullptr) {
    const int64_t from = static_cast<int64_t>(index) * kCacheRun;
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
    // The last run may be short: in a file of 40000 bytes, run 1 starts at 32768 and has 7232.
    const auto length = static_cast<uint32_t>(std::min<int64_t>(kCacheRun, fileSize_ - from));
    ++file.QuietCount;
    const bool read = file.ReadAt(from, into, length) && file.LastCount == length;
    --file.QuietCount;
    if (!read) {
      if (fresh != nullptr && spare_.size() < 64) spare_.push_back(std::move(fresh));
      return nullptr;
    }
    BytesRead += length;
    // Growing the table can move the slots, so the slot pointer is taken only after this.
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
  return Found(*slot, at, size, sound);
}

TPageCache::TUnit& TPageCache::Unit(uint32_t page) {
  const uint32_t run = page / kCacheRun;
  if (run >= imageAt_.size()) imageAt_.resize(run + 1);
  if (imageAt_[run] == nullptr) imageAt_[run] = std::make_unique<TRunUnits>();
  return (*imageAt_[run])[page % kCacheRun / kCacheUnit];
}

void TPageCache::DropImage(uint32_t index) {
  TImage& image = images_[index];
  imageBytes_ -= image.Size;
  Unit(image.Page).Image = 0;
  image.Size = 0;
  image.Sound = false;
  image.Used = false;
  freeImages_.push_back(index);
}

const uint8_t* TPageCache::ReadPage(TDiskFile& file, uint32_t page, uint32_t size, bool& sound) {
  const uint32_t at = Unit(page).Image;
  if (at != 0) {
    TImage& image = images_[at - 1];
    if (image.Size == size) {
      image.Used = true;
      lastPage_ = page;
      lastImage_ = at - 1;
      sound = image.Sound;
      return image.Bytes.get();
    }
    // The same place read as a page of another size: read it again.
    DropImage(at - 1);
  }
  uint32_t index = 0;
  if (!freeImages_.empty()) {
    index = freeImages_.back();
    freeImages_.pop_back();
  } else {
    index = static_cast<uint32_t>(images_.size());
    // Growing images_ moves the TImage entries but not their heap buffers, so page pointers
    // already handed out stay valid.
    images_.emplace_back();
  }
  TImage& image = images_[index];
  if (image.Capacity < size) {
    image.Bytes.reset(new uint8_t[size]);  // the read fills it
    image.Capacity = size;
  }
  ++file.QuietCount;
  const bool read = file.ReadAt(page, image.Bytes.get(), size) && file.LastCount == size;
  --file.QuietCount;
  if (!read) {
    freeImages_.push_back(index);
    return nullptr;
  }
  BytesRead += size;
  image.Page = page;
  image.Size = size;
  image.Used = true;
  Unit(page).Image = index + 1;
  imageBytes_ += size;
  lastPage_ = page;
  lastImage_ = index;
  return image.Bytes.get();
}

void TPageCache::TrimPages() {
  // The clock: a page passed since the hand last came by stays for another
  // round, so the pages near the root, which every seek passes, stay.
  while (imageBytes_ > BoundBytes && !images_.empty()) {
    if (hand_ >= images_.size()) hand_ = 0;
    TImage& image = images_[hand_];
    if (image.Size != 0) {
      // An image marked as used survives the first visit and goes on the second, so the loop ends
      // within about two rounds even when all were used.
      if (image.Used) {
        image.Used = false;
      } else {
        DropImage(static_cast<uint32_t>(hand_));
      }
    }
    ++hand_;
  }
  // The image that MarkSound would reach through its shortcut may just have been dropped.
  lastPage_ = ~uint32_t{0};
}

void TPageCache::MarkSound(uint32_t page) {
  if (byPage_) {
    // The page read last skips the table lookup; lastImage_ is a plain index, so 1 is added to
    // match the stored form.
    const uint32_t at = page == lastPage_ ? lastImage_ + 1 : Unit(page).Image;
    if (at != 0) images_[at - 1].Sound = true;
    return;
  }
  const uint32_t index = page / kCacheRun;
  if (index < runs_.size()) {
    // Page 33280 lies 512 bytes into run 1, so bit 1 is set. A larger page sets only the bit of
    // its first unit, the one Found tests.
    runs_[index].Sound |= uint64_t{1} << (page % kCacheRun / kCacheUnit);
  }
}

}  // namespace keyscope
