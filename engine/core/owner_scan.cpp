// The owner-table scan shared by every builder and the table check.
#include "engine/core/owner_scan.h"

#include "engine/base/errors.h"
#include "engine/base/table_file.h"
#include "engine/core/index_file.h"
#include "engine/core/index_tag.h"
#include "engine/core/key_sorter.h"
#include "engine/core/key_value.h"
#include "engine/core/tag_evaluation.h"
#include "engine/expr/expression.h"

namespace keyscope {

bool ForAdmits(std::string_view value) {
  while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
  return value.size() == 1 &&
         (value[0] == 'T' || value[0] == 't' || value[0] == 'Y' || value[0] == 'y');
}

bool EvaluateForScan(TIndexTag& tag, std::string_view expr, std::string& out, char& type) {
  return EvaluateRecord(tag, expr, out, type);
}

bool ScanOwner(TIndexTag& tag, const TOwnerScan& scan) {
  TTableFile* table = tag.TagFile != nullptr ? tag.TagFile->Owner : nullptr;
  if (table == nullptr) return false;
  const bool hasFor = tag.HasFor && !tag.ForExpr.empty();
  const int32_t count = table->RecCount;
  if (scan.Progress) table->Progress(-1, 1, count);
  std::string forValue, value, key;
  // Without an Encode hook the key comes straight from the value.
  const bool direct = !scan.Encode;
  TExpression* compiled = nullptr;
  TExprValue exprValue;
  int32_t seen = 0;
  bool stopped = false;
  for (int32_t r = table->Move(kMoveFirst); r != 0 && !table->Eof && seen < count;
       r = table->Move(kMoveNext)) {
    ++seen;
    const uint32_t reports = ReportCount;
    TOwnerRecord record;
    record.RecNo = table->RecNo;
    if (hasFor) {
      // A value the FOR expression does not produce admits nothing.
      forValue.assign(1, 'T');
      char type = 'L';
      record.Evaluated = EvaluateForScan(tag, tag.ForExpr, forValue, type);
      if (scan.Building && type != 'L') record.Evaluated = false;
      record.Admitted = record.Evaluated && ForAdmits(forValue);
    }
    if (!record.Admitted) {
      stopped = scan.OnRecord && !scan.OnRecord(record);
    } else {
      // The owner's evaluation hook may give a record no key ('<') or
      // several ('+', asked again for the next).
      char type = '@';
      do {
        value.assign(1, '^');
        type = '@';
        bool fromValue = false;
        const bool evaluated = direct
                                   ? EvaluateRecordKey(tag, compiled, exprValue, value, key, type,
                                                       scan.ValueKeys ? &fromValue : nullptr)
                                   : EvaluateForScan(tag, tag.KeyExpr, value, type);
        if (type == '<') break;
        record.Evaluated = record.Evaluated && evaluated;
        if (!direct) key = scan.Encode(value);
        record.Value = direct ? std::string_view() : std::string_view(value);
        record.Source = fromValue ? &exprValue : nullptr;
        record.Key = fromValue ? std::string_view() : std::string_view(key);
        stopped = scan.OnRecord && !scan.OnRecord(record);
      } while (type == '+' && !stopped);
    }
    if (scan.Progress) table->Progress(1, record.RecNo, 0);
    if (scan.Building && !record.Evaluated) {
      // Every failure of a build is heard of: the build is not put in place.
      if (ReportCount == reports)
        ReportError(kErrExpression, kSubExpression, record.Admitted ? tag.KeyExpr : tag.ForExpr);
      stopped = true;
    }
    if (stopped) break;
  }
  if (scan.Progress) table->Progress(0, 0, 0);
  // A table that ends before its record count could not read a record.
  return !stopped && seen == count;
}

bool SortOwnerKeys(TTableFile* table, TKeySorter& sorter, int32_t expected) {
  if (table != nullptr) table->Progress(-1, 2, expected);
  const bool ok = sorter.Execute();
  if (table != nullptr) table->Progress(0, 0, 0);
  return ok;
}

}  // namespace keyscope
