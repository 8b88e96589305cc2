// eval: the value of an expression for one record of a table.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "app/cli/commands.h"
#include "app/cli/opening.h"
#include "app/cli/output.h"
#include "engine/api/seek_values.h"
#include "engine/base/dbf_table.h"
#include "engine/base/errors.h"
#include "engine/base/settings.h"
#include "engine/base/text.h"
#include "engine/core/key_text.h"
#include "engine/expr/dates.h"
#include "engine/expr/expression.h"

namespace keyscope {

namespace {

// The value in its own terms: text as it is, a number as STR shows it, a date
// as YYYY-MM-DD (empty: ""), a logical value as true or false.
TJson EvalValueJson(const TExprValue& v, int codepage) {
  switch (v.Type) {
    case 'N': {
      // A number too wide for its width is the asterisks its key holds.
      const std::string text = TrimLeftStr(KeyText(v));
      // The asterisks go out as a JSON string, so "value" is a string here and a number otherwise;
      // CmdEval leaves such a string unquoted in its plain output.
      if (text.find('*') != std::string::npos) return text;
      return JsonNumber(text);
    }
    case 'L':
      return v.Logical;
    case 'D':
    case 'T': {
      // Julian day 0 marks an empty date. A 'T' value with no date also ends here, so its clock
      // part is not shown.
      if (v.Julian == 0) return "";
      const std::string dtos = JulianToDtos(v.Julian);
      // Cuts the eight digits YYYYMMDD into year, month and day: "20240315" becomes "2024-03-15".
      std::string text = dtos.substr(0, 4) + "-" + dtos.substr(4, 2) + "-" + dtos.substr(6, 2);
      if (v.Type == 'T') {
        char clock[16];
        // Millis counts from midnight and the fraction of a second is dropped: 45296789 gives
        // 45296 seconds, shown as " 12:34:56".
        const int32_t s = v.Millis / 1000;
        std::snprintf(clock, sizeof clock, " %02d:%02d:%02d", static_cast<int>(s / 3600),
                      static_cast<int>(s / 60 % 60), static_cast<int>(s % 60));
        text += clock;
      }
      return text;
    }
    default:
      return AsText(v.Text, codepage);
  }
}

}  // namespace

int CmdEval(const TArgs& args) {
  const std::string& tablePath = args.Positional[0];
  const std::string& exprArg = args.Positional[1];
  int32_t record = 1;
  if (std::optional<std::string> r = args.Value("--record")) {
    const char* end = r->data() + r->size();
    auto [at, ec] = std::from_chars(r->data(), end, record);
    // from_chars stops at the first character that is no digit, so "12x" is caught by the end
    // test; empty or too large input sets ec. It accepts a minus sign, hence the range test. 0 is
    // allowed and means the blank record.
    if (ec != std::errc() || at != end || record < 0)
      return UsageError("eval: --record " + QuotedValue(*r) + " is not a record number");
  }
  int status = kExitOk;
  // A missing file passes this test and is reported below, when Init returns null.
  if (!RegularOrMissing(tablePath, status)) return status;
  std::unique_ptr<TDbfTable> table = TDbfTable::Init(FullPath(tablePath), 0);
  if (table == nullptr) {
    ReportError(dos::kFileNotFound, kSubOpen, tablePath);
    return kExitFailure;
  }
  // FoxPro tables speak FoxPro; the others Clipper, unless --dialect says.
  const bool foxTable = IsFoxProVersion(table->Version);
  int codepage = foxTable ? 1252 : 437;
  if (std::optional<std::string> cp = args.Value("--codepage")) {
    codepage = std::atoi(cp->c_str());
    if (!CodepageKnown(codepage))
      return UsageError("unknown code page " + QuotedValue(*cp) +
                        " (437, 850, 1252, 28591, 932, 936, 949 or 950)");
  }
  // The code page mark in the table overrides the default by version, but an explicit --codepage
  // wins over both.
  if (const int marked = TableCodepage(table.get()); marked != 0 && !args.Value("--codepage"))
    codepage = marked;
  // Needs the final code page, so it comes after the choice above. The JSON output still shows
  // exprArg as it was typed.
  std::optional<std::string> text = InCodepage("eval", exprArg, codepage, status);
  if (!text) return status;
  // Record 0 passes even for an empty table, while the default of 1 fails there with "the table
  // has 0 records, no record 1".
  if (record > table->RecCount)
    return UsageError("eval: the table has " + std::to_string(table->RecCount) +
                      (table->RecCount == 1 ? " record" : " records") + ", no record " +
                      std::to_string(record));
  if (record == 0 && table->RecCount == 0) record = 0;
  ExpressionErrorsFail();
  // A dialect that has been set wins over the one that follows from the table's version.
  const TExprDialect dialect = ExpressionDialect ? *ExpressionDialect
                               : foxTable        ? TExprDialect::FoxPro
                                                 : TExprDialect::Clipper;
  std::unique_ptr<TExpression> expr = TExpression::Compile(*text, table.get(), dialect);
  if (expr == nullptr) return kExitFailure;  // reported
  TExprValue value;
  bool ok;
  // Record 0 has no row to read, so the table is not moved.
  if (record == 0) {
    ok = expr->EvaluateBlank(value);
  } else {
    if (table->Move(record) != record) return kExitFailure;  // reported by the table
    ok = expr->Evaluate(value);
  }
  if (!ok) return kExitFailure;
  const std::string key = KeyText(value);
  // A number reports its display width and not the size of its key text; types not named here,
  // such as 'C' or 'T', report their key's byte count.
  const int length = value.Type == 'N'   ? DisplayWidth(value)
                     : value.Type == 'D' ? 8
                     : value.Type == 'L' ? 1
                                         : static_cast<int>(key.size());
  // The hex shows the key's bytes, not the readable value: a date appears here without the dashes.
  const std::string hex = HexOf(key);
  const TJson shown = EvalValueJson(value, codepage);
  // Output starts only after the evaluation has succeeded, which keeps standard output empty on
  // failure.
  if (args.Has("--json")) {
    TJson doc = JsonDocument();
    doc["expr"] = exprArg;
    doc["record"] = record;
    doc["type"] = std::string(1, value.Type);
    doc["length"] = length;
    doc["value"] = shown;
    doc["hex"] = hex;
    JsonLine(doc);
  } else {
    // Text and dates are quoted, so an empty date prints as "". Numbers and logical values are
    // printed bare.
    const bool quoted = shown.is_string() && value.Type != 'N';
    Line("value:  " + (quoted              ? "\"" + shown.get<std::string>() + "\""
                       : shown.is_string() ? shown.get<std::string>()
                                           : shown.dump()));
    Line("type:   " + std::string(1, value.Type));
    Line("length: " + std::to_string(length));
    Line("hex:    " + hex);
  }
  return kExitOk;
}

}  // namespace keyscope
