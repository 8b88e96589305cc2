// Compiles random expression texts against a small table held in memory and
// evaluates them on each record and on the blank record, in every dialect
// and under changed settings. The first byte chooses the dialect and
// settings; with its top bit set the rest of the input picks tokens of the
// language (so that deep, well-formed texts are reached), else it is the text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/base/errors.h"
#include "engine/base/settings.h"
#include "engine/expr/expression.h"
#include "fuzz/fuzz_common.h"
#include "tests/support/memory_table.h"

namespace {

const char* const kTokens[] = {
    "NAME",       "AMOUNT",     "QTY",
    "DUE",        "FLAG",       "MEMO",
    "ID",         "AT",         "(",
    ")",          ",",          "+",
    "-",          "*",          "/",
    "%",          "**",         "=",
    "==",         "<>",         "<",
    "<=",         ">",          ">=",
    "$",          "!",          ".AND.",
    ".OR.",       ".NOT.",      " AND ",
    " OR ",       "NOT ",       ".T.",
    ".F.",        "0",          "1",
    "-1",         "2.5",        "99999999",
    "1e3",        "'a'",        "\"AB \"",
    "[x]",        "''",         "{^2024-01-31}",
    "{}",         "ALLTRIM(",   "TRIM(",
    "LTRIM(",     "UPPER(",     "LOWER(",
    "PADR(",      "PADL(",      "PADC(",
    "SUBSTR(",    "LEFT(",      "RIGHT(",
    "LEN(",       "AT(",        "STRTRAN(",
    "REPLICATE(", "SPACE(",     "CHR(",
    "ASC(",       "STR(",       "STRZERO(",
    "VAL(",       "TRANSFORM(", "DTOS(",
    "DTOC(",      "CTOD(",      "YEAR(",
    "MONTH(",     "DAY(",       "DATE()",
    "TTOC(",      "IIF(",       "IF(",
    "EMPTY(",     "BETWEEN(",   "MAX(",
    "MIN(",       "INT(",       "ROUND(",
    "ABS(",       "DELETED()",  "RECNO()",
    "DESCEND(",   "FIELD->",    "T->",
    "M->",        "&x",         "'999,999.99'",
    "'@! XX'",    "65535",      "-300",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace keyscope;
  fuzz::StartOnce();
  if (size == 0) return 0;
  ErrorHandler = [](int16_t, int16_t, const char*) {};
  const uint8_t mode = data[0];
  ++data, --size;

  std::string text;
  if (mode & 0x80) {
    for (size_t i = 0; i < size; ++i) text += kTokens[data[i] % std::size(kTokens)];
  } else {
    text.assign(reinterpret_cast<const char*>(data), size);
  }

  static testing::MemoryTable* table = [] {
    auto* t = new testing::MemoryTable("T");
    t->Field("NAME", 'C', 10).Field("AMOUNT", 'N', 12, 2).Field("QTY", 'N', 5);
    t->Field("DUE", 'D', 8).Field("FLAG", 'L', 1).Field("MEMO", 'M', 10);
    t->Field("ID", 'I', 4).Field("AT", 'T', 8);
    t->Append({"Smith", "1234.56", "-7", "20000229", "T", "1"});
    t->Append({"  \t", "-0.005", "99999", "99991231", "?", ""}, true);
    t->AppendRaw(std::string(46, '\xFF'));
    t->Memo = [](int, std::string& out) {
      out = "memo";
      return true;
    };
    return t;
  }();

  static const TExprDialect dialects[] = {TExprDialect::FoxPro, TExprDialect::Clipper,
                                          TExprDialect::dBase};
  ExactCompare = mode & 0x08;
  DecimalPlaces = static_cast<uint8_t>((mode >> 4) & 7);
  DateFormat = static_cast<uint8_t>(mode % 11);
  ShowCentury = mode & 0x40;
  auto e = TExpression::Compile(text, table, dialects[mode % 3]);
  if (e) {
    TExprValue v;
    (void)e->EvaluateBlank(v);
    for (int32_t r = table->Move(kMoveFirst); r != 0; r = table->Move(kMoveNext)) {
      if (e->Evaluate(v)) (void)KeyText(v);
    }
  }
  ExactCompare = false;
  DecimalPlaces = 2;
  DateFormat = 0;
  ShowCentury = false;
  return 0;
}
