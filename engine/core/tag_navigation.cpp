// The tree operations of a tag: building and releasing the search path,
// positioning, seeking and inserting keys. Formats take part only through
// EncodeKey, ReadRootPage, ReadNode, WriteNode and WriteHeader.
#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include "engine/base/bytes.h"
#include "engine/base/errors.h"
#include "engine/base/settings.h"
#include "engine/base/table_file.h"
#include "engine/base/text.h"
#include "engine/core/index_file.h"
#include "engine/core/index_tag.h"
#include "engine/core/key_value.h"
#include "engine/core/tag_evaluation.h"

namespace keyscope {

namespace {

// A record number above every real one: equal keys then compare as smaller.
constexpr int32_t kMaxRecNo = std::numeric_limits<int32_t>::max();

// CompareStr through KeyCompareTable, by memcmp when there is no table.
inline int SeekCompare(std::string_view a, std::string_view b) {
  if (KeyCompareTable != nullptr) return CompareStr(a, b, KeyCompareTable);
  const size_t n = std::min(a.size(), b.size());
  const int r = n > 0 ? std::memcmp(a.data(), b.data(), n) : 0;
  if (r != 0) return r < 0 ? -1 : 1;
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// What PaddedCompare returns where padding cannot tell.
constexpr int kPadSlow = 2;
constexpr int kPadUnknown = 0;
constexpr int kPadUsable = 1;
constexpr int kPadUnusable = 2;

// The first bytes where key and stored differ over length: false when
// they do not.
inline bool FirstDifference(const uint8_t* key, const uint8_t* stored, size_t length, uint8_t& k,
                            uint8_t& s) {
  uint64_t a = 0, b = 0;
  if (length >= 8) {
    std::memcpy(&a, key, 8);
    std::memcpy(&b, stored, 8);
    for (size_t at = 8; a == b; at += 8) {
      if (at >= length) return false;
      if (at + 8 > length) at = length - 8;  // the last word overlaps the one before
      std::memcpy(&a, key + at, 8);
      std::memcpy(&b, stored + at, 8);
    }
  } else {
    size_t at = 0;
    while (at < length && key[at] == stored[at]) ++at;
    if (at == length) return false;
    a = key[at];
    b = stored[at];
  }
  // The differing byte at the lowest address.
  const uint64_t differ = a ^ b;
  const int shift = std::endian::native == std::endian::little
                        ? std::countr_zero(differ) & ~7
                        : (63 - std::countl_zero(differ)) & ~7;
  k = static_cast<uint8_t>(a >> shift);
  s = static_cast<uint8_t>(b >> shift);
  return true;
}

// SeekCompare of a key with an entry's key, on the key padded with fill to
// length and the entry's stored bytes (TSeekFrame::DirectCount): the key
// has no byte below fill and does not end in fill. At the first byte where
// they differ the stored byte is the entry key's own, or a byte of the key
// faces filler of the stored bytes; only a stored byte below fill (the
// entry's key may have ended before it) cannot tell: kPadSlow.
inline int PaddedCompare(const uint8_t* key, const uint8_t* stored, size_t length, uint8_t fill) {
  uint8_t k = 0, s = 0;
  if (!FirstDifference(key, stored, length, k, s)) return 0;
  if (s < fill) return kPadSlow;
  return k < s ? -1 : 1;
}

// Where a direct frame keeps the stored key of entry index.
inline const uint8_t* DirectKey(const TSeekFrame& frame, int index) {
  return frame.DirectKeys + (frame.DirectOffsets != nullptr
                                 ? GetLe16(frame.DirectOffsets + 2 * index)
                                 : static_cast<ptrdiff_t>(index) * frame.DirectStride);
}

// SeekLowerBound's steps over the entries of a direct frame whose keys lie at
// a stride or through an offset table, until one cannot tell.
template <bool kByOffset>
void DirectLowerBound(const TSeekFrame& frame, const uint8_t* key, size_t length, bool descending,
                      int& lo, int& hi) {
  const uint8_t* keys = frame.DirectKeys;
  const uint8_t* offsets = frame.DirectOffsets;
  const ptrdiff_t stride = frame.DirectStride;
  const int count = frame.DirectCount;
  const uint8_t fill = frame.DirectFill;
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (mid >= count) return;
    const uint8_t* stored = keys + (kByOffset ? GetLe16(offsets + 2 * mid) : mid * stride);
    const int r = PaddedCompare(key, stored, length, fill);
    if (r == kPadSlow) return;
    if ((descending ? -r : r) > 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
}

}  // namespace

bool TIndexTag::InsertKey(std::string_view keyText, int32_t recNo, int32_t aux) {
  return InsertStored(EncodeKey(keyText), recNo, aux);
}

bool TIndexTag::InsertStored(const std::string& key, int32_t recNo, int32_t aux) {
  BuiltKeys = -1;
  const uint32_t reports = ReportCount;
  // Damage met before the entry goes in: nothing of this insert is written.
  auto damaged = [&] {
    if (Root != nullptr && !Root->WalkFailed() && ReportCount == reports) return false;
    DiscardPath();
    return true;
  };
  Reset(false);
  if (Root == nullptr) return false;
  Bof = false;
  Eof = false;
  if (Unique) {
    const int found = Root->Search(-1, key, true);
    if (damaged() || found == 0) return false;
  }
  // The path stops behind the last equal key, in a descending tag on the
  // first of them; where equal keys follow the record numbers, on the first
  // with a greater record number.
  const bool recNoOrdered = TagFile != nullptr && TagFile->RecNoOrdered;
  const int32_t after = Descending ? -1 : (recNoOrdered ? recNo : kMaxRecNo);
  const int r = Root->Search(after, key, true);
  if (damaged()) return false;
  if (r <= 0) {
    Root->InsertEntry(recNo, aux, key, false);
    Reset(false);
    if (Root != nullptr) {
      Root->Search(recNo, key, Settings().ExactMatch);
      Root->ReadCurrent(CurRecNo, CurKey);
    }
    return true;
  }
  // Above every key: behind the physical last entry, whatever the scope.
  if ((Root->Count() > 0 && !Root->Last()) || damaged()) {
    DiscardPath();
    return false;
  }
  Root->InsertEntry(recNo, aux, key, true);
  Reset(false);
  if (Root != nullptr) Root->Last();
  return true;
}

int32_t TIndexTag::Seek(std::string_view keyText, int32_t recNo) {
  return SeekStored(EncodeKey(keyText), recNo);
}

int32_t TIndexTag::SeekStored(std::string_view key, int32_t recNo) {
  CurRecNo = 0;
  TIndexLock lock(TagFile, false);
  if (!lock.Held()) {
    pendingSeek_ = false;
    Eof = true;
    return 0;
  }
  const int32_t found = SeekLocked(key, recNo);
  NotePosition();
  return found;
}

void TIndexTag::NotePosition() {
  if (TagFile != nullptr) positionEpoch_ = TagFile->ChangeEpoch();
}

bool TIndexTag::PositionStale() const {
  return TagFile != nullptr && TagFile->ChangeEpoch() != positionEpoch_;
}

int32_t TIndexTag::SeekLocked(std::string_view key, int32_t recNo) {
  pendingSeek_ = false;
  seekKey_.assign(key);
  // Nodes changed in memory are not on disk yet: only the path knows them.
  bool clean = RawSeeks && !HeaderDirty && !rawSeekOff_ && TagFile != nullptr;
  for (const TIndexNode* n = Root.get(); clean && n != nullptr; n = n->Child.get()) {
    if (n->Dirty || n->NodeType == kNodeNewRoot || n->WasSplit) clean = false;
  }
  if (!clean) return PathSeek(recNo, false);
  if (Root != nullptr) {
    ReleasePath();
    seekPathChanges_ = ~uint64_t{0};
  }
  if (TagFile->SeekCache.Begin() || rawRootChanges_ != FileChangeCount()) {
    const int32_t page = ReadRootPage();
    if (page == kNoPage) return 0;  // the header could not be read
    RootPage = page;
    rawRootChanges_ = FileChangeCount();
  }
  int result = 1;
  const int status = RawSeek(recNo, result);
  if (status == kSeekSlow) return PathSeek(recNo, true);
  Bof = false;
  Eof = false;
  if (status == kSeekFailed) {
    Eof = true;
    return 0;
  }
  pendingSeek_ = true;
  pendingRecNo_ = recNo;
  if (result == 0) {
    CurKey.assign(found_.Key);
    CurRecNo = found_.Ref;
    return CurRecNo;
  }
  if (result == 1) Eof = true;
  return 0;
}

int32_t TIndexTag::PathSeek(int32_t recNo, bool rootKnown) {
  CurRecNo = 0;
  bool reuse = !rootKnown && Root != nullptr && !HeaderDirty && !Root->WalkFailed() &&
               seekPathChanges_ == FileChangeCount();
  for (const TIndexNode* n = Root.get(); reuse && n != nullptr; n = n->Child.get()) {
    if (n->Dirty || n->NodeType == kNodeNewRoot || n->WasSplit) reuse = false;
  }
  if (!reuse) {
    // The path from the root page on disk, without positioning it first.
    seekPathChanges_ = ~uint64_t{0};
    ReleasePath();
    if (!rootKnown) {
      const int32_t page = ReadRootPage();
      if (page == kNoPage) return 0;  // the header could not be read
      RootPage = page;
    }
    Root = TIndexNode::Init(this, nullptr, RootPage);
  }
  if (Root == nullptr) return 0;
  Bof = false;
  Eof = false;
  const int r = Root->Search(recNo, seekKey_, Settings().ExactMatch);
  if (Root->WalkFailed()) {
    CurRecNo = 0;
    Eof = true;
    return 0;
  }
  seekPathChanges_ = FileChangeCount();
  if (r == 0) {
    Root->ReadCurrent(CurRecNo, CurKey);
    return CurRecNo;
  }
  if (r == 1) Eof = true;
  // r == -1: the path stands on the next greater key (Move(kMoveCurrent)
  // reads it); CurRecNo stays 0.
  return 0;
}

void TIndexTag::BuildPendingPath() {
  if (!pendingSeek_) return;
  pendingSeek_ = false;
  (void)PathSeek(pendingRecNo_, false);
}

TIndexNode* TIndexTag::Path() {
  BuildPendingPath();
  return Root.get();
}

int TIndexTag::RawSeek(int32_t recNo, int& result) {
  if (NoTreePage(RootPage)) return kSeekSlow;
  if (frames_.empty()) {
    for (int i = 0; i < kMaxTreeDepth; ++i) frames_.push_back(NewSeekFrame());
  }
  visitedCount_ = 0;
  padState_ = kPadUnknown;
  TSeekFrame& root = *frames_[0];
  root.Page = RootPage;
  root.RightEdge = true;
  root.DirectCount = 0;
  int status = OpenSeekFrame(root, nullptr);
  if (status != kSeekGo) return status;
  visited_[visitedCount_++] = RootPage;
  result = RawSearch(0, recNo, seekKey_, Settings().ExactMatch, status);
  return status;
}

inline bool TIndexTag::PaddedKey(std::string_view key, uint8_t fill) {
  if (padState_ != kPadUnknown && paddedFill_ == fill) return padState_ == kPadUsable;
  return PadKey(key, fill);
}

bool TIndexTag::PadKey(std::string_view key, uint8_t fill) {
  paddedFill_ = fill;
  padState_ = kPadUnusable;
  const auto length = static_cast<size_t>(KeyLength);
  const size_t size = key.size();
  if (KeyCompareTable != nullptr || length > sizeof padded_ || size > length) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(key.data());
  if (size > 0 && bytes[size - 1] == fill) return false;
  size_t at = 0;
  if (fill <= 0x80) {
    // Eight bytes at a time: some byte of word is below fill.
    const uint64_t ones = 0x0101010101010101u;
    for (; at + 8 <= size; at += 8) {
      uint64_t word = 0;
      std::memcpy(&word, bytes + at, 8);
      if (((word - ones * fill) & ~word & ones * 0x80) != 0) return false;
    }
  }
  for (; at < size; ++at) {
    if (bytes[at] < fill) return false;
  }
  std::memcpy(padded_, bytes, size);
  std::memset(padded_ + size, fill, length - size);
  padState_ = kPadUsable;
  return true;
}

int TIndexTag::SeekLowerBound(TSeekFrame& frame, std::string_view key) {
  if (frame.Sequential) return 0;
  int lo = 0, hi = frame.Count - 1;
  const bool direct = frame.DirectCount > 0 && PaddedKey(key, frame.DirectFill);
  const auto length = static_cast<size_t>(KeyLength);
  if (direct) {
    // Stored keys in place, until one cannot tell (the loop below goes on).
    if (frame.DirectOffsets != nullptr) {
      DirectLowerBound<true>(frame, padded_, length, Descending, lo, hi);
    } else {
      DirectLowerBound<false>(frame, padded_, length, Descending, lo, hi);
    }
  }
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    int r = kPadSlow;
    if (direct && mid < frame.DirectCount) {
      r = PaddedCompare(padded_, DirectKey(frame, mid), length, frame.DirectFill);
    }
    if (r == kPadSlow) r = SeekCompare(key, SeekEntry(frame, mid).Key);
    if (Descending) r = -r;
    if (r > 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

bool TIndexTag::OpenChild(int depth, int32_t page, int& status) {
  // What the path would call a damaged tree goes to the path, which reports it.
  status = kSeekSlow;
  if (NoTreePage(page) || depth + 1 >= kMaxTreeDepth || visitedCount_ >= kMaxVisited) return false;
  // Every page on the path above was opened on the way.
  for (int i = 0; i < visitedCount_; ++i) {
    if (visited_[i] == page) return false;
  }
  visited_[visitedCount_++] = page;
  const TSeekFrame& parent = *frames_[depth];
  TSeekFrame& child = *frames_[depth + 1];
  child.Page = page;
  child.RightEdge = parent.RightEdge && parent.Index == parent.Count - 1;
  child.DirectCount = 0;
  status = OpenSeekFrame(child, &parent);
  return status == kSeekGo;
}

// SearchIn on raw pages: the same steps, binary search where the page allows.
int TIndexTag::RawSearch(int depth, int32_t recNo, std::string_view key, bool exact, int& status) {
  TSeekFrame& frame = *frames_[depth];
  exact = exact || KeyType != 'C';
  const bool recNoOrdered = TagFile != nullptr && TagFile->RecNoOrdered;
  int result = 1;
  int i = SeekLowerBound(frame, key);
  const bool direct = frame.DirectCount > 0 && PaddedKey(key, frame.DirectFill);
  while (result > 0 && i < frame.Count) {
    const TSeekEntry e = SeekEntry(frame, i);
    if (frame.Broken) {
      status = kSeekSlow;
      return 1;
    }
    result = kPadSlow;
    if (direct && i < frame.DirectCount) {
      result = PaddedCompare(padded_, DirectKey(frame, i), static_cast<size_t>(KeyLength),
                             frame.DirectFill);
    }
    if (result == kPadSlow) result = SeekCompare(key, e.Key);
    if (Descending) result = -result;
    if (result > 0 && i < frame.Count - 1) {
      ++i;
      continue;
    }
    if (!frame.Leaf) {
      frame.Index = i;
      frame.Through = e;
      if (!OpenChild(depth, e.Ref, status)) return 1;
      result = RawSearch(depth + 1, recNo, key, exact, status);
      if (status != kSeekGo) return 1;
    } else {
      if (!exact && result < 0) {
        // The search key ended where the entry's key goes on.
        int pos = 0;
        (void)CompareStr(key, e.Key, KeyCompareTable, &pos);
        if (pos == static_cast<int>(key.size()) + 1) result = 0;
      }
      if (result == 0 && recNo != -1) {
        if (recNoOrdered) {
          result = recNo > e.Ref ? 1 : (recNo < e.Ref ? -1 : 0);
        } else {
          result = recNo == e.Ref ? 0 : 1;
        }
      }
      if (result == 0) found_ = e;
    }
    if (result > 0) ++i;
  }
  frame.Index = i;
  return result;
}

namespace {

int ScopeCompare(const TIndexTag& tag, std::string_view a, std::string_view b) {
  const int r = CompareStr(a, b, KeyCompareTable);
  return tag.Descending ? -r : r;
}

}  // namespace

int32_t TIndexTag::Move(int32_t code) {
  TIndexLock lock(TagFile, false);
  if (!lock.Held()) {
    CurRecNo = 0;
    Eof = true;
    return 0;
  }
  const bool stale = PositionStale();
  // Where the tag stood, for finding it again in a file changed since.
  const int32_t atRecNo = stale && !pendingSeek_ ? CurRecNo : 0;
  const std::string atKey = atRecNo != 0 ? CurKey : std::string();
  if (stale && !pendingSeek_) {
    // Every page on the path may be stale: from the root on disk again.
    ReleasePath();
    seekPathChanges_ = ~uint64_t{0};
    const int32_t page = ReadRootPage();
    if (page != kNoPage) {
      RootPage = page;
      Root = TIndexNode::Init(this, nullptr, RootPage);
    }
  }
  BuildPendingPath();
  NotePosition();
  CurRecNo = 0;
  if (Root == nullptr) return 0;
  code = Refind(code, atRecNo, atKey);
  if (code == 0) {
    // Nothing lies past the entry the tag stood on any more.
    Eof = true;
    if (ReverseNav) std::swap(Bof, Eof);
    return 0;
  }
  if (ReverseNav) {
    switch (code) {
      case kMoveNext:
        code = kMovePrior;
        break;
      case kMovePrior:
        code = kMoveNext;
        break;
      case kMoveFirst:
        code = kMoveLast;
        break;
      case kMoveLast:
        code = kMoveFirst;
        break;
      default:
        break;
    }
  }
  Bof = false;
  Eof = false;
  // Marks a key outside the scope; never moves. An absent bound is open.
  auto scopeCheck = [this] {
    if ((!ScopeBottom && !ScopeTop) || Bof || Eof) return;
    if (ScopeTop && ScopeCompare(*this, CurKey, *ScopeTop) > 0) {
      Eof = true;
    } else if (ScopeBottom && ScopeCompare(*this, *ScopeBottom, CurKey) > 0) {
      Bof = true;
    }
  };
  switch (code) {
    case kMoveNext:
      Eof = !Root->Next();
      scopeCheck();
      break;
    case kMovePrior:
      Bof = !Root->Prior();
      scopeCheck();
      break;
    case kMoveFirst:
      if (ScopeBottom) {
        const int r = Root->Search(-1, *ScopeBottom, false);
        Eof = r == 1 || Root->WalkFailed();
        if (!Eof) Root->ReadCurrent(CurRecNo, CurKey);
      } else {
        Bof = !Root->First();
      }
      scopeCheck();
      if (Eof) Bof = true;
      break;
    case kMoveLast:
      if (ScopeTop) {
        // Stops behind the last key equal to ScopeTop; a longer key that
        // begins with it lies above.
        const int r = Root->Search(kMaxRecNo, *ScopeTop, true);
        if (Root->WalkFailed()) {
          Eof = true;
        } else if (r == 1) {
          Eof = !Root->Last();
        } else if (r == 0) {
          Root->ReadCurrent(CurRecNo, CurKey);
        } else {
          Bof = !Root->Prior();
        }
      } else {
        Eof = !Root->Last();
      }
      scopeCheck();
      if (Bof) Eof = true;
      break;
    case kMoveCurrent:
      Eof = !Root->Current();
      break;
    default:
      CurRecNo = 0;
      break;
  }
  if (Bof || Eof) {
    CurRecNo = 0;
    if (ReverseNav) std::swap(Bof, Eof);
  }
  return CurRecNo;
}

bool TIndexTag::Flush() {
  ReleasePath();
  const bool ok = !writeFailed_;
  writeFailed_ = false;
  return ok;
}

void TIndexTag::DiscardPath() {
  pendingEdge_ = nullptr;
  for (TIndexNode* node = Root.get(); node != nullptr; node = node->Child.get()) {
    node->Dirty = false;
    node->Removed = false;
  }
  ReleasePath();
}

void TIndexTag::ReleasePath() {
  pendingSeek_ = false;
  if (pendingEdge_ != nullptr) MendRightEdge();
  if (Root != nullptr) {
    // Root is empty while the path is released: a root split made on the
    // way belongs to the node it split.
    std::unique_ptr<TIndexNode> root = std::move(Root);
    root.reset();
    Root.reset();
  }
  if (HeaderDirty && !WriteHeader()) writeFailed_ = true;
}

bool TIndexTag::InsertKeyShared(std::string_view keyText, int32_t recNo, int32_t aux) {
  if (TagFile == nullptr) return false;
  // Pending paths and headers reach the file before the lock is taken.
  bool ok = Flush();
  TIndexLock lock(TagFile, true);
  if (!lock.Held()) return false;
  ok = ok && ReadHeader();
  ok = ok && TagFile->ResetNextPage() >= 0;
  ok = ok && InsertKey(keyText, recNo, aux);
  ok = Flush() && ok;
  // Releasing the lock moves the change marks: the others read the change.
  return lock.Release() && ok;
}

int32_t TIndexTag::Refind(int32_t code, int32_t atRecNo, std::string_view atKey) {
  if (atRecNo == 0) return code;
  // Moves in the stored order, as the switch below makes them.
  int32_t stored = code;
  if (ReverseNav && code == kMoveNext) stored = kMovePrior;
  if (ReverseNav && code == kMovePrior) stored = kMoveNext;
  if (stored != kMoveNext && stored != kMovePrior && stored != kMoveCurrent) return code;
  const int r = Root->Search(atRecNo, atKey, true);
  if (Root->WalkFailed()) return 0;
  if (r == 0) return code;  // still there: the move goes on from it
  // The entry is gone: the path stands on the one that followed it (r -1)
  // or behind the last (r 1).
  if (stored == kMoveNext || stored == kMoveCurrent) {
    if (r == 1) return 0;
    return kMoveCurrent;
  }
  if (r == 1) return ReverseNav ? kMoveFirst : kMoveLast;  // the stored last
  return code;
}

void TIndexTag::Reset(bool resync) {
  TIndexLock lock(TagFile, false);
  NotePosition();
  ReleasePath();
  const int32_t page = ReadRootPage();
  if (page == kNoPage) return;  // the header could not be read
  if (page != RootPage) RootPage = page;
  Root = TIndexNode::Init(this, nullptr, RootPage);
  TTableFile* owner = TagFile != nullptr ? TagFile->Owner : nullptr;
  if (resync && !KeyExpr.empty() && owner != nullptr && owner->RecNo >= 1 &&
      owner->RecNo <= owner->RecCount && Root != nullptr && Root->Count() > 0) {
    std::string value;
    char keyType = KeyType;
    if (EvaluateRecord(*this, KeyExpr, value, keyType)) {
      const std::string key = RecordKey(value);
      Bof = false;
      Eof = false;
      const int r = Root->Search(owner->RecNo, key, true);
      Root->ReadCurrent(CurRecNo, CurKey);
      if (r == 1 || Root->WalkFailed()) {
        CurRecNo = 0;
        Eof = true;
      }
      return;
    }
  }
  Move(kMoveFirst);
}

bool TIndexTag::DeleteKey(std::string_view keyText, int32_t recNo, bool& found) {
  return DeleteStored(EncodeKey(keyText), recNo, found);
}

bool TIndexTag::DeleteStored(const std::string& key, int32_t recNo, bool& found) {
  found = false;
  BuiltKeys = -1;
  Reset(false);
  if (Root == nullptr) return false;
  Bof = false;
  Eof = false;
  const int r = Root->Search(recNo, key, true);
  if (Root->WalkFailed()) return false;
  if (r == 0) {
    int32_t at = 0;
    std::string held;
    Root->ReadCurrent(at, held);
    if (at == recNo) {
      Root->DeleteCurrent();
      found = true;
      if (RightEdgeDropsKeys()) LiftBareLeaf();
    }
  }
  return Flush();
}

void TIndexTag::LiftBareLeaf() {
  TIndexNode* leaf = Root->PathEnd();
  if (!leaf->IsLeaf() || leaf->Parent == nullptr || leaf->Count() != 1) return;
  bool edge = true;
  for (const TIndexNode* n = leaf; n->Parent != nullptr; n = n->Parent)
    if (n->Parent->IndexOfPage(n->PageNo) != n->Parent->Count() - 1) edge = false;
  if (edge) return;  // its one entry is an item of its page
  // Its one entry is the key its page above stores: that key moves in front
  // of the key that follows it, the first of the next leaf, and the leaf
  // leaves the tree.
  const TNodeEntry lifted = leaf->Entry(0);
  leaf->CurIndex = 0;
  if (!Root->Next()) return;
  const std::string nextKey = CurKey;
  const int32_t nextRecNo = CurRecNo;
  if (Root->Search(lifted.Ref, lifted.Key, true) != 0 || Root->WalkFailed()) return;
  Root->DeleteCurrent();
  if (Root->Search(nextRecNo, nextKey, true) != 0 || Root->WalkFailed()) {
    writeFailed_ = true;  // the key would be lost: the change fails and is undone
    return;
  }
  Root->InsertEntry(lifted.Ref, lifted.Aux, lifted.Key, false);
}

bool TIndexTag::AddEntry(std::string_view keyText, int32_t recNo, int32_t aux, bool& added) {
  return AddStored(EncodeKey(keyText), recNo, aux, added);
}

bool TIndexTag::AddStored(const std::string& key, int32_t recNo, int32_t aux, bool& added) {
  added = false;
  Reset(false);
  if (Root == nullptr) return false;
  // The entry, or in a unique tag the key, is there already.
  const int r = Root->Search(Unique ? -1 : recNo, key, true);
  if (Root->WalkFailed()) return false;
  if (r == 0) {
    int32_t at = 0;
    std::string held;
    Root->ReadCurrent(at, held);
    if (Unique || at == recNo) return Flush();
  }
  if (EqualKeysByRecNo() && !(TagFile != nullptr && TagFile->RecNoOrdered)) {
    // Among equal keys, in front of the first with a greater record number:
    // where a fresh build puts it.
    Bof = false;
    Eof = false;
    if (Root->Search(-1, key, true) == 0) {
      Root->ReadCurrent(CurRecNo, CurKey);
      bool more = true;
      while (more && CurKey == key && CurRecNo < recNo) more = Root->Next();
      if (Root->WalkFailed()) {
        DiscardPath();
        return false;
      }
      Root->InsertEntry(recNo, aux, key, false);
      added = true;
      return Flush();
    }
    if (Root->WalkFailed()) {
      DiscardPath();
      return false;
    }
  }
  if (!InsertStored(key, recNo, aux)) {
    (void)Flush();
    return false;
  }
  added = true;
  return Flush();
}

bool TIndexTag::ReplaceKey(std::string_view oldKeyText, std::string_view newKeyText, int32_t recNo,
                           int32_t aux) {
  if (EncodeKey(oldKeyText) == EncodeKey(newKeyText)) return true;
  bool found = false, added = false;
  return DeleteKey(oldKeyText, recNo, found) && AddEntry(newKeyText, recNo, aux, added);
}

void TIndexTag::DiscardChanges() {
  pendingEdge_ = nullptr;
  pendingSeek_ = false;
  for (TIndexNode* n = Root.get(); n != nullptr; n = n->Child.get()) {
    n->Dirty = false;
    n->Removed = false;
  }
  Root.reset();
  HeaderDirty = false;
  writeFailed_ = false;
  ForgetParents();
  seekPathChanges_ = ~uint64_t{0};
  rawRootChanges_ = ~uint64_t{0};
  (void)ReadHeader();
}

void TIndexTag::MendRightEdge() {
  TIndexNode* node = pendingEdge_;
  pendingEdge_ = nullptr;
  if (node == nullptr || !RightEdgeDropsKeys() || node->Count() == 0) return;
  for (const TIndexNode* n = node; n->Parent != nullptr; n = n->Parent)
    if (n->Parent->IndexOfPage(n->PageNo) != n->Parent->Count() - 1) return;
  const TNodeEntry last = node->Entry(node->Count() - 1);
  if (last.Key.empty()) return;
  TIndexNode* n = node;
  while (!n->IsLeaf()) {
    n->CurIndex = n->Count() - 1;
    if (!n->GetChild(n->Entry(n->CurIndex).Ref)) {
      writeFailed_ = true;  // reported by the read
      return;
    }
    n = n->Child.get();
  }
  // The leaf was read as the edge's, without the key its page above held.
  if (n->Count() > 0 && n->Entry(n->Count() - 1).Key == last.Key &&
      n->Entry(n->Count() - 1).Ref == last.Aux)
    return;
  n->CurIndex = n->Count();
  n->InsertEntry(last.Aux, last.Aux, last.Key, false);
}

void TIndexTag::NewRoot(TIndexNode* oldRoot) {
  // Each new root that splits again makes another: a page format that cannot
  // hold two entries would never stop.
  if (oldRoot->newRootLevel_ >= kMaxTreeDepth) {
    Damaged(kSubTreeShape);
    return;
  }
  const int32_t page = TagFile != nullptr ? TagFile->AllocPage() : 0;
  if (page == kNoPage) {
    NoteWriteFailure();  // reported by AllocPage; the split fails
    return;
  }
  auto root = std::make_unique<TIndexNode>(this, nullptr, page);
  root->newRootLevel_ = oldRoot->newRootLevel_ + 1;
  root->NodeType = kNodeNewRoot;
  int32_t aux = 0;
  std::string key;
  if (oldRoot->Count() > 0) {
    const TNodeEntry& last = oldRoot->Entry(oldRoot->Count() - 1);
    aux = last.Aux;
    key = last.Key;
  }
  root->InsertHere(oldRoot->PageNo, aux, key, true);
  for (TIndexNode* node = oldRoot; node != nullptr; node = node->Child.get()) ++node->Depth;
  oldRoot->Parent = root.get();
  RootPage = root->PageNo;
  HeaderDirty = true;
  if (Root.get() == oldRoot && !oldRoot->releasing_) {
    // A live path: the new root takes the old one as its child.
    root->Child = std::move(Root);
    Root = std::move(root);
    oldRoot->OwnsParent = false;
  } else {
    // The old root is being released: it releases (and so writes) the new
    // root after itself.
    oldRoot->OwnsParent = true;
    (void)root.release();
  }
}

void TIndexTag::SetScope(std::optional<std::string> bottom, std::optional<std::string> top) {
  ScopeBottom = std::move(bottom);
  ScopeTop = std::move(top);
}

}  // namespace keyscope
