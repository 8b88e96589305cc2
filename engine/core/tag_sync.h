// Keeping a tag current in place with its owner table, the table being the
// truth: the whole tag at once (SyncTag, behind `keyscope sync`), or the one
// record a host is changing (TRecordKeys).
//
// A tag should hold, for each record its FOR expression admits, one entry
// of the record's key; a unique tag one entry a key value, held by the
// first record that has it unless a record that has it holds it already.
// Changes are made with DeleteStored and AddStored inside one change of the
// file (TIndexFile::ChangeInPlace), so that they are written as one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace keyscope {

class TExpression;
class TIndexFile;
class TIndexTag;

struct TSyncCounts {
  int64_t Deleted = 0;   // entries removed (or, without apply, to remove)
  int64_t Inserted = 0;  // entries added (or to add)
  // False when an expression of the tag could not be evaluated for some
  // record: the tag was left untouched, Why says which.
  bool Evaluated = true;
  std::string Why;
};

// Compares every tag of the file with its owner table and, with apply,
// deletes the entries the table does not give and inserts the ones it
// lacks; counts receives one count a tag. Other programs may be writing the
// table and the index meanwhile, so it goes in two steps:
// - the table is read (its record count under the scheme's append lock) and
//   each tag walked under one index read lock: the records whose entries
//   differ from their fields;
// - with apply, the scheme's record locks of those records are taken (an
//   application writes a record, then its keys, under its record lock: a
//   record it is changing is waited for, never read half-written), the
//   records are read again, and what still differs is changed as one change
//   under the index write lock (TIndexFile::ChangeInPlace).
// The locks of the scheme are taken only when another program can hold
// them (a shared open of an active scheme). False after a report (no owner,
// a record or page that cannot be read, a lock not had, a failed write);
// the file is then as before.
[[nodiscard]] bool SyncFile(TIndexFile& file, bool apply, std::vector<TSyncCounts>& counts);

// The keys of one record in every tag of a file, noted before a host
// changes the record and compared after.
class TRecordKeys {
 public:
  explicit TRecordKeys(TIndexFile& file) : file_(file) {}

  // Notes each tag's key of record recNo as the table holds it now (none for
  // a record past the table's end: one about to be appended). False after a
  // report.
  [[nodiscard]] bool Note(int32_t recNo);
  // The record changed, was appended, deleted or recalled: reads it again
  // and, for each tag whose key or FOR outcome differs from the one noted,
  // deletes the old entry and inserts the new, as one change under the
  // file's write lock (ChangeInPlace). When a unique tag's entry leaves the
  // record, the first other record with that key takes it. Without a Note
  // of recNo before, every tag's entry of it is looked for instead. False
  // after a report; the file is then as before.
  [[nodiscard]] bool Apply(int32_t recNo, TSyncCounts* counts = nullptr);

 private:
  struct TKeyOf {
    bool Admitted = false;
    std::string Key;  // stored form
  };
  // Each tag's key of record recNo; false after a report.
  bool KeysOf(int32_t recNo, std::vector<TKeyOf>& out);

  TIndexFile& file_;
  int32_t noted_ = 0;
  std::vector<TKeyOf> before_;
};

}  // namespace keyscope
