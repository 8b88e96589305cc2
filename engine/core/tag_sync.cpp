// A tag brought up to date with its owner table in place.
#include "engine/core/tag_sync.h"

#include <algorithm>
#include <unordered_map>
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
  // Removed although the record has this key: the record, or in a unique
  // tag the key, holds an entry already.
  bool Duplicate = false;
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

// The tag's key of the owner's current record: whether its FOR expression
// admits it and, when it does, the key in stored form. False after a report.
bool CurrentKey(TIndexTag& tag, bool& admitted, std::string& key) {
  admitted = true;
  key.clear();
  if (tag.HasFor && !tag.ForExpr.empty()) {
    std::string value(1, 'T');
    char type = 'L';
    if (!EvaluateForScan(tag, tag.ForExpr, value, type)) return false;
    admitted = ForAdmits(value);
  }
  if (!admitted) return true;
  TExpression* compiled = nullptr;
  TExprValue value;
  std::string text(1, '^');
  char type = '@';
  return EvaluateRecordKey(tag, compiled, value, text, key, type);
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

// The scheme's locks on the owner table are taken when another program
// can hold them.
bool TableLocks(const TIndexFile& file, const TTableFile& table) {
  return file.Scheme.Active() && !file.ExclusiveUse && !table.ExclusiveUse;
}

// Reads the table's record count again; under the append lock, so that a
// record another program is adding is either counted whole or not at all.
bool RefreshTable(TTableFile& table, const TLockScheme& scheme, bool locks) {
  if (!locks) return table.Refresh();
  if (!table.LockBytes(scheme.AppendByte, 1, false)) return false;
  const bool refreshed = table.Refresh();
  return table.UnlockBytes(scheme.AppendByte, 1) && refreshed;
}

// The scheme's record locks of some records, taken for reading as runs of
// neighbouring records (a record's lock byte is next to its neighbours'),
// held until released.
class TRecordLocks {
 public:
  TRecordLocks(TTableFile& table, const TLockScheme& scheme) : table_(table), scheme_(scheme) {}
  ~TRecordLocks() { (void)Release(); }
  TRecordLocks(const TRecordLocks&) = delete;
  TRecordLocks& operator=(const TRecordLocks&) = delete;

  // records ascending, without repeats. False after a report (33/1112 when
  // another program held one through the timed retry).
  bool Take(const std::vector<int32_t>& records) {
    for (size_t i = 0; i < records.size();) {
      size_t j = i + 1;
      while (j < records.size() && records[j] == records[j - 1] + 1) ++j;
      const uint64_t a = scheme_.RecordByte(records[i]), b = scheme_.RecordByte(records[j - 1]);
      const uint64_t from = std::min(a, b), length = std::max(a, b) - from + 1;
      if (!table_.LockBytes(from, length, false)) return false;
      held_.emplace_back(from, length);
      i = j;
    }
    return true;
  }
  bool Release() {
    bool ok = true;
    for (const auto& [from, length] : held_) ok = table_.UnlockBytes(from, length) && ok;
    held_.clear();
    return ok;
  }

 private:
  TTableFile& table_;
  TLockScheme scheme_;
  std::vector<std::pair<uint64_t, uint64_t>> held_;
};

// What the comparison of one tag with the table found.
struct TTagPlan {
  TSyncCounts Counts;  // the changes found (what a dry run reports)
  std::vector<TChange> Removals, Inserts;
  std::vector<int32_t> Records;  // whose entries change, ascending
};

// Compares the tag with the table as read now: each record's key when its
// FOR admits it, against the entries of one walk under the index read lock.
// False after a report.
bool PlanTag(TIndexTag& tag, bool locks, TTagPlan& plan) {
  plan = TTagPlan{};
  TSyncCounts& counts = plan.Counts;
  TTableFile* table = tag.TagFile != nullptr ? tag.TagFile->Owner : nullptr;
  if (table == nullptr || !RefreshTable(*table, tag.TagFile->Scheme, locks)) return false;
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
  // record; in a unique tag one a key too). One walk under one read lock
  // sees the tree as one state, which no other program changes meanwhile.
  std::vector<uint8_t> kept(records, 0);
  std::unordered_set<std::string> keptKeys;
  {
    TIndexLock read(tag.TagFile, false);
    if (!read.Held()) return false;
    tag.Reset(false);
    for (int32_t r = tag.Move(kMoveFirst); r != 0; r = tag.Move(kMoveNext)) {
      const auto at = static_cast<size_t>(r);
      const bool has = r >= 1 && at < records && admitted[at] != 0 && expected[at] == tag.CurKey;
      const bool stays =
          has && kept[at] == 0 && (!tag.Unique || keptKeys.insert(tag.CurKey).second);
      if (stays) {
        kept[at] = 1;
      } else {
        plan.Removals.push_back({tag.CurKey, r, has});
      }
    }
    const bool walked = tag.Root != nullptr && !tag.Root->WalkFailed();
    if (!tag.Flush() || !walked || !read.Release() || ReportCount != reports) return false;
  }
  // A record without its entry gets it; in a unique tag only the first
  // record of a key that no record holds.
  for (size_t r = 1; r < records; ++r) {
    if (admitted[r] == 0 || kept[r] != 0) continue;
    if (tag.Unique && !keptKeys.insert(expected[r]).second) continue;
    plan.Inserts.push_back({std::move(expected[r]), static_cast<int32_t>(r)});
  }
  counts.Deleted = static_cast<int64_t>(plan.Removals.size());
  counts.Inserted = static_cast<int64_t>(plan.Inserts.size());
  for (const TChange& c : plan.Removals) plan.Records.push_back(c.RecNo);
  for (const TChange& c : plan.Inserts) plan.Records.push_back(c.RecNo);
  std::sort(plan.Records.begin(), plan.Records.end());
  plan.Records.erase(std::unique(plan.Records.begin(), plan.Records.end()), plan.Records.end());
  return true;
}

// The planned changes of one tag, judged again by its records as they are
// now (read under their record locks): an entry another program has put
// right meanwhile stays, and a record's entry gets the key it has now.
// Inside the file's change. False after a report.
bool ApplyPlan(TIndexTag& tag, const TTagPlan& plan, TSyncCounts& counts) {
  TTableFile& table = *tag.TagFile->Owner;
  struct TNow {
    bool Admitted = false;
    std::string Key;
    bool Insert = false;  // the plan gives the record an entry
  };
  std::unordered_map<int32_t, TNow> now;
  for (const int32_t r : plan.Records) {
    TNow& k = now[r];
    if (r < 1 || r > table.RecCount) continue;  // no record: no entry
    if (table.Move(r) != r || !CurrentKey(tag, k.Admitted, k.Key)) return false;
  }
  for (const TChange& c : plan.Inserts) now[c.RecNo].Insert = true;
  for (const TChange& c : plan.Removals)
    if (c.Duplicate) now[c.RecNo].Insert = true;  // unless another holds it still

  std::vector<TChange> removals, inserts;
  for (const TChange& c : plan.Removals) {
    const TNow& k = now[c.RecNo];
    if (!c.Duplicate && k.Admitted && k.Key == c.Key) continue;  // right now
    removals.push_back(c);
  }
  for (const int32_t r : plan.Records) {
    const TNow& k = now[r];
    // A unique tag's key goes only where the plan put it (the first record
    // of a key no record holds); AddStored refuses it when a record holds
    // it by now.
    if (k.Admitted && (!tag.Unique || k.Insert)) inserts.push_back({k.Key, r});
  }
  counts = TSyncCounts{};
  if (!tag.ReadHeader()) return false;  // another program may have moved the root
  return ApplyChanges(tag, removals, inserts, counts);
}

}  // namespace

bool SyncFile(TIndexFile& file, bool apply, std::vector<TSyncCounts>& counts) {
  counts.assign(static_cast<size_t>(file.TagCount()), TSyncCounts{});
  TTableFile* table = file.Owner;
  if (table == nullptr) return false;
  const uint32_t reports = ReportCount;
  const bool locks = TableLocks(file, *table);
  std::vector<TTagPlan> plans(counts.size());
  std::vector<int32_t> records;
  for (size_t i = 0; i < plans.size(); ++i) {
    if (!PlanTag(*file.TagAt(static_cast<int>(i)), locks, plans[i])) return false;
    counts[i] = plans[i].Counts;
    if (plans[i].Counts.Evaluated)
      records.insert(records.end(), plans[i].Records.begin(), plans[i].Records.end());
  }
  if (!apply || records.empty()) return ReportCount == reports;
  std::sort(records.begin(), records.end());
  records.erase(std::unique(records.begin(), records.end()), records.end());

  // The changed records held as an application holds a record it writes,
  // then read again: what another program wrote meanwhile is whole.
  TRecordLocks held(*table, file.Scheme);
  if (locks && !held.Take(records)) return false;
  if (!RefreshTable(*table, file.Scheme, locks)) return false;
  const bool changed = file.ChangeInPlace([&] {
    for (size_t i = 0; i < plans.size(); ++i) {
      if (!plans[i].Counts.Evaluated) continue;  // left untouched
      if (plans[i].Records.empty()) {
        counts[i].Deleted = counts[i].Inserted = 0;
        continue;
      }
      if (!ApplyPlan(*file.TagAt(static_cast<int>(i)), plans[i], counts[i])) return false;
    }
    return true;
  });
  const bool released = held.Release();
  return changed && released && ReportCount == reports;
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
    if (!CurrentKey(tag, k.Admitted, k.Key)) return false;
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
