#include "engine/core/tag_check.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "engine/base/table_file.h"
#include "engine/cdx/cdx.h"
#include "engine/core/index_node.h"
#include "engine/core/owner_scan.h"
#include "engine/expr/text.h"
#include "engine/core/key_text.h"

namespace keyscope {

namespace {

constexpr int kMaxDepth = 32;

// Builds the tag's search path and goes to its first entry; the record
// number, 0 for an empty tag.
int32_t WalkStart(TIndexTag& tag) {
  tag.Reset(false);
  return tag.Move(kMoveFirst);
}

// Where a page reference points and how many bytes a page takes.
struct TPageGeometry {
  int64_t Unit = 1;     // bytes per reference step
  int64_t Size = 512;   // bytes of one page
  int64_t Align = 512;  // offsets are multiples of this
};

TPageGeometry GeometryOf(TIndexFormat format) {
  switch (format) {
    case TIndexFormat::Ntx:
      return {1, 1024, 1024};
    case TIndexFormat::Cdx:
      return {1, 512, 512};
    case TIndexFormat::Ndx:
      return {512, 512, 512};
    case TIndexFormat::Mdx:
      return {512, 512, 512};
    case TIndexFormat::None:
      break;
  }
  return {};
}

struct TLeafEntry {
  int32_t RecNo;
  std::string Key;
};

struct TLevelNode {
  int32_t Page, Left, Right;
};

class TTreeChecker {
 public:
  TTreeChecker(TIndexFormat format, TIndexFile& file, TIndexTag& tag, TCheckResult& result)
      : format_(format), file_(file), tag_(tag), result_(result), geometry_(GeometryOf(format)) {
    fileSize_ = file_.FileSize();
    untyped_ = KindOf(format_, tag_, file_.Owner) == TKeyKind::Unknown;
  }

  void Run() {
    (void)tag_.Flush();  // the check reads only; nothing is pending
    int32_t root = tag_.ReadRootPage();
    if (!PageInside(root, "root")) return;
    visited_.insert(root);
    std::unique_ptr<TIndexNode> node = TIndexNode::Init(&tag_, nullptr, root);
    if (node == nullptr) {
      Finding("the root page " + std::to_string(root) + " cannot be read");
      return;
    }
    ++result_.Pages;
    Visit(*node, 0, std::nullopt, std::nullopt);
    node.reset();
    if (unreadable_ && !orderFindings_.empty()) {
      result_.Notes.push_back("tag " + tag_.TagName +
                              ": key order not checked: the key type is not known without "
                              "the table (--table)");
    } else {
      for (const std::string& f : orderFindings_) Finding(f);
    }
    CheckSiblings();
    CheckWalk();
  }

 private:
  void Finding(const std::string& text) {
    result_.Findings.push_back("tag " + tag_.TagName + ": " + text);
  }

  // Findings about the order of keys wait for the end of the walk: a CDX
  // file read without its table does not say which keys are numbers or
  // dates, and those read back with blanks where zero bytes belong.
  void OrderFinding(const std::string& text) { orderFindings_.push_back(text); }
  void NoteKey(const std::string& key) {
    if (untyped_ && !unreadable_ && !DecodeText(key, DefaultCodepage(format_))) unreadable_ = true;
  }

  std::string Shown(const std::string& key) {
    TKeyView view =
        ShowKey(format_, KindOf(format_, tag_, file_.Owner), key, DefaultCodepage(format_));
    return view.Hex ? "0x" + view.Text : "\"" + view.Text + "\"";
  }

  bool PageInside(int32_t page, const char* what) {
    int64_t offset = static_cast<int64_t>(page) * geometry_.Unit;
    if (page <= 0 || offset % geometry_.Align != 0 ||
        (fileSize_ >= 0 && offset + geometry_.Size > fileSize_)) {
      Finding(std::string("the ") + what + " page " + std::to_string(page) +
              " lies outside the file");
      return false;
    }
    return true;
  }

  // Compares in the stored order: negative when a comes first, 0 when
  // equal or when the order cannot be told. Readers drop the trailing filler
  // of a key (blanks of character keys, zero bytes of numbers), and a key
  // whose type the file does not record may have lost either; so a pair is
  // out of order only when it is with blanks and with zero bytes put back.
  int Order(const std::string& a, const std::string& b) const {
    size_t width =
        std::max({a.size(), b.size(), static_cast<size_t>(std::max<int16_t>(tag_.KeyLength, 0))});
    auto padded = [width](const std::string& k, char fill) {
      std::string p = k;
      p.resize(width, fill);
      return p;
    };
    int blanks = CompareStr(padded(a, ' '), padded(b, ' '), KeyCompareTable);
    int zeros = CompareStr(padded(a, '\0'), padded(b, '\0'), KeyCompareTable);
    int c = (blanks > 0 && zeros > 0) ? 1 : (blanks < 0 && zeros < 0) ? -1 : 0;
    return tag_.Descending ? -c : c;
  }

  void Visit(TIndexNode& node, int depth, const std::optional<std::string>& low,
             const std::optional<std::string>& high) {
    if (depth >= kMaxDepth) {
      Finding("the tree is deeper than " + std::to_string(kMaxDepth) + " levels");
      return;
    }
    if (levels_.size() <= static_cast<size_t>(depth))
      levels_.resize(static_cast<size_t>(depth) + 1);
    levels_[static_cast<size_t>(depth)].push_back({node.PageNo, node.LeftPage, node.RightPage});

    int count = node.Count();
    std::string where = "page " + std::to_string(node.PageNo);
    // CDX leaves are compressed: their capacity depends on the keys.
    bool counted = !(node.IsLeaf() && format_ == TIndexFormat::Cdx);
    if (counted && tag_.MaxKeys > 0 && count > tag_.MaxKeys + 1)
      Finding(where + " holds " + std::to_string(count) + " entries, more than its " +
              std::to_string(tag_.MaxKeys) + " keys");
    if (count == 0 && depth > 0) Finding(where + " is empty");

    if (node.IsLeaf()) {
      if (leafDepth_ < 0) leafDepth_ = depth;
      if (depth != leafDepth_)
        Finding(where + " is a leaf at depth " + std::to_string(depth) + ", others at " +
                std::to_string(leafDepth_));
      for (int i = 0; i < count; ++i) {
        const TNodeEntry& e = node.Entry(i);
        CheckBounds(where, e.Key, low, high);
        Leaf(where, e.Ref, e.Key);
      }
      return;
    }

    std::optional<std::string> lower = low;
    for (int i = 0; i < count; ++i) {
      const TNodeEntry& e = node.Entry(i);
      bool last = i == count - 1;
      // The rightmost entry of a branch may carry no key: its bound is the parent's.
      std::optional<std::string> upper = high;
      if (!(last && e.Key.empty())) {
        CheckBounds(where, e.Key, low, high);
        upper = e.Key;
      }
      if (lower && upper && Order(*lower, *upper) > 0)
        OrderFinding(where + ": branch keys out of order at entry " + std::to_string(i + 1));
      int32_t child = e.Ref;
      if (!PageInside(child, "child")) {
        lower = upper;
        continue;
      }
      if (!visited_.insert(child).second) {
        Finding("page " + std::to_string(child) + " is reached more than once");
        lower = upper;
        continue;
      }
      node.CurIndex = i;
      if (!node.GetChild(child) || node.Child == nullptr) {
        Finding("page " + std::to_string(child) + " cannot be read");
      } else {
        ++result_.Pages;
        Visit(*node.Child, depth + 1, lower, upper);
      }
      lower = upper;
    }
    node.Child.reset();
  }

  void CheckBounds(const std::string& where, const std::string& key,
                   const std::optional<std::string>& low, const std::optional<std::string>& high) {
    if (high && Order(key, *high) > 0)
      OrderFinding(where + ": key " + Shown(key) + " sorts after its branch key " + Shown(*high));
    else if (low && Order(key, *low) < 0)
      OrderFinding(where + ": key " + Shown(key) + " sorts before the branch key " + Shown(*low));
  }

  void Leaf(const std::string& where, int32_t recNo, const std::string& key) {
    ++result_.Keys;
    NoteKey(key);
    if (!entries_.empty()) {
      const TLeafEntry& prev = entries_.back();
      int c = prev.Key == key ? 0 : Order(prev.Key, key);
      if (c > 0) {
        OrderFinding(where + ": key " + Shown(key) + " (record " + std::to_string(recNo) +
                     ") sorts before the key " + Shown(prev.Key) + " ahead of it (record " +
                     std::to_string(prev.RecNo) + ")");
      } else if (prev.Key == key && tag_.Unique) {
        OrderFinding(where + ": key " + Shown(key) + " appears twice in a unique tag (records " +
                     std::to_string(prev.RecNo) + " and " + std::to_string(recNo) + ")");
      } else if (prev.Key == key && file_.RecNoOrdered && prev.RecNo > recNo) {
        OrderFinding(where + ": equal keys " + Shown(key) + " out of record order (" +
                     std::to_string(prev.RecNo) + " before " + std::to_string(recNo) + ")");
      }
    }
    entries_.push_back({recNo, key});
  }

  // Pages of one level link to their neighbours on that level (CDX keeps
  // both links; the other formats keep none).
  void CheckSiblings() {
    if (format_ != TIndexFormat::Cdx) return;
    for (size_t d = 0; d < levels_.size(); ++d) {
      const auto& level = levels_[d];
      for (size_t i = 0; i < level.size(); ++i) {
        int32_t left = i == 0 ? -1 : level[i - 1].Page;
        int32_t right = i + 1 == level.size() ? -1 : level[i + 1].Page;
        if (level[i].Left != left)
          Finding("page " + std::to_string(level[i].Page) + " links left to " +
                  std::to_string(level[i].Left) + " instead of " + std::to_string(left));
        if (level[i].Right != right)
          Finding("page " + std::to_string(level[i].Page) + " links right to " +
                  std::to_string(level[i].Right) + " instead of " + std::to_string(right));
      }
    }
  }

  // Walking the tag first to last gives the leaf entries (in reverse for a
  // tag whose logical order is the reverse of the stored one).
  void CheckWalk() {
    std::vector<TLeafEntry> walk;
    size_t limit = entries_.size() + 1;
    for (int32_t r = WalkStart(tag_); r != 0 && walk.size() <= limit; r = tag_.Move(kMoveNext))
      walk.push_back({tag_.CurRecNo, tag_.CurKey});
    (void)tag_.Flush();  // a walk writes nothing
    if (tag_.ReverseNav) std::reverse(walk.begin(), walk.end());
    if (walk.size() != entries_.size()) {
      Finding("a walk of the tag gives " + std::to_string(walk.size()) + " keys, its leaves hold " +
              std::to_string(entries_.size()));
      return;
    }
    for (size_t i = 0; i < walk.size(); ++i) {
      if (walk[i].RecNo != entries_[i].RecNo || walk[i].Key != entries_[i].Key) {
        Finding("a walk of the tag differs from its leaves at entry " + std::to_string(i + 1));
        return;
      }
    }
  }

  TIndexFormat format_;
  TIndexFile& file_;
  TIndexTag& tag_;
  TCheckResult& result_;
  TPageGeometry geometry_;
  int64_t fileSize_ = -1;
  std::set<int32_t> visited_;
  std::vector<std::vector<TLevelNode>> levels_;
  std::vector<TLeafEntry> entries_;
  int leafDepth_ = -1;
  std::vector<std::string> orderFindings_;
  bool untyped_ = false;     // keys whose type is not known
  bool unreadable_ = false;  // and some of them are not text
};

}  // namespace

void CheckTree(TIndexFormat format, TIndexFile& file, TIndexTag& tag, TCheckResult& result) {
  if (auto* cdx = dynamic_cast<TCdxTag*>(&tag); cdx != nullptr && cdx->IsBinary()) {
    result.Notes.push_back("tag " + tag.TagName +
                           ": a binary (bitmap) tag holds no key order; not checked");
    return;
  }
  TTreeChecker(format, file, tag, result).Run();
}

void CheckAgainstTable(TIndexFormat format, TIndexFile& file, TIndexTag& tag,
                       TCheckResult& result) {
  TTableFile* table = file.Owner;
  if (table == nullptr) return;
  auto skip = [&](const std::string& why) {
    result.Notes.push_back("tag " + tag.TagName + ": not compared with the table: " + why);
    ++result.NotCompared;
  };
  if (auto* cdx = dynamic_cast<TCdxTag*>(&tag)) {
    if (cdx->IsBinary()) return;
    if (cdx->Signature == kCdxSigCollated && cdx->Collation != kCollationGeneral)
      return skip("its keys are in a collation that the engine does not compute");
  }
  auto finding = [&](const std::string& text) {
    result.Findings.push_back("tag " + tag.TagName + ": " + text);
  };
  TKeyKind kind = KindOf(format, tag, table);

  // What the index holds, by record number.
  std::map<int32_t, std::vector<std::string>> held;
  std::set<std::string> heldKeys;
  for (int32_t r = WalkStart(tag); r != 0; r = tag.Move(kMoveNext)) {
    held[tag.CurRecNo].push_back(tag.CurKey);
    heldKeys.insert(tag.CurKey);
  }
  (void)tag.Flush();  // a walk writes nothing
  for (const auto& [recNo, keys] : held) {
    if (recNo < 1 || recNo > table->RecCount)
      finding("a key points to record " + std::to_string(recNo) + ", past the table's " +
              std::to_string(table->RecCount) + " records");
  }

  auto show = [&](const std::string& key) {
    TKeyView view = ShowKey(format, kind, key, DefaultCodepage(format));
    return view.Hex ? "0x" + view.Text : "\"" + view.Text + "\"";
  };
  // Programs store an empty date in different ways; any of them will do.
  auto SameDate = [&](const std::string& a, const std::string& b) {
    return kind == TKeyKind::Date && ShowKey(format, kind, a, 437).Text.empty() &&
           ShowKey(format, kind, b, 437).Text.empty();
  };
  std::set<std::string> seenKeys;
  std::optional<std::string> skipped;  // why the comparison stopped
  TOwnerScan scan;
  scan.Progress = false;
  scan.Encode = [&](std::string_view value) {
    // Texts are cut to the key length (a Visual FoxPro integer key is shown
    // as text but is a number).
    if (kind == TKeyKind::Text && tag.KeyType != 'I' && tag.KeyLength > 0 &&
        value.size() > static_cast<size_t>(tag.KeyLength))
      value = value.substr(0, static_cast<size_t>(tag.KeyLength));
    return tag.RecordKey(value);
  };
  scan.OnRecord = [&](const TOwnerRecord& record) {
    const int32_t recNo = record.RecNo;
    if (!record.Evaluated) {
      skipped = "the engine cannot evaluate " + (record.Admitted ? tag.KeyExpr : tag.ForExpr);
      return false;
    }
    auto it = held.find(recNo);
    size_t n = it == held.end() ? 0 : it->second.size();
    if (!record.Admitted) {
      if (n > 0)
        finding("record " + std::to_string(recNo) + " fails the FOR expression but has a key");
      return true;
    }
    const std::string key(record.Key);
    if (n > 1) {
      finding("record " + std::to_string(recNo) + " has " + std::to_string(n) + " keys");
    } else if (n == 1 && it->second.front() != key && !SameDate(it->second.front(), key)) {
      finding("record " + std::to_string(recNo) + " has the key " + show(it->second.front()) +
              ", its fields give " + show(key));
    } else if (n == 0) {
      bool duplicate = tag.Unique && (seenKeys.count(key) || heldKeys.count(key));
      if (!duplicate) finding("record " + std::to_string(recNo) + " has no key " + show(key));
    }
    seenKeys.insert(key);
    return true;
  };
  if (!ScanOwner(tag, scan) && skipped) skip(*skipped);
}

}  // namespace keyscope
