// Records of a .dbf table, decoded, in file order or in the order of an
// index tag.
//
//   auto table = keyscope::api::Table::Open("sales.dbf").Value();
//   auto order = table->OpenOrder("NAME").Value();       // the production index
//   order->Start("M", "N").Value();                       // keys from "M" to "N..."
//   keyscope::api::Record r;
//   while (order->Next(r).Value()) std::cout << r.RecNo << ' ' << r.Values[0].Text << '\n';
//
// A walk reads one record at a time: memory does not grow with the table
// (records are read through a cache of bounded size). Failures come back as
// Results, as in keyscope.h; the engine never ends the process meanwhile.
// Nothing here writes to the table or the index.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keyscope/keyscope.h"

namespace keyscope {
class TDbfTable;
class TExpression;
}  // namespace keyscope

namespace keyscope::api {

// What a field's value holds.
enum class ValueKind {
  Null,      // empty date, blank number or logical, a null field, a memo not read
  Text,      // Text: UTF-8 through the table's code page (raw bytes with Codepage -1)
  Bytes,     // Text: the bytes as stored (G and W memos, Q fields, _NullFlags)
  Integer,   // Integer (N and F fields without decimals, I fields)
  Decimal,   // Text: the decimal number as written ("-12.50"); Float: its value
  Float,     // Float (B fields)
  Date,      // Year, Month, Day; Integer: the Julian day
  DateTime,  // Year .. Millisecond; Integer: the Julian day
  Logical,   // Integer: 1 true, 0 false
};

struct FieldValue {
  ValueKind Kind = ValueKind::Null;
  std::string Text;
  int64_t Integer = 0;
  double Float = 0;
  int Year = 0, Month = 0, Day = 0;
  int Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
};

struct FieldInfo {
  std::string Name;
  char Type = 'C';  // the descriptor's type letter
  int Length = 0;
  int Decimals = 0;
  bool Nullable = false;
  // The kind every non-null value of the field has.
  ValueKind Kind = ValueKind::Text;
};

// One record: its number, its deleted mark and a value per field of
// Table::Fields().
struct Record {
  int32_t RecNo = 0;
  bool Deleted = false;
  std::vector<FieldValue> Values;
};

struct TableOptions {
  // Code page of the character fields and text memos: 0 the table's own
  // (its code page mark; 1252 for a Visual FoxPro table without one, else
  // 437), 437, 850, 1252 or 28591; -1 leaves the bytes as stored.
  int Codepage = 0;
  bool Memo = true;  // read memo fields from the .FPT/.DBT (else Null)
};

class Order;

// An open table (read-only).
class Table {
 public:
  // Errors: a missing or unreadable file (DOS error, SubCode 1107), a
  // damaged one (1022).
  static Result<std::unique_ptr<Table>> Open(const std::string& path, TableOptions options = {});
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  const std::string& Path() const { return path_; }
  // The fields a record holds, in the table's order (system fields such as
  // _NullFlags left out).
  const std::vector<FieldInfo>& Fields() const { return fields_; }
  int32_t Count() const;
  // The code page that character fields are decoded through (-1: none).
  int Codepage() const { return codepage_; }
  // The code page mark of the header (byte 29) and the code page it names,
  // 0 when the mark is 0 or unknown.
  int CodepageMark() const;
  static int CodepageOfMark(int mark);
  // True for Visual FoxPro and FoxPro tables (their expressions are FoxPro's).
  bool FoxPro() const;

  // The production index named by the header's flag (TABLE.CDX or
  // TABLE.MDX beside the table, either case of the extension); "" when the
  // flag is clear or no such file exists.
  std::string ProductionIndex() const;

  // Reads and decodes record recNo (1..Count()).
  Result<void> Read(int32_t recNo, Record& out);

  // An order: the tag named (letter case ignored) of indexFile, or of the
  // production index when indexFile is ""; with an empty tag name, the one
  // order of an NTX or NDX file. Errors: no such tag or index (Code 0).
  Result<std::unique_ptr<Order>> OpenOrder(std::string_view tag, const std::string& indexFile = "");

  // A filter over the table's fields (logical expression, FoxPro's dialect
  // for FoxPro tables, else Clipper's): Matches then tells whether the
  // record read last passes it.
  Result<void> SetFilter(std::string_view expression);
  Result<bool> Matches();

  // The engine's table.
  TDbfTable* Engine() const { return table_.get(); }

 private:
  friend class Order;
  Table() = default;
  bool Load(int32_t recNo);
  // Asks the processor for record recNo where the cache holds it.
  void Prefetch(int32_t recNo);
  void Decode(Record& out);

  std::string path_;
  std::unique_ptr<TDbfTable> table_;
  std::unique_ptr<TExpression> filter_;
  std::vector<FieldInfo> fields_;
  std::vector<int> fieldIndex_;  // engine field of each of fields_
  std::vector<int> varBit_;      // per engine field: its bit in _NullFlags for V and Q, -1
  int nullFlags_ = -1;
  int codepage_ = 437;
  bool memo_ = true;
  std::string high_[128];  // bytes 0x80..0xFF as UTF-8 through the code page
  // The record cache: blocks of kBlock bytes of the record area.
  struct TBlock {
    int64_t Number = -1;
    std::string Bytes;
  };
  std::vector<TBlock> blocks_;
  int64_t dataSize_ = 0;
};

// Records in the order of one tag, optionally between two keys. The
// records a FOR tag does not hold are not in its order.
class Order {
 public:
  // A walk over a tag of an index opened apart from any Table (entries
  // only: Next needs a table). index and tag must outlive the order.
  static std::unique_ptr<Order> Of(Index& index, Tag& tag);
  ~Order();
  Order(const Order&) = delete;
  Order& operator=(const Order&) = delete;

  Tag& GetTag() { return *tag_; }
  Index& GetIndex() { return *index_; }

  // Begins a walk of the records whose keys lie between from and to, both
  // inclusive and either open when nullopt, written as Tag::Seek takes
  // them: a number as text, a date as YYYY-MM-DD or YYYYMMDD, text as UTF-8.
  // A character bound matches every key that begins with it (SET EXACT
  // OFF). The walk goes in the tag's order (a descending tag from to down
  // to from), or against it with reverse. Errors: a bound that the key's
  // type cannot take (Code 0).
  Result<void> Start(std::optional<std::string> from = std::nullopt,
                     std::optional<std::string> to = std::nullopt, bool reverse = false);
  // The next record of the walk into out: false at the end. A damaged page
  // or record met on the way is an error; the walk then ends.
  Result<bool> Next(Record& out);
  // The next entry only (record number, key and its value), without reading
  // the record.
  Result<bool> NextEntry(Entry& out);

 private:
  friend class Table;
  Order() = default;
  Result<std::string> BoundKey(const std::string& value) const;
  bool InRangeAbove(std::string_view key) const;  // not beyond the upper bound
  bool InRangeBelow(std::string_view key) const;  // not below the lower bound
  Result<bool> Step(int32_t& recNo);

  Table* table_ = nullptr;
  std::unique_ptr<Index> ownedIndex_;
  Index* index_ = nullptr;
  Tag* tag_ = nullptr;
  std::optional<std::string> lo_, hi_;  // engine key forms
  bool prefix_ = false;                 // character keys: the upper bound is a prefix
  bool descending_ = false;             // the tag's order goes from high keys to low
  bool down_ = false;                   // the walk goes from high keys to low
  bool reverse_ = false;
  bool done_ = true;
  bool first_ = true;
  // Entries read ahead of Next, and the failure met after them.
  static constexpr int kAhead = 32;
  int32_t ahead_[kAhead] = {};
  int aheadFirst_ = 0;
  int aheadCount_ = 0;
  std::optional<Error> aheadError_;
};

}  // namespace keyscope::api
