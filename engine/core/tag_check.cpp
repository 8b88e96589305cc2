#include "engine/core/tag_check.h"

#include <algorithm>
#include <bitset>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include "engine/base/platform.h"
#include "engine/base/settings.h"
#include "engine/base/table_file.h"
#include "engine/base/text.h"
#include "engine/core/check_memory.h"
#include "engine/core/index_node.h"
#include "engine/core/key_text.h"
#include "engine/core/owner_scan.h"
#include "engine/expr/collation.h"

namespace keyscope {

namespace {

// Builds the tag's search path and goes to its first entry; the record
// number, 0 for an empty tag.
int32_t WalkStart(TIndexTag& tag) {
  tag.Reset(false);
  return tag.Move(kMoveFirst);
}

// True once the check was asked to stop (see TCheckResult::Going).
bool Halted(TCheckResult& result) {
  if (!result.Stopped && result.Going && !result.Going()) result.Stopped = true;
  return result.Stopped;
}

// The bytes a check keeps of one tag, spilling past them: the sorter's
// budget.
size_t CheckMemory() {
  return static_cast<size_t>(std::max<int64_t>(Settings().SortMemory, int64_t{64} << 10));
}

// Between two questions to Going in a walk or a scan.
constexpr uint32_t kGoingEvery = 4096;

uint64_t KeyHash(std::string_view key) {
  return std::hash<std::string_view>{}(key);
}

// One leaf entry as a number, from its key's hash: equal entries give equal
// numbers.
uint64_t EntryHash(int32_t recNo, uint64_t keyHash) {
  uint64_t h =
      keyHash ^ (static_cast<uint64_t>(static_cast<uint32_t>(recNo)) * 0x9E3779B97F4A7C15ull);
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  return h ^ (h >> 32);
}

std::string Quoted(const TIndexTag& tag, TKeyKind kind, std::string_view key) {
  TKeyView view = ShowKey(tag.KeyDisplay(), kind, key, tag.KeyDisplay().Codepage());
  return view.Hex ? "0x" + view.Text : "\"" + view.Text + "\"";
}

struct TLevelNode {
  int32_t Page, Left, Right;
};

class TTagChecker {
 public:
  TTagChecker(TIndexFile& file, TIndexTag& tag, TCheckResult& result, std::string prefix)
      : file_(file),
        tag_(tag),
        result_(result),
        prefix_(std::move(prefix)),
        geometry_(file.Geometry()) {
    fileSize_ = file_.FileSize();
    kind_ = KindOf(tag_, file_.Owner);
    untyped_ = kind_ == TKeyKind::Unknown;
    if (fileSize_ > 0 && geometry_.Align > 0) {
      const size_t units = static_cast<size_t>((fileSize_ + geometry_.Align - 1) / geometry_.Align);
      if (result_.Reached.size() < units) result_.Reached.resize(units, 0);
      seen_.assign(units, false);
    }
  }

  // The tree from the root; false when the root cannot be used (nothing
  // below it was read). With held, each leaf entry's record is noted there.
  bool Tree(THeld* held = nullptr) {
    held_ = held;
    (void)tag_.Flush();  // the check reads only; nothing is pending
    int32_t root = tag_.ReadRootPage();
    if (!PageInside(root, "root")) return false;
    Mark(root);
    std::unique_ptr<TIndexNode> node = TIndexNode::Init(&tag_, nullptr, root);
    if (node == nullptr) {
      Finding("the root page " + std::to_string(root) + " cannot be read");
      return false;
    }
    ++result_.Pages;
    Visit(*node, 0, std::nullopt, std::nullopt);
    node.reset();
    if (result_.Stopped) return false;
    if (unreadable_ && !orderFindings_.empty()) {
      result_.Notes.push_back(prefix_ +
                              "key order not checked: the key type is not known without "
                              "the table (--table)");
    } else if (!orderFindings_.empty() && orderFindings_.size() == sequenceFindings_ &&
               InAnotherCollation()) {
      result_.Notes.push_back(
          prefix_ + std::to_string(outOfOrder_) + " of " + std::to_string(result_.Keys) +
          " keys are out of the order of the collation the file declares (" +
          (tag_.CollationLabel().empty() ? std::string("byte order") : tag_.CollationLabel()) +
          "), but every key is in order under one order of the characters: " + CollationFound() +
          "; key order not checked");
    } else {
      for (const std::string& f : orderFindings_) Finding(f);
    }
    CheckSiblings();
    return true;
  }

  // Walks the tag first to last: with compare, against the leaves of
  // Tree; with held, noting each record's keys (a tree that could not be
  // read from its root is known only through the walk).
  void Walk(bool compare, THeld* held) {
    const size_t n = leaves_.Size();
    size_t count = 0;
    size_t differs = n;  // first leaf entry that the walk does not give
    const bool reverse = tag_.ReverseNav;
    for (int32_t r = WalkStart(tag_); r != 0; r = tag_.Move(kMoveNext)) {
      if (count % kGoingEvery == 0 && Halted(result_)) break;
      const int32_t recNo = tag_.CurRecNo;
      if (compare && count < n) {
        const size_t at = reverse ? n - 1 - count : count;
        if (at < differs && leaves_.At(at) != EntryHash(recNo, KeyHash(tag_.CurKey))) differs = at;
      }
      ++count;
      if (held != nullptr) {
        held->Hold(recNo, KeyHash(tag_.CurKey));
      } else if (compare && count > n) {
        break;  // enough to tell that the walk is longer
      }
    }
    (void)tag_.Flush();  // a walk writes nothing
    if (!compare || result_.Stopped) return;
    if (count != n) {
      Finding("a walk of the tag gives " + std::to_string(count) + " keys, its leaves hold " +
              std::to_string(n));
    } else if (differs < n) {
      Finding("a walk of the tag differs from its leaves at entry " + std::to_string(differs + 1));
    }
  }

  void Finding(const std::string& text) { result_.Findings.push_back(prefix_ + text); }

 private:
  // Findings about the order of keys wait for the end of the walk: a CDX
  // file read without its table does not say which keys are numbers or
  // dates, and those read back with blanks where zero bytes belong.
  void OrderFinding(const std::string& text) { orderFindings_.push_back(text); }
  // A finding of keys against the sequence of the collation; the checker
  // notes which character must come before which for every neighbouring
  // pair, to tell keys sorted under another collation from damage.
  void SequenceFinding(const std::string& text) {
    OrderFinding(text);
    ++sequenceFindings_;
  }
  void NoteNeighbours(std::string_view a, std::string_view b) {
    if (kind_ != TKeyKind::Text) return;
    if (tag_.Descending) std::swap(a, b);
    const size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      const auto x = static_cast<uint8_t>(i < a.size() ? a[i] : ' ');
      const auto y = static_cast<uint8_t>(i < b.size() ? b[i] : ' ');
      if (x == y) continue;
      if (before_.empty()) before_.resize(256);
      before_[x].set(y);
      return;
    }
  }
  // True when the keys out of byte order disagree with it only in letters
  // of another case or in characters past ASCII, and one order of the 256
  // characters holds every neighbouring pair: keys sorted under a national
  // collation, not damage.
  bool InAnotherCollation() const {
    if (before_.empty() || kind_ != TKeyKind::Text) return false;
    auto letter = [](int c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
    for (int x = 0; x < 256; ++x)
      for (int y = 0; y < x; ++y)
        if (before_[x].test(y) && x < 0x80 && !(letter(x) && letter(y))) return false;
    // No cycle: Kahn's order of the characters.
    std::vector<int> in(256, 0);
    for (int x = 0; x < 256; ++x)
      for (int y = 0; y < 256; ++y) in[y] += before_[x].test(y) ? 1 : 0;
    std::vector<int> ready;
    for (int c = 0; c < 256; ++c)
      if (in[c] == 0) ready.push_back(c);
    int placed = 0;
    while (!ready.empty()) {
      const int c = ready.back();
      ready.pop_back();
      ++placed;
      for (int y = 0; y < 256; ++y)
        if (before_[c].test(y) && --in[y] == 0) ready.push_back(y);
    }
    return placed == 256;
  }
  // Which known order the pairs agree with: GENERAL's weights (code page
  // 1252, case and accents aside), or none keyscope knows.
  std::string CollationFound() const {
    bool general = true;
    for (int x = 0; x < 256 && general; ++x)
      for (int y = 0; y < 256 && general; ++y)
        if (before_[x].test(y) && GeneralWeights[x] > GeneralWeights[y]) general = false;
    return general ? "it matches the order of FoxPro's GENERAL collation (code page 1252)"
                   : "a national collation keyscope does not know (as Harbour sorts under a "
                     "national code page)";
  }
  void NoteKey(std::string_view key) {
    if (untyped_ && !unreadable_ && !DecodeText(key, tag_.KeyDisplay().Codepage()))
      unreadable_ = true;
  }

  std::string Shown(std::string_view key) const { return Quoted(tag_, kind_, key); }

  bool PageInside(int32_t page, const char* what) {
    int64_t offset = PageValue(page) * geometry_.Unit;
    if (NoTreePage(page) || offset % geometry_.Align != 0 ||
        (fileSize_ >= 0 && offset + geometry_.Size > fileSize_)) {
      Finding(std::string("the ") + what + " page " + std::to_string(page) +
              " lies outside the file");
      return false;
    }
    return true;
  }

  // Records a tree page (inside the file); false when this tree reached it before.
  bool Mark(int32_t page) {
    const int64_t offset = PageValue(page) * geometry_.Unit;
    const auto first = static_cast<size_t>(offset / geometry_.Align);
    if (first >= seen_.size()) return true;
    if (seen_[first]) return false;
    const size_t end =
        std::min(seen_.size(), static_cast<size_t>((offset + geometry_.Size) / geometry_.Align));
    for (size_t u = first; u < end; ++u) {
      seen_[u] = true;
      result_.Reached[u] = 1;
    }
    return true;
  }

  // One comparison of two keys padded to the same width, once with blanks
  // and once with zero bytes: the signs of both.
  static void PaddedCompare(std::string_view a, std::string_view b, int& blanks, int& zeros) {
    const CharTable table = KeyCompareTable;
    auto diff = [table](uint8_t x, uint8_t y) {
      const int d = table != nullptr ? int(table[x]) - int(table[y]) : int(x) - int(y);
      return d > 0 ? 1 : d < 0 ? -1 : 0;
    };
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
      const auto x = static_cast<uint8_t>(a[i]), y = static_cast<uint8_t>(b[i]);
      if (x == y) continue;
      const int d = diff(x, y);
      if (d != 0) {
        blanks = zeros = d;
        return;
      }
    }
    // The longer key's tail against the filler of the shorter.
    const bool aLonger = a.size() > common;
    std::string_view tail = aLonger ? a.substr(common) : b.substr(common);
    const int sign = aLonger ? 1 : -1;
    blanks = zeros = 0;
    for (char c : tail) {
      const auto x = static_cast<uint8_t>(c);
      if (blanks == 0) blanks = sign * diff(x, ' ');
      if (zeros == 0) zeros = sign * diff(x, 0);
      if (blanks != 0 && zeros != 0) break;
    }
  }

  // Compares in the stored order: negative when a comes first, 0 when
  // equal or when the order cannot be told. Readers drop the trailing filler
  // of a key (blanks of character keys, zero bytes of numbers), and a key
  // whose type the file does not record may have lost either; so a pair is
  // out of order only when it is with blanks and with zero bytes put back.
  int Order(std::string_view a, std::string_view b) const {
    int blanks = 0, zeros = 0;
    PaddedCompare(a, b, blanks, zeros);
    int c = (blanks > 0 && zeros > 0) ? 1 : (blanks < 0 && zeros < 0) ? -1 : 0;
    return tag_.Descending ? -c : c;
  }

  void Visit(TIndexNode& node, int depth, const std::optional<std::string>& low,
             const std::optional<std::string>& high) {
    if (Halted(result_)) return;
    if (depth >= geometry_.MaxDepth) {
      Finding("the tree is deeper than " + std::to_string(geometry_.MaxDepth) + " levels");
      return;
    }
    if (levels_.size() <= static_cast<size_t>(depth))
      levels_.resize(static_cast<size_t>(depth) + 1);
    levels_[static_cast<size_t>(depth)].push_back({node.PageNo, node.LeftPage, node.RightPage});

    int count = node.Count();
    auto where = [&node] { return "page " + std::to_string(node.PageNo); };
    bool counted = !node.IsLeaf() || geometry_.CountedLeaves;
    if (counted && tag_.MaxKeys > 0 && count > tag_.MaxKeys + 1)
      Finding(where() + " holds " + std::to_string(count) + " entries, more than its " +
              std::to_string(tag_.MaxKeys) + " keys");
    if (count == 0 && depth > 0) Finding(where() + " is empty");

    if (node.IsLeaf()) {
      if (leafDepth_ < 0) leafDepth_ = depth;
      if (depth != leafDepth_)
        Finding(where() + " is a leaf at depth " + std::to_string(depth) + ", others at " +
                std::to_string(leafDepth_));
      // The records of a leaf lie all over the table: ask for their slots
      // at once rather than wait for each in turn.
      if (held_ != nullptr)
        for (int i = 0; i < count; ++i) held_->Prefetch(node.Entry(i).Ref);
      for (int i = 0; i < count; ++i) {
        const TNodeEntry& e = node.Entry(i);
        CheckBounds(node.PageNo, e.Key, low, high);
        Leaf(node.PageNo, e.Ref, e.Key);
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
        CheckBounds(node.PageNo, e.Key, low, high);
        upper = e.Key;
      }
      if (lower && upper && Order(*lower, *upper) > 0)
        OrderFinding(where() + ": branch keys out of order at entry " + std::to_string(i + 1));
      int32_t child = e.Ref;
      if (!PageInside(child, "child")) {
        lower = upper;
        continue;
      }
      if (!Mark(child)) {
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
      lower = std::move(upper);
    }
    node.Child.reset();
  }

  void CheckBounds(int32_t page, std::string_view key, const std::optional<std::string>& low,
                   const std::optional<std::string>& high) {
    if (high && Order(key, *high) > 0)
      SequenceFinding("page " + std::to_string(page) + ": key " + Shown(key) +
                      " sorts after its branch key " + Shown(*high));
    else if (low && Order(key, *low) < 0)
      SequenceFinding("page " + std::to_string(page) + ": key " + Shown(key) +
                      " sorts before the branch key " + Shown(*low));
  }

  void Leaf(int32_t page, int32_t recNo, std::string_view key) {
    ++result_.Keys;
    NoteKey(key);
    if (leaves_.Size() > 0) {
      const bool same = prevKey_ == key;
      int c = same ? 0 : Order(prevKey_, key);
      auto where = [page] { return "page " + std::to_string(page); };
      if (!same) NoteNeighbours(prevKey_, key);
      if (c > 0) {
        ++outOfOrder_;
        SequenceFinding(where() + ": key " + Shown(key) + " (record " + std::to_string(recNo) +
                        ") sorts before the key " + Shown(prevKey_) + " ahead of it (record " +
                        std::to_string(prevRecNo_) + ")");
      } else if (same && tag_.Unique) {
        OrderFinding(where() + ": key " + Shown(key) + " appears twice in a unique tag (records " +
                     std::to_string(prevRecNo_) + " and " + std::to_string(recNo) + ")");
      } else if (same && file_.RecNoOrdered && prevRecNo_ > recNo) {
        OrderFinding(where() + ": equal keys " + Shown(key) + " out of record order (" +
                     std::to_string(prevRecNo_) + " before " + std::to_string(recNo) + ")");
      }
    }
    const uint64_t keyHash = KeyHash(key);
    leaves_.Push(EntryHash(recNo, keyHash));
    if (held_ != nullptr) held_->Hold(recNo, keyHash);
    prevKey_.assign(key);
    prevRecNo_ = recNo;
  }

  // Pages of one level link to their neighbours on that level, where the
  // format keeps such links.
  void CheckSiblings() {
    if (!geometry_.SiblingLinks) return;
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

  TIndexFile& file_;
  TIndexTag& tag_;
  TCheckResult& result_;
  std::string prefix_;
  TPageGeometry geometry_;
  THeld* held_ = nullptr;
  TKeyKind kind_ = TKeyKind::Text;
  int64_t fileSize_ = -1;
  std::vector<bool> seen_;  // per Align bytes: a page of this tree
  std::vector<std::vector<TLevelNode>> levels_;
  TEntryHashes leaves_{CheckMemory() / 4};  // EntryHash of every leaf entry, in tree order
  std::string prevKey_;
  int32_t prevRecNo_ = 0;
  int leafDepth_ = -1;
  std::vector<std::string> orderFindings_;
  size_t sequenceFindings_ = 0;           // of them, keys against the collation's sequence
  int64_t outOfOrder_ = 0;                // neighbouring leaf keys out of that sequence
  std::vector<std::bitset<256>> before_;  // [x][y]: some neighbours need x before y
  bool untyped_ = false;                  // keys whose type is not known
  bool unreadable_ = false;               // and some of them are not text
};

// True when two number keys hold the same number as their writers make it:
// the same double (-0 and 0 alike); a double two steps away at most, as a
// writer whose text-to-number conversion rounds twice past 2^53 reads the
// field (Harbour: the digits as one 64-bit integer, converted, then divided
// by 10^decimals); or, where the format keeps decimal digits, the same
// number to the 15 significant digits every double holds (xBase64's MDX
// keys) or to a unit of the 16th (Harbour's STR of its own reading), or to
// C's six %f decimals.
bool SameNumber(const TKeyDisplay& display, std::string_view held, std::string_view expected) {
  std::string a, b;
  if (!display.AppendNumber(held, a) || !display.AppendNumber(expected, b)) return false;
  auto read = [](const std::string& s, double& v) {
    const char* from = s.data() + (!s.empty() && s[0] == '+' ? 1 : 0);
    const auto [end, ec] = std::from_chars(from, s.data() + s.size(), v);
    return ec == std::errc() && end == s.data() + s.size();
  };
  double h = 0, e = 0;
  if (!read(a, h) || !read(b, e)) return false;
  if (h == e) return true;
  const double next = std::nextafter(e, h);
  if (next == h || std::nextafter(next, h) == h) return true;
  double binary = 0;
  if (display.NumberValue(held, binary)) return false;
  char x[400], y[400];
  std::snprintf(x, sizeof x, "%.15g", h);
  std::snprintf(y, sizeof y, "%.15g", e);
  if (std::string_view(x) == y) return true;
  // STR's 16 digits of a double one rounding away: one unit of the 16th.
  if (std::fabs(h - e) <= std::fabs(e) * 2e-15) return true;
  std::snprintf(y, sizeof y, "%.6f", e);
  double cut = 0;
  return read(y, cut) && cut == h;
}

// The table against what the walk found held.
void CompareWithTable(TIndexFile& file, TIndexTag& tag, THeld& held, TCheckResult& result) {
  TTableFile* table = file.Owner;
  const std::string prefix = "tag " + tag.TagName + ": ";
  std::vector<std::string> found;  // in record order; an empty text is no finding
  std::vector<int32_t> foundAt;    // the record of each (0: before every record)
  for (int32_t recNo : held.Past)
    foundAt.push_back(0),
        found.push_back("a key points to record " + std::to_string(recNo) + ", past the table's " +
                        std::to_string(table->RecCount) + " records");

  const TKeyKind kind = KindOf(tag, table);
  auto show = [&](std::string_view key) { return Quoted(tag, kind, key); };
  // Programs store an empty date in different ways; any of them will do.
  auto sameDate = [&](std::string_view a, std::string_view b) {
    return kind == TKeyKind::Date && ShowKey(tag.KeyDisplay(), kind, a, 437).Text.empty() &&
           ShowKey(tag.KeyDisplay(), kind, b, 437).Text.empty();
  };
  // Records whose one key differs from the one their fields give: what
  // the index holds is read again once the scan is done.
  struct TDiffers {
    size_t Finding;
    int32_t RecNo;
    std::string Key;
  };
  std::vector<TDiffers> differs;
  std::optional<THashSet> seen;
  if (held.Keys) seen.emplace(held.Records());
  bool unreadable = false;             // a spilled part of what the index holds
  std::optional<std::string> skipped;  // why the comparison stopped
  TOwnerScan scan;
  scan.Progress = false;
  scan.Building = false;
  scan.OnRecord = [&](const TOwnerRecord& record) {
    const int32_t recNo = record.RecNo;
    if (recNo % kGoingEvery == 0 && Halted(result)) return false;
    if (!record.Evaluated) {
      skipped = "the engine cannot evaluate " + (record.Admitted ? tag.KeyExpr : tag.ForExpr);
      return false;
    }
    const bool inside = recNo >= 1 && static_cast<size_t>(recNo) < held.Records();
    if (inside && !held.Load(recNo)) {
      unreadable = true;
      return false;
    }
    const size_t n = inside ? held.CountOf(recNo) : 0;
    auto add = [&](std::string text) {
      foundAt.push_back(recNo);
      found.push_back(std::move(text));
    };
    if (!record.Admitted) {
      if (n > 0) add("record " + std::to_string(recNo) + " fails the FOR expression but has a key");
      return true;
    }
    const uint64_t h = KeyHash(record.Key);
    if (n > 1) {
      add("record " + std::to_string(recNo) + " has " + std::to_string(n) + " keys");
    } else if (n == 1 && held.HashOf(recNo) != h) {
      differs.push_back({found.size(), recNo, std::string(record.Key)});
      add(std::string());
    } else if (n == 0 && held.Unique) {
      // Decided once every key value is known (Finish).
      held.Unique->Missing(recNo, h, record.Key);
    } else if (n == 0) {
      bool duplicate = tag.Unique && (seen->Contains(h) || held.Keys->Contains(h));
      if (!duplicate) add("record " + std::to_string(recNo) + " has no key " + show(record.Key));
    }
    if (seen) seen->Insert(h);
    if (held.Unique && n >= 1 && held.HashOf(recNo) != h) held.Unique->Seen(recNo, h);
    return true;
  };
  const bool scanned = ScanOwner(tag, scan);
  if (result.Stopped) return;
  if (unreadable) {
    result.Notes.push_back(prefix + "not compared with the table: its spill file cannot be read");
    ++result.NotCompared;
    return;
  }
  if (held.Unique && scanned) {
    if (!held.Unique->Finish()) {
      result.Notes.push_back(prefix + "not compared with the table: its spill file cannot be read");
      ++result.NotCompared;
      return;
    }
  }
  if (!scanned && skipped) {
    result.Notes.push_back(prefix + "not compared with the table: " + *skipped);
    ++result.NotCompared;
  }
  if (!differs.empty()) {
    std::unordered_map<int32_t, std::string> heldKey;
    for (const TDiffers& d : differs) heldKey.emplace(d.RecNo, std::string());
    for (int32_t r = WalkStart(tag); r != 0; r = tag.Move(kMoveNext)) {
      auto it = heldKey.find(tag.CurRecNo);
      if (it != heldKey.end()) it->second = tag.CurKey;
    }
    (void)tag.Flush();  // a walk writes nothing
    for (const TDiffers& d : differs) {
      const std::string& key = heldKey[d.RecNo];
      if (key != d.Key && !sameDate(key, d.Key) &&
          !(kind == TKeyKind::Number && SameNumber(tag.KeyDisplay(), key, d.Key)))
        found[d.Finding] = "record " + std::to_string(d.RecNo) + " has the key " + show(key) +
                           ", its fields give " + show(d.Key);
    }
  }
  if (held.Unique && scanned) {
    // Into record order among the other findings.
    std::vector<std::string> merged;
    std::vector<int32_t> mergedAt;
    size_t i = 0;
    for (const auto& [recNo, key] : held.Unique->Missed) {
      for (; i < found.size() && foundAt[i] <= recNo; ++i) {
        mergedAt.push_back(foundAt[i]);
        merged.push_back(std::move(found[i]));
      }
      mergedAt.push_back(recNo);
      merged.push_back("record " + std::to_string(recNo) + " has no key " + show(key));
    }
    for (; i < found.size(); ++i) {
      mergedAt.push_back(foundAt[i]);
      merged.push_back(std::move(found[i]));
    }
    found.swap(merged);
    foundAt.swap(mergedAt);
  }
  for (std::string& f : found)
    if (!f.empty()) result.Findings.push_back(prefix + f);
}

// Marks bytes of the file in the reached map; true when none of them was a
// tree page.
bool MarkOwn(TCheckResult& result, int64_t align, int64_t offset, int64_t size) {
  bool clean = true;
  if (offset < 0 || size <= 0) return clean;
  const auto first = static_cast<size_t>(offset / align);
  const auto end =
      std::min(result.Reached.size(), static_cast<size_t>((offset + size + align - 1) / align));
  for (size_t u = first; u < end; ++u) {
    if (result.Reached[u] == 1) clean = false;
    result.Reached[u] = 2;
  }
  return clean;
}

// The name of a file without its directory and extension, upper-cased.
std::string StemOf(const std::string& path) {
  std::string name = NameOf(path);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.erase(dot);
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return name;
}

}  // namespace

void CheckTag(TIndexFile& file, TIndexTag& tag, bool compare, TCheckResult& result) {
  const std::string prefix = "tag " + tag.TagName + ": ";
  for (TIndexTag* other : file.Tags) {
    if (other == &tag) break;
    if (other->HeaderPos == tag.HeaderPos) {
      result.Findings.push_back(prefix + "names the same tag header (at " +
                                std::to_string(tag.HeaderPos) + ") as tag " + other->TagName);
      return;
    }
  }
  if (std::string why = tag.TreeUncheckable(); !why.empty()) {
    result.Notes.push_back(prefix + why + "; not checked");
    result.TreesWhole = false;
    return;
  }
  compare = compare && file.Owner != nullptr;
  if (std::string why = compare ? tag.KeysUncomputable() : std::string(); !why.empty()) {
    result.Notes.push_back(prefix + "not compared with the table: " + why);
    ++result.NotCompared;
    compare = false;
  }
  std::optional<THeld> held;
  if (compare) {
    const auto records = static_cast<size_t>(std::max(0, file.Owner->RecCount)) + 1;
    held.emplace(records, tag.Unique, CheckMemory() / 2);
  }
  TTagChecker checker(file, tag, result, prefix);
  const bool tree = checker.Tree(compare ? &*held : nullptr);
  if (!tree) result.TreesWhole = false;
  // What the index holds comes from the tree, or from a walk when the tree
  // could not be read.
  if (result.Stopped) return;
  if (tree) checker.Walk(true, nullptr);
  if (!compare || result.Stopped) return;
  if (!tree) checker.Walk(false, &*held);
  if (result.Stopped) return;
  CompareWithTable(file, tag, *held, result);
}

void CheckFile(TIndexFile& file, TCheckResult& result) {
  if (TIndexTag* directory = file.Directory()) {
    // Its pages and keys are the file's, not the tags' counts.
    const int64_t pages = result.Pages, keys = result.Keys;
    TTagChecker checker(file, *directory, result, "the tag directory: ");
    if (checker.Tree()) {
      checker.Walk(true, nullptr);
    } else {
      result.TreesWhole = false;
    }
    result.Pages = pages;
    result.Keys = keys;
  }
  const TPageGeometry geometry = file.Geometry();
  const int64_t size = file.FileSize();
  if (size >= 0 && geometry.Align > 0 && size % geometry.Align != 0)
    result.Findings.push_back("the file is " + std::to_string(size) +
                              " bytes, not a whole number of " + std::to_string(geometry.Align) +
                              "-byte pages");
  if (file.TagCount() == 0) {
    const TTableFile* table = file.Owner;
    if (table != nullptr && table->ProductionFlagRead &&
        StemOf(table->FileName) == StemOf(file.FileName))
      result.Findings.push_back(
          "the file holds no tags, but its table names it as its production index");
    else
      result.Notes.push_back("the file holds no tags");
  }
  if (size <= 0 || geometry.Align <= 0) return;
  const auto units = static_cast<size_t>((size + geometry.Align - 1) / geometry.Align);
  if (result.Reached.size() < units) result.Reached.resize(units, 0);
  bool overlap = false;
  file.MarkOwnBytes([&](int64_t offset, int64_t bytes) {
    if (!MarkOwn(result, geometry.Align, offset, bytes)) overlap = true;
  });
  if (overlap)
    result.Findings.push_back("a tree page lies in a header, a tag table or a free page");
  // Pages that nothing reaches are waste, counted only when every tree was
  // read whole: damage elsewhere would leave pages unreached too.
  if (!result.TreesWhole || !result.Findings.empty()) return;
  std::vector<int64_t> waste;
  for (size_t u = 0; u < units; ++u)
    if (result.Reached[u] == 0) waste.push_back(static_cast<int64_t>(u) * geometry.Align);
  if (waste.empty()) return;
  std::string where;
  for (size_t i = 0; i < waste.size() && i < 8; ++i)
    where += (i == 0 ? "" : ", ") + std::to_string(waste[i]);
  if (waste.size() > 8) where += ", ...";
  std::string text = std::to_string(waste.size()) + " of " + std::to_string(units) + " " +
                     std::to_string(geometry.Align) +
                     "-byte pages are reached by no tag (at byte offsets " + where + ")";
  if (std::string why = file.UnreachedPagesNormal(waste); !why.empty()) {
    result.Notes.push_back(text + "; " + why);
  } else {
    result.Findings.push_back(text);
  }
}

}  // namespace keyscope
