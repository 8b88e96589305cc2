// A tag brought up to date with its owner table in place.
#include "engine/core/tag_sync.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "engine/base/errors.h"
#include "engine/base/table_file.h"
#include "engine/core/index_file.h"
#include "engine/core/index_tag.h"
#include "engine/core/key_value.h"
#include "engine/core/owner_scan.h"
#include "engine/expr/evaluator.h"
#include "engine/expr/expression.h"

namespace keyscope {

namespace {

struct TChange {
  std::string Key;
  int32_t RecNo = 0;
};

bool ByKey(const TChange& a, const TChange& b) {
  return a.Key != b.Key ? a.Key < b.Key : a.RecNo < b.RecNo;
}

// The removals, then the insertions, each in key order (neighbouring
// changes meet the same pages).
bool ApplyChanges(TIndexTag& tag, std::vector<TChange>& removals, std::vector<TChange>& inserts,
                  TSyncCounts& counts) {
  std::sort(removals.begin(), removals.end(), ByKey);
  std::sort(inserts.begin(), inserts.end(), ByKey);
  for (const TChange& c : removals) {
    bool found = false;
    if (!tag.DeleteStored(c.Key, c.RecNo, found)) return false;
    if (found) ++counts.Deleted;
  }
  for (const TChange& c : inserts) {
    bool added = false;
    if (!tag.AddStored(c.Key, c.RecNo, tag.EntryAux(c.RecNo), added)) return false;
    if (added) ++counts.Inserted;
  }
  return true;
}

// The first record other than skip whose key in tag is key, the FOR
// expression admitting it; 0 when none is. False after a report.
bool FirstWithKey(TIndexTag& tag, const std::string& key, int32_t skip, int32_t& found) {
  found = 0;
  TOwnerScan scan;
  scan.Progress = false;
  bool evaluated = true;
  scan.OnRecord = [&](const TOwnerRecord& record) {
    if (!record.Evaluated) {
      evaluated = false;
      return false;
    }
    if (record.Admitted && record.RecNo != skip && record.Key == key) {
      found = record.RecNo;
      return false;
    }
    return true;
  };
  const uint32_t reports = ReportCount;
  (void)ScanOwner(tag, scan);
  return evaluated && ReportCount == reports;
}

}  // namespace

bool SyncTag(TIndexTag& tag, bool apply, TSyncCounts& counts) {
  counts = TSyncCounts{};
  TTableFile* table = tag.TagFile != nullptr ? tag.TagFile->Owner : nullptr;
  if (table == nullptr || !table->Refresh()) return false;
  const uint32_t reports = ReportCount;
  const auto records = static_cast<size_t>(std::max(0, table->RecCount)) + 1;

  // What the table gives: each record's key, when its FOR admits it.
  std::vector<std::string> expected(records);
  std::vector<uint8_t> admitted(records, 0);
  TOwnerScan scan;
  scan.Progress = false;
  scan.OnRecord = [&](const TOwnerRecord& record) {
    if (!record.Evaluated) {
      counts.Evaluated = false;
      counts.Why = "the engine cannot evaluate " + (record.Admitted ? tag.KeyExpr : tag.ForExpr);
      return false;
    }
    const auto r = static_cast<size_t>(record.RecNo);
    if (r >= records) return true;
    admitted[r] = record.Admitted ? 1 : 0;
    if (record.Admitted) expected[r].assign(record.Key);
    return true;
  };
  const bool scanned = ScanOwner(tag, scan);
  if (!counts.Evaluated) return true;  // left untouched
  if (!scanned || ReportCount != reports) return false;

  // What the tag holds: an entry stays when its record has that key (one a
  // record; in a unique tag one a key too).
  std::vector<TChange> removals, inserts;
  std::vector<uint8_t> kept(records, 0);
  std::unordered_set<std::string> keptKeys;
  tag.Reset(false);
  for (int32_t r = tag.Move(kMoveFirst); r != 0; r = tag.Move(kMoveNext)) {
    const auto at = static_cast<size_t>(r);
    const bool stays = r >= 1 && at < records && admitted[at] != 0 && kept[at] == 0 &&
                       expected[at] == tag.CurKey &&
                       (!tag.Unique || keptKeys.insert(tag.CurKey).second);
    if (stays) {
      kept[at] = 1;
    } else {
      removals.push_back({tag.CurKey, r});
    }
  }
  const bool walked = tag.Root != nullptr && !tag.Root->WalkFailed();
  if (!tag.Flush() || !walked || ReportCount != reports) return false;
  // A record without its entry gets it; in a unique tag only the first
  // record of a key that no record holds.
  for (size_t r = 1; r < records; ++r) {
    if (admitted[r] == 0 || kept[r] != 0) continue;
    if (tag.Unique && !keptKeys.insert(expected[r]).second) continue;
    inserts.push_back({std::move(expected[r]), static_cast<int32_t>(r)});
  }
  if (!apply) {
    counts.Deleted = static_cast<int64_t>(removals.size());
    counts.Inserted = static_cast<int64_t>(inserts.size());
    return true;
  }
  return ApplyChanges(tag, removals, inserts, counts) && ReportCount == reports;
}

bool TRecordKeys::KeysOf(int32_t recNo, std::vector<TKeyOf>& out) {
  out.assign(static_cast<size_t>(file_.TagCount()), TKeyOf{});
  TTableFile* table = file_.Owner;
  if (table == nullptr || !table->Refresh()) return false;
  if (recNo < 1 || recNo > table->RecCount) return true;  // no record: no keys
  if (table->Move(recNo) != recNo) return false;
  const uint32_t reports = ReportCount;
  for (int i = 0; i < file_.TagCount(); ++i) {
    TIndexTag& tag = *file_.TagAt(i);
    TKeyOf& k = out[static_cast<size_t>(i)];
    k.Admitted = true;
    if (tag.HasFor && !tag.ForExpr.empty()) {
      std::string value(1, 'T');
      char type = 'L';
      if (!EvaluateForScan(tag, tag.ForExpr, value, type)) return false;
      k.Admitted = ForAdmits(value);
    }
    if (!k.Admitted) continue;
    TExpression* compiled = nullptr;
    TExprValue value;
    std::string text(1, '^');
    char type = '@';
    if (!EvaluateRecordKey(tag, compiled, value, text, k.Key, type)) return false;
  }
  return ReportCount == reports;
}

bool TRecordKeys::Note(int32_t recNo) {
  noted_ = 0;
  if (!KeysOf(recNo, before_)) return false;
  noted_ = recNo;
  return true;
}

bool TRecordKeys::Apply(int32_t recNo, TSyncCounts* counts) {
  TSyncCounts local;
  TSyncCounts& c = counts != nullptr ? *counts : local;
  c = TSyncCounts{};
  const bool noted = noted_ == recNo && before_.size() == static_cast<size_t>(file_.TagCount());
  noted_ = 0;
  return file_.ChangeInPlace([&] {
    std::vector<TKeyOf> after;
    if (!KeysOf(recNo, after)) return false;
    for (int i = 0; i < file_.TagCount(); ++i) {
      TIndexTag& tag = *file_.TagAt(i);
      const TKeyOf& now = after[static_cast<size_t>(i)];
      if (!tag.ReadHeader()) return false;  // another program may have moved the root
      std::vector<TChange> removals, inserts;
      if (noted) {
        const TKeyOf& was = before_[static_cast<size_t>(i)];
        if (was.Admitted == now.Admitted && was.Key == now.Key) continue;
        if (was.Admitted) removals.push_back({was.Key, recNo});
      } else {
        // Whatever the tag holds for the record, found by a walk.
        tag.Reset(false);
        for (int32_t r = tag.Move(kMoveFirst); r != 0; r = tag.Move(kMoveNext))
          if (r == recNo && !(now.Admitted && tag.CurKey == now.Key))
            removals.push_back({tag.CurKey, r});
        if (!tag.Flush()) return false;
      }
      if (now.Admitted) inserts.push_back({now.Key, recNo});
      TSyncCounts tagCounts;
      if (!ApplyChanges(tag, removals, inserts, tagCounts)) return false;
      // A unique tag's key the record gave up passes to the next record
      // that has it.
      if (tag.Unique && tagCounts.Deleted > 0) {
        for (const TChange& gone : removals) {
          int32_t next = 0;
          if (!FirstWithKey(tag, gone.Key, recNo, next)) return false;
          bool added = false;
          if (next != 0 && !tag.AddStored(gone.Key, next, tag.EntryAux(next), added)) return false;
          if (added) ++tagCounts.Inserted;
        }
      }
      c.Deleted += tagCounts.Deleted;
      c.Inserted += tagCounts.Inserted;
    }
    return true;
  });
}

}  // namespace keyscope
