// The xBase expression language, compiled.
//
// An expression text (a key or FOR condition) is compiled once against a
// table's field descriptors into a tree whose field references hold their
// offsets, types and widths; Evaluate then reads the table's current record
// without looking at the text again. Every failure is one report 1006/5212
// naming the offending term (an unknown name, a missing parenthesis, the
// operator of a type mismatch).
//
// Values: C text, N number (with a width and decimals, as xBase keeps them),
// D date (a Julian day, 0 empty), L logical, T datetime (a Julian day and
// milliseconds). Visual FoxPro's I, Y, B and F fields read as numbers, memo
// fields as the text TTableFile::MemoText gives.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/settings.h"

namespace keyscope {

class TTableFile;

struct TExprValue {
  char Type = 'C';       // 'C', 'N', 'D', 'L' or 'T'
  std::string Text;      // C
  double Number = 0;     // N
  int16_t Width = 10;    // N: places before the point, sign included (xBase's length)
  int16_t Decimals = 0;  // N: places after the point
  bool Integer = false;  // N: an integer item (ABS keeps its width)
  int32_t Julian = 0;    // D, T: the day; 0 empty
  int32_t Millis = 0;    // T: milliseconds since midnight
  bool Logical = false;  // L
};

// What STR(n) gives in Clipper and what an NTX key of the value takes:
// Width, plus Decimals + 1 when there are decimals.
int DisplayWidth(const TExprValue& v);

class TExpression {
 public:
  // Compiles text for table (null: only expressions without fields compile).
  // Null after one 1006/5212 report naming the offending term.
  static std::unique_ptr<TExpression> Compile(std::string_view text, TTableFile* table,
                                              TExprDialect dialect);
  virtual ~TExpression() = default;
  TExpression(const TExpression&) = delete;
  TExpression& operator=(const TExpression&) = delete;

  // The value for the table's current record (blank fields when it has
  // none). False after a 1006/5212 report (a memo the table cannot read, a
  // type that only this record's data makes wrong, a text over 65535 bytes).
  [[nodiscard]] virtual bool Evaluate(TExprValue& out) = 0;
  // The value for the blank record past the end of the table: every field
  // empty, RECNO() one past the last, DELETED() false.
  [[nodiscard]] virtual bool EvaluateBlank(TExprValue& out) = 0;

  // The result type the text promises: 'C', 'N', 'D', 'L', 'T', or 'U' when
  // the record decides (IIF with branches of two types).
  virtual char Type() const = 0;
  // True when the value depends on today's date or on a volatile field.
  virtual bool Volatile() const = 0;
  // The 0-based field index when the whole expression is one field, else -1.
  virtual int FieldIndex() const = 0;
  const std::string& Text() const { return text_; }
  TExprDialect Dialect() const { return dialect_; }
  TTableFile* Table() const { return table_; }

 protected:
  TExpression(std::string_view text, TTableFile* table, TExprDialect dialect)
      : text_(text), table_(table), dialect_(dialect) {}

 private:
  std::string text_;
  TTableFile* table_;
  TExprDialect dialect_;
};

// The key text of a value, as EvaluateKey hands it out: C its text; N
// STR(n, DisplayWidth, Decimals); D YYYYMMDD (8 blanks when empty); L "T" or
// "F"; T the day number with the time as its fraction ("2451545.50000000"),
// the value a CDX datetime key holds.
std::string KeyText(const TExprValue& v);
// STR(n, width, decimals) as xBase writes it: the value's 16-digit decimal
// form rounded half away from zero, right-aligned; asterisks when it does
// not fit; a width below 1 means 10.
std::string NumberToStr(double n, int width, int decimals);

// The key under which the settings keep a memory variable of that name
// (TEngineSettings::MemoryVariables): upper-cased, without an "m." or
// "M->" in front; empty when the name is no identifier.
std::string MemoryVariableKey(std::string_view name);

// The dialect a format's expressions are written in: CDX FoxPro, NTX
// Clipper, NDX and MDX dBase (typeCode as TIndexTag::TypeCode).
TExprDialect DefaultDialect(std::string_view typeCode);

// The compiled forms a tag keeps, one per expression text, table and
// dialect (a key and a FOR condition, and whatever else was asked).
class TExprCache {
 public:
  // The compiled form of text for table; compiles on first use.
  // Null after the compiler's report (a failed text is not retried until the
  // table or dialect changes).
  TExpression* Get(std::string_view text, TTableFile* table, TExprDialect dialect);

 private:
  struct Entry {
    std::string Text;
    TTableFile* Table;
    TExprDialect Dialect;
    std::unique_ptr<TExpression> Compiled;  // null: the text failed
  };
  std::vector<Entry> entries_;
};

// Receives notes that are neither errors nor warnings (an alias that is not
// the table's name, taken as the table's own); null: the notes are dropped.
extern std::function<void(const std::string& note)> ExprNoteHandler;

}  // namespace keyscope
