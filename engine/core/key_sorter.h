// The key sorter shared by every format's builder.
//
// Pairs of (record number, key) arrive in table order and leave in key order
// through OutputKey: bytewise by key (a key before every longer key that
// begins with it), equal keys by record number; a descending sorter gives
// the reverse. A unique sorter keeps the first pair offered for each key.
//
// Structure. Each pair becomes one fixed-width record in a flat buffer, and
// a full buffer is sorted by an MSD radix sort over the record bytes, so
// that memcmp order of records is the delivery order:
//
//   offset  width  meaning
//   0       W      key bytes padded to W (W: the widest key so far; the
//                  buffer is widened in place when a wider key arrives)
//   W       2      key length, big-endian
//   W+2     4      tie: record number (sign bit flipped) big-endian, or, for
//                  a unique sorter, the pair's offer number, so that the
//                  first pair offered sorts first among equal keys
//   W+6     4      unique sorters: the record number (little-endian)
//   ...     W      with a SortCharTable: the key as offered
//
// The key and length bytes hold each byte's rank (its SortCharTable value,
// complemented for a descending sorter; the tie too, unless unique), so the
// sort is one byte comparison throughout. The sort is stable, so a buffer
// whose ties were offered in ascending order (record numbers in table order,
// the offer numbers of a unique sorter) is sorted by key and length alone;
// a run of records that share bytes past the current depth skips them in
// one scan. Records are compared and moved as a whole: no per-pair
// allocation, no pointer chasing, and each pass of the sort streams through
// memory. The trie of the classic design allocates nodes per character and
// walks sibling lists, which measured several times slower than sorting the
// same records in place.
//
// Memory: the record buffer and the sort's scratch buffer together stay
// within the budget (SortMemory by default); both come from the platform
// layer on large pages where the system gives them. A large buffer of wide
// keys (text) whose first distinguishing byte splits it evenly is sorted in
// place at the top (records permuted into their buckets, ties sorted too),
// its buckets through a scratch of an eighth of the records; other buffers
// through a scratch as large as themselves. A full buffer is sorted and
// written out as one run, in large sequential writes, into one temporary
// file; Execute then merges the runs with a loser tree (equal records: the
// earlier run first). A buffer that never fills is delivered from memory.
//
// Run file: a fresh name of 8 hexadecimal digits and ".CPL" in
// TempDirectory, created exclusively with owner-only access and unlinked at
// once, the sorter keeping its descriptor, so that no run file outlives the
// process however it ends. Runs follow each other in it; each is a sequence
// of the records above, of that run's width, with nothing between them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace keyscope {

// The classic budget of 768 KiB. Tests use it to force runs.
constexpr int64_t kClassicSortMemory = 32LL * 2048 * 12;

class TKeySorter {
 public:
  // memory: bytes the records may take (default: the SortMemory setting).
  TKeySorter(bool unique, bool ascending, int64_t memory = -1);
  virtual ~TKeySorter();  // closes the run file
  TKeySorter(const TKeySorter&) = delete;
  TKeySorter& operator=(const TKeySorter&) = delete;

  // Receives the sorted pairs, one call per stored pair. The key is valid
  // only during the call.
  virtual void OutputKey(int32_t recNo, std::string_view key) = 0;

  // Offers one pair. A unique sorter keeps the first pair offered per key.
  void AddKey(int32_t recNo, std::string_view key);
  // Before the first AddKey: about count pairs are coming, their keys mostly
  // up to width bytes (0: not known). The record buffer then starts at that
  // size within the budget instead of growing into it.
  void Expect(int64_t count, size_t width);
  // Before the first AddKey or Expect: the bytes the records may take
  // (several sorters alive at once share one budget).
  void SetMemory(int64_t bytes);
  // Sorts what was offered (the last run written, duplicates across runs
  // counted), so that Execute only delivers; makes no OutputKey call and may
  // run on another thread than Execute. False as Execute.
  bool Sort();
  // Delivers every stored pair in order (sorting first unless Sort did);
  // false when the run file failed (reported with the platform's DOS error
  // and the file name).
  bool Execute();
  // Directory of the run file; ignored once the file exists.
  void SetTempDir(std::string_view dir);

  int32_t Count = 0;      // pairs offered, duplicates included
  int16_t MaxKeyLen = 0;  // longest key offered
  bool Unique = false;
  bool Ascending = true;
  // Equal keys in the reverse of the record order above (set before the
  // first AddKey; a unique sorter has no equal keys).
  bool TiesReversed = false;
  // For the builders' progress calls: keys a rebuild of several tags
  // delivered before this sorter's, and whether a call goes out per key.
  int64_t KeysBefore = 0;
  bool KeyProgress = true;
  // Execute merges the runs on a thread of its own while OutputKey runs on
  // the calling thread (the same calls, in the same order).
  bool MergeAhead = false;
  // Pairs Execute delivers (known once Execute has started delivering, so
  // OutputKey may read it).
  int64_t KeysToDeliver = 0;
  int RunCount() const { return static_cast<int>(runs_.size()); }
  // The run file's name (already unlinked); empty while nothing was written.
  const std::string& RunFileName() const { return tempPath_; }

 private:
  struct Run {
    int64_t offset;  // in the run file
    int64_t count;   // records
    uint32_t width;  // key width W of its records
  };
  struct Reader;
  // A record buffer: memory from the platform on large pages where the
  // system gives them (a 1M-key buffer then costs a few page faults, not
  // thousands).
  class Block {
   public:
    Block() = default;
    explicit Block(size_t bytes);  // empty when there is no memory
    ~Block() { reset(); }
    Block(Block&& o) noexcept : p_(o.p_), n_(o.n_) { o.p_ = nullptr, o.n_ = 0; }
    Block& operator=(Block&& o) noexcept;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    uint8_t* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void reset();

   private:
    uint8_t* p_ = nullptr;
    size_t n_ = 0;
  };

  size_t RecordSize(uint32_t width) const;
  size_t SortBytes(uint32_t width) const { return width + 6; }
  void Widen(uint32_t width);
  bool Grow();
  bool SortBuffer();
  bool FlushRun();
  bool OpenRunFile();
  bool WriteAll(const uint8_t* data, size_t bytes);
  bool ReadAt(int64_t pos, uint8_t* buf, size_t bytes);
  void Relayout(const uint8_t* src, uint32_t from, uint8_t* dst, uint32_t to) const;
  void Deliver(const uint8_t* rec, uint32_t width);
  bool Merge(bool deliver);
  // The merge's records, in order, to emit instead of Deliver.
  bool MergeInto(const std::function<void(const uint8_t* rec)>& emit);
  // Execute's merge on a thread of its own, handing records over in
  // batches; false when no thread could be started (nothing merged then).
  bool MergeOnThread(bool& ok);
  bool Fail(int16_t subCode);

  int64_t memory_;
  uint8_t rank_[256];      // a key byte's sort value
  uint8_t unrank_[256];    // the byte of a rank (when ranks are one-to-one)
  bool keepKey_ = false;   // ranks lose bytes: records carry the key too
  bool identity_ = false;  // every byte is its own rank
  uint8_t pad_ = 0;        // rank of the padding past a key's end
  uint32_t width_ = 0;     // key width of the records in buf_
  size_t recSize_ = 0;
  Block buf_;
  size_t bufBytes_ = 0;  // allocated
  size_t maxBufBytes_ = 0;
  size_t used_ = 0;  // records in buf_
  Block scratch_;
  size_t scratchBytes_ = 0;
  uint32_t offered_ = 0;
  bool tiesInOrder_ = true;  // the ties of buf_'s records were offered ascending
  uint32_t lastTie_ = 0;

  std::vector<Run> runs_;
  std::string tempDir_;
  std::string tempPath_;
  int32_t handle_ = 0;
  bool unlinked_ = false;
  bool failed_ = false;
  int64_t fileEnd_ = 0;

  std::string keyOut_;   // a delivered key, turned back from ranks
  std::string prevKey_;  // unique merge: rank bytes of the key delivered last
  bool havePrev_ = false;
  bool counting_ = false;
  int64_t counted_ = 0;
  bool sorted_ = false;  // Sort has run
};

}  // namespace keyscope
