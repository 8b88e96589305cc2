// One tree harness over every index format: a tag built from a table, then
// thousands of random inserts checked against a sorted model after
// each flush (walks both ways from both ends, seeks of present and absent
// keys, prefix seeks), a re-open for writing half-way, and a read-only
// re-open at the end. Character keys are long enough to give trees of four
// and more levels, so pages split at every level.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "engine/base/dbf_table.h"
#include "engine/base/errors.h"
#include "engine/base/settings.h"
#include "engine/base/shutdown.h"
#include "support/dbf_writer.h"
#include "support/error_capture.h"
#include "support/fixtures.h"
#include "support/index_formats.h"
#include "support/sorted_model.h"
#include "support/xbase_perl.h"

namespace keyscope {
namespace {

using testing::DbfWriter;
using testing::IndexFormat;
using testing::IndexFormats;
using testing::ScratchDir;

enum class KeyKind { kChar, kNumber, kDate };

constexpr int kCharWidth = 60;
constexpr int kTableRecords = 150;

struct KindInfo {
  KeyKind Kind;
  const char* Name;
  const char* Field;
  int Inserts;
  int MinDepth;
};

constexpr KindInfo kKinds[] = {
    {KeyKind::kChar, "Char", "NAME", 1500, 3},
    {KeyKind::kNumber, "Number", "AMOUNT", 3000, 2},
    {KeyKind::kDate, "Date", "BORN", 3000, 2},
};

// The tag's definition beside its key kind: equal keys are kept in the
// format's own order in a descending tag, so walks of those are compared key
// by key with the record numbers of equal keys as a set.
enum class Order { kAscending, kDescending, kUnique };
struct OrderInfo {
  Order What;
  const char* Name;
};
constexpr OrderInfo kOrders[] = {
    {Order::kAscending, "Ascending"},
    {Order::kDescending, "Descending"},
    {Order::kUnique, "Unique"},
};

void PrintTo(const KindInfo& k, std::ostream* os) {
  *os << k.Name;
}
void PrintTo(const OrderInfo& o, std::ostream* os) {
  *os << o.Name;
}

std::string ReportText(const std::vector<testing::Report>& reports) {
  std::string s;
  for (const testing::Report& r : reports) {
    s += std::to_string(r.code) + "/" + std::to_string(r.subCode) + " " + r.name + "; ";
  }
  return s;
}

// Random field values of the three kinds, with many repeats.
class KeyGen {
 public:
  explicit KeyGen(uint32_t seed) : rng_(seed) {}

  // A NAME field text (blank-padded to its width): letters, inner blanks and
  // a Latin-1 letter, many keys sharing prefixes with others.
  std::string Char() {
    if (!chars_.empty() && Chance(30)) return Pick(chars_);
    static const char alphabet[] = "ABCD a\xE9";
    std::string s;
    const int len = Uniform(1, kCharWidth);
    for (int i = 0; i < len; ++i) s += alphabet[Uniform(0, sizeof alphabet - 2)];
    s.resize(kCharWidth, ' ');
    chars_.push_back(s);
    return s;
  }

  // An AMOUNT field text, N(12,2): negatives, zeros, magnitudes from cents to
  // millions.
  std::string Number(int64_t& cents) {
    if (!numbers_.empty() && Chance(30)) {
      cents = Pick(numbers_);
    } else {
      int64_t limit = 1;
      for (int e = Uniform(0, 10); e > 0; --e) limit *= 10;
      cents = std::uniform_int_distribution<int64_t>(0, limit)(rng_);
      if (Chance(40)) cents = -cents;
      numbers_.push_back(cents);
    }
    const int64_t mag = cents < 0 ? -cents : cents;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%lld.%02lld", cents < 0 ? "-" : "",
                  static_cast<long long>(mag / 100), static_cast<long long>(mag % 100));
    std::string s(buf);
    return std::string(12 - s.size(), ' ') + s;
  }

  // A BORN field text: YYYYMMDD from 1800 to 2199, or eight blanks.
  std::string Date() {
    if (!dates_.empty() && Chance(30)) return Pick(dates_);
    std::string s(8, ' ');
    if (!Chance(10)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "%04d%02d%02d", Uniform(1800, 2199), Uniform(1, 12),
                    Uniform(1, 28));
      s = buf;
    }
    dates_.push_back(s);
    return s;
  }

  int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool Chance(int percent) { return Uniform(0, 99) < percent; }
  std::mt19937& Rng() { return rng_; }

 private:
  template <class T>
  T Pick(const std::vector<T>& v) {
    return v[static_cast<size_t>(Uniform(0, static_cast<int>(v.size()) - 1))];
  }
  std::mt19937 rng_;
  std::vector<std::string> chars_, dates_;
  std::vector<int64_t> numbers_;
};

// The order a key takes in the model, worked out without the engine: trimmed
// bytes for text, an order-preserving image of the value for numbers, the
// YYYYMMDD text for dates with the empty date first or last.
std::string ModelKey(KeyKind kind, const IndexFormat& format, const std::string& field,
                     int64_t cents) {
  switch (kind) {
    case KeyKind::kChar: {
      std::string s = field;
      while (!s.empty() && s.back() == ' ') s.pop_back();
      return s;
    }
    case KeyKind::kNumber: {
      uint64_t v = static_cast<uint64_t>(cents) ^ (uint64_t{1} << 63);
      std::string s(8, '\0');
      for (int i = 7; i >= 0; --i, v >>= 8) s[static_cast<size_t>(i)] = static_cast<char>(v & 0xFF);
      return s;
    }
    case KeyKind::kDate:
      if (field == std::string(8, ' ')) return format.EmptyDateFirst ? "" : "\xFF";
      return field;
  }
  return field;
}

struct Item {
  std::string Text;    // the key text as the evaluator gives it
  std::string Stored;  // the tag's stored form of it
};

struct Step {
  int32_t RecNo;
  std::string Key;
  bool operator==(const Step&) const = default;
};

void PrintTo(const Step& s, std::ostream* os) {
  static const char* hex = "0123456789ABCDEF";
  *os << "{" << s.RecNo << ", ";
  for (unsigned char c : s.Key) {
    if (c >= 0x21 && c < 0x7F) {
      *os << c;
    } else {
      *os << "\\x" << hex[c >> 4] << hex[c & 15];
    }
  }
  *os << "}";
}

class ConformanceTree
    : public ::testing::TestWithParam<std::tuple<IndexFormat, KindInfo, OrderInfo>> {
 protected:
  testing::ErrorCapture errors_{testing::kStartEngine};
  std::vector<testing::Report>& reports_ = errors_.reports;

  void SetUp() override {
    savedExact_ = ExactMatch;
    // Equal keys in the format's order: by record number or as inserted.
    model_.SetRules(
        Format().RecNoOrdered ? testing::EqualKeys::kByRecNo : testing::EqualKeys::kInsertion,
        testing::SortedModel<Item>::Bytewise);
    if (Format().Name == "NDX" && Descending()) GTEST_SKIP() << "NDX has no descending order";
  }
  void TearDown() override {
    tag_ = nullptr;
    file_.reset();
    table_.reset();
    ExactMatch = savedExact_;
  }

  const IndexFormat& Format() const { return std::get<0>(GetParam()); }
  const KindInfo& Kind() const { return std::get<1>(GetParam()); }
  bool Descending() const { return std::get<2>(GetParam()).What == Order::kDescending; }
  bool Unique() const { return std::get<2>(GetParam()).What == Order::kUnique; }

  bool InModel(const std::string& field, int64_t cents) const {
    return model_.Contains(ModelKey(Kind().Kind, Format(), field, cents));
  }

  // The key text of a field value, as the evaluator hands it to the tag.
  std::string KeyText(const std::string& field) {
    return Kind().Kind == KeyKind::kDate ? tag_->DateToKey(field) : field;
  }

  void ModelInsert(const std::string& field, int64_t cents, int32_t recNo) {
    const std::string key = ModelKey(Kind().Kind, Format(), field, cents);
    const std::string text = KeyText(field);
    model_.Insert(key, recNo, Item{text, tag_->EncodeKey(text)});
  }

  std::vector<Step> Expected() const {
    std::vector<Step> out;
    for (const auto& e : model_.Entries()) out.push_back({e.RecNo, e.Extra.Stored});
    if (Descending()) std::reverse(out.begin(), out.end());
    return Comparable(std::move(out));
  }

  // In a descending tag, the record numbers of equal keys in ascending order.
  std::vector<Step> Comparable(std::vector<Step> walk) const {
    if (!Descending()) return walk;
    for (size_t i = 0; i < walk.size();) {
      size_t j = i;
      while (j < walk.size() && walk[j].Key == walk[i].Key) ++j;
      std::sort(walk.begin() + static_cast<std::ptrdiff_t>(i),
                walk.begin() + static_cast<std::ptrdiff_t>(j),
                [](const Step& a, const Step& b) { return a.RecNo < b.RecNo; });
      i = j;
    }
    return walk;
  }

  std::vector<Step> Walk(bool forward) {
    std::vector<Step> out;
    tag_->Reset(false);
    for (int32_t r = tag_->Move(forward ? kMoveFirst : kMoveLast); r != 0;
         r = tag_->Move(forward ? kMoveNext : kMovePrior)) {
      out.push_back({r, tag_->CurKey});
      if (out.size() > model_.Size() + 10) break;
    }
    if (!forward) std::reverse(out.begin(), out.end());
    return Comparable(std::move(out));
  }

  // Both walks, and the turn at each end.
  void CheckWalks(const std::string& when) {
    SCOPED_TRACE(when);
    const std::vector<Step> expected = Expected();
    ASSERT_EQ(Walk(true), expected);
    EXPECT_TRUE(tag_->Eof);
    EXPECT_NE(tag_->Move(kMovePrior), 0);
    EXPECT_EQ(tag_->CurKey, expected.back().Key);
    ASSERT_EQ(Walk(false), expected);
    EXPECT_TRUE(tag_->Bof);
    EXPECT_NE(tag_->Move(kMoveNext), 0);
    EXPECT_EQ(tag_->CurKey, expected.front().Key);
  }

  // Seeks of every entry by key and record number, of every distinct key
  // alone (the first of its entries), of absent keys (the path stands on
  // the next greater one) and, for text, of prefixes with ExactMatch off.
  void CheckSeeks(const std::string& when, KeyGen& gen) {
    SCOPED_TRACE(when);
    ExactMatch = true;
    int failures = 0;
    for (size_t i = 0; i < model_.Size() && failures < 5; ++i) {
      const Item& item = model_[i].Extra;
      if (tag_->Seek(item.Text, model_[i].RecNo) != model_[i].RecNo ||
          tag_->CurKey != item.Stored) {
        ADD_FAILURE() << "seek of record " << model_[i].RecNo << " by key and record number";
        ++failures;
      }
    }
    for (size_t i = 0; i < model_.Size() && failures < 5; i = model_.UpperBound(model_[i].Key)) {
      const Item& item = model_[i].Extra;
      const int32_t got = tag_->Seek(item.Text);
      if (Descending() ? got == 0 || tag_->CurKey != item.Stored : got != model_[i].RecNo) {
        ADD_FAILURE() << "seek of the key of record " << model_[i].RecNo;
        ++failures;
      }
    }
    // Absent keys and prefixes: the next key in stored order is the next
    // greater one only in an ascending tag.
    for (int i = 0; i < 200 && failures < 5 && !Descending(); ++i) {
      int64_t cents = 0;
      std::string field;
      switch (Kind().Kind) {
        case KeyKind::kChar:
          field = gen.Char();
          break;
        case KeyKind::kNumber:
          field = gen.Number(cents);
          break;
        case KeyKind::kDate:
          field = gen.Date();
          break;
      }
      const std::string key = ModelKey(Kind().Kind, Format(), field, cents);
      if (model_.Contains(key)) continue;
      const size_t next = model_.UpperBound(key);
      const int32_t got = tag_->Seek(KeyText(field));
      if (next == model_.Size()) {
        if (got != 0 || !tag_->Eof) {
          ADD_FAILURE() << "seek of an absent key above every key gave " << got;
          ++failures;
        }
      } else if (got != 0 || tag_->Eof || tag_->Move(kMoveCurrent) != model_[next].RecNo) {
        ADD_FAILURE() << "seek of an absent key: " << got << ", then " << tag_->CurRecNo
                      << " instead of " << model_[next].RecNo;
        ++failures;
      }
    }
    if (Kind().Kind == KeyKind::kChar && !Descending()) {
      ExactMatch = false;
      for (int i = 0; i < 200 && failures < 5; ++i) {
        const std::string& key =
            model_[static_cast<size_t>(gen.Uniform(0, static_cast<int>(model_.Size()) - 1))].Key;
        if (key.size() < 2) continue;
        std::string probe =
            key.substr(0, static_cast<size_t>(gen.Uniform(1, static_cast<int>(key.size()) - 1)));
        while (!probe.empty() && probe.back() == ' ') probe.pop_back();  // as EncodeKey does
        if (probe.empty()) continue;
        const int32_t first = model_[model_.LowerBound(probe)].RecNo;
        if (tag_->Seek(probe) != first) {
          ADD_FAILURE() << "prefix seek found " << tag_->CurRecNo << " instead of " << first;
          ++failures;
        }
      }
    }
    ExactMatch = savedExact_;
  }

  void Open(uint8_t mode) {
    tag_ = nullptr;
    file_.reset();  // written and closed before the file is opened again
    file_ = Format().Init(table_.get(), path_, mode);
    ASSERT_NE(file_, nullptr) << ReportText(reports_);
    tag_ = testing::FindTag(Format(), *file_, "KEY");
    ASSERT_NE(tag_, nullptr);
  }

  std::unique_ptr<TDbfTable> table_;
  std::unique_ptr<TIndexFile> file_;
  TIndexTag* tag_ = nullptr;
  std::string path_;
  testing::SortedModel<Item> model_{testing::EqualKeys::kInsertion};
  bool savedExact_ = false;
};

TEST_P(ConformanceTree, RandomInsertsAgreeWithASortedModel) {
  const IndexFormat& format = Format();
  const KindInfo& kind = Kind();
  ScratchDir dir("conform-tree-" + format.Name + "-" + kind.Name + "-" +
                 std::get<2>(GetParam()).Name);
  KeyGen gen(20240229u + static_cast<uint32_t>(kind.Kind));

  // The table: every kind of value, repeats among them; some records deleted
  // (they are indexed all the same).
  struct Row {
    std::string name, amount, born;
    int64_t cents;
  };
  std::vector<Row> rows;
  DbfWriter w;
  w.Field("NAME", 'C', kCharWidth).Field("AMOUNT", 'N', 12, 2).Field("BORN", 'D', 8);
  for (int i = 0; i < kTableRecords; ++i) {
    Row r;
    r.name = gen.Char();
    r.amount = gen.Number(r.cents);
    r.born = gen.Date();
    w.Record({r.name, r.amount, r.born}, i % 17 == 3);
    rows.push_back(r);
  }
  w.Write(dir.file("DATA.DBF"));
  table_ = TDbfTable::Init(dir.file("DATA.DBF"), 0);
  ASSERT_NE(table_, nullptr) << ReportText(reports_);

  path_ = dir.file(std::string("KEYS") + format.Extension);
  file_ = format.Init(table_.get(), path_, testing::kOpenCreate);
  ASSERT_NE(file_, nullptr) << ReportText(reports_);
  tag_ = file_->AddTag("KEY", kind.Field, "", !Descending(), Unique());
  ASSERT_NE(tag_, nullptr) << ReportText(reports_);
  ASSERT_TRUE(reports_.empty()) << ReportText(reports_);

  auto fieldOf = [&](const Row& r) {
    return kind.Kind == KeyKind::kChar ? r.name : kind.Kind == KeyKind::kNumber ? r.amount : r.born;
  };
  // A unique tag keeps the first record of each key.
  for (int i = 0; i < kTableRecords; ++i) {
    const Row& r = rows[static_cast<size_t>(i)];
    if (!Unique() || !InModel(fieldOf(r), r.cents)) ModelInsert(fieldOf(r), r.cents, i + 1);
  }
  CheckWalks("after the build");
  if (HasFatalFailure()) return;
  const int32_t builtRoot = tag_->RootPage;
  const int builtDepth = testing::TreeDepth(*tag_);

  // Record numbers in random order, so equal keys do not arrive in
  // record-number order.
  std::vector<int32_t> recNos(static_cast<size_t>(kind.Inserts));
  std::iota(recNos.begin(), recNos.end(), 1000);
  std::shuffle(recNos.begin(), recNos.end(), gen.Rng());

  for (int i = 0; i < kind.Inserts; ++i) {
    int64_t cents = 0;
    std::string field;
    switch (kind.Kind) {
      case KeyKind::kChar:
        field = gen.Char();
        break;
      case KeyKind::kNumber:
        field = gen.Number(cents);
        break;
      case KeyKind::kDate:
        field = gen.Date();
        break;
    }
    const int32_t recNo = recNos[static_cast<size_t>(i)];
    const std::string text = KeyText(field);
    // A unique tag refuses a key it holds, and stays as it was.
    const bool refused = Unique() && InModel(field, cents);
    const bool ok = i % 2 == 0 ? tag_->AddKey(text, recNo, 0)
                               : tag_->InsertKey(text, recNo, format.AuxIsRecNo ? recNo : 0);
    ASSERT_EQ(ok, !refused) << "insert " << i << ": " << ReportText(reports_);
    if (ok) {
      ModelInsert(field, cents, recNo);
      EXPECT_EQ(tag_->CurRecNo, recNo) << "insert " << i;
    }

    if ((i + 1) % 300 == 0 || i + 1 == kind.Inserts) {
      EXPECT_TRUE(tag_->Flush());
      // The header names the root the splits made.
      EXPECT_EQ(tag_->ReadRootPage(), tag_->RootPage) << "after " << i + 1 << " inserts";
      CheckWalks("after " + std::to_string(i + 1) + " inserts");
      if (HasFatalFailure()) return;
    }
    if (i + 1 == kind.Inserts / 2) {
      CheckSeeks("half-way", gen);
      // Closed and opened for writing again: the inserts go on from the
      // header and pages on disk.
      Open(2);
      if (HasFatalFailure()) return;
      CheckWalks("after re-opening half-way");
      if (HasFatalFailure()) return;
    }
  }
  CheckSeeks("at the end", gen);
  const int depth = testing::TreeDepth(*tag_);
  EXPECT_GE(depth, kind.MinDepth);
  if (depth > builtDepth) {
    EXPECT_NE(tag_->RootPage, builtRoot) << "a new level, the same root";
  }

  Open(testing::kOpenReadOnly);
  if (HasFatalFailure()) return;
  CheckWalks("after re-opening read-only");
  CheckSeeks("after re-opening read-only", gen);

  // The pages the inserts split, read by another program. (A descending tag
  // keeps equal keys in an order of its own, so only ascending orders.)
  if (testing::HavePerlXBase() && !Descending()) {
    bool ok = false;
    std::vector<int32_t> perl = testing::PerlXBaseWalk(path_, format.MultiTag ? "KEY" : "", ok);
    EXPECT_TRUE(ok) << "XBase::Index could not read the file";
    if (format.Name == "NTX") {
      // It reports some branch entries twice: keep the first of each.
      std::set<int32_t> seen;
      perl.erase(std::remove_if(perl.begin(), perl.end(),
                                [&](int32_t r) { return !seen.insert(r).second; }),
                 perl.end());
    }
    std::vector<int32_t> expected;
    for (const Step& s : Expected()) expected.push_back(s.RecNo);
    EXPECT_EQ(perl, expected) << "XBase::Index";
  }
  EXPECT_TRUE(reports_.empty()) << ReportText(reports_);
}

INSTANTIATE_TEST_SUITE_P(Formats, ConformanceTree,
                         ::testing::Combine(::testing::ValuesIn(IndexFormats()),
                                            ::testing::ValuesIn(kKinds),
                                            ::testing::ValuesIn(kOrders)),
                         [](const ::testing::TestParamInfo<ConformanceTree::ParamType>& info) {
                           return std::get<0>(info.param).Name + "_" +
                                  std::get<1>(info.param).Name + "_" + std::get<2>(info.param).Name;
                         });

}  // namespace
}  // namespace keyscope
