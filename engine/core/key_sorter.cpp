#include "engine/core/key_sorter.h"

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/bytes.h"
#include "engine/base/context.h"
#include "engine/base/errors.h"
#include "engine/base/platform.h"
#include "engine/base/settings.h"
#include "engine/base/text.h"
#include "engine/core/spill_file.h"

namespace keyscope {

namespace {

constexpr uint32_t kMaxGrownWidth = 255;     // widening rounds up to this
constexpr size_t kFirstBuffer = 64 << 10;    // the record buffer starts here and doubles
constexpr size_t kMinRecords = 16;           // a buffer holds this many whatever the budget
constexpr size_t kReaderBuffer = 1 << 20;    // most a merge reader buffers
constexpr size_t kInsertionSort = 24;        // buckets this small are sorted by insertion
constexpr size_t kInPlaceRecords = 1 << 16;  // buffers this large are sorted in place at the top
constexpr size_t kScratchShare = 8;          // their scratch: this part of the records
constexpr uint32_t kInPlaceWidth = 16;       // and keys this wide

uint16_t GetBe16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// Compares from depth on, as the caller guarantees that the earlier bytes agree. tmp must hold one
// whole record.
void InsertionSort(uint8_t* a, size_t n, size_t rec, size_t sortBytes, size_t depth, uint8_t* tmp) {
  const size_t span = sortBytes - depth;
  for (size_t i = 1; i < n; ++i) {
    uint8_t* x = a + i * rec;
    if (std::memcmp(x - rec + depth, x + depth, span) <= 0) continue;
    std::memcpy(tmp, x, rec);
    size_t j = i;
    while (j > 0 && std::memcmp(a + (j - 1) * rec + depth, tmp + depth, span) > 0) {
      std::memcpy(a + j * rec, a + (j - 1) * rec, rec);
      --j;
    }
    std::memcpy(a + j * rec, tmp, rec);
  }
}

// memcpy of one record, inline for the common sizes (two overlapping words).
inline void CopyRecord(uint8_t* dst, const uint8_t* src, size_t n) {
  if (n >= 8 && n <= 16) {
    uint64_t a, b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + n - 8, 8);
    std::memcpy(dst, &a, 8);
    std::memcpy(dst + n - 8, &b, 8);
  } else if (n > 16 && n <= 32) {
    uint64_t a[2], b[2];
    std::memcpy(a, src, 16);
    std::memcpy(b, src + n - 16, 16);
    std::memcpy(dst, a, 16);
    std::memcpy(dst + n - 16, b, 16);
  } else {
    std::memcpy(dst, src, n);
  }
}

// memcpy and memset for the few bytes of a key, inline: whole words, the
// last one overlapping the one before.
inline void CopyShort(uint8_t* dst, const uint8_t* src, size_t n) {
  if (n < 8) {
    for (size_t i = 0; i < n; ++i) dst[i] = src[i];
    return;
  }
  uint64_t w;
  for (size_t i = 0; i + 8 < n; i += 8) {
    std::memcpy(&w, src + i, 8);
    std::memcpy(dst + i, &w, 8);
  }
  std::memcpy(&w, src + n - 8, 8);
  std::memcpy(dst + n - 8, &w, 8);
}

inline void FillShort(uint8_t* dst, uint8_t value, size_t n) {
  if (n < 8) {
    for (size_t i = 0; i < n; ++i) dst[i] = value;
    return;
  }
  const uint64_t w = 0x0101010101010101ull * value;
  for (size_t i = 0; i + 8 < n; i += 8) std::memcpy(dst + i, &w, 8);
  std::memcpy(dst + n - 8, &w, 8);
}

// Bytes at which a and b first differ, from 0 up to n.
inline size_t Mismatch(const uint8_t* a, const uint8_t* b, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return i + static_cast<size_t>(std::countr_zero(x ^ y) / 8);
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// How many of the most bytes at first (a record's bytes from some depth on)
// every one of n records shares; the scan stops once no more than known,
// the bytes already known to be shared, are left.
size_t SharedBytes(const uint8_t* first, size_t n, size_t rec, size_t most, size_t known) {
  size_t same = most;
  const uint8_t* p = first + rec;
  for (size_t i = 1; i < n && same > known; ++i, p += rec) same = Mismatch(first, p, same);
  return same;
}

// Sorts n records of rec bytes by their first sortBytes bytes, which agree
// in all records before depth; records equal in those bytes keep their
// order (every pass is a stable scatter, small buckets a stable insertion
// sort). The records are at a, or at b (the scratch of the same size) when
// inB; the sorted records end at a. Each pass scatters from one buffer into
// the other, so nothing is copied back per pass.
void RadixSort(uint8_t* a, uint8_t* b, bool inB, size_t n, size_t rec, size_t sortBytes,
               size_t depth, uint8_t* tmp) {
  while (n > kInsertionSort && depth < sortBytes) {
    const uint8_t* src = inB ? b : a;
    uint8_t* dst = inB ? a : b;
    uint32_t count[256] = {};
    const uint8_t* p = src + depth;
    for (size_t i = 0; i < n; ++i, p += rec) ++count[*p];
    if (count[src[depth]] == n) {
      // One bucket: the bytes all records share from here are skipped at
      // once (runs of equal keys need no pass per byte).
      depth += std::max<size_t>(SharedBytes(src + depth, n, rec, sortBytes - depth, 1), 1);
      continue;
    }
    int lo = 0, hi = 255;
    while (count[lo] == 0) ++lo;
    while (count[hi] == 0) --hi;
    size_t pos[256];
    size_t sum = 0;
    for (int c = lo; c <= hi; ++c) {
      pos[c] = sum;
      sum += count[c];
    }
    p = src;
    for (size_t i = 0; i < n; ++i, p += rec) CopyRecord(dst + pos[p[depth]]++ * rec, p, rec);
    inB = !inB;
    size_t start = 0;
    for (int c = lo; c <= hi; ++c) {
      const size_t m = count[c];
      if (m > 1) {
        RadixSort(a + start * rec, b + start * rec, inB, m, rec, sortBytes, depth + 1, tmp);
      } else if (m == 1 && inB) {
        CopyRecord(a + start * rec, b + start * rec, rec);
      }
      start += m;
    }
    return;
  }
  if (inB) std::memcpy(a, b, n * rec);
  if (depth < sortBytes && n > 1) InsertionSort(a, n, rec, sortBytes, depth, tmp);
}

// Whether the first byte that tells n records apart (from depth on, within
// sortBytes) splits them into buckets of at most n / share records.
bool SplitsEvenly(const uint8_t* a, size_t n, size_t rec, size_t sortBytes, size_t share) {
  const size_t depth = SharedBytes(a, n, rec, sortBytes, 0);
  if (depth >= sortBytes) return false;
  size_t count[256] = {};
  const uint8_t* p = a + depth;
  for (size_t i = 0; i < n; ++i, p += rec) ++count[*p];
  return *std::max_element(count, count + 256) <= n / share;
}

// Sorts n records like RadixSort, in place at the top: each pass that finds
// more than one bucket permutes the records into their buckets by cycles
// (not stable), and buckets of at most scratchRecords records are sorted by
// RadixSort through scratch. So the scratch takes a part of the records'
// memory, not as much again. The order of records equal in their first
// sortBytes bytes is not kept: callers sort by bytes that tell every two
// records apart, or whose equal records are equal throughout.
void InPlaceSort(uint8_t* a, size_t n, size_t rec, size_t sortBytes, size_t depth, uint8_t* scratch,
                 size_t scratchRecords, uint8_t* tmp) {
  while (n > scratchRecords && depth < sortBytes) {
    size_t count[256] = {};
    const uint8_t* p = a + depth;
    for (size_t i = 0; i < n; ++i, p += rec) ++count[*p];
    if (count[a[depth]] == n) {
      depth += std::max<size_t>(SharedBytes(a + depth, n, rec, sortBytes - depth, 1), 1);
      continue;
    }
    size_t head[256], tail[256];
    size_t sum = 0;
    for (int c = 0; c < 256; ++c) {
      head[c] = sum;
      sum += count[c];
      tail[c] = sum;
    }
    uint8_t* carry = tmp;
    uint8_t* swap = tmp + rec;
    for (int c = 0; c < 256; ++c) {
      while (head[c] < tail[c]) {
        uint8_t* x = a + head[c] * rec;
        int b = x[depth];
        if (b != c) {
          // The cycle through x: each record goes to the next free slot of
          // its bucket, taking the record found there along.
          CopyRecord(carry, x, rec);
          do {
            uint8_t* y = a + head[b]++ * rec;
            CopyRecord(swap, y, rec);
            CopyRecord(y, carry, rec);
            std::swap(carry, swap);
            b = carry[depth];
          } while (b != c);
          CopyRecord(x, carry, rec);
        }
        ++head[c];
      }
    }
    size_t start = 0;
    for (int c = 0; c < 256; ++c) {
      const size_t m = count[c];
      if (m > 1)
        InPlaceSort(a + start * rec, m, rec, sortBytes, depth + 1, scratch, scratchRecords, tmp);
      start += m;
    }
    return;
  }
  if (n > 1 && depth < sortBytes) RadixSort(a, scratch, false, n, rec, sortBytes, depth, tmp);
}

}  // namespace

TKeySorter::Block::Block(size_t bytes)
    : p_(static_cast<uint8_t*>(AllocLargeBuffer(bytes))), n_(p_ != nullptr ? bytes : 0) {}

TKeySorter::Block& TKeySorter::Block::operator=(Block&& o) noexcept {
  if (this != &o) {
    reset();
    p_ = o.p_, n_ = o.n_;
    o.p_ = nullptr, o.n_ = 0;
  }
  return *this;
}

void TKeySorter::Block::reset() {
  FreeLargeBuffer(p_, n_);
  p_ = nullptr, n_ = 0;
}

// The read position in one run during a merge. cur points into buf, or into wide when the run has
// narrower keys, so it holds only until the reader advances.
struct TKeySorter::Reader {
  int64_t pos = 0;  // next byte of the run to read
  int64_t end = 0;
  uint32_t width = 0;
  size_t recSize = 0;
  std::unique_ptr<uint8_t[]> buf;
  size_t bufBytes = 0;
  size_t have = 0;                  // bytes in buf
  size_t at = 0;                    // next record in buf
  std::unique_ptr<uint8_t[]> wide;  // the current record widened to the merge's width
  const uint8_t* cur = nullptr;
  bool done = false;
};

TKeySorter::TKeySorter(bool unique, bool ascending, int64_t memory)
    : Unique(unique), Ascending(ascending), memory_(memory < 0 ? Settings().SortMemory : memory) {
  const CharTable table = SortCharTable;
  keepKey_ = table != nullptr;
  for (int c = 0; c < 256; ++c) {
    const uint8_t r = table != nullptr ? table[c] : static_cast<uint8_t>(c);
    rank_[c] = ascending ? r : static_cast<uint8_t>(~r);
    unrank_[rank_[c]] = static_cast<uint8_t>(c);
  }
  pad_ = ascending ? 0 : 0xFF;
  identity_ = ascending && table == nullptr;
  // The records and the sort's scratch share the budget.
  maxBufBytes_ = static_cast<size_t>(std::max<int64_t>(1, memory_ / 2));
  recSize_ = RecordSize(0);
  SetTempDir(Settings().TempDirectory);
}

TKeySorter::~TKeySorter() {
  if (handle_ > 0) {
    Env().Close(handle_);
    if (!unlinked_) Env().DeleteFile(tempPath_);
  }
}

void TKeySorter::SetTempDir(std::string_view dir) {
  if (handle_ > 0) return;
  tempDir_ = dir;
  tempDir_ = WithSeparator(std::move(tempDir_));
}

// A record is the padded key, two length bytes and four tie bytes (the sorted part), then the
// record number when Unique, then the original key when keepKey_.
size_t TKeySorter::RecordSize(uint32_t width) const {
  return SortBytes(width) + (Unique ? 4 : 0) + (keepKey_ ? width : 0);
}

// Converts one record from key width from to the larger width to. The order does not change,
// because the new bytes equal the padding AddKey would have written and the length still tells
// padding from key bytes.
void TKeySorter::Relayout(const uint8_t* src, uint32_t from, uint8_t* dst, uint32_t to) const {
  std::memcpy(dst, src, from);
  std::memset(dst + from, pad_, to - from);
  std::memcpy(dst + to, src + from, 6 + (Unique ? 4 : 0));
  if (keepKey_) {
    const size_t at = SortBytes(from) + (Unique ? 4 : 0);
    const size_t nat = SortBytes(to) + (Unique ? 4 : 0);
    std::memcpy(dst + nat, src + at, from);
    std::memset(dst + nat + from, 0, to - from);
  }
}

// Records of the buffer take the new key width.
void TKeySorter::Widen(uint32_t width) {
  const size_t newSize = RecordSize(width);
  if (used_ > 0 && used_ * newSize > maxBufBytes_ && !FlushRun()) return;
  if (used_ > 0) {
    const size_t bytes =
        std::max(used_ * newSize, std::min(maxBufBytes_, bufBytes_ / recSize_ * newSize));
    Block fresh(bytes);
    if (!fresh) {
      LastError = dos::kNotEnoughMemory;
      Fail(kSubWrite);
      return;
    }
    for (size_t i = 0; i < used_; ++i) {
      Relayout(buf_.get() + i * recSize_, width_, fresh.get() + i * newSize, width);
    }
    buf_ = std::move(fresh);
    bufBytes_ = bytes;
  }
  width_ = width;
  recSize_ = newSize;
}

// Makes room for one more record within the budget; false when the buffer
// must be written out first.
bool TKeySorter::Grow() {
  const size_t need = (used_ + 1) * recSize_;
  if (need <= bufBytes_) return true;
  size_t bytes = std::max(bufBytes_ * 2, kFirstBuffer);
  bytes = std::min(bytes, maxBufBytes_);
  if (used_ < kMinRecords) bytes = std::max(bytes, kMinRecords * recSize_);
  if (bytes < need) return false;
  Block fresh(bytes);
  if (!fresh) {
    maxBufBytes_ = bufBytes_;  // the heap is the budget now
    return false;
  }
  if (used_ > 0) std::memcpy(fresh.get(), buf_.get(), used_ * recSize_);
  buf_ = std::move(fresh);
  bufBytes_ = bytes;
  return true;
}

void TKeySorter::Expect(int64_t count, size_t width) {
  if (failed_ || used_ > 0 || count <= 0) return;
  if (width > width_) {
    const auto len = static_cast<uint32_t>(std::min<size_t>(width, 0xFFFF));
    width_ = std::max(len, std::min((len + 3) & ~3u, kMaxGrownWidth));
    recSize_ = RecordSize(width_);
  }
  const size_t bytes = static_cast<size_t>(std::min<int64_t>(
      static_cast<int64_t>(maxBufBytes_), count * static_cast<int64_t>(recSize_)));
  if (bytes <= bufBytes_) return;
  Block fresh(bytes);
  if (!fresh) return;  // growing on demand will find the limit
  buf_ = std::move(fresh);
  bufBytes_ = bytes;
}

void TKeySorter::AddKey(int32_t recNo, std::string_view key) {
  if (failed_) return;
  ++Count;
  MaxKeyLen = static_cast<int16_t>(std::max<size_t>(static_cast<size_t>(MaxKeyLen), key.size()));
  if (key.size() > width_) {
    // Rounded up, so that keys of growing lengths widen the buffer seldom.
    const auto len = static_cast<uint32_t>(key.size());
    Widen(std::max(len, std::min((len + 3) & ~3u, kMaxGrownWidth)));
    if (failed_) return;
  }
  if ((used_ + 1) * recSize_ > bufBytes_ && !Grow() && (!FlushRun() || !Grow())) {
    if (!failed_) {
      LastError = dos::kNotEnoughMemory;
      Fail(kSubWrite);
    }
    return;
  }
  uint8_t* r = buf_.get() + used_ * recSize_;
  const auto* k = reinterpret_cast<const uint8_t*>(key.data());
  const size_t n = key.size();
  if (identity_) {
    CopyShort(r, k, n);
  } else {
    for (size_t i = 0; i < n; ++i) r[i] = rank_[k[i]];
  }
  FillShort(r + n, pad_, width_ - n);
  uint8_t* tail = r + width_;
  const auto len = static_cast<uint16_t>(Ascending ? n : ~n);
  tail[0] = static_cast<uint8_t>(len >> 8);
  tail[1] = static_cast<uint8_t>(len);
  if (Unique) {
    PutBe32(tail + 2, offered_++);
    PutLe32(tail + 6, static_cast<uint32_t>(recNo));
  } else {
    uint32_t tie = static_cast<uint32_t>(recNo) ^ 0x80000000u;
    if (!Ascending != TiesReversed) tie = ~tie;
    PutBe32(tail + 2, tie);
    if (used_ == 0)
      tiesInOrder_ = true;
    else if (tie < lastTie_)
      tiesInOrder_ = false;
    lastTie_ = tie;
  }
  if (keepKey_) {
    uint8_t* kept = tail + 6 + (Unique ? 4 : 0);
    std::memcpy(kept, k, n);
    std::memset(kept + n, 0, width_ - n);
  }
  ++used_;
}

// Sorts the buffer; a unique sorter then keeps the first record of each key.
bool TKeySorter::SortBuffer() {
  if (used_ > 1) {
    // Ties offered in order need no sorting when the sort is stable: it
    // keeps the order of equal keys. The sort in place is not, and sorts
    // by the ties too; it serves where records equal up to their ties are
    // equal throughout (no kept key beside the ranks).
    // Only for wide keys (text, where the scratch would be largest; numbers
    // and dates repeat more, and their ties are better left unsorted) whose
    // first pass leaves small buckets (passes in place over large buckets
    // cost more than the memory they spare).
    const bool inPlace = !keepKey_ && used_ > kInPlaceRecords && width_ >= kInPlaceWidth &&
                         SplitsEvenly(buf_.get(), used_, recSize_, width_ + 2, kScratchShare);
    const size_t sortBytes = !inPlace && (Unique || tiesInOrder_) ? width_ + 2 : SortBytes(width_);
    const size_t scratchRecords = inPlace ? std::max(used_ / kScratchShare, kInsertionSort) : used_;
    const size_t bytes = scratchRecords * recSize_;
    if (scratchBytes_ < bytes) {
      scratch_.reset();
      scratch_ = Block(bytes);
      if (!scratch_) {
        scratchBytes_ = 0;
        LastError = dos::kNotEnoughMemory;
        return Fail(kSubWrite);
      }
      scratchBytes_ = bytes;
    }
    std::vector<uint8_t> tmp(2 * recSize_);
    if (inPlace) {
      InPlaceSort(buf_.get(), used_, recSize_, sortBytes, 0, scratch_.get(), scratchRecords,
                  tmp.data());
    } else {
      RadixSort(buf_.get(), scratch_.get(), false, used_, recSize_, sortBytes, 0, tmp.data());
    }
  }
  if (Unique && used_ > 1) {
    const size_t keyBytes = width_ + 2;
    uint8_t* base = buf_.get();
    size_t kept = 1;
    for (size_t i = 1; i < used_; ++i) {
      const uint8_t* rec = base + i * recSize_;
      if (std::memcmp(base + (kept - 1) * recSize_, rec, keyBytes) == 0) continue;
      if (kept != i) std::memcpy(base + kept * recSize_, rec, recSize_);
      ++kept;
    }
    used_ = kept;
  }
  return true;
}

// Always returns false, so callers can return its result directly. A LastError already set is
// reported in preference to the general write fault.
bool TKeySorter::Fail(int16_t subCode) {
  failed_ = true;
  int16_t code = LastError != 0 ? LastError : dos::kWriteFault;
  ReportError(code, subCode, tempPath_);
  return false;
}

bool TKeySorter::OpenRunFile() {
  handle_ = CreateScratchFile(tempDir_, this, tempPath_);
  if (handle_ <= 0) {
    handle_ = 0;
    return Fail(kSubCreate);
  }
  // Unlinked at once: the descriptor keeps the data, and nothing is left
  // behind however the process ends.
  // Should the unlink fail, the file goes with the sorter as before.
  unlinked_ = Env().DeleteFile(tempPath_);
  return true;
}

bool TKeySorter::WriteAll(const uint8_t* data, size_t bytes) {
  if (!WriteWhole(handle_, fileEnd_, data, bytes)) return Fail(kSubWrite);
  fileEnd_ += static_cast<int64_t>(bytes);
  return true;
}

bool TKeySorter::ReadAt(int64_t pos, uint8_t* buf, size_t bytes) {
  if (Env().Seek(handle_, pos, 0) != pos) return Fail(kSubRead);
  while (bytes > 0) {
    const auto chunk = static_cast<uint32_t>(std::min<size_t>(bytes, kMaxTransfer));
    const int32_t n = Env().Read(handle_, buf, chunk);
    if (n != static_cast<int32_t>(chunk)) {
      if (n >= 0) LastError = dos::kReadFault;
      return Fail(kSubRead);
    }
    buf += chunk;
    bytes -= chunk;
  }
  return true;
}

bool TKeySorter::FlushRun() {
  if (failed_) return false;
  if (handle_ <= 0 && !OpenRunFile()) return false;
  if (!SortBuffer()) return false;
  const int64_t start = fileEnd_;
  if (!WriteAll(buf_.get(), used_ * recSize_)) return false;
  runs_.push_back({start, static_cast<int64_t>(used_), width_});
  used_ = 0;
  return true;
}

void TKeySorter::Deliver(const uint8_t* rec, uint32_t width) {
  if (Unique && !runs_.empty()) {
    // Runs were sorted apart: the merge drops a key equal to the one before.
    const size_t keyBytes = width + 2;
    if (havePrev_ && std::memcmp(prevKey_.data(), rec, keyBytes) == 0) return;
    prevKey_.assign(reinterpret_cast<const char*>(rec), keyBytes);
    havePrev_ = true;
  }
  if (counting_) {
    ++counted_;
    return;
  }
  const uint8_t* tail = rec + width;
  uint16_t len = GetBe16(tail);
  if (!Ascending) len = static_cast<uint16_t>(~len);
  int32_t recNo;
  if (Unique) {
    recNo = static_cast<int32_t>(GetLe32(tail + 6));
  } else {
    uint32_t tie = GetBe32(tail + 2);
    if (!Ascending != TiesReversed) tie = ~tie;
    recNo = static_cast<int32_t>(tie ^ 0x80000000u);
  }
  const uint8_t* key = rec;
  if (keepKey_) {
    key = tail + 6 + (Unique ? 4 : 0);
  } else if (!Ascending) {
    keyOut_.resize(len);
    for (size_t i = 0; i < len; ++i) keyOut_[i] = static_cast<char>(unrank_[rec[i]]);
    key = reinterpret_cast<const uint8_t*>(keyOut_.data());
  }
  OutputKey(recNo, std::string_view(reinterpret_cast<const char*>(key), len));
}

bool TKeySorter::Merge(bool deliver) {
  counting_ = !deliver;
  counted_ = 0;
  havePrev_ = false;
  const uint32_t width = width_;
  const bool ok = MergeInto([this, width](const uint8_t* rec) { Deliver(rec, width); });
  counting_ = false;
  return ok && !failed_;
}

bool TKeySorter::MergeOnThread(bool& ok) {
  counting_ = false;
  counted_ = 0;
  havePrev_ = false;
  const uint32_t width = width_;
  const size_t recSize = RecordSize(width);
  constexpr size_t kBatchRecords = 8192;
  constexpr int kBatches = 3;
  struct TBatch {
    std::vector<uint8_t> Bytes;
    size_t Count = 0;
  };
  TBatch batches[kBatches];
  std::mutex mutex;
  std::condition_variable ready, taken;
  int64_t made = 0, used = 0;
  bool ended = false;
  // The merging thread reports into a context of its own; its reports are
  // made again here after the join.
  TEngineContext context;
  context.Settings = Settings();
  std::vector<std::pair<int16_t, std::pair<int16_t, std::string>>> reports;
  context.ErrorSink = [&reports](int16_t code, int16_t subCode, const char* name) {
    reports.push_back({code, {subCode, name != nullptr ? name : ""}});
  };
  bool merged = true;
  auto work = [&] {
    TContextScope scope(context);
    TBatch* batch = nullptr;
    auto hand = [&] {
      {
        std::lock_guard<std::mutex> lock(mutex);
        ++made;
      }
      ready.notify_one();
      batch = nullptr;
    };
    merged = MergeInto([&](const uint8_t* rec) {
      if (batch == nullptr) {
        std::unique_lock<std::mutex> lock(mutex);
        taken.wait(lock, [&] { return made - used < kBatches; });
        batch = &batches[made % kBatches];
        batch->Bytes.resize(kBatchRecords * recSize);
        batch->Count = 0;
      }
      std::memcpy(batch->Bytes.data() + batch->Count * recSize, rec, recSize);
      if (++batch->Count == kBatchRecords) hand();
    });
    if (batch != nullptr) hand();
    {
      std::lock_guard<std::mutex> lock(mutex);
      ended = true;
    }
    ready.notify_one();
  };
  std::unique_ptr<TThread> thread = Env().StartThread(work);
  if (thread == nullptr) return false;
  for (;;) {
    TBatch* batch = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex);
      ready.wait(lock, [&] { return made > used || ended; });
      if (made == used) break;
      batch = &batches[used % kBatches];
    }
    for (size_t i = 0; i < batch->Count; ++i) Deliver(batch->Bytes.data() + i * recSize, width);
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++used;
    }
    taken.notify_one();
  }
  thread->Join();
  for (const auto& [code, rest] : reports) ReportError(code, rest.first, rest.second);
  ok = merged && !failed_;
  return true;
}

bool TKeySorter::MergeInto(const std::function<void(const uint8_t* rec)>& emit) {
  const uint32_t width = width_;
  const size_t recSize = RecordSize(width);
  const size_t sortBytes = SortBytes(width);
  const size_t k = runs_.size();
  const size_t share = std::max<size_t>(
      static_cast<size_t>(std::max<int64_t>(memory_, 1)) / std::max<size_t>(k, 1), 1);
  std::vector<Reader> readers(k);
  for (size_t i = 0; i < k; ++i) {
    Reader& r = readers[i];
    r.width = runs_[i].width;
    r.recSize = RecordSize(r.width);
    r.pos = runs_[i].offset;
    r.end = r.pos + runs_[i].count * static_cast<int64_t>(r.recSize);
    r.bufBytes = std::max<size_t>(1, std::min(share, kReaderBuffer) / r.recSize) * r.recSize;
    r.buf = std::make_unique_for_overwrite<uint8_t[]>(r.bufBytes);
    if (r.width != width) r.wide = std::make_unique_for_overwrite<uint8_t[]>(recSize);
  }
  auto advance = [&](Reader& r) -> bool {
    if (r.at >= r.have) {
      const auto left = static_cast<size_t>(r.end - r.pos);
      if (left == 0) {
        r.done = true;
        return true;
      }
      r.have = std::min(left, r.bufBytes);
      if (!ReadAt(r.pos, r.buf.get(), r.have)) return false;
      r.pos += static_cast<int64_t>(r.have);
      r.at = 0;
    }
    r.cur = r.buf.get() + r.at;
    r.at += r.recSize;
    if (r.wide) {
      Relayout(r.cur, r.width, r.wide.get(), width);
      r.cur = r.wide.get();
    }
    return true;
  };
  // Loser tree over the readers; player k is a sentinel that beats all.
  auto beats = [&](size_t a, size_t b) {
    if (a == k) return true;
    if (b == k) return false;
    const Reader& ra = readers[a];
    const Reader& rb = readers[b];
    if (ra.done || rb.done) return !ra.done;
    const int c = std::memcmp(ra.cur, rb.cur, sortBytes);
    return c != 0 ? c < 0 : a < b;
  };
  std::vector<size_t> tree(std::max<size_t>(k, 1), k);
  auto adjust = [&](size_t s) {
    for (size_t t = (s + k) / 2; t > 0; t /= 2) {
      if (beats(tree[t], s)) std::swap(s, tree[t]);
    }
    tree[0] = s;
  };
  for (size_t i = 0; i < k; ++i) {
    if (!advance(readers[i])) return false;
  }
  for (size_t i = k; i-- > 0;) adjust(i);
  while (k > 0 && !failed_) {
    const size_t w = tree[0];
    Reader& r = readers[w];
    if (r.done) break;
    emit(r.cur);
    if (!advance(r)) return false;
    adjust(w);
  }
  return !failed_;
}

void TKeySorter::SetMemory(int64_t bytes) {
  memory_ = std::max<int64_t>(1, bytes);
  maxBufBytes_ = static_cast<size_t>(std::max<int64_t>(1, memory_ / 2));
}

bool TKeySorter::Sort() {
  if (failed_) return false;
  if (sorted_) return true;
  if (runs_.empty()) {
    if (!SortBuffer()) return false;
  } else {
    if (used_ > 0 && !FlushRun()) return false;
    buf_.reset();
    scratch_.reset();
    bufBytes_ = scratchBytes_ = 0;
    // Duplicates across runs are only found by the merge: count first.
    if (Unique && !Merge(false)) return false;
  }
  sorted_ = true;
  return true;
}

bool TKeySorter::Execute() {
  if (!Sort()) return false;
  if (runs_.empty()) {
    KeysToDeliver = static_cast<int64_t>(used_);
    for (size_t i = 0; i < used_; ++i) Deliver(buf_.get() + i * recSize_, width_);
    return true;
  }
  if (Unique) {
    KeysToDeliver = counted_;
  } else {
    KeysToDeliver = 0;
    for (const Run& r : runs_) KeysToDeliver += r.count;
  }
  bool ok = false;
  if (MergeAhead && MergeOnThread(ok)) return ok;
  return Merge(true);
}

}  // namespace keyscope
