// The key sorter shared by every format's builder.
//
// Pairs of (record number, key) arrive in table order and leave in key order
// through OutputKey. They are collected in a character trie held in 12-byte
// nodes allocated from blocks (a sibling list that grows long becomes a dense
// table of 256 child slots); when the memory budget is used up the trie is
// written out in order as a sorted run into one temporary file and an empty
// trie starts. Execute walks the trie alone when nothing was written out, or
// merges every run with a heap (ties go to the earlier run).
//
// Keys are byte strings: zero bytes, control bytes and trailing blanks are
// kept and sorted bytewise, a key before every longer key that begins with
// it, equal keys by record number. Each pair is stored as one entry text:
//
//   escaped key | 0x00 | record number (4 bytes, big-endian, sign bit flipped)
//
// where the escape writes a key byte 0x00 as 01 01 and 0x01 as 01 02 and
// every other byte as itself, so the terminator sorts below every key byte
// and byte order of entry texts is the order of (key, record number).
//
// Run file: a fresh name of 8 hexadecimal digits and ".CPL" in TempDirectory,
// created exclusively with owner-only access and deleted with the sorter.
// A run is a sequence of 1024-byte blocks:
//
//   offset  width  meaning
//   0       4      first block of a run: file offset of the next run (0 in
//                  the last run); other blocks: 0
//   4       ...    records: Shared (2, LE) bytes taken from the previous
//                  entry text of the run, Length (2, LE), then Length bytes
//
// A record never straddles a block; four zero bytes where a record would
// start end the block.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace keyscope {

constexpr uint32_t kSorterBlockBytes = 1024;  // run file block
constexpr uint32_t kTrieNodesPerBlock = 2048;
// The classic budget: 32 blocks of 2048 nodes. Tests use it to force runs.
constexpr int64_t kClassicSortMemory = 32LL * kTrieNodesPerBlock * 12;

class TKeySorter {
 public:
  // memory: bytes the trie may take (default: the SortMemory setting).
  TKeySorter(bool unique, bool ascending, int64_t memory = -1);
  virtual ~TKeySorter();  // closes and deletes the run file
  TKeySorter(const TKeySorter&) = delete;
  TKeySorter& operator=(const TKeySorter&) = delete;

  // Receives the sorted pairs, one call per stored pair.
  virtual void OutputKey(int32_t recNo, const std::string& key) = 0;

  // Offers one pair. A unique sorter keeps the first pair offered per key.
  void AddKey(int32_t recNo, std::string_view key);
  // Delivers every stored pair in order; false when the run file failed
  // (reported with the platform's DOS error and the file name).
  bool Execute();
  // Directory of the run file; ignored once the file exists.
  void SetTempDir(std::string_view dir);

  int32_t Count = 0;      // pairs offered, duplicates included
  int16_t MaxKeyLen = 0;  // longest key offered
  bool Unique = false;
  bool Ascending = true;
  // Pairs Execute delivers (known once Execute has started delivering, so
  // OutputKey may read it).
  int64_t KeysToDeliver = 0;
  int RunCount() const { return runCount_; }
  const std::string& RunFileName() const { return tempPath_; }

 private:
  struct Node;
  struct Reader;
  uint32_t NewNode(uint8_t ch);
  Node& At(uint32_t n);
  bool NextBlock();
  void ResetTrie();
  uint32_t Insert(const std::string& text, size_t from, size_t to, uint32_t& parent);
  int Compare(uint8_t a, uint8_t b) const;
  // Record numbers are stored with the sign bit flipped; a unique descending
  // sorter also complements them, so that among equal keys spread over runs
  // the merge meets the earliest record first and keeps it.
  uint32_t RecNoFlip() const { return Unique && !Ascending ? 0x7FFFFFFFu : 0x80000000u; }
  bool FlushRun();
  struct BatchEntry {
    uint64_t prefix;  // first eight bytes of the text (of the key, when unique)
    uint32_t start;   // in batchText_
    uint16_t keyEnd;  // length of the escaped key and its terminator
    uint16_t length;  // length of the whole entry text
  };
  void InsertBatch();
  void InsertText(const std::string& text, size_t keyEnd);
  uint8_t Slot(uint8_t c) const;
  void MakeDense(uint32_t parent);
  void Walk(uint32_t parent, size_t shared, bool toRun);
  void WalkNode(uint32_t node, size_t shared, bool toRun);
  void Emit(size_t shared, bool toRun);
  bool WriteBlock();
  void Deliver(const std::string& text);
  bool Merge(bool deliver);
  bool ReadAt(int64_t pos, uint8_t* buf, uint32_t count);
  bool Fail(int16_t subCode);

  int64_t memory_;
  size_t maxBlocks_;
  std::vector<std::unique_ptr<Node[]>> blocks_;
  std::vector<std::unique_ptr<uint32_t[]>> dense_;  // child slots of lists grown long
  size_t curBlock_ = 0;
  uint32_t nextFree_ = 0;
  uint32_t root_ = 0;      // the sentinel whose children are the first level
  int64_t stored_ = 0;     // pairs stored in the current trie
  int64_t runStored_ = 0;  // pairs written out in runs

  std::string tempDir_;
  std::string tempPath_;
  int32_t handle_ = 0;
  bool tempOpen_ = false;
  bool failed_ = false;
  int64_t runStart_ = 0;
  int64_t fileEnd_ = 0;
  int runCount_ = 0;
  std::vector<uint8_t> out_;  // block being filled
  uint32_t outPos_ = 4;
  std::string keyBuf_;             // entry text rebuilt by the walk
  std::vector<BatchEntry> batch_;  // pairs waiting to enter the trie
  std::string batchText_;
  std::string prevDelivered_;  // unique merge: key delivered last
  bool havePrev_ = false;
  bool counting_ = false;
  int64_t counted_ = 0;
};

}  // namespace keyscope
