// Opens a mutated .dbf table read-only, walks its records and evaluates key
// expressions over its fields, including one whose text is the first record.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/base/dbf_table.h"
#include "engine/core/tag_evaluation.h"
#include "engine/expr/evaluator.h"
#include "fuzz/fuzz_common.h"
#include "tests/core/test_tag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace keyscope;
  fuzz::StartOnce();
  fuzz::InputFile input(data, size, "dbf");
  std::unique_ptr<TDbfTable> table = TDbfTable::Init(input.path(), 0);
  if (table == nullptr) return 0;
  fuzz::InputFile indexFile(nullptr, 0, "idx");
  // The file is given the table's raw pointer and the tag the file's address, so this order of
  // declaration destroys each before what it points to.
  testing::TestIndexFile file(table.get(), indexFile.path());
  testing::TestTag tag(&file, "FUZZ");

  std::string all;
  // Every function is applied to a field whatever its type, so arguments of the wrong type are
  // tried too; fields past the eighth are left out to bound the text.
  for (int i = 0; i < table->FieldCount && i < 8; ++i) {
    std::string f = table->FieldName(i);
    if (f.empty()) continue;
    if (!all.empty()) all += "+";
    all += "UPPER(" + f + ")+DTOS(" + f + ")+STR(" + f + ",10,2)+SUBSTR(" + f + ",2,3)+LEFT(" + f +
           ",4)+RIGHT(" + f + ",2)+DTOC(" + f + ")+EMPTY(" + f + ")";
  }
  // With no named field the text starts with a plus sign, which the evaluator then has to cope
  // with.
  all += "+DELETED()+RECNO()";
  std::string fromRecord;
  int32_t steps = 0;
  for (int32_t r = table->Move(kMoveFirst); r != 0 && !table->Eof && steps < 500;
       r = table->Move(kMoveNext), ++steps) {
    // Skips the deletion flag byte; once filled, the first record's text is evaluated against each
    // later record too.
    if (fromRecord.empty()) fromRecord = table->RecordBuffer.substr(1);
    std::string out;
    char type = 0;
    bool isVolatile = false;
    EvaluateKey(tag, tag.TagName, all, out, type, isVolatile);
    out.clear();
    EvaluateKey(tag, tag.TagName, fromRecord, out, type, isVolatile);
  }
  return 0;
}
