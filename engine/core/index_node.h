// The search path through a tag's B-tree.
//
// A TIndexNode holds every entry of one page as an ordered list, the entry the
// path passes through (CurIndex), and links to the node above (Parent) and the
// one node below (Child). Only the pages on the path are in memory. Formats
// convert between a node and its page image (TIndexTag::ReadNode/WriteNode);
// everything else (searching, stepping, inserting, deleting, splitting) is
// done here, the same for all formats.
//
// A branch entry points to a child page (Ref) and carries the highest key of
// that child's subtree (the rightmost may carry an empty key); a leaf entry
// carries a key and its record number (Ref). Keys are byte strings in the
// format's stored form (TIndexTag::EncodeKey), compared with CompareStr
// through KeyCompareTable: bytewise, a proper prefix first.
//
// Dirty nodes are written when released, child first, so writes go from the
// leaf upwards; an overflowing node is split by its format's WriteNode, which
// calls SplitOff to add the lower part's entry to the parent.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/base/obj_list.h"

namespace keyscope {

class TIndexTag;

// Deepest tree the engine follows; deeper (or cyclic) trees are damaged files.
constexpr int kMaxTreeDepth = 32;

struct TNodeEntry {
  int32_t Aux = 0;  // CDX: record number; NTX: caller's value; NDX, MDX: 0
  int32_t Ref = 0;  // leaf: record number; branch: child page
  std::string Key;  // stored form
  size_t Size() const { return Key.size() + 11; }
};

// Leaf compression parameters of a CDX page (unused by other formats).
struct TLeafLayout {
  uint16_t FreeSpace = 0;
  uint32_t RecNoMask = 0;
  uint8_t DupMask = 0;
  uint8_t TrailMask = 0;
  uint8_t RecNoBits = 0;
  uint8_t DupBits = 0;
  uint8_t TrailBits = 0;
  uint8_t EntryBytes = 0;
};

enum : uint8_t {
  kNodeNotRead = 0,
  kNodeNewRoot = 1,  // made by NewRoot, not yet written
  kNodeBranch = 2,
  kNodeLeaf = 3,  // everything below is a branch
};

class TIndexNode : public TObjList<TNodeEntry> {
 public:
  // Reads the page when page > 0; null when that read fails.
  static std::unique_ptr<TIndexNode> Init(TIndexTag* tag, TIndexNode* parent, int32_t page);
  TIndexNode(TIndexTag* tag, TIndexNode* parent, int32_t page);
  // Releases Child first, saves when Dirty, releases an owned parent, detaches.
  ~TIndexNode() override;

  // Appends an entry (page decoders use it).
  void AppendEntry(int32_t ref, int32_t aux, std::string key);
  TNodeEntry& Entry(int index) const { return *At(index); }
  bool IsLeaf() const { return NodeType >= kNodeLeaf; }

  bool Load();  // re-reads PageNo; clears Dirty
  bool Save();  // writes through the format (allocating a page when PageNo is 0); clears Dirty
  // Makes the node of page this branch's Child (a leaf: whether it has one).
  // False when the page cannot be read, or when it is already on the path, is
  // no page, or lies deeper than kMaxTreeDepth: those are reported as a
  // damaged index (kErrDamagedIndex, kSubTreeShape).
  bool GetChild(int32_t page);
  int IndexOfPage(int32_t page) const;

  // Step the path and copy the leaf entry reached into the tag's CurKey and
  // CurRecNo. False at either end, on an empty node, or when the walk failed.
  bool First();
  bool Last();
  bool Next();
  bool Prior();
  bool Current();
  // -1 stopped on the first greater entry, 0 found, 1 beyond the last entry.
  // With exact false (character keys only) a key that is a proper prefix of
  // an entry's key matches it. With recNo other than -1 an equal key also
  // needs a matching record number (ordered by it when RecNoOrdered).
  int Search(int32_t recNo, std::string_view key, bool exact);
  // The leaf entry under the path; recNo 0 and an empty key when the path
  // stands on none.
  void ReadCurrent(int32_t& recNo, std::string& key);
  // True when the last walk from this path's top (Search, a step, GetChild)
  // hit a page that could not be read or a damaged tree.
  bool WalkFailed() const;

  // Inserts at the leaf of the path: at CurIndex, or behind it when after.
  // An entry that becomes a node's last updates the separators above it.
  void InsertEntry(int32_t ref, int32_t aux, std::string_view key, bool after);
  // Removes the entry at the leaf of the path; a node left empty leaves its
  // parent (its page goes back to the file when the node is released), and
  // a root left empty becomes an empty leaf. Called on the top of the path,
  // it also mends a right edge the removal moved (TIndexTag::MendRightEdge).
  void DeleteCurrent();
  // Sets the parent's entry for this node to (page, aux, key).
  void UpdateParentKey(int32_t page, int32_t aux, std::string_view key);
  void RemoveFromParent();
  // The format wrote the lower part of this node to newPage; key is the last
  // key written there. Adds its entry to the parent (a new root when none).
  void SplitOff(int32_t newPage, int32_t aux, std::string_view key);

  int32_t PageNo = 0;      // 0 = no page yet
  int32_t LeftPage = -1;   // CDX left sibling; MDX link page
  int32_t RightPage = -1;  // CDX right sibling
  // Node above; owned by this node when OwnsParent, else it owns this node
  // through its Child.
  TIndexNode* Parent = nullptr;
  std::unique_ptr<TIndexNode> Child;
  TIndexTag* Tag = nullptr;
  uint8_t NodeType = kNodeNotRead;
  int CurIndex = -1;  // -1 before the first entry; Count() after the last
  bool Dirty = false;
  bool OwnsParent = false;  // this node made its parent (root split) and releases it
  bool WasSplit = false;
  // Emptied and taken out of its parent: released (TIndexTag::ReleaseNode)
  // instead of written.
  bool Removed = false;
  TLeafLayout Layout;
  int Depth = 0;  // 0 for the root

 private:
  friend class TIndexTag;

  TIndexNode* Top();
  // The leaf under this path when every branch on the way already holds the
  // child its current entry names (a step inside it reads nothing); else null.
  TIndexNode* SteadyLeaf();
  void BeginWalk();
  bool Failed();
  bool ChildFor(int32_t page, bool& created);
  void ReleaseChild();
  bool DamagedTree();
  void CopyToTag(const TNodeEntry& e) const;
  int SearchIn(int32_t recNo, std::string_view key, bool exact);
  bool FirstIn();
  bool LastIn();
  bool NextIn();
  bool PriorIn();
  bool CurrentIn();
  TIndexNode* PathEnd();
  void InsertHere(int32_t ref, int32_t aux, std::string_view key, bool after);
  void DeleteHere();

  // Kept by the top node of a path for the walk in progress: the pages read
  // so far (a page read twice in one walk means a damaged tree) and whether
  // the walk failed.
  std::unordered_set<int32_t> walked_;
  bool walkFailed_ = false;
  bool releasing_ = false;  // inside the destructor
  int newRootLevel_ = 0;    // new roots above this one made by splits on the way
};

// Whether a branch's children name one page twice (the page below would be
// walked twice over).
bool RepeatsAChild(std::vector<int32_t> children);

}  // namespace keyscope
