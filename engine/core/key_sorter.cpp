#include "engine/core/key_sorter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <queue>

#include "engine/base/bytes.h"
#include "engine/base/errors.h"
#include "engine/base/settings.h"
#include "engine/core/platform.h"
#include "engine/expr/text.h"

namespace keyscope {

namespace {

constexpr uint8_t kMarkInner = 0;
constexpr uint8_t kMarkKeyEnd = 1;    // unique sorting: a key ends here
constexpr uint8_t kMarkEntryEnd = 2;  // an entry text ends here
constexpr uint8_t kMarkPacked = 3;    // further characters packed into the node
constexpr int kMaxPacked = 4;
constexpr uint8_t kDenseChildren = 1;  // Flags: Child indexes a dense table, not a list
// A sibling list this long becomes a dense table of 256 child slots, so that
// a byte finds its node in one step instead of a walk along the list.
constexpr int kDenseAfter = 4;
constexpr int64_t kDenseBytes = 256 * sizeof(uint32_t);
constexpr size_t kBatchSize = 65536;
constexpr uint32_t kRecordHeader = 4;  // Shared and Length, 2 bytes each
// A record must leave four zero bytes behind it in its block.
constexpr uint32_t kBlockLimit = kSorterBlockBytes - 4;

void AppendEscaped(std::string& text, std::string_view key) {
  for (char c : key) {
    auto b = static_cast<uint8_t>(c);
    if (b <= 1) {
      text.push_back('\x01');
      text.push_back(static_cast<char>(b + 1));
    } else {
      text.push_back(c);
    }
  }
  text.push_back('\0');
}

void AppendRecNo(std::string& text, int32_t recNo, uint32_t flip) {
  uint32_t v = static_cast<uint32_t>(recNo) ^ flip;
  for (int shift = 24; shift >= 0; shift -= 8) text.push_back(static_cast<char>(v >> shift));
}

}  // namespace

constexpr int64_t kBlockBytes = kTrieNodesPerBlock * 12;

struct TKeySorter::Node {  // 12 bytes
  uint8_t Ch;
  uint8_t Mark;
  uint8_t PackLen;
  uint8_t Flags;
  uint32_t Child;  // first child (or dense table); in a packed node the child of the last packed
                   // character
  union {
    uint32_t Sibling;            // next node of the same list, ordered by character
    uint8_t Packed[kMaxPacked];  // packed node: characters that follow Ch
  };
};

TKeySorter::Node& TKeySorter::At(uint32_t n) {
  return blocks_[n / kTrieNodesPerBlock][n % kTrieNodesPerBlock];
}

struct TKeySorter::Reader {
  int index = 0;
  int64_t blockPos = 0;
  int64_t runEnd = 0;
  uint32_t readPos = 4;
  std::vector<uint8_t> block = std::vector<uint8_t>(kSorterBlockBytes);
  std::string text;
  bool done = false;
};

TKeySorter::TKeySorter(bool unique, bool ascending, int64_t memory)
    : Unique(unique), Ascending(ascending), memory_(memory < 0 ? SortMemory : memory) {
  maxBlocks_ = static_cast<size_t>(std::max<int64_t>(1, memory_ / kBlockBytes));
  blocks_.emplace_back(new Node[kTrieNodesPerBlock]);
  SetTempDir(TempDirectory);
  ResetTrie();
}

TKeySorter::~TKeySorter() {
  if (tempOpen_) {
    Env().Close(handle_);
    Env().DeleteFile(tempPath_);
  }
}

void TKeySorter::SetTempDir(std::string_view dir) {
  if (tempOpen_) return;
  tempDir_ = dir;
  if (!tempDir_.empty() && tempDir_.back() != '/') tempDir_.push_back('/');
}

void TKeySorter::ResetTrie() {
  curBlock_ = 0;
  nextFree_ = 1;  // node 0 means none
  dense_.clear();
  stored_ = 0;
  root_ = NewNode(0);
}

uint32_t TKeySorter::NewNode(uint8_t ch) {
  if (nextFree_ == kTrieNodesPerBlock) {
    // AddKey reserved the blocks a key needs, so this block exists.
    ++curBlock_;
    nextFree_ = 0;
  }
  uint32_t n = static_cast<uint32_t>(curBlock_) * kTrieNodesPerBlock + nextFree_++;
  Node& node = At(n);
  node.Ch = ch;
  node.Mark = kMarkInner;
  node.PackLen = 0;
  node.Flags = 0;
  node.Child = 0;
  node.Sibling = 0;
  return n;
}

int TKeySorter::Compare(uint8_t a, uint8_t b) const {
  int r;
  if (SortCharTable == nullptr) {
    r = (a > b) - (a < b);
  } else {
    r = CompareChar(a, b, SortCharTable);
  }
  return Ascending ? r : -r;
}

uint8_t TKeySorter::Slot(uint8_t c) const {
  return SortCharTable == nullptr ? c : SortCharTable[c];
}

// Moves parent's sibling list into a dense table of child slots.
void TKeySorter::MakeDense(uint32_t parent) {
  auto table = std::make_unique<uint32_t[]>(256);
  for (uint32_t n = At(parent).Child; n != 0;) {
    uint32_t next = At(n).Sibling;
    At(n).Sibling = 0;
    table[Slot(At(n).Ch)] = n;
    n = next;
  }
  dense_.push_back(std::move(table));
  At(parent).Child = static_cast<uint32_t>(dense_.size() - 1);
  At(parent).Flags |= kDenseChildren;
}

// Inserts text[from, to) below parent; returns the node of the last character.
uint32_t TKeySorter::Insert(const std::string& text, size_t from, size_t to, uint32_t& parent) {
  size_t pos = from;
  while (pos < to) {
    auto c = static_cast<uint8_t>(text[pos]);
    if (At(parent).Flags & kDenseChildren) {
      uint32_t& slot = dense_[At(parent).Child][Slot(c)];
      if (slot == 0) slot = NewNode(c);
      ++pos;
      parent = slot;
      continue;
    }
    uint32_t head = At(parent).Child;
    if (head == 0) {
      uint32_t n = NewNode(c);
      At(parent).Child = n;
      ++pos;
      // A chain of only children: pack up to four characters, never the last.
      size_t rest = to - pos;
      if (rest > 1) {
        size_t k = std::min<size_t>(rest - 1, kMaxPacked);
        Node& node = At(n);
        std::memcpy(node.Packed, text.data() + pos, k);
        node.PackLen = static_cast<uint8_t>(k);
        node.Mark = kMarkPacked;
        pos += k;
      }
      parent = n;
      continue;
    }
    uint32_t prev = 0;
    uint32_t cur = head;
    int cmp;
    int length = 1;
    for (;;) {
      if (At(cur).Mark == kMarkPacked) {
        // Unpack: a plain node for the first character takes the packed
        // node's place and gets it as its only child.
        uint32_t m = NewNode(At(cur).Ch);
        At(m).Child = cur;
        if (prev == 0) {
          At(parent).Child = m;
        } else {
          At(prev).Sibling = m;
        }
        Node& p = At(cur);
        p.Ch = p.Packed[0];
        std::memmove(p.Packed, p.Packed + 1, kMaxPacked - 1);
        p.Packed[kMaxPacked - 1] = 0;
        if (--p.PackLen == 0) {
          p.Mark = kMarkInner;
          p.Sibling = 0;
        }
        cur = m;
      }
      cmp = Compare(c, At(cur).Ch);
      if (cmp > 0 && At(cur).Sibling != 0) {
        prev = cur;
        cur = At(cur).Sibling;
        ++length;
        continue;
      }
      break;
    }
    uint32_t node;
    if (cmp == 0) {
      node = cur;
    } else if (cmp < 0) {
      node = NewNode(c);
      At(node).Sibling = cur;
      if (prev == 0) {
        At(parent).Child = node;
      } else {
        At(prev).Sibling = node;
      }
    } else {
      node = NewNode(c);
      At(cur).Sibling = node;
    }
    if (cmp != 0 && length >= kDenseAfter) {
      // Only lists that keep growing reach this; count the rest of the list.
      int total = length;
      for (uint32_t n = At(cur).Sibling; n != 0 && total <= kDenseAfter * 2; n = At(n).Sibling) {
        ++total;
      }
      if (total >= kDenseAfter * 2) MakeDense(parent);
    }
    ++pos;
    parent = node;
  }
  return parent;
}

void TKeySorter::AddKey(int32_t recNo, std::string_view key) {
  if (failed_) return;
  ++Count;
  MaxKeyLen = static_cast<int16_t>(std::max<size_t>(static_cast<size_t>(MaxKeyLen), key.size()));

  if (SortCharTable == nullptr) {
    // Pairs wait in a batch and enter the trie in byte order, so consecutive
    // inserts walk the same, already cached, paths. (With a sort table,
    // characters the table ties would lose their first-offered order.)
    size_t start = batchText_.size();
    AppendEscaped(batchText_, key);
    size_t keyEnd = batchText_.size() - start;
    AppendRecNo(batchText_, recNo, RecNoFlip());
    batch_.push_back({0, static_cast<uint32_t>(start), static_cast<uint16_t>(keyEnd),
                      static_cast<uint16_t>(batchText_.size() - start)});
    if (batch_.size() >= kBatchSize) InsertBatch();
    return;
  }
  std::string text;
  text.reserve(key.size() * 2 + 5);
  AppendEscaped(text, key);
  size_t keyEnd = text.size();
  AppendRecNo(text, recNo, RecNoFlip());
  InsertText(text, keyEnd);
}

void TKeySorter::InsertBatch() {
  // The batch only needs an order that keeps inserts close together, so it is
  // sorted by the first eight bytes of each key. A unique sorter keeps equal
  // prefixes in their offered order, so the first pair offered still stays.
  for (BatchEntry& e : batch_) {
    uint64_t prefix = 0;
    const char* p = batchText_.data() + e.start;
    size_t n = Unique ? e.keyEnd : e.length;
    for (size_t i = 0; i < 8; ++i) {
      prefix = (prefix << 8) | (i < n ? static_cast<uint8_t>(p[i]) : 0u);
    }
    e.prefix = prefix;
  }
  auto less = [](const BatchEntry& a, const BatchEntry& b) { return a.prefix < b.prefix; };
  if (Unique) {
    std::stable_sort(batch_.begin(), batch_.end(), less);
  } else {
    std::sort(batch_.begin(), batch_.end(), less);  // any order of equal prefixes makes one trie
  }
  std::string text;
  for (const BatchEntry& e : batch_) {
    if (failed_) break;
    text.assign(batchText_, e.start, e.length);
    InsertText(text, e.keyEnd);
  }
  batch_.clear();
  batchText_.clear();
}

void TKeySorter::InsertText(const std::string& text, size_t keyEnd) {
  // Reserve the nodes the key can take (each character may also unpack one
  // node), so a run is never written in the middle of a key.
  size_t need = 2 * text.size() + 2;
  for (;;) {
    // Dense tables take their share of the budget (room for one more, too).
    auto denseBlocks = static_cast<size_t>(
        (static_cast<int64_t>(dense_.size() + 1) * kDenseBytes + kBlockBytes - 1) / kBlockBytes);
    size_t limit = maxBlocks_ > denseBlocks ? maxBlocks_ - denseBlocks : 1;
    // Blocks curBlock_ .. limit - 1 may hold nodes; allocate them as needed.
    auto usable = [&] {
      size_t last = std::min(blocks_.size(), limit);
      if (last <= curBlock_) return size_t{0};
      return (kTrieNodesPerBlock - nextFree_) + (last - curBlock_ - 1) * kTrieNodesPerBlock;
    };
    while (usable() < need && blocks_.size() < limit) {
      Node* block = new (std::nothrow) Node[kTrieNodesPerBlock];
      if (block == nullptr) {
        maxBlocks_ = blocks_.size();  // the heap is the budget now
        break;
      }
      blocks_.emplace_back(block);
    }
    if (usable() >= need) break;
    if (stored_ == 0) {
      // Nothing to write out: the key must fit whatever the budget says.
      while ((kTrieNodesPerBlock - nextFree_) +
                 (blocks_.size() - curBlock_ - 1) * kTrieNodesPerBlock <
             need) {
        blocks_.emplace_back(new Node[kTrieNodesPerBlock]);
      }
      break;
    }
    if (!FlushRun()) return;
    ResetTrie();
  }

  uint32_t parent = root_;
  if (Unique) {
    uint32_t last = Insert(text, 0, keyEnd, parent);
    if (At(last).Mark == kMarkKeyEnd) return;  // the first pair offered stays
    At(last).Mark = kMarkKeyEnd;
    last = Insert(text, keyEnd, text.size(), parent);
    At(last).Mark = kMarkEntryEnd;
    ++stored_;
    return;
  }
  uint32_t last = Insert(text, 0, text.size(), parent);
  if (At(last).Mark != kMarkEntryEnd) {
    At(last).Mark = kMarkEntryEnd;
    ++stored_;
  }
}

void TKeySorter::WalkNode(uint32_t n, size_t shared, bool toRun) {
  const Node& node = At(n);
  keyBuf_.push_back(static_cast<char>(node.Ch));
  if (node.Mark == kMarkPacked) {
    keyBuf_.append(reinterpret_cast<const char*>(node.Packed), node.PackLen);
  }
  if (node.Mark == kMarkEntryEnd) {
    Emit(shared, toRun);
  } else {
    Walk(n, shared, toRun);
  }
}

// Walks the children of parent in order, rebuilding each entry text in keyBuf_.
void TKeySorter::Walk(uint32_t parent, size_t shared, bool toRun) {
  size_t len = keyBuf_.size();
  if (At(parent).Flags & kDenseChildren) {
    const uint32_t* table = dense_[At(parent).Child].get();
    for (int i = 0; i < 256 && !failed_; ++i) {
      uint32_t n = table[Ascending ? i : 255 - i];
      if (n == 0) continue;
      WalkNode(n, shared, toRun);
      keyBuf_.resize(len);
      shared = len;
    }
    return;
  }
  for (uint32_t n = At(parent).Child; n != 0 && !failed_;) {
    WalkNode(n, shared, toRun);
    keyBuf_.resize(len);
    shared = len;
    n = At(n).Mark == kMarkPacked ? 0 : At(n).Sibling;
  }
}

void TKeySorter::Emit(size_t shared, bool toRun) {
  if (!toRun) {
    Deliver(keyBuf_);
    return;
  }
  auto length = static_cast<uint32_t>(keyBuf_.size() - shared);
  if (outPos_ + kRecordHeader + length > kBlockLimit && !WriteBlock()) return;
  PutLe16(&out_[outPos_], static_cast<uint16_t>(shared));
  PutLe16(&out_[outPos_ + 2], length);
  std::memcpy(&out_[outPos_ + kRecordHeader], keyBuf_.data() + shared, length);
  outPos_ += kRecordHeader + length;
}

bool TKeySorter::Fail(int16_t subCode) {
  failed_ = true;
  int16_t code = LastError != 0 ? LastError : dos::kWriteFault;
  ReportError(code, subCode, tempPath_);
  return false;
}

bool TKeySorter::WriteBlock() {
  if (Env().Seek(handle_, fileEnd_, 0) != fileEnd_) return Fail(kSubWrite);
  int32_t n = Env().Write(handle_, out_.data(), kSorterBlockBytes);
  if (n != static_cast<int32_t>(kSorterBlockBytes)) {
    if (n >= 0) LastError = dos::kDiskFull;
    return Fail(kSubWrite);
  }
  fileEnd_ += kSorterBlockBytes;
  std::fill(out_.begin(), out_.end(), 0);
  outPos_ = 4;
  return true;
}

bool TKeySorter::FlushRun() {
  if (!tempOpen_) {
    out_.assign(kSorterBlockBytes, 0);
    // The buffer's address names the file, mixed with a per-process value so
    // that sorters of different processes (whose addresses often agree) do
    // not meet; a name that is taken all the same is retried.
    auto seed =
        static_cast<uint32_t>(reinterpret_cast<uintptr_t>(out_.data())) ^ Env().UniqueSeed();
    for (uint32_t attempt = 0;; ++attempt) {
      char name[16];
      std::snprintf(name, sizeof name, "%08X.CPL", seed + attempt * 0x9E3779B9u);
      tempPath_ = tempDir_ + name;
      handle_ = Env().CreateExclusive(tempPath_);
      if (handle_ > 0) break;
      if (LastError != dos::kFileExists || attempt == 1000) return Fail(kSubCreate);
    }
    tempOpen_ = true;
  }
  runStart_ = fileEnd_;
  keyBuf_.clear();
  outPos_ = 4;
  Walk(root_, 0, true);
  if (failed_) return false;
  if (outPos_ > 4 && !WriteBlock()) return false;
  // The first block of the run records where the next run starts.
  uint8_t end[4];
  auto e = static_cast<uint32_t>(fileEnd_);
  for (int i = 0; i < 4; ++i) end[i] = static_cast<uint8_t>(e >> (8 * i));
  if (Env().Seek(handle_, runStart_, 0) != runStart_ || Env().Write(handle_, end, 4) != 4) {
    return Fail(kSubWrite);
  }
  ++runCount_;
  runStored_ += stored_;
  return true;
}

bool TKeySorter::ReadAt(int64_t pos, uint8_t* buf, uint32_t count) {
  if (Env().Seek(handle_, pos, 0) != pos) return Fail(kSubRead);
  int32_t n = Env().Read(handle_, buf, count);
  if (n != static_cast<int32_t>(count)) {
    if (n >= 0) LastError = dos::kReadFault;
    return Fail(kSubRead);
  }
  return true;
}

void TKeySorter::Deliver(const std::string& text) {
  // Unescape the key up to its terminator; the record number follows.
  std::string key;
  size_t i = 0;
  for (; i < text.size() && text[i] != '\0'; ++i) {
    if (text[i] == '\x01' && i + 1 < text.size()) {
      key.push_back(static_cast<char>(static_cast<uint8_t>(text[++i]) - 1));
    } else {
      key.push_back(text[i]);
    }
  }
  uint32_t v = 0;
  for (size_t k = i + 1; k < i + 5 && k < text.size(); ++k) {
    v = (v << 8) | static_cast<uint8_t>(text[k]);
  }
  if (Unique && runCount_ > 0) {
    // Runs were sorted apart: the merge drops a key equal to the one before.
    if (havePrev_ && key == prevDelivered_) return;
    prevDelivered_ = key;
    havePrev_ = true;
  }
  if (counting_) {
    ++counted_;
    return;
  }
  OutputKey(static_cast<int32_t>(v ^ RecNoFlip()), key);
}

bool TKeySorter::Merge(bool deliver) {
  counting_ = !deliver;
  counted_ = 0;
  havePrev_ = false;
  std::vector<std::unique_ptr<Reader>> readers;
  int64_t pos = 0;
  while (pos < fileEnd_) {
    auto r = std::make_unique<Reader>();
    r->index = static_cast<int>(readers.size());
    r->blockPos = pos;
    if (!ReadAt(pos, r->block.data(), kSorterBlockBytes)) return false;
    int64_t next = GetLe32(r->block.data());
    r->runEnd = next > 0 ? next : fileEnd_;
    if (r->runEnd <= pos || r->runEnd > fileEnd_) {
      LastError = dos::kReadFault;
      return Fail(kSubRead);
    }
    pos = r->runEnd;
    readers.push_back(std::move(r));
  }

  auto advance = [this](Reader& r) -> bool {
    for (;;) {
      const uint8_t* b = r.block.data();
      if (r.readPos + kRecordHeader > kSorterBlockBytes || GetLe32(b + r.readPos) == 0) {
        r.blockPos += kSorterBlockBytes;
        if (r.blockPos >= r.runEnd) {
          r.done = true;
          return true;
        }
        if (!ReadAt(r.blockPos, r.block.data(), kSorterBlockBytes)) return false;
        r.readPos = 4;
        continue;
      }
      uint32_t shared = GetLe16(b + r.readPos);
      uint32_t length = GetLe16(b + r.readPos + 2);
      if (shared > r.text.size() || r.readPos + kRecordHeader + length > kSorterBlockBytes) {
        LastError = dos::kReadFault;
        return Fail(kSubRead);
      }
      r.text.resize(shared);
      r.text.append(reinterpret_cast<const char*>(b + r.readPos + kRecordHeader), length);
      r.readPos += kRecordHeader + length;
      return true;
    }
  };

  // Smallest pending text first; on equal texts the earlier run.
  auto later = [this](const Reader* a, const Reader* b) {
    int c = CompareStr(a->text, b->text, KeyCompareTable);
    if (!Ascending) c = -c;
    if (c != 0) return c > 0;
    return a->index > b->index;
  };
  std::priority_queue<Reader*, std::vector<Reader*>, decltype(later)> heap(later);
  for (auto& r : readers) {
    if (!advance(*r)) return false;
    if (!r->done) heap.push(r.get());
  }
  while (!heap.empty() && !failed_) {
    Reader* r = heap.top();
    heap.pop();
    Deliver(r->text);
    if (!advance(*r)) return false;
    if (!r->done) heap.push(r);
  }
  counting_ = false;
  return !failed_;
}

bool TKeySorter::Execute() {
  InsertBatch();
  if (failed_) return false;
  if (!tempOpen_) {
    KeysToDeliver = stored_;
    keyBuf_.clear();
    Walk(root_, 0, false);
    return true;
  }
  if (stored_ > 0 && !FlushRun()) return false;
  // The last run points nowhere.
  uint8_t zero[4] = {0, 0, 0, 0};
  if (Env().Seek(handle_, runStart_, 0) != runStart_ || Env().Write(handle_, zero, 4) != 4) {
    return Fail(kSubWrite);
  }
  blocks_.clear();
  if (Unique) {
    // Duplicates across runs are only found by the merge: count first.
    if (!Merge(false)) return false;
    KeysToDeliver = counted_;
  } else {
    KeysToDeliver = runStored_;
  }
  return Merge(true);
}

}  // namespace keyscope
