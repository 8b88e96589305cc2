// Key deletion and replacement in all four formats: thousands of mixed
// inserts, deletes and replacements against a sorted model, over tags with
// equal keys, unique, descending and FOR tags and keys of every type
// (logical ones in the formats that take them: NTX and CDX). After
// each batch both walks give the model and the check finds nothing; at the
// end the formats' own readers (Harbour for CDX and NTX, xBase64 for NDX and
// MDX) walk the model's order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/base/bytes.h"
#include "engine/base/dbf_table.h"
#include "engine/base/errors.h"
#include "engine/base/platform.h"
#include "engine/base/text.h"
#include "engine/core/index_file.h"
#include "engine/core/index_tag.h"
#include "engine/core/key_value.h"
#include "engine/core/tag_check.h"
#include "support/dbf_writer.h"
#include "support/error_capture.h"
#include "support/file_bytes.h"
#include "support/fixtures.h"
#include "support/index_formats.h"
#include "support/peers.h"
#include "support/sorted_model.h"
#include "support/tree_harness.h"

namespace keyscope {
namespace {

using testing::DbfWriter;
using testing::ErrorCapture;
using testing::IndexFormat;
using testing::kStartEngine;
using testing::ScratchDir;
using Model = testing::SortedModel<int32_t>;  // Extra: the record whose fields gave the key

struct TagDef {
  const char* name;
  int column;  // the field the key is made of
  const char* key;
  const char* forExpr;
  bool ascending;
  bool unique;
};

struct DeleteCase {
  const char* format;  // as IndexFormats names it
  std::vector<TagDef> tags;
  const char* peer;  // hb-walk or xb64-walk
};

void PrintTo(const DeleteCase& c, std::ostream* os) {
  *os << c.format;
}

constexpr int32_t kRecords = 2500;
constexpr int kOperations = 10000;
constexpr int kBatch = 500;

// The table's fields, one for each tag's key; FLAG for the FOR tag.
enum Column { kName1, kName2, kAmount1, kName3, kFlag, kBorn1, kFlag2, kColumns };

using Row = std::vector<std::string>;

// Names from a small pool (equal keys), amounts, dates (some blank), flags.
std::vector<Row> MakeRows(std::mt19937& rng) {
  std::vector<std::string> names;
  for (int i = 0; i < 700; ++i) {
    std::string n;
    const int len = 3 + static_cast<int>(rng() % 10);
    for (int k = 0; k < len; ++k) n += static_cast<char>('A' + rng() % 26);
    names.push_back(n);
  }
  std::vector<Row> rows(1);  // from record 1
  for (int32_t r = 1; r <= kRecords; ++r) {
    char amount[32];
    std::snprintf(amount, sizeof amount, "%.2f",
                  static_cast<double>(static_cast<int>(rng() % 20001) - 10000) / 4);
    char born[16] = "";
    if (rng() % 10 != 0)
      std::snprintf(born, sizeof born, "%04d%02d%02d", 1950 + static_cast<int>(rng() % 70),
                    1 + static_cast<int>(rng() % 12), 1 + static_cast<int>(rng() % 28));
    rows.push_back({names[rng() % names.size()], names[rng() % names.size()], amount,
                    names[rng() % names.size()], rng() % 2 ? "T" : "F", born,
                    rng() % 3 ? "T" : "F"});
  }
  return rows;
}

void WriteTable(const std::string& path, const std::vector<Row>& rows) {
  DbfWriter w;
  w.Field("N1", 'C', 12).Field("N2", 'C', 12).Field("A1", 'N', 9, 2).Field("N3", 'C', 12);
  w.Field("FLAG", 'L', 1).Field("D1", 'D', 8).Field("F2", 'L', 1);
  for (size_t r = 1; r < rows.size(); ++r) w.Record(rows[r]);
  w.Write(path);
}

class KeyDeleteTest : public ::testing::TestWithParam<DeleteCase> {
 protected:
  struct Tag {
    TIndexFile* file = nullptr;
    TIndexTag* tag = nullptr;
    std::string path;      // of its file
    std::string name;      // upper-cased
    bool reverse = false;  // ReverseNav
    Model model{testing::EqualKeys::kInsertion};
    std::vector<std::string> texts;  // the key text of each record, from 1
    int column = 0;
    std::vector<int32_t> source;  // by record: the source of its entry's key, 0 none
  };

  void SetUp() override {
    for (const IndexFormat& f : testing::IndexFormats())
      if (f.Name == GetParam().format) format = f;
  }

  void Open(bool create) {
    files.clear();
    const DeleteCase& c = GetParam();
    for (size_t i = 0; i < c.tags.size(); ++i) {
      const TagDef& d = c.tags[i];
      const std::string path =
          dir.file(std::string(format.MultiTag ? "T" : d.name) + format.Extension);
      if (!format.MultiTag || i == 0)
        files.push_back(format.Init(table.get(), path, create ? kModeCreate : kAccessReadWrite));
      ASSERT_NE(files.back(), nullptr) << errors.Text();
      TIndexFile* file = files.back().get();
      TIndexTag* tag = create ? file->AddTag(d.name, d.key, d.forExpr, d.ascending, d.unique)
                              : testing::FindTag(format, *file, d.name);
      ASSERT_NE(tag, nullptr) << d.name << " " << errors.Text();
      if (tags.size() <= i) tags.resize(c.tags.size());
      tags[i].file = file;
      tags[i].tag = tag;
      tags[i].path = path;
      tags[i].column = d.column;
      tags[i].name = UpperCase(tag->TagName);
      tags[i].reverse = tag->ReverseNav;
      // AddEntry puts NTX entries among equal keys by record number, as built.
      const bool byRecNo = file->RecNoOrdered || tag->EqualKeysByRecNo();
      tags[i].model.SetRules(byRecNo           ? testing::EqualKeys::kByRecNo
                             : tag->Descending ? testing::EqualKeys::kNewestFirst
                                               : testing::EqualKeys::kInsertion,
                             [tag](std::string_view a, std::string_view b) {
                               const int r = CompareStr(a, b, KeyCompareTable);
                               return tag->Descending ? -r : r;
                             });
    }
  }

  std::vector<Model::Entry> Walk(TIndexTag& tag, bool backward) {
    std::vector<Model::Entry> out;
    tag.Reset(false);
    for (int32_t r = tag.Move(backward ? kMoveLast : kMoveFirst); r != 0;
         r = tag.Move(backward ? kMovePrior : kMoveNext)) {
      out.push_back({tag.CurKey, r, {}});
      if (out.size() > 3 * kRecords) break;
    }
    if (backward) std::reverse(out.begin(), out.end());
    if (tag.ReverseNav) std::reverse(out.begin(), out.end());
    return out;
  }

  void CheckAll(const std::string& when) {
    for (Tag& t : tags) {
      std::vector<Model::Entry> expected;
      for (const Model::Entry& e : t.model.Entries()) expected.push_back({e.Key, e.RecNo, {}});
      ASSERT_EQ(Walk(*t.tag, false), expected) << t.tag->TagName << " " << when;
      ASSERT_EQ(Walk(*t.tag, true), expected) << t.tag->TagName << " backward " << when;
    }
    for (auto& file : files) {
      TCheckResult result;
      for (TIndexTag* tag : file->Tags) CheckTag(*file, *tag, false, result);
      CheckFile(*file, result);
      std::string all;
      for (const std::string& f : result.Findings) all += f + "\n";
      ASSERT_TRUE(result.Findings.empty()) << when << "\n" << all;
      // Only a format whose writers leave pages behind notes them.
      for (const std::string& n : result.Notes) {
        EXPECT_TRUE(format.Name == "MDX" || format.Name == "NDX") << n;
        noted = true;
      }
    }
  }

  static bool Holds(const Model& m, const std::string& key, int32_t recNo) {
    for (size_t i = m.LowerBound(key); i < m.Size() && m.Compare(m[i].Key, key) == 0; ++i)
      if (m[i].RecNo == recNo) return true;
    return false;
  }

  ScratchDir dir{"key-delete"};
  ErrorCapture errors{kStartEngine};
  IndexFormat format;
  std::unique_ptr<TDbfTable> table;
  std::vector<std::unique_ptr<TIndexFile>> files;
  std::vector<Tag> tags;
  bool noted = false;  // the check noted pages no tree reaches
};

TEST_P(KeyDeleteTest, MixedChangesKeepTheModelsOrderForEveryReader) {
  const DeleteCase& c = GetParam();
  std::mt19937 rng(2501);
  const std::string tablePath = dir.file("T.DBF");
  std::vector<Row> rows = MakeRows(rng);
  WriteTable(tablePath, rows);
  table = TDbfTable::Init(tablePath);
  ASSERT_NE(table, nullptr) << errors.Text();
  Open(true);
  if (HasFatalFailure()) return;
  // The key text of every record for every tag: the keys the changes use.
  for (Tag& t : tags) {
    t.texts.assign(1, std::string());
    for (int32_t r = 1; r <= kRecords; ++r) {
      ASSERT_EQ(table->Move(r), r);
      std::string text;
      char type = t.tag->KeyType;
      ASSERT_TRUE(EvaluateRecord(*t.tag, t.tag->KeyExpr, text, type)) << errors.Text();
      t.texts.push_back(text);
    }
    // The build is the starting model (Walk gives the stored order).
    for (const Model::Entry& e : Walk(*t.tag, false)) t.model.Append(e.Key, e.RecNo);
    ASSERT_FALSE(t.model.Empty());
    for (size_t k = 1; k < t.model.Size(); ++k)
      ASSERT_LE(t.model.Compare(t.model[k - 1].Key, t.model[k].Key), 0)
          << t.tag->TagName << " " << testing::Printable(t.model[k - 1].Key) << " "
          << testing::Printable(t.model[k].Key) << " at " << k;
  }
  // The keys of the built entries are their records' own.
  for (Tag& t : tags) {
    std::vector<Model::Entry> entries(t.model.Entries());
    t.model.Clear();
    t.source.assign(kRecords + 1, 0);
    for (Model::Entry& e : entries) {
      t.model.Append(e.Key, e.RecNo, e.RecNo);
      t.source[static_cast<size_t>(e.RecNo)] = e.RecNo;
    }
  }

  std::uniform_int_distribution<int32_t> anyRecord(1, kRecords);
  int deleted = 0, freed = 0;
  for (int i = 0; i < kOperations; ++i) {
    Tag& t = tags[rng() % tags.size()];
    TIndexTag& tag = *t.tag;
    const int32_t aux = format.AuxIsRecNo ? 1 : 0;
    // Deletions lead first (pages empty and leave the tree), insertions last.
    const double deletes = i < kOperations * 3 / 10 ? 0.6 : i < kOperations * 6 / 10 ? 0.33 : 0.15;
    const double pick = static_cast<double>(rng() % 1000) / 1000;
    // Each record has at most one entry a tag, made of some record's fields
    // (the table is made to agree at the end).
    auto text = [&](int32_t source) -> const std::string& {
      return t.texts[static_cast<size_t>(source)];
    };
    auto held = [&](int32_t r) -> int32_t& { return t.source[static_cast<size_t>(r)]; };
    if (pick < deletes && !t.model.Empty()) {
      const Model::Entry victim = t.model[rng() % t.model.Size()];
      bool found = false;
      ASSERT_TRUE(tag.DeleteKey(text(victim.Extra), victim.RecNo, found)) << errors.Text();
      ASSERT_TRUE(found) << testing::Printable(victim.Key) << " " << victim.RecNo;
      ASSERT_TRUE(t.model.Erase(victim.Key, victim.RecNo));
      held(victim.RecNo) = 0;
      ++deleted;
      // Now and then a run of neighbours: pages empty and leave the tree.
      if (rng() % 40 == 0 && !t.model.Empty()) {
        const size_t from = rng() % t.model.Size();
        for (int n = 0; n < 60 && from < t.model.Size(); ++n) {
          const Model::Entry next = t.model[from];
          ASSERT_TRUE(tag.DeleteKey(text(next.Extra), next.RecNo, found)) << errors.Text();
          ASSERT_TRUE(found);
          ASSERT_TRUE(t.model.Erase(next.Key, next.RecNo));
          held(next.RecNo) = 0;
        }
      }
      // Now and then one the tag does not hold.
      const int32_t r = anyRecord(rng);
      if (rng() % 8 == 0 && held(r) == 0) {
        ASSERT_TRUE(tag.DeleteKey(text(r), r, found)) << errors.Text();
        EXPECT_FALSE(found);
      }
    } else if (pick < deletes + 0.3 && !t.model.Empty()) {
      const Model::Entry old = t.model[rng() % t.model.Size()];
      const int32_t source = anyRecord(rng);
      const std::string key = tag.EncodeKey(text(source));
      ASSERT_TRUE(tag.ReplaceKey(text(old.Extra), text(source), old.RecNo, aux * old.RecNo))
          << errors.Text();
      if (key != old.Key) {
        ASSERT_TRUE(t.model.Erase(old.Key, old.RecNo));
        held(old.RecNo) = 0;
        if (!tag.Unique || !t.model.Contains(key)) {
          t.model.Insert(key, old.RecNo, source);
          held(old.RecNo) = source;
        }
      }
    } else {
      const int32_t r = anyRecord(rng);
      bool added = false;
      if (held(r) != 0) {
        // Its own entry again.
        ASSERT_TRUE(tag.AddEntry(text(held(r)), r, aux * r, added)) << errors.Text();
        ASSERT_FALSE(added);
      } else {
        const int32_t source = anyRecord(rng);
        const std::string key = tag.EncodeKey(text(source));
        const bool expected = !tag.Unique || !t.model.Contains(key);
        ASSERT_TRUE(tag.AddEntry(text(source), r, aux * r, added)) << errors.Text();
        ASSERT_EQ(added, expected) << testing::Printable(key) << " " << r;
        if (added) {
          t.model.Insert(key, r, source);
          held(r) = source;
        }
      }
    }
    ASSERT_TRUE(errors.Empty()) << errors.Text();
    if ((i + 1) % kBatch == 0) {
      CheckAll("after " + std::to_string(i + 1) + " changes");
      if (HasFatalFailure()) return;
    }
  }
  EXPECT_GT(deleted, kOperations / 4);
  // Pages left the trees: on the free list where the format keeps one.
  for (const Tag& t : tags) {
    const std::string bytes = testing::ReadBytes(t.path);
    const int at = format.Name == "CDX" ? 4 : format.Name == "NTX" ? 8 : -1;
    if (at >= 0) freed += GetLe32(reinterpret_cast<const uint8_t*>(bytes.data()) + at) != 0;
  }
  const bool freeList = format.Name == "CDX" || format.Name == "NTX";
  EXPECT_TRUE(freeList ? freed > 0 : noted);

  // Open again: the files hold it all.
  files.clear();
  Open(false);
  if (HasFatalFailure()) return;
  CheckAll("opened again");
  if (HasFatalFailure()) return;
  files.clear();
  table.reset();

  // The table made to agree with every tag: a record's field gives the key
  // of its entry; the FOR tag's records pass its condition, the others not.
  std::vector<Row> agreed = rows;
  for (const Tag& t : tags) {
    for (const Model::Entry& e : t.model.Entries())
      agreed[static_cast<size_t>(e.RecNo)][static_cast<size_t>(t.column)] =
          rows[static_cast<size_t>(e.Extra)][static_cast<size_t>(t.column)];
    if (t.column == kName3)
      for (int32_t r = 1; r <= kRecords; ++r)
        agreed[static_cast<size_t>(r)][kFlag] = t.source[static_cast<size_t>(r)] != 0 ? "T" : "F";
  }
  WriteTable(tablePath, agreed);

  if (!testing::HavePeer(c.peer)) GTEST_SKIP() << "no " << c.peer;
  const std::string home = dir.file("home");
  std::filesystem::create_directories(home);
  std::map<std::string, std::vector<int32_t>> seen;
  if (format.MultiTag) {
    std::vector<std::string> args = {tablePath, tags.front().path};
    if (std::string(c.peer) == "hb-walk") args.push_back(format.Name);
    const testing::PeerRun run = testing::RunPeer(c.peer, args, home);
    ASSERT_EQ(run.status, 0) << run.out;
    seen = testing::PeerOrders(run.out);
  } else {
    for (const Tag& t : tags) {
      std::vector<std::string> args = {tablePath, t.path};
      if (std::string(c.peer) == "hb-walk") args.push_back(format.Name);
      const testing::PeerRun run = testing::RunPeer(c.peer, args, home);
      ASSERT_EQ(run.status, 0) << t.path << "\n" << run.out;
      const auto orders = testing::PeerOrders(run.out);
      ASSERT_EQ(orders.size(), 1u) << run.out;
      seen[t.name] = orders.begin()->second;
    }
  }
  for (const Tag& t : tags) {
    std::vector<int32_t> order;
    for (const Model::Entry& e : t.model.Entries()) order.push_back(e.RecNo);
    if (t.reverse) std::reverse(order.begin(), order.end());
    ASSERT_TRUE(seen.count(t.name)) << t.name;
    EXPECT_EQ(seen[t.name], order) << t.name << " as " << c.peer << " walks it";
  }
}

const TagDef kName = {"NAME", kName1, "N1", "", true, false};
const TagDef kUnique = {"UNAME", kName2, "N2", "", true, true};
const TagDef kDescending = {"DAMT", kAmount1, "A1", "", false, false};
const TagDef kFor = {"FNAME", kName3, "N3", "FLAG", true, false};
const TagDef kBorn = {"BORN", kBorn1, "D1", "", true, false};
const TagDef kAmount = {"AMOUNT", kAmount1, "A1", "", true, false};
const TagDef kLogical = {"LFLAG", kFlag2, "F2", "", true, false};

INSTANTIATE_TEST_SUITE_P(
    Formats, KeyDeleteTest,
    ::testing::Values(
        DeleteCase{"NTX", {kName, kUnique, kDescending, kFor, kBorn, kLogical}, "hb-walk"},
        DeleteCase{"NDX", {kName, kUnique, kAmount, kBorn}, "xb64-walk"},
        DeleteCase{"MDX", {kName, kUnique, kDescending, kFor, kBorn}, "xb64-walk"},
        DeleteCase{"CDX", {kName, kUnique, kDescending, kFor, kBorn, kLogical}, "hb-walk"}),
    [](const ::testing::TestParamInfo<DeleteCase>& info) {
      return std::string(info.param.format);
    });

}  // namespace
}  // namespace keyscope
