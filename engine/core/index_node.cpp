// The search path: searching, stepping, inserting, deleting and splitting on
// the chain of nodes from a tag's root page down to one leaf.
#include "engine/core/index_node.h"

#include <algorithm>

#include "engine/base/errors.h"
#include "engine/base/text.h"
#include "engine/core/index_file.h"
#include "engine/core/index_tag.h"

namespace keyscope {

std::unique_ptr<TIndexNode> TIndexNode::Init(TIndexTag* tag, TIndexNode* parent, int32_t page) {
  auto node = std::make_unique<TIndexNode>(tag, parent, page);
  if (!NoTreePage(page) && !node->Load()) return nullptr;
  return node;
}

TIndexNode::TIndexNode(TIndexTag* tag, TIndexNode* parent, int32_t page)
    : TObjList<TNodeEntry>(16, 16),
      PageNo(page),
      Parent(parent),
      Tag(tag),
      Depth(parent != nullptr ? parent->Depth + 1 : 0) {}

TIndexNode::~TIndexNode() {
  releasing_ = true;
  // The deepest node goes first, so writes (and splits) run from the leaf up.
  ReleaseChild();
  if (Dirty && !Save()) Tag->NoteWriteFailure();
  if (Parent == nullptr) return;
  TIndexNode* parent = Parent;
  Parent = nullptr;
  if (parent->Child.get() == this) (void)parent->Child.release();
  if (OwnsParent) delete parent;
}

void TIndexNode::AppendEntry(int32_t ref, int32_t aux, std::string key) {
  auto entry = std::make_unique<TNodeEntry>();
  entry->Ref = ref;
  entry->Aux = aux;
  entry->Key = std::move(key);
  Insert(std::move(entry));
}

bool TIndexNode::Load() {
  FreeAll();
  const bool ok = Tag->ReadNode(*this, PageNo);
  Dirty = false;
  return ok;
}

bool TIndexNode::Save() {
  if (Removed && Count() == 0) {
    Dirty = false;
    if (NoTreePage(PageNo)) return true;
    Tag->ForgetParents();
    return Tag->ReleaseNode(*this);
  }
  if (PageNo == 0) {
    if (Tag->TagFile == nullptr) return false;
    const int32_t page = Tag->TagFile->AllocPage();
    if (page == kNoPage) return false;  // reported by AllocPage
    PageNo = page;
    // A tag without a tree yet gets this node as its root.
    if (Parent == nullptr && NoTreePage(Tag->RootPage)) {
      Tag->RootPage = PageNo;
      Tag->HeaderDirty = true;
    }
  }
  Tag->ForgetParents();  // a split gives pages new parents
  const bool ok = Tag->WriteNode(*this, PageNo);
  Dirty = false;
  return ok;
}

TIndexNode* TIndexNode::Top() {
  TIndexNode* node = this;
  while (node->Parent != nullptr) node = node->Parent;
  return node;
}

void TIndexNode::BeginWalk() {
  TIndexNode* top = Top();
  top->walked_.clear();
  top->walkFailed_ = false;
}

bool TIndexNode::Failed() {
  return Top()->walkFailed_;
}

bool TIndexNode::WalkFailed() const {
  const TIndexNode* node = this;
  while (node->Parent != nullptr) node = node->Parent;
  return node->walkFailed_;
}

bool TIndexNode::DamagedTree() {
  Tag->Damaged(kSubTreeShape);
  Top()->walkFailed_ = true;
  return false;
}

void TIndexNode::ReleaseChild() {
  if (Child == nullptr) return;
  // While the child is written its entry here is the current one: formats
  // tell the right edge of the tree by the ancestors' CurIndex.
  const int index = IndexOfPage(Child->PageNo);
  if (index >= 0) CurIndex = index;
  Child.reset();
}

bool TIndexNode::GetChild(int32_t page) {
  if (IsLeaf()) return Child != nullptr;
  BeginWalk();
  bool created = false;
  return ChildFor(page, created);
}

bool TIndexNode::ChildFor(int32_t page, bool& created) {
  created = false;
  if (IsLeaf()) return Child != nullptr;
  TIndexNode* top = Top();
  if (Child != nullptr && (Child->PageNo != page || Child->WasSplit)) {
    if (Child->PageNo == page) top->walked_.erase(page);  // reloading a split node
    // Releasing writes a dirty child; a split adds an entry here, so the
    // entry for page is looked up again.
    const int want = CurIndex;
    ReleaseChild();
    if (want >= 0 && want < Count() && Entry(want).Ref == page) {
      CurIndex = want;
    } else {
      const int index = IndexOfPage(page);
      CurIndex = index >= 0 ? index : want;
    }
  }
  if (Child != nullptr) return true;

  // A hostile file must not make the path loop or grow without bound.
  if (NoTreePage(page) || Depth + 1 >= kMaxTreeDepth) return DamagedTree();
  for (const TIndexNode* node = this; node != nullptr; node = node->Parent) {
    if (node->PageNo == page) return DamagedTree();
  }
  if (!top->walked_.insert(page).second) return DamagedTree();

  Child = Init(Tag, this, page);
  if (Child == nullptr) {
    top->walkFailed_ = true;
    return false;
  }
  created = true;
  return true;
}

int TIndexNode::IndexOfPage(int32_t page) const {
  for (int i = 0; i < Count(); ++i) {
    if (Entry(i).Ref == page) return i;
  }
  return -1;
}

void TIndexNode::CopyToTag(const TNodeEntry& e) const {
  Tag->CurKey = e.Key;
  Tag->CurRecNo = e.Ref;
}

bool TIndexNode::First() {
  BeginWalk();
  return FirstIn();
}

bool TIndexNode::FirstIn() {
  if (Count() == 0) return false;
  if (IsLeaf()) {
    CurIndex = 0;
    CopyToTag(Entry(0));
    return true;
  }
  // A subtree without keys (an empty page another writer left) is passed
  // over, as Next does.
  for (CurIndex = 0; CurIndex < Count(); ++CurIndex) {
    bool created = false;
    if (!ChildFor(Entry(CurIndex).Ref, created)) return false;
    if (Child->FirstIn()) return true;
    if (Failed()) return false;
  }
  CurIndex = 0;
  return false;
}

bool TIndexNode::Last() {
  BeginWalk();
  return LastIn();
}

bool TIndexNode::LastIn() {
  if (Count() == 0) return false;
  if (IsLeaf()) {
    CurIndex = Count() - 1;
    CopyToTag(Entry(CurIndex));
    return true;
  }
  for (CurIndex = Count() - 1; CurIndex >= 0; --CurIndex) {
    bool created = false;
    if (!ChildFor(Entry(CurIndex).Ref, created)) return false;
    if (Child->LastIn()) return true;
    if (Failed()) return false;
  }
  CurIndex = Count() - 1;
  return false;
}

TIndexNode* TIndexNode::SteadyLeaf() {
  // Each branch holds the child its current entry names, unsplit, as the
  // recursive step would find it.
  TIndexNode* node = this;
  while (!node->IsLeaf()) {
    const TIndexNode* child = node->Child.get();
    if (child == nullptr || child->WasSplit || node->CurIndex < 0 ||
        node->CurIndex >= node->Count() || node->Entry(node->CurIndex).Ref != child->PageNo)
      return nullptr;
    node = node->Child.get();
  }
  return node;
}

bool TIndexNode::Next() {
  BeginWalk();
  // Most steps stay in the leaf the path stands on.
  if (TIndexNode* leaf = SteadyLeaf();
      leaf != nullptr && leaf->CurIndex >= 0 && leaf->CurIndex + 1 < leaf->Count()) {
    ++leaf->CurIndex;
    leaf->CopyToTag(leaf->Entry(leaf->CurIndex));
    return true;
  }
  return NextIn();
}

bool TIndexNode::NextIn() {
  if (Count() == 0) return false;
  if (IsLeaf()) {
    if (CurIndex < Count()) ++CurIndex;
    if (CurIndex < 0) CurIndex = 0;
    if (CurIndex < Count()) {
      CopyToTag(Entry(CurIndex));
      return true;
    }
    return false;
  }
  if (CurIndex < 0) CurIndex = 0;
  bool found = false;
  while (!found && CurIndex < Count()) {
    bool created = false;
    if (!ChildFor(Entry(CurIndex).Ref, created)) return false;
    // A branch just read starts at its first entry; a leaf just read has
    // CurIndex -1, so its Next reaches the first entry.
    if (created && !Child->IsLeaf()) Child->CurIndex = 0;
    found = Child->NextIn();
    if (Failed()) return false;
    if (!found) ++CurIndex;
  }
  if (!found) CurIndex = Count() - 1;
  return found;
}

bool TIndexNode::Prior() {
  BeginWalk();
  if (TIndexNode* leaf = SteadyLeaf();
      leaf != nullptr && leaf->CurIndex >= 1 && leaf->CurIndex <= leaf->Count()) {
    --leaf->CurIndex;
    leaf->CopyToTag(leaf->Entry(leaf->CurIndex));
    return true;
  }
  return PriorIn();
}

bool TIndexNode::PriorIn() {
  if (Count() == 0) return false;
  if (IsLeaf()) {
    if (CurIndex > Count()) CurIndex = Count();
    if (CurIndex >= 0) --CurIndex;
    if (CurIndex >= 0) {
      CopyToTag(Entry(CurIndex));
      return true;
    }
    return false;
  }
  if (CurIndex >= Count()) CurIndex = Count() - 1;
  bool found = false;
  while (!found && CurIndex >= 0) {
    bool created = false;
    if (!ChildFor(Entry(CurIndex).Ref, created)) return false;
    // Only a node just read starts behind its end. A leaf that ran off its
    // beginning also stands at -1 and must stay there.
    if (created) Child->CurIndex = Child->Count() - (Child->IsLeaf() ? 0 : 1);
    found = Child->PriorIn();
    if (Failed()) return false;
    if (!found) --CurIndex;
  }
  if (!found) CurIndex = 0;
  return found;
}

bool TIndexNode::Current() {
  BeginWalk();
  return CurrentIn();
}

bool TIndexNode::CurrentIn() {
  if (Count() == 0 || CurIndex < 0 || CurIndex >= Count()) return false;
  if (IsLeaf()) {
    CopyToTag(Entry(CurIndex));
    return true;
  }
  bool created = false;
  if (!ChildFor(Entry(CurIndex).Ref, created)) return false;
  return Child->CurrentIn();
}

int TIndexNode::Search(int32_t recNo, std::string_view key, bool exact) {
  BeginWalk();
  return SearchIn(recNo, key, exact);
}

int TIndexNode::SearchIn(int32_t recNo, std::string_view key, bool exact) {
  int result = 1;
  exact = exact || Tag->KeyType != 'C';
  const bool recNoOrdered = Tag->TagFile != nullptr && Tag->TagFile->RecNoOrdered;
  CurIndex = 0;
  while (result > 0 && CurIndex < Count()) {
    const TNodeEntry& e = Entry(CurIndex);
    int pos = 0;
    result = CompareStr(key, e.Key, KeyCompareTable, &pos);
    if (Tag->Descending) result = -result;
    // The search key ended where the entry's key goes on.
    const bool prefix = !exact && result < 0 && pos == static_cast<int>(key.size()) + 1;
    if (result > 0 && CurIndex < Count() - 1) {
      ++CurIndex;
      continue;
    }
    if (!IsLeaf()) {
      bool created = false;
      if (!ChildFor(e.Ref, created)) return 1;
      result = Child->SearchIn(recNo, key, exact);
      if (Failed()) return 1;
    } else {
      if (prefix) result = 0;
      if (result == 0 && recNo != -1) {
        if (recNoOrdered) {
          result = recNo > e.Ref ? 1 : (recNo < e.Ref ? -1 : 0);
        } else {
          result = recNo == e.Ref ? 0 : 1;
        }
      }
    }
    if (result > 0) ++CurIndex;
  }
  return result;
}

TIndexNode* TIndexNode::PathEnd() {
  TIndexNode* node = this;
  while (!node->IsLeaf() && node->Child != nullptr) node = node->Child.get();
  return node;
}

void TIndexNode::ReadCurrent(int32_t& recNo, std::string& key) {
  const TIndexNode* leaf = PathEnd();
  if (leaf->IsLeaf() && leaf->CurIndex >= 0 && leaf->CurIndex < leaf->Count()) {
    const TNodeEntry& e = leaf->Entry(leaf->CurIndex);
    recNo = e.Ref;
    key = e.Key;
  } else {
    recNo = 0;
    key.clear();
  }
}

void TIndexNode::InsertEntry(int32_t ref, int32_t aux, std::string_view key, bool after) {
  TIndexNode* leaf = PathEnd();
  // An empty node at the end of the path (a tree without keys) holds keys.
  if (!leaf->IsLeaf() && leaf->Count() == 0) leaf->NodeType = kNodeLeaf;
  leaf->InsertHere(ref, aux, key, after);
}

void TIndexNode::InsertHere(int32_t ref, int32_t aux, std::string_view key, bool after) {
  if (after) ++CurIndex;
  CurIndex = std::clamp(CurIndex, 0, Count());
  if (Parent != nullptr && CurIndex >= Count()) UpdateParentKey(PageNo, aux, key);
  auto entry = std::make_unique<TNodeEntry>();
  entry->Ref = ref;
  entry->Aux = aux;
  entry->Key = std::string(key);
  AtInsert(CurIndex, std::move(entry));
  Dirty = true;
}

void TIndexNode::DeleteCurrent() {
  TIndexNode* node = this;
  while (!node->IsLeaf() && node->Child != nullptr) {
    node->Dirty = true;
    node = node->Child.get();
  }
  node->DeleteHere();
  if (Parent == nullptr) Tag->MendRightEdge();
}

void TIndexNode::DeleteHere() {
  Dirty = true;
  const bool wasLast = CurIndex == Count() - 1;
  TNodeEntry* removed = AtDelete(CurIndex);
  if (removed == nullptr) return;
  delete removed;
  CurIndex = std::max(std::min(CurIndex, Count() - 1), 0);
  if (Parent == nullptr) {
    if (Count() == 0) NodeType = kNodeLeaf;  // no keys left: the root is an empty leaf
    return;
  }
  if (!wasLast) return;
  if (Count() > 0) {
    const TNodeEntry& last = Entry(Count() - 1);
    UpdateParentKey(PageNo, last.Aux, last.Key);
  } else {
    RemoveFromParent();
  }
}

void TIndexNode::UpdateParentKey(int32_t page, int32_t aux, std::string_view key) {
  if (Parent == nullptr) return;
  const int index = Parent->IndexOfPage(PageNo);
  if (index < 0) {
    // The parent lost this node's entry (the node was emptied): put it back
    // where the path passes.
    Removed = false;
    Parent->InsertHere(page, aux, key, false);
    return;
  }
  TNodeEntry& e = Parent->Entry(index);
  e.Ref = page;
  e.Aux = aux;
  e.Key = std::string(key);
  Parent->Dirty = true;
  if (index == Parent->Count() - 1) Parent->UpdateParentKey(Parent->PageNo, aux, key);
}

void TIndexNode::RemoveFromParent() {
  if (Parent == nullptr) return;
  const int saved = Parent->CurIndex;
  const int index = Parent->IndexOfPage(PageNo);
  if (index >= 0) {
    Removed = true;
    const bool wasLast = index == Parent->Count() - 1;
    Parent->CurIndex = index;
    Parent->DeleteHere();
    // The parent's new last entry may now end the tree's right edge.
    if (wasLast && Parent->Count() > 0) Tag->NoteEdgeMoved(Parent);
  }
  Parent->CurIndex = std::max(std::min(saved, Parent->Count() - 1), 0);
}

void TIndexNode::SplitOff(int32_t newPage, int32_t aux, std::string_view key) {
  if (Parent == nullptr) Tag->NewRoot(this);
  if (Parent == nullptr) return;
  int index = Parent->IndexOfPage(PageNo);
  if (index < 0) {
    const TNodeEntry* last = Count() > 0 ? &Entry(Count() - 1) : nullptr;
    Parent->InsertHere(PageNo, last != nullptr ? last->Aux : 0,
                       last != nullptr ? std::string_view(last->Key) : std::string_view(), false);
    index = Parent->CurIndex;
  }
  // The lower part goes just before this node's entry.
  Parent->CurIndex = index;
  Parent->InsertHere(newPage, aux, key, false);
  Parent->CurIndex = index + 1;
  WasSplit = true;
}

bool RepeatsAChild(std::vector<int32_t> children) {
  std::sort(children.begin(), children.end());
  return std::adjacent_find(children.begin(), children.end()) != children.end();
}

}  // namespace keyscope
