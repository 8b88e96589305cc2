// Inserts into files that other programs wrote, the same way for every
// format: a copy of each fixture (with its table) takes random keys in
// each of its ascending tags, and must then walk like a sorted model of what
// it held plus what went in, both ways, after re-opening, and in the eyes of
// Perl's XBase::Index.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "engine/base/dbf_table.h"
#include "engine/base/errors.h"
#include "engine/base/shutdown.h"
#include "support/error_capture.h"
#include "support/fixtures.h"
#include "support/index_formats.h"
#include "support/key_language.h"
#include "support/manifest.h"
#include "support/sorted_model.h"
#include "support/xbase_perl.h"

namespace keyscope {
namespace {

namespace fs = std::filesystem;
using testing::FixtureIndex;
using testing::FixtureTag;
using testing::IndexFormat;
using testing::ScratchDir;

constexpr int kInserts = 400;
constexpr uint8_t kReadWrite = 2;

struct Entry {
  int32_t RecNo;
  std::string Key;
  bool operator==(const Entry&) const = default;
};

std::vector<Entry> Walk(TIndexTag& tag, bool forward, size_t limit) {
  std::vector<Entry> out;
  tag.Reset(false);
  for (int32_t r = tag.Move(forward ? kMoveFirst : kMoveLast); r != 0 && out.size() <= limit;
       r = tag.Move(forward ? kMoveNext : kMovePrior)) {
    out.push_back({r, tag.CurKey});
  }
  if (!forward) std::reverse(out.begin(), out.end());
  return out;
}

std::vector<int32_t> RecNos(const std::vector<Entry>& v) {
  std::vector<int32_t> out;
  for (const Entry& e : v) out.push_back(e.RecNo);
  return out;
}

// Where two record orders part, for the failure message.
std::string FirstDifference(const std::vector<int32_t>& got, const std::vector<int32_t>& want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  std::string s = "sizes " + std::to_string(got.size()) + " and " + std::to_string(want.size()) +
                  ", first difference at " + std::to_string(i) + ":";
  for (size_t k = i; k < i + 4 && k < got.size(); ++k) s += " " + std::to_string(got[k]);
  s += " instead of";
  for (size_t k = i; k < i + 4 && k < want.size(); ++k) s += " " + std::to_string(want[k]);
  return s;
}

class ConformanceCopy : public ::testing::TestWithParam<testing::FixtureFile> {
 protected:
  // Every report but 1006: opening a file evaluates every tag's key once,
  // and the expressions outside the engine's language (other tags of the
  // file) report 1006 then.
  std::string Reports() const {
    std::string s;
    for (const testing::Report& r : errors_.reports) {
      if (r.code == kErrExpression) continue;
      s += std::to_string(r.code) + "/" + std::to_string(r.subCode) + " " + r.name + "; ";
    }
    return s;
  }

  testing::ErrorCapture errors_{testing::kStartEngine};
};

TEST_P(ConformanceCopy, InsertsIntoAForeignFileKeepItInOrder) {
  const FixtureIndex* found = testing::FindFixtureIndex(GetParam());
  ASSERT_NE(found, nullptr);
  const FixtureIndex& x = *found;
  std::optional<IndexFormat> format;
  for (const IndexFormat& f : testing::IndexFormats()) {
    if (f.Name == x.Format) format = f;
  }
  if (!format) GTEST_SKIP() << "no " << x.Format << " driver";

  // Ascending tags of a moderate size whose key the engine computes as the
  // writer did (EncodeKey needs the key's type).
  std::unique_ptr<TDbfTable> original = TDbfTable::Init(x.TableFile.string(), 0);
  ASSERT_NE(original, nullptr) << Reports();
  testing::KeyLanguage language([&](const std::string& name) -> std::optional<testing::FieldInfo> {
    const int i = original->FindField(name);
    if (i < 0) return std::nullopt;
    return testing::FieldInfo{original->FieldType(i), original->FieldLength(i),
                              original->FieldDecimals(i)};
  });
  std::vector<const FixtureTag*> tags;
  for (const FixtureTag& t : x.Tags) {
    // Visual FoxPro's null-flag byte, bitmap tags and collations other than
    // MACHINE and GENERAL are outside what the engine writes.
    const bool writable =
        !t.NullableKey && !t.Binary &&
        (t.Collation.empty() || t.Collation == "MACHINE" || t.Collation == "GENERAL");
    if (!t.Descending && !t.Unique && !t.Stale && t.OrderComplete && writable &&
        t.KeyCount <= 20000 && language.Understands(t.KeyExpr) &&
        (t.KeyType == 'C' || t.KeyType == 'N' || t.KeyType == 'D')) {
      tags.push_back(&t);
    }
  }
  original.reset();
  if (tags.empty()) GTEST_SKIP() << "no ascending tag of a moderate size";

  // Copies, writable, under their own names (a structural or production
  // index stays attached to its table).
  ScratchDir dir("conform-copy-" + x.Set + "-" + x.Format + "-" + x.IndexFile.stem().string());
  const fs::path tableCopy = dir.path() / x.TableFile.filename();
  const fs::path indexCopy = dir.path() / x.IndexFile.filename();
  for (const auto& [from, to] : {std::pair{x.TableFile, tableCopy}, {x.IndexFile, indexCopy}}) {
    fs::copy_file(from, to);
    fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write);
  }
  std::unique_ptr<TDbfTable> table = TDbfTable::Init(tableCopy.string(), kReadWrite);
  ASSERT_NE(table, nullptr) << Reports();

  std::mt19937 rng(4242);
  auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  for (const FixtureTag* t : tags) {
    SCOPED_TRACE(t->Name + ": " + t->KeyExpr);
    const size_t limit = static_cast<size_t>(t->KeyCount) + kInserts + 10;
    testing::SortedModel<> model{testing::EqualKeys::kInsertion};
    {
      std::unique_ptr<TIndexFile> file = format->Init(table.get(), indexCopy.string(), kReadWrite);
      ASSERT_NE(file, nullptr) << Reports();
      TIndexTag* tag = testing::FindTag(*format, *file, t->Name);
      ASSERT_NE(tag, nullptr);
      // What the file holds, as the other program ordered it.
      const std::vector<Entry> before = Walk(*tag, true, limit);
      ASSERT_EQ(RecNos(before), t->Order) << "the copy as written";
      for (const Entry& e : before) model.Insert(e.Key, e.RecNo);
      model.SetRules(
          file->RecNoOrdered ? testing::EqualKeys::kByRecNo : testing::EqualKeys::kInsertion,
          testing::SortedModel<>::Bytewise);

      std::vector<int32_t> recNos(kInserts);
      std::iota(recNos.begin(), recNos.end(), 900000);
      std::shuffle(recNos.begin(), recNos.end(), rng);
      std::vector<std::string> texts;
      for (int i = 0; i < kInserts; ++i) {
        std::string text;
        if (!texts.empty() && uniform(0, 3) == 0) {
          text = texts[static_cast<size_t>(uniform(0, static_cast<int>(texts.size()) - 1))];
        } else if (t->KeyType == 'C') {
          static const char alphabet[] = "AEMSZaemz 019";
          const int len = uniform(1, std::max<int>(1, tag->KeyLength));
          for (int c = 0; c < len; ++c) text += alphabet[uniform(0, sizeof alphabet - 2)];
        } else if (t->KeyType == 'N') {
          char buf[32];
          std::snprintf(buf, sizeof buf, "%d.%02d", uniform(-9999, 9999), uniform(1, 99));
          text = buf;
        } else {
          char buf[16];
          std::snprintf(buf, sizeof buf, "%04d%02d%02d", uniform(1900, 2100), uniform(1, 12),
                        uniform(1, 28));
          text = tag->DateToKey(buf);
        }
        texts.push_back(text);
        const int32_t recNo = recNos[static_cast<size_t>(i)];
        const std::string key = tag->EncodeKey(text);
        // The STEP 7 files mark their ID tags unique in the tag header (key
        // format 0x50, byte 23 set) although the manifest lists them as not
        // unique: such a tag refuses a key it holds.
        if (tag->Unique && model.Contains(key)) {
          EXPECT_FALSE(tag->AddKey(text, recNo, recNo)) << "a unique tag took " << text << " twice";
          continue;
        }
        ASSERT_TRUE(tag->AddKey(text, recNo, recNo)) << "key " << text << ": " << Reports();
        model.Insert(key, recNo);
      }
    }
    std::vector<Entry> expected;
    for (const auto& e : model.Entries()) expected.push_back({e.RecNo, e.Key});

    std::unique_ptr<TIndexFile> file =
        format->Init(table.get(), indexCopy.string(), testing::kOpenReadOnly);
    ASSERT_NE(file, nullptr) << Reports();
    TIndexTag* tag = testing::FindTag(*format, *file, t->Name);
    ASSERT_NE(tag, nullptr);
    EXPECT_EQ(Walk(*tag, true, limit), expected);
    EXPECT_EQ(Walk(*tag, false, limit), expected);
    file.reset();

    // XBase::Index cannot open an NTX file that holds a FOR expression.
    if (testing::HavePerlXBase() && !(format->Name == "NTX" && !t->ForExpr.empty())) {
      bool ok = false;
      std::vector<int32_t> perl =
          testing::PerlXBaseWalk(indexCopy.string(), format->MultiTag ? t->Name : "", ok);
      EXPECT_TRUE(ok) << "XBase::Index could not read the file";
      if (format->Name == "NTX") {
        // It reports some branch entries twice, and reads the slot after the
        // last item of a leaf, which in Clipper's pages holds stale bytes:
        // keep the first report of each record the file holds.
        std::set<int32_t> seen;
        const std::vector<int32_t> order = RecNos(expected);
        const std::set<int32_t> held(order.begin(), order.end());
        perl.erase(
            std::remove_if(perl.begin(), perl.end(),
                           [&](int32_t r) { return held.count(r) == 0 || !seen.insert(r).second; }),
            perl.end());
      }
      EXPECT_TRUE(perl == RecNos(expected))
          << "XBase::Index: " << FirstDifference(perl, RecNos(expected));
    }
  }
  EXPECT_EQ(Reports(), "");
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ConformanceCopy, ::testing::ValuesIn(testing::FixtureFiles()),
                         [](const ::testing::TestParamInfo<testing::FixtureFile>& info) {
                           std::string name = info.param.Set + "_" + info.param.Format + "_" +
                                              info.param.Path.stem().string();
                           for (char& c : name) {
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(ConformanceCopy);

}  // namespace
}  // namespace keyscope
