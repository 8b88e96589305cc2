// The one pass over a tag's owner table: the scan behind every build and
// behind the comparison of an index with its table.
//
// For each record in order the scan sends the progress call, tests the FOR
// expression (ForAdmits), evaluates the key expression, turns the value into
// the tag's stored form and hands the record on. What a format does with the
// pair (sort it, compare it) stays with the caller, in TOwnerScan's hooks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace keyscope {

class TIndexTag;
class TKeySorter;
class TTableFile;
struct TExprValue;

// Whether a FOR expression's value admits a record: exactly when the value is
// logical true ("T", "t", "Y" or "y"; trailing blanks ignored).
bool ForAdmits(std::string_view value);

// Evaluates expr (the tag's key or FOR expression) for the owner's current
// record: the one call through which scans evaluate. False when no value was
// produced (an error is reported through the error channel).
bool EvaluateForScan(TIndexTag& tag, std::string_view expr, std::string& out, char& type);

// One record as the scan hands it on.
struct TOwnerRecord {
  int32_t RecNo = 0;
  bool Admitted = true;    // the FOR expression admits it (true without one)
  bool Evaluated = true;   // every expression produced a value
  std::string_view Value;  // the key expression's value text (admitted records
                           // of a scan with an Encode hook; empty without)
  std::string_view Key;    // the value in the stored form (admitted records)
  // With ValueKeys: the compiled key expression's value the key comes from
  // (Key then empty); null when the key came from a text.
  const TExprValue* Source = nullptr;
};

struct TOwnerScan {
  // Receives every record, admitted or not; an admitted record that the
  // owner's evaluation hook splits into several keys comes once per key, one
  // the hook gives no key not at all. False stops the scan.
  std::function<bool(const TOwnerRecord&)> OnRecord;
  // Turns a key value text into what OnRecord receives as Key. When empty,
  // Key is the tag's StoredKey of the value, made without a text.
  std::function<std::string(std::string_view value)> Encode;
  // Hand OnRecord the key expression's value (Source) instead of making its
  // stored key, where the scan has one; without an Encode hook only.
  bool ValueKeys = false;
  // Send the table's progress calls (-1/1, 1 per record, 0 at the end).
  bool Progress = true;
  // A build's scan: a record whose expressions give no value (a FOR
  // expression no logical one) is reported, unless its evaluation was, and
  // ends the scan once OnRecord has had it.
  bool Building = true;
};

// Runs scan over every record of the tag's owner table, first to last. False
// when there is no owner, a record could not be read (reported by the
// table), a building scan met a record it could not evaluate, or OnRecord
// stopped the scan.
[[nodiscard]] bool ScanOwner(TIndexTag& tag, const TOwnerScan& scan);

// The sort phase of a build: progress (-1/2 with expected), Execute, progress
// 0. False when the sorter failed.
[[nodiscard]] bool SortOwnerKeys(TTableFile* table, TKeySorter& sorter, int32_t expected);

}  // namespace keyscope
