// Page images kept for seeks.
//
// A seek reads pages through this cache instead of the file: the images
// stay valid while FileChangeCount stands still, so any write, truncation,
// lock or unlock in the process (a lock is where another program's changes
// become visible) drops them all. The file is read in runs of kCacheRun
// bytes, found by their position through a table, and at most about
// kPageCacheBytes are kept; when a seek begins above that, the oldest runs
// go. Runs read during one seek stay until the next one begins, so a seek
// may hold pointers to every page on its way. A file within the bound is
// kept in one buffer on large pages, where the runs lie at their own place.
// A file larger than the bound is cached page by page instead: a seek there
// reads only the pages on its path, and the pages that seeks keep passing
// (the upper levels) stay while those met once make room.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

namespace keyscope {

class TDiskFile;

constexpr size_t kPageCacheBytes = 64u << 20;
constexpr uint32_t kCacheRun = 32 * 1024;
// Pages are cached at multiples of this (smaller pages take the slow path).
constexpr uint32_t kCacheUnit = 512;

// Where a page was reached from, for formats that check it, with the
// format's count of when it began to record parents.
struct TPageParent {
  int32_t Parent = -1;
  uint32_t Epoch = 0;
};

class TPageCache {
 public:
  TPageCache();
  ~TPageCache();
  TPageCache(const TPageCache&) = delete;
  TPageCache& operator=(const TPageCache&) = delete;

  // Starts a seek: drops everything when the files changed since the last
  // one, else the oldest runs above the bound. True when everything was
  // dropped (what a caller derived from it is stale too).
  bool Begin();
  // The image of size bytes at page (a position in file), read when not
  // cached (without a report); null when it cannot be read whole or does not
  // lie at a multiple of kCacheUnit inside one run. sound: MarkSound was
  // called for the page since it was read.
  const uint8_t* Get(TDiskFile& file, uint32_t page, uint32_t size, bool& sound) {
    // A page of a run already read, the common case, without a call.
    const uint32_t at = page;
    const uint32_t index = at / kCacheRun;
    if (index < runs_.size() && runs_[index].Bytes != nullptr && size != 0 &&
        (size | at) % kCacheUnit == 0 && at % kCacheRun + size <= kCacheRun &&
        static_cast<int64_t>(at) + size <= fileSize_) {
      return Found(runs_[index], at % kCacheRun, size, sound);
    }
    return Read(file, page, size, sound);
  }
  // The format checked the page Get gave and found it sound.
  void MarkSound(uint32_t page);
  // The parent record of a page Get gave.
  TPageParent& Parent(uint32_t page) {
    return byPage_ ? Unit(page).Parent : parents_[page / kCacheUnit];
  }
  void Clear();
  // Off: every run in a block of its own, whatever the file's size (takes
  // effect when the cache is dropped next).
  bool OneBuffer = true;
  // Bytes kept across seeks; a file larger than this is cached by page.
  // Takes effect when the cache is dropped next.
  size_t BoundBytes = kPageCacheBytes;
  // Bytes the cache read from files since it was made.
  uint64_t BytesRead = 0;
  // Bytes of page images held now.
  size_t KeptBytes() const { return byPage_ ? imageBytes_ : kept_ * kCacheRun; }

 private:
  struct TRun;
  struct TSlot {
    const uint8_t* Bytes = nullptr;  // in Run or in the arena; null when not read
    std::unique_ptr<TRun> Run;
    uint64_t Sound = 0;  // a bit for each kCacheUnit of the run
  };
  // A page image of a file cached by page.
  struct TImage {
    std::unique_ptr<uint8_t[]> Bytes;
    uint32_t Capacity = 0;  // of Bytes, kept for the next page when dropped
    uint32_t Page = 0;
    uint32_t Size = 0;  // 0: empty
    bool Sound = false;
    bool Used = false;  // passed since the clock hand last came by
  };
  // Get for a page not cached yet, and for every size or place Get refuses.
  const uint8_t* Read(TDiskFile& file, uint32_t page, uint32_t size, bool& sound);
  // Get for a file cached by page.
  const uint8_t* ReadPage(TDiskFile& file, uint32_t page, uint32_t size, bool& sound);
  // Makes room for the next seek in a file cached by page.
  void TrimPages();
  // Learns the file's size and picks how it is cached; false when unknown.
  bool Measure(TDiskFile& file);
  // The page at at in slot's run.
  static const uint8_t* Found(const TSlot& slot, uint32_t at, uint32_t size, bool& sound) {
    // A seek reads a page in a few scattered places: fetching all of its
    // lines at once costs about what the first miss does.
    const uint8_t* bytes = slot.Bytes + at;
    for (uint32_t unit = 0; unit < size; unit += kCacheUnit) {
      for (uint32_t line = 0; line < kCacheUnit; line += 64)
        __builtin_prefetch(bytes + unit + line);
    }
    sound = (slot.Sound >> (at / kCacheUnit) & 1) != 0;
    return bytes;
  }
  std::vector<TSlot> runs_;           // by position / kCacheRun
  std::vector<TPageParent> parents_;  // by position / kCacheUnit
  std::deque<uint32_t> order_;        // oldest first
  std::vector<std::unique_ptr<TRun>> spare_;
  size_t kept_ = 0;
  uint64_t stamp_ = ~uint64_t{0};
  int64_t fileSize_ = -1;
  // A file within the bound has its runs at their own place in one buffer
  // on large pages, kept when the cache is dropped.
  uint8_t* arena_ = nullptr;
  size_t arenaBytes_ = 0;
  bool inArena_ = false;
  // A file cached by page: its images, found by position.
  bool byPage_ = false;
  std::vector<TImage> images_;
  // What is known of a position: index + 1 in images_ of its image (0 for
  // none), and its parent record, which outlives the image. A table of the
  // units of each run, made when a page of the run is first read.
  struct TUnit {
    uint32_t Image = 0;
    TPageParent Parent;
  };
  using TRunUnits = std::array<TUnit, kCacheRun / kCacheUnit>;
  std::vector<std::unique_ptr<TRunUnits>> imageAt_;
  TUnit& Unit(uint32_t page);
  void DropImage(uint32_t index);
  std::vector<uint32_t> freeImages_;  // indexes of empty images
  size_t imageBytes_ = 0;
  size_t hand_ = 0;
  uint32_t lastPage_ = ~uint32_t{0};  // the position Image found last
  uint32_t lastImage_ = 0;
};

}  // namespace keyscope
