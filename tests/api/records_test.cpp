// Records through the front: field values decoded by type, a tag's order
// between two keys, and the errors of bad bounds, unknown tags and damage.
#include "keyscope/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keyscope/keyscope.h"
#include "support/dbf_writer.h"
#include "support/file_bytes.h"
#include "support/fixtures.h"

namespace keyscope {
namespace {

using api::FieldValue;
using api::Record;
using api::ValueKind;

// NAME C10, AMOUNT N8.2, QTY N5, BORN D8, OK L1; records from rows.
std::string MakeTable(const testing::ScratchDir& dir,
                      const std::vector<std::vector<std::string>>& rows) {
  testing::DbfWriter w;
  w.Field("NAME", 'C', 10).Field("AMOUNT", 'N', 8, 2).Field("QTY", 'N', 5).Field("BORN", 'D', 8);
  w.Field("OK", 'L', 1);
  // Records are numbered from 1 in the order of the rows, and the tests below expect those
  // numbers. A row may give fewer values than there are fields.
  for (const auto& r : rows) w.Record(r);
  const std::string path = dir.file("T.DBF");
  w.Write(path);
  return path;
}

// Builds an NTX of key over the table.
std::string MakeIndex(const testing::ScratchDir& dir, const std::string& table,
                      const std::string& name, const std::string& key) {
  const std::string path = dir.file(name);
  auto index = api::Index::Open(path, {.Table = table, .Create = true}).Value();
  // EXPECT is used because the ASSERT macros return without a value and so cannot stand in a
  // function that returns a string. The tag gets no name here, and the tests open it with an empty
  // one.
  EXPECT_TRUE(index->Build({.KeyExpr = key}).Ok());
  return path;
}

// Puts the kind in front of the value, so that one string comparison checks both. "007" and "7"
// both show as "int 7", while a date that could not be decoded shows as "text" and not as "date".
std::string Shown(const FieldValue& v) {
  switch (v.Kind) {
    case ValueKind::Null:
      return "null";
    case ValueKind::Integer:
      return "int " + std::to_string(v.Integer);
    case ValueKind::Decimal:
      return "dec " + v.Text;
    case ValueKind::Date:
      return "date " + std::to_string(v.Year) + "-" + std::to_string(v.Month) + "-" +
             std::to_string(v.Day);
    case ValueKind::Logical:
      return v.Integer ? "true" : "false";
    case ValueKind::Text:
      return "text " + v.Text;
    default:
      return "other";
  }
}

TEST(Records, FieldsDecodeByTheirType) {
  testing::ScratchDir dir("records_decode");
  const std::string path = MakeTable(dir, {
                                              {"Smith", "12.50", "7", "19991231", "T"},
                                              {"", "", "", "", "?"},
                                              {"Jones", "-0.50", "-3", "        ", "n"},
                                              {"Kim", "  .5", "007", "20240230", "F"},
                                              {"Lee", "1,25", "*****", "00000000", "y"},
                                              {"Ng", "-.00", "12x", "2000-1-1", " "},
                                          });
  auto table = api::Table::Open(path).Value();
  ASSERT_EQ(table->Count(), 6);
  ASSERT_EQ(table->Fields().size(), 5u);
  // Both fields are of type N; the two decimals of AMOUNT make it Decimal, and QTY, which has
  // none, is Integer.
  EXPECT_EQ(table->Fields()[1].Kind, ValueKind::Decimal);
  EXPECT_EQ(table->Fields()[2].Kind, ValueKind::Integer);
  // Blank fields, asterisks and a date of zeros become null, but content that does not parse is
  // kept as text: 20240230 is no real day, and "12x" keeps the two blanks that fill its width of
  // 5. Decimals are normalised: "  .5" gains a leading zero, "1,25" gets a point, and "-.00" loses
  // its sign.
  const std::vector<std::vector<std::string>> want = {
      {"text Smith", "dec 12.50", "int 7", "date 1999-12-31", "true"},
      {"text ", "null", "null", "null", "null"},
      {"text Jones", "dec -0.50", "int -3", "null", "false"},
      {"text Kim", "dec 0.5", "int 7", "text 20240230", "false"},
      {"text Lee", "dec 1.25", "null", "null", "true"},
      {"text Ng", "dec 0.00", "text   12x", "text 2000-1-1", "null"},
  };
  // One Record serves all the reads, so values left over from an earlier record would show up as a
  // mismatch.
  Record r;
  for (int32_t n = 1; n <= 6; ++n) {
    ASSERT_TRUE(table->Read(n, r).Ok());
    std::vector<std::string> got;
    for (const FieldValue& v : r.Values) got.push_back(Shown(v));
    EXPECT_EQ(got, want[static_cast<size_t>(n - 1)]) << "record " << n;
  }
  ASSERT_TRUE(table->Read(1, r).Ok());
  // Text keeps the digits as stored, "12.50", while Float holds the number.
  EXPECT_DOUBLE_EQ(r.Values[1].Float, 12.5);
  // Reading one past the count is an error, not an empty record.
  EXPECT_FALSE(table->Read(7, r).Ok());
}

// Collects the record numbers of one pass. Start sets the bounds and Next then yields records
// until it gives false. The tests call this repeatedly on one Order, so each Start must begin
// afresh; nullopt leaves that end of the range open.
std::vector<int32_t> Walk(api::Order& order, std::optional<std::string> from,
                          std::optional<std::string> to) {
  std::vector<int32_t> got;
  order.Start(std::move(from), std::move(to)).Value();
  Record r;
  while (order.Next(r).Value()) got.push_back(r.RecNo);
  return got;
}

TEST(Records, AnOrderBetweenTwoKeys) {
  testing::ScratchDir dir("records_order");
  const std::string path = MakeTable(dir, {
                                              {"Novak", "5"},
                                              {"Adams", "-2"},
                                              {"Miller", "100"},
                                              {"Nash", "5"},
                                              {"Zola", "0"},
                                              {"Marx", "7.5"},
                                          });
  const std::string byName = MakeIndex(dir, path, "NAME.NTX", "NAME");
  const std::string byAmount = MakeIndex(dir, path, "AMOUNT.NTX", "AMOUNT");
  auto table = api::Table::Open(path).Value();
  auto names = table->OpenOrder("", byName).Value();
  EXPECT_EQ(Walk(*names, std::nullopt, std::nullopt), (std::vector<int32_t>{2, 6, 3, 4, 1, 5}));
  // A character bound takes the keys that begin with it.
  EXPECT_EQ(Walk(*names, "M", "N"), (std::vector<int32_t>{6, 3, 4, 1}));
  // The upper bound also matches by prefix: Nash sorts after "Na" but begins with it, so record 4
  // is included, while Novak lies beyond it.
  EXPECT_EQ(Walk(*names, "Mi", "Na"), (std::vector<int32_t>{3, 4}));
  EXPECT_EQ(Walk(*names, "O", std::nullopt), (std::vector<int32_t>{5}));
  // A bound past the last key gives an empty walk, not an error.
  EXPECT_EQ(Walk(*names, "Zz", std::nullopt), (std::vector<int32_t>{}));
  auto amounts = table->OpenOrder("", byAmount).Value();
  // Numeric bounds compare by value and include both ends: 0, 5, 5 and 7.5 are taken, -2 and 100
  // are not. Compared as text, "100" would fall inside the range.
  EXPECT_EQ(Walk(*amounts, "0", "7.5"), (std::vector<int32_t>{5, 1, 4, 6}));
  // Equal keys come in record order, 1 before 4.
  EXPECT_EQ(Walk(*amounts, "5", "5"), (std::vector<int32_t>{1, 4}));
  // A bound the key's type cannot take.
  api::Result<void> bad = amounts->Start("five", std::nullopt);
  ASSERT_FALSE(bad.Ok());
  // A refused bound carries code 0, unlike the index that names a missing record in the next test,
  // which reports 1020.
  EXPECT_EQ(bad.GetError().Code, 0);
  EXPECT_FALSE(table->OpenOrder("NOSUCH", byName).Ok());
  EXPECT_FALSE(table->OpenOrder("").Ok());  // no production index
}

TEST(Records, AnIndexNamingRecordsPastTheTableIsAnError) {
  testing::ScratchDir dir("records_past");
  const std::string path = MakeTable(dir, {{"A"}, {"B"}, {"C"}});
  const std::string ntx = MakeIndex(dir, path, "NAME.NTX", "NAME");
  // The table loses its last record; the index still names it.
  std::string bytes = testing::ReadBytes(path);
  // Bytes 4 to 7 of a DBF header hold the record count, low byte first. The count was 3, so
  // changing this one byte makes it 2.
  bytes[4] = 2;
  testing::WriteBytes(path, bytes);
  // Opened only after the bytes are rewritten, so that the table has the reduced count.
  auto table = api::Table::Open(path).Value();
  auto order = table->OpenOrder("", ntx).Value();
  order->Start().Value();
  Record r;
  EXPECT_TRUE(order->Next(r).Value());
  EXPECT_TRUE(order->Next(r).Value());
  // Keys A and B lead to records 1 and 2, which still exist; C leads to record 3. The result is an
  // error and not false, so a caller can tell this from the normal end of the order.
  api::Result<bool> third = order->Next(r);
  ASSERT_FALSE(third.Ok());
  EXPECT_EQ(third.GetError().Code, 1020);
}

}  // namespace
}  // namespace keyscope
