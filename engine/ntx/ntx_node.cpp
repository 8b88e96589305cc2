// NTX tags' node operations: a page read into a search-path node, and a
// node written back, split into as many pages as it needs.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "engine/base/bytes.h"
#include "engine/base/errors.h"
#include "engine/expr/text.h"
#include "engine/ntx/ntx.h"

namespace keyscope {

namespace {

// A page image with a fresh offset table for MaxKeys m and entry size e.
void FreshPage(uint8_t* page, int m, int e) {
  std::memset(page, 0, kNtxPageSize);
  for (int k = 0; k <= m; ++k) {
    PutLe16(page + kNtxOffsetTableAt + 2 * k, static_cast<uint32_t>(2 * (m + 2) + k * e));
  }
}

}  // namespace

bool TNtxTag::OnRightEdge(const TIndexNode& node, bool byCurIndex) {
  for (const TIndexNode* n = &node; n->Parent != nullptr; n = n->Parent) {
    const TIndexNode& parent = *n->Parent;
    int index = byCurIndex ? parent.CurIndex : parent.IndexOfPage(n->PageNo);
    if (index < 0 || index >= parent.Count()) index = parent.IndexOfPage(n->PageNo);
    if (index != parent.Count() - 1) return false;
  }
  return true;
}

bool TNtxTag::ReadNode(TIndexNode& node, int32_t page) {
  TNtxFile* file = File();
  if (!IsNtxPageRef(page)) return Damaged(kSubNtxPageRef);
  for (const TIndexNode* p = node.Parent; p != nullptr; p = p->Parent) {
    if (p->PageNo == page) return Damaged(kSubNtxChild);  // a cycle
  }
  std::array<uint8_t, kNtxPageSize> buf{};
  if (!file->ReadPage(page, buf.data(), kNtxPageSize)) {
    return file->Status == kErrShortRead ? Damaged(kSubNtxPageRef) : false;
  }
  const int n = GetLe16(buf.data() + kNtxCountAt);
  if (n > MaxKeys) return Damaged(kSubNtxCount);
  // Offsets of slots 0..n; a leaf's slot n is not used but slot 0 always is.
  std::vector<int> slot(static_cast<size_t>(n) + 1);
  for (int k = 0; k <= n; ++k) {
    int offset = GetLe16(buf.data() + kNtxOffsetTableAt + 2 * k);
    if (offset + EntrySize > kNtxPageSize) return Damaged(kSubNtxOffset);
    slot[static_cast<size_t>(k)] = offset;
  }
  const uint8_t* p = buf.data();
  const bool leaf = GetLe32(p + slot[0] + kNtxItemChildAt) == 0;
  node.NodeType = leaf ? kNodeLeaf : kNodeBranch;

  std::vector<int32_t> children;
  // A branch's children: pages of the file, none repeated, not the page itself.
  auto child = [&](int k, int32_t& out) {
    int64_t ref = static_cast<int32_t>(GetLe32(p + slot[static_cast<size_t>(k)] + kNtxItemChildAt));
    if (ref != 0 && !IsNtxPageRef(ref)) return Damaged(kSubNtxPageRef);
    out = static_cast<int32_t>(ref);
    if (ref == 0 || ref == page ||
        std::find(children.begin(), children.end(), out) != children.end()) {
      return Damaged(kSubNtxChild);
    }
    children.push_back(out);
    return true;
  };
  auto keyAt = [&](int k) {
    const char* key =
        reinterpret_cast<const char*>(p + slot[static_cast<size_t>(k)] + kNtxItemKeyAt);
    return TrimRightStr(std::string_view(key, static_cast<size_t>(KeyLength)));
  };
  for (int k = 0; k < n; ++k) {
    int32_t recNo =
        static_cast<int32_t>(GetLe32(p + slot[static_cast<size_t>(k)] + kNtxItemRecNoAt));
    if (leaf) {
      node.AppendEntry(recNo, recNo, keyAt(k));
    } else {
      int32_t ref = 0;
      if (!child(k, ref)) return false;
      node.AppendEntry(ref, recNo, keyAt(k));
    }
  }
  int32_t rightmost = 0;
  if (!leaf && !child(n, rightmost)) return false;

  // The closing entry.
  if (!leaf && (node.Parent == nullptr || n == 0)) {
    node.AppendEntry(rightmost, 0, std::string());
  } else if (node.Parent != nullptr && !(leaf && OnRightEdge(node, true))) {
    const TIndexNode& parent = *node.Parent;
    int index = parent.CurIndex;
    if (index < 0 || index >= parent.Count()) index = parent.IndexOfPage(page);
    if (index < 0) return Damaged(kSubNtxChild);
    const TNodeEntry& above = parent.Entry(index);
    node.AppendEntry(leaf ? above.Aux : rightmost, above.Aux, above.Key);
  }
  return true;
}

bool TNtxTag::WriteNode(TIndexNode& node, int32_t page) {
  TNtxFile* file = File();
  if (!IsNtxPageRef(page)) return Damaged(kSubNtxPageRef);
  const bool rightEdge = OnRightEdge(node, false);
  const bool leaf = node.IsLeaf();
  const int m = MaxKeys;
  const int c = node.Count();
  const int savedIndex = node.CurIndex;
  // The lower part takes about half of an overflowing node; the part after
  // it at most a page.
  int limit = c > m ? c - c / 2 : c;
  limit = std::min(limit, m + 1);

  std::array<uint8_t, kNtxPageSize> buf;
  FreshPage(buf.data(), m, EntrySize);
  int used = 0;
  auto put = [&](const TNodeEntry& e) {
    uint8_t* item = buf.data() + GetLe16(buf.data() + kNtxOffsetTableAt + 2 * used);
    PutLe32(item + kNtxItemChildAt, leaf ? 0 : static_cast<uint32_t>(e.Ref));
    PutLe32(item + kNtxItemRecNoAt, static_cast<uint32_t>(leaf ? e.Ref : e.Aux));
    size_t len = std::min(e.Key.size(), static_cast<size_t>(KeyLength));
    std::memcpy(item + kNtxItemKeyAt, e.Key.data(), len);
    std::memset(item + kNtxItemKeyAt + len, ' ', static_cast<size_t>(KeyLength) - len);
    ++used;
  };
  // Sets the item count; a branch's rightmost slot carries no record number.
  auto close = [&](int count) {
    PutLe16(buf.data() + kNtxCountAt, static_cast<uint32_t>(count));
    if (!leaf && used > 0) {
      uint8_t* item = buf.data() + GetLe16(buf.data() + kNtxOffsetTableAt + 2 * (used - 1));
      PutLe32(item + kNtxItemRecNoAt, 0);
    }
  };
  bool ok = true;
  for (int i = 0; i < c && ok; ++i) {
    node.CurIndex = i;
    const TNodeEntry& e = node.Entry(i);
    put(e);
    if (used < limit || i + 1 == c) continue;
    // The part is full: its last entry moves up as the separator (in a
    // branch its child stays behind as the rightmost pointer).
    close(used - 1);
    int32_t lower = file->AllocPage();
    if (!IsNtxPageRef(lower)) {
      ok = false;
      break;
    }
    // In a leaf the record number is the entry's reference.
    int32_t recNo = leaf ? e.Ref : e.Aux;
    std::string key = e.Key;
    node.SplitOff(lower, recNo, key);
    if (node.NodeType == kNodeNewRoot) node.NodeType = kNodeBranch;
    ok = file->WritePage(lower, buf.data(), kNtxPageSize);
    FreshPage(buf.data(), m, EntrySize);
    used = 0;
    limit = m;
  }
  if (ok) {
    // A branch's last entry is its rightmost pointer; a leaf's last entry
    // below the right edge is the parent's separator, stored there.
    close(leaf && rightEdge ? used : std::max(used - 1, 0));
    ok = file->WritePage(page, buf.data(), kNtxPageSize);
  }
  node.CurIndex = savedIndex;
  return ok;
}

}  // namespace keyscope
