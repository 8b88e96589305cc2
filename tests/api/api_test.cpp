// The embedding API: every fixture file opened, walked both ways and sought
// through it; tags built, rebuilt and checked in every format; damaged files
// and bad expressions come back as errors while the caller goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/base/disk_file.h"
#include "engine/base/errors.h"
#include "engine/base/platform.h"
#include "keyscope/keyscope.h"
#include "support/dbf_writer.h"
#include "support/error_capture.h"
#include "support/file_bytes.h"
#include "support/fixtures.h"
#include "support/manifest.h"
#include "support/sha1.h"

namespace keyscope {
namespace {

using api::Entry;
using api::Index;
using api::KeyKind;
using api::OpenOptions;
using api::Tag;
using api::TagDefinition;
using testing::FixtureFile;
using testing::FixtureIndex;
using testing::FixtureTag;

std::vector<int32_t> Walk(Tag& tag, bool reverse) {
  std::vector<int32_t> recNos;
  for (const Entry& e : tag.Entries(reverse)) recNos.push_back(e.RecNo);
  return recNos;
}

// Upper-cased, blanks removed: how expressions compare across readers.
std::string Compact(const std::string& expr) {
  std::string out;
  for (char c : testing::UpperAscii(expr))
    if (c != ' ') out += c;
  return out;
}

std::string Joined(const std::vector<int32_t>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + std::to_string(v[i]);
  return out;
}

// The walk against the manifest: the whole order, or its ends and digest.
void ExpectOrder(const FixtureTag& t, std::vector<int32_t> walk) {
  if (t.StoredOrderReversed) std::reverse(walk.begin(), walk.end());
  if (t.OrderComplete) {
    EXPECT_EQ(walk, t.Order);
    return;
  }
  ASSERT_EQ(static_cast<int64_t>(walk.size()), t.KeyCount);
  ASSERT_GE(walk.size(), t.OrderHead.size() + t.OrderTail.size());
  EXPECT_TRUE(std::equal(t.OrderHead.begin(), t.OrderHead.end(), walk.begin()));
  EXPECT_TRUE(std::equal(t.OrderTail.rbegin(), t.OrderTail.rend(), walk.rbegin()));
  EXPECT_EQ(testing::Sha1Hex(Joined(walk)), t.Sha1Order);
}

// ---------------------------------------------------------------------------
// Files written by other programs

class ApiFixture : public ::testing::TestWithParam<FixtureFile> {};

TEST_P(ApiFixture, OpensWalksAndSeeksEveryTagWithoutWriting) {
  const FixtureIndex* x = testing::FindFixtureIndex(GetParam());
  if (x == nullptr) GTEST_SKIP() << "not in its manifest";
  const std::string path = x->IndexFile.string();
  const std::string before = testing::Sha1Hex(testing::ReadBytes(path));
  {
    OpenOptions options;
    if (!x->TableFile.empty() && std::filesystem::exists(x->TableFile))
      options.Table = x->TableFile.string();
    auto opened = Index::Open(path, options);
    ASSERT_TRUE(opened.Ok()) << opened.GetError().Line;
    Index& index = *opened.Value();
    ASSERT_EQ(index.Tags().size(), x->Tags.size());

    for (const FixtureTag& t : x->Tags) {
      SCOPED_TRACE(t.Name);
      // An NTX or NDX file holds one tag, named by its readers after the file.
      Tag* tag = x->Tags.size() == 1 ? index.Tags()[0] : index.FindTag(t.Name);
      ASSERT_NE(tag, nullptr);
      EXPECT_EQ(Compact(tag->KeyExpr()), Compact(t.KeyExpr));
      if (t.Binary) {
        // A bitmap tag holds no key order: the walk is refused as an error.
        try {
          Walk(*tag, false);
          ADD_FAILURE() << "a binary tag was walked";
        } catch (const api::Exception& e) {
          EXPECT_EQ(e.GetError().Code, kErrBadDefinition);
        }
        continue;
      }
      std::vector<int32_t> forward = Walk(*tag, false);
      ExpectOrder(t, forward);
      auto checked = tag->Check();
      ASSERT_TRUE(checked.Ok()) << checked.GetError().Line;
      EXPECT_EQ(checked.Value().Keys, static_cast<int64_t>(forward.size()));
      std::vector<int32_t> backward = Walk(*tag, true);
      std::reverse(backward.begin(), backward.end());
      EXPECT_EQ(backward, forward);

      // Every character key is found again, at the first entry that holds it
      // (keys of other collations than the machine's are weights, not text).
      bool machineText = tag->Kind() == KeyKind::Text && !t.NullableKey &&
                         (t.Collation.empty() || t.Collation == "MACHINE");
      if (machineText && !forward.empty()) {
        std::vector<Entry> entries;
        for (const Entry& e : tag->Entries()) entries.push_back(e);
        for (size_t i = 0; i < entries.size(); i += std::max<size_t>(1, entries.size() / 50)) {
          size_t first = i;
          while (first > 0 && entries[first - 1].Key == entries[i].Key) --first;
          // A shorter key that is a prefix of this one comes before it and
          // matches too.
          if (entries[i].Key.empty() || entries[i].Decoded.Kind != KeyKind::Text) continue;
          auto found = tag->Seek(entries[i].Decoded.Text);  // UTF-8 back to the code page
          ASSERT_TRUE(found.Ok()) << found.GetError().Line;
          ASSERT_TRUE(found.Value().has_value()) << "key " << i << " not found";
          size_t at =
              std::find_if(entries.begin(), entries.end(),
                           [&](const Entry& e) {
                             return e.Key.compare(0, entries[i].Key.size(), entries[i].Key) == 0;
                           }) -
              entries.begin();
          if (!t.Descending) {
            EXPECT_EQ(*found.Value(), entries[std::min(first, at)].RecNo);
          }
        }
      }
    }
  }
  // The trees Harbour and xBase64 wrote are sound.
  if (x->Set == "peer") {
    auto alone = Index::Open(path);
    ASSERT_TRUE(alone.Ok()) << alone.GetError().Line;
    for (Tag* tag : alone.Value()->Tags()) {
      auto checked = tag->Check();
      ASSERT_TRUE(checked.Ok()) << checked.GetError().Line;
      EXPECT_TRUE(checked.Value().Sound()) << checked.Value().Findings[0];
      EXPECT_FALSE(checked.Value().Compared);
    }
  }
  EXPECT_EQ(testing::Sha1Hex(testing::ReadBytes(path)), before) << "a read-only open wrote";
}

INSTANTIATE_TEST_SUITE_P(Fixtures, ApiFixture, ::testing::ValuesIn(testing::FixtureFiles()),
                         [](const ::testing::TestParamInfo<FixtureFile>& info) {
                           std::string name =
                               info.param.Set + "_" + info.param.Path.filename().string();
                           for (char& c : name)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return name;
                         });

// ---------------------------------------------------------------------------
// Files the API builds

// Another program's open of a file: its share mode, for the object's life,
// taken through the platform layer.
class OtherOpen {
 public:
  OtherOpen(const std::string& path, bool exclusive) {
    handle_ = Env().OpenFile(path, kAccessReadWrite | (exclusive ? kShareDenyAll : kShareDenyNone));
    held_ = handle_ > 0 && Env().ShareFile(handle_, exclusive) == 0;
  }
  ~OtherOpen() {
    if (handle_ > 0) Env().Close(handle_);
  }
  OtherOpen(const OtherOpen&) = delete;
  OtherOpen& operator=(const OtherOpen&) = delete;
  bool held() const { return held_; }

 private:
  int32_t handle_ = -1;
  bool held_ = false;
};

// A table of names, amounts and dates; record r has the values of row r-1.
struct Row {
  const char* Name;
  const char* Amount;
  const char* Born;
};
const std::vector<Row> kRows = {
    {"Novak", "12.50", "19991231"}, {"Adams", "-3.25", "20010101"}, {"Zimmer", "100", "19500615"},
    {"Brown", "0", "19991231"},     {"Adams", "7.75", "19800229"},  {"Moreau", "-40", "20200101"},
};

std::string WriteTable(const testing::ScratchDir& dir) {
  testing::DbfWriter w;
  w.Field("NAME", 'C', 12).Field("AMOUNT", 'N', 8, 2).Field("BORN", 'D', 8);
  for (const Row& r : kRows) w.Record({r.Name, r.Amount, r.Born});
  std::string path = dir.file("PEOPLE.DBF");
  w.Write(path);
  return path;
}

struct BuildCase {
  const char* Extension;
  bool MultiTag;
};

class ApiBuild : public ::testing::TestWithParam<BuildCase> {};

TEST_P(ApiBuild, BuildsWalksSeeksAndRebuilds) {
  testing::ScratchDir dir(std::string("api-build-") + GetParam().Extension);
  const std::string table = WriteTable(dir);
  const std::string path = dir.file(std::string("PEOPLE.") + GetParam().Extension);

  // Names in order: Adams(2), Adams(5), Brown(4), Moreau(6), Novak(1), Zimmer(3).
  const std::vector<int32_t> byName = {2, 5, 4, 6, 1, 3};
  {
    auto opened = Index::Open(path, {.Table = table, .Create = true});
    ASSERT_TRUE(opened.Ok()) << opened.GetError().Line;
    Index& index = *opened.Value();
    auto built = index.Build({.Name = "NAME", .KeyExpr = "NAME"});
    ASSERT_TRUE(built.Ok()) << built.GetError().Line;
    Tag& tag = *built.Value();
    EXPECT_EQ(Walk(tag, false), byName);
    std::vector<int32_t> reverse(byName.rbegin(), byName.rend());
    EXPECT_EQ(Walk(tag, true), reverse);

    auto found = tag.Seek("Brown");
    ASSERT_TRUE(found.Ok()) << found.GetError().Line;
    EXPECT_EQ(found.Value(), std::optional<int32_t>(4));
    auto prefix = tag.Seek("Ada");
    ASSERT_TRUE(prefix.Ok());
    EXPECT_EQ(prefix.Value(), std::optional<int32_t>(2));
    auto missing = tag.Seek("Quinn");
    ASSERT_TRUE(missing.Ok()) << missing.GetError().Line;
    EXPECT_EQ(missing.Value(), std::nullopt);

    if (GetParam().MultiTag) {
      auto second = index.Build({.Name = "UNAME", .KeyExpr = "UPPER(NAME)", .Unique = true});
      ASSERT_TRUE(second.Ok()) << second.GetError().Line;
      EXPECT_EQ(Walk(*second.Value(), false), (std::vector<int32_t>{2, 4, 6, 1, 3}));
      EXPECT_EQ(index.Tags().size(), 2u);
    }
  }

  // Reopened read-only: the same tags; then rebuilt from the table.
  {
    auto opened = Index::Open(path, {.Table = table});
    ASSERT_TRUE(opened.Ok()) << opened.GetError().Line;
    ASSERT_EQ(opened.Value()->Tags().size(), GetParam().MultiTag ? 2u : 1u);
    EXPECT_EQ(Walk(*opened.Value()->Tags()[0], false), byName);
    const std::string bytes = testing::ReadBytes(path);
    auto refused = opened.Value()->Build({.Name = "AMOUNT", .KeyExpr = "AMOUNT"});
    EXPECT_FALSE(refused.Ok()) << "a tag was built in a file opened read-only";
    EXPECT_FALSE(opened.Value()->Rebuild().Ok()) << "a file opened read-only was rebuilt";
    EXPECT_EQ(testing::ReadBytes(path), bytes);
  }
  {
    auto opened = Index::Open(path, {.Table = table, .Write = true});
    ASSERT_TRUE(opened.Ok()) << opened.GetError().Line;
    api::Result<void> rebuilt = opened.Value()->Rebuild();
    ASSERT_TRUE(rebuilt.Ok()) << rebuilt.GetError().Line;
    EXPECT_EQ(Walk(*opened.Value()->Tags()[0], false), byName);
  }
}

// Memory variables travel with the open index: a FOR over m.LIMIT builds
// with each index's own value, and a name that is none is refused.
TEST_P(ApiBuild, MemoryVariablesOfEachIndex) {
  if (!GetParam().MultiTag) GTEST_SKIP() << "one tag a file";
  testing::ScratchDir dir(std::string("api-vars-") + GetParam().Extension);
  const std::string table = WriteTable(dir);
  for (const auto& [limit, expected] :
       {std::pair<std::string, std::vector<int32_t>>{"0", {5, 1, 3}},
        std::pair<std::string, std::vector<int32_t>>{"10", {1, 3}}}) {
    const std::string path = dir.file("V" + limit + "." + GetParam().Extension);
    api::OpenOptions options{.Table = table, .Create = true};
    options.Settings.Variables["m.limit"] = limit;
    auto opened = Index::Open(path, options);
    ASSERT_TRUE(opened.Ok()) << opened.GetError().Line;
    auto built =
        opened.Value()->Build({.Name = "POS", .KeyExpr = "AMOUNT", .ForExpr = "AMOUNT > m.limit"});
    ASSERT_TRUE(built.Ok()) << built.GetError().Line;
    EXPECT_EQ(Walk(*built.Value(), false), expected) << limit;
  }
  api::OpenOptions bad{.Table = table};
  bad.Settings.Variables["1st"] = "1";
  EXPECT_FALSE(Index::Open(dir.file("V0." + std::string(GetParam().Extension)), bad).Ok());
}

INSTANTIATE_TEST_SUITE_P(Formats, ApiBuild,
                         ::testing::Values(BuildCase{"CDX", true}, BuildCase{"MDX", true},
                                           BuildCase{"NTX", false}, BuildCase{"NDX", false}),
                         [](const ::testing::TestParamInfo<BuildCase>& info) {
                           return std::string(info.param.Extension);
                         });

// Keys decoded as values: numbers and dates in every format's key form.
TEST_P(ApiBuild, DecodesNumbersAndDatesAndChecksThem) {
  testing::ScratchDir dir(std::string("api-values-") + GetParam().Extension);
  const std::string table = WriteTable(dir);
  struct Case {
    const char* Expr;
    KeyKind Kind;
    std::vector<double> Numbers;  // in walk order
    std::vector<std::string> Texts;
  };
  const std::vector<Case> cases = {
      {"AMOUNT", KeyKind::Number, {-40, -3.25, 0, 7.75, 12.5, 100}, {}},
      {"BORN",
       KeyKind::Date,
       {},
       {"1950-06-15", "1980-02-29", "1999-12-31", "1999-12-31", "2001-01-01", "2020-01-01"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Expr);
    const std::string path = dir.file(std::string(c.Expr) + "." + GetParam().Extension);
    auto opened = Index::Open(path, {.Table = table, .Create = true});
    ASSERT_TRUE(opened.Ok()) << opened.GetError().Line;
    auto built = opened.Value()->Build({.Name = c.Expr, .KeyExpr = c.Expr});
    ASSERT_TRUE(built.Ok()) << built.GetError().Line;
    Tag& tag = *built.Value();
    EXPECT_EQ(tag.Kind(), c.Kind);
    std::vector<double> numbers;
    std::vector<std::string> texts;
    for (const Entry& e : tag.Entries()) {
      EXPECT_EQ(e.Decoded.Kind, c.Kind) << e.Decoded.Text;
      numbers.push_back(e.Decoded.Number);
      texts.push_back(e.Decoded.Text);
    }
    if (c.Kind == KeyKind::Number) {
      EXPECT_EQ(numbers, c.Numbers);
    }
    if (c.Kind == KeyKind::Date) {
      EXPECT_EQ(texts, c.Texts);
      EXPECT_EQ(numbers.front(), 2433448);  // 15 June 1950 as a Julian day
    }
    auto checked = tag.Check();
    ASSERT_TRUE(checked.Ok()) << checked.GetError().Line;
    EXPECT_TRUE(checked.Value().Sound()) << checked.Value().Findings[0];
    EXPECT_TRUE(checked.Value().Compared);
    // Values typed as text are sought in the key's own form.
    auto found = tag.Seek(c.Kind == KeyKind::Number ? "7.75" : "1999-12-31");
    ASSERT_TRUE(found.Ok()) << found.GetError().Line;
    EXPECT_EQ(found.Value(), std::optional<int32_t>(c.Kind == KeyKind::Number ? 5 : 1));
    auto wrong = tag.Seek(c.Kind == KeyKind::Number ? "seven" : "1999-13-45");
    EXPECT_FALSE(wrong.Ok());
  }
}

// A tag that no longer matches its table: Check says so, as findings.
TEST_P(ApiBuild, CheckFindsATableThatMovedOn) {
  testing::ScratchDir dir(std::string("api-stale-") + GetParam().Extension);
  const std::string table = WriteTable(dir);
  const std::string path = dir.file(std::string("P.") + GetParam().Extension);
  {
    auto opened = Index::Open(path, {.Table = table, .Create = true});
    ASSERT_TRUE(opened.Ok()) << opened.GetError().Line;
    ASSERT_TRUE(opened.Value()->Build({.Name = "NAME", .KeyExpr = "NAME"}).Ok());
  }
  testing::DbfWriter w;
  w.Field("NAME", 'C', 12).Field("AMOUNT", 'N', 8, 2).Field("BORN", 'D', 8);
  for (const Row& r : kRows)
    w.Record({r.Name == std::string("Brown") ? "Green" : r.Name, r.Amount, r.Born});
  w.Write(table);

  auto opened = Index::Open(path, {.Table = table});
  ASSERT_TRUE(opened.Ok()) << opened.GetError().Line;
  auto checked = opened.Value()->Tags()[0]->Check();
  ASSERT_TRUE(checked.Ok()) << checked.GetError().Line;
  EXPECT_FALSE(checked.Value().Sound());
  EXPECT_TRUE(checked.Value().Compared);
  // Without the table the tree alone is sound.
  auto alone = Index::Open(path);
  ASSERT_TRUE(alone.Ok());
  auto tree = alone.Value()->Tags()[0]->Check();
  ASSERT_TRUE(tree.Ok());
  EXPECT_TRUE(tree.Value().Sound()) << tree.Value().Findings[0];
  EXPECT_FALSE(tree.Value().Compared);
}

// A table without the key's field: the check notes that it could not
// compare rather than reporting damage.
TEST_P(ApiBuild, AnExpressionTheTableCannotEvaluateIsNotedNotFound) {
  testing::ScratchDir dir(std::string("api-nofield-") + GetParam().Extension);
  const std::string table = WriteTable(dir);
  const std::string path = dir.file(std::string("P.") + GetParam().Extension);
  {
    auto opened = Index::Open(path, {.Table = table, .Create = true});
    ASSERT_TRUE(opened.Ok()) << opened.GetError().Line;
    ASSERT_TRUE(opened.Value()->Build({.Name = "NAME", .KeyExpr = "UPPER(NAME)"}).Ok());
  }
  testing::DbfWriter w;
  w.Field("CITY", 'C', 12);
  for (size_t i = 0; i < kRows.size(); ++i) w.Record({"Lyon"});
  const std::string other = dir.file("OTHER.DBF");
  w.Write(other);

  auto opened = Index::Open(path, {.Table = other});
  ASSERT_TRUE(opened.Ok()) << opened.GetError().Line;
  // Formats that evaluate the key on opening (to learn its type) warn then.
  for (const api::Error& e : opened.Value()->Warnings()) EXPECT_EQ(e.Code, kErrExpression);
  if (GetParam().Extension != std::string("MDX")) {
    EXPECT_FALSE(opened.Value()->Warnings().empty());
  }
  auto checked = opened.Value()->Tags()[0]->Check();
  ASSERT_TRUE(checked.Ok()) << checked.GetError().Line;
  EXPECT_TRUE(checked.Value().Sound()) << checked.Value().Findings[0];
  EXPECT_FALSE(checked.Value().Compared);
  EXPECT_FALSE(checked.Value().Notes.empty());
}

// ---------------------------------------------------------------------------
// Failures come back to the caller

// The host's own handler is an ErrorCapture: the library reports through its
// results, never through the handler, and leaves the handler in place.

TEST(ApiErrors, MissingAndMisnamedFilesAreErrors) {
  testing::ScratchDir dir("api-missing");
  testing::ErrorCapture host;
  auto missing = Index::Open(dir.file("NONE.CDX"));
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(missing.GetError().Code, 2);
  EXPECT_EQ(missing.GetError().SubCode, kSubOpen);
  EXPECT_NE(missing.GetError().Line.find("Ordix Error 2, SubCode 1107"), std::string::npos);
  EXPECT_THROW(missing.Value(), api::Exception);

  auto misnamed = Index::Open(dir.file("TABLE.DBF"));
  ASSERT_FALSE(misnamed.Ok());
  EXPECT_EQ(misnamed.GetError().Code, 0);

  auto noTable = Index::Open(dir.file("X.NTX"), {.Table = dir.file("NONE.DBF"), .Create = true});
  ASSERT_FALSE(noTable.Ok());
  EXPECT_EQ(noTable.GetError().Code, 2);
  EXPECT_FALSE(std::filesystem::exists(dir.file("X.NTX")));

  // The host's handler saw none of it, and is in place again afterwards.
  EXPECT_TRUE(host.Empty());
  ReportError(1, 2, "after");
  EXPECT_EQ(host.reports.size(), 1u);
}

// Writing an index takes the command line's lock policy: an index that
// names the table's own file (the same name, a hard link) is refused with
// its message and the table is left as it was; replacing an existing index
// needs exclusive use of its table, creating a new one does not.
TEST(ApiErrors, TheIndexPolicyOfTheCommandLine) {
  testing::ScratchDir dir("api-build-open");
  const std::string table = WriteTable(dir);
  const std::string bytes = testing::ReadBytes(table);
  const std::string sameName = dir.file("TABLE.NTX");
  std::filesystem::copy_file(table, sameName);
  const std::string link = dir.file("LINKED.NTX");
  std::filesystem::create_hard_link(table, link);
  for (const std::string& path : {sameName, link}) {
    const std::string tablePath = path == link ? table : sameName;
    for (const OpenOptions& options : {OpenOptions{.Table = tablePath, .Create = true},
                                       OpenOptions{.Table = tablePath, .Write = true}}) {
      auto opened = Index::Open(path, options);
      ASSERT_FALSE(opened.Ok()) << path;
      EXPECT_EQ(opened.GetError().Line, path + ": names the same file as the table " + tablePath);
      EXPECT_EQ(testing::ReadBytes(tablePath), bytes);
    }
  }

  const std::string path = dir.file("PEOPLE.NTX");
  {
    // Another program has the table open: a new index is made beside it.
    OtherOpen other(table, false);
    ASSERT_TRUE(other.held());
    auto created = Index::Open(path, {.Table = table, .Create = true});
    ASSERT_TRUE(created.Ok()) << created.GetError().Line;
    ASSERT_TRUE(created.Value()->Build({.Name = "NAME", .KeyExpr = "NAME"}).Ok());
  }
  const std::string built = testing::ReadBytes(path);
  {
    OtherOpen other(table, false);
    ASSERT_TRUE(other.held());
    for (const OpenOptions& options : {OpenOptions{.Table = table, .Create = true},
                                       OpenOptions{.Table = table, .Write = true}}) {
      auto refused = Index::Open(path, options);
      ASSERT_FALSE(refused.Ok());
      EXPECT_EQ(refused.GetError().Code, 32) << refused.GetError().Line;
      EXPECT_EQ(refused.GetError().SubCode, kSubInUse) << refused.GetError().Line;
    }
    EXPECT_TRUE(Index::Open(path, {.Table = table}).Ok());
  }
  {
    // Another program has the index open: it is not replaced under it.
    OtherOpen other(path, false);
    ASSERT_TRUE(other.held());
    auto refused = Index::Open(path, {.Table = table, .Create = true});
    ASSERT_FALSE(refused.Ok());
    EXPECT_EQ(refused.GetError().SubCode, kSubInUse) << refused.GetError().Line;
  }
  EXPECT_EQ(testing::ReadBytes(path), built);
  EXPECT_EQ(testing::ReadBytes(table), bytes);
  auto rebuilt = Index::Open(path, {.Table = table, .Write = true});
  ASSERT_TRUE(rebuilt.Ok()) << rebuilt.GetError().Line;
  EXPECT_TRUE(rebuilt.Value()->Rebuild().Ok());
}

TEST(ApiErrors, ABadExpressionIsAnErrorAndTheFileGoesOn) {
  testing::ScratchDir dir("api-expr");
  const std::string table = WriteTable(dir);
  testing::ErrorCapture host;
  for (const char* ext : {"CDX", "MDX", "NTX", "NDX"}) {
    SCOPED_TRACE(ext);
    auto opened = Index::Open(dir.file(std::string("P.") + ext), {.Table = table, .Create = true});
    ASSERT_TRUE(opened.Ok()) << opened.GetError().Line;
    for (const char* expr : {"NOSUCHFIELD", "UPPER(NAME"}) {
      SCOPED_TRACE(expr);
      auto built = opened.Value()->Build({.Name = "BAD", .KeyExpr = expr});
      ASSERT_FALSE(built.Ok());
      EXPECT_EQ(built.GetError().Code, kErrExpression) << built.GetError().Line;
      EXPECT_EQ(built.GetError().SubCode, kSubExpression);
    }
    // The same index still takes a good tag.
    auto good = opened.Value()->Build({.Name = "NAME", .KeyExpr = "NAME"});
    ASSERT_TRUE(good.Ok()) << good.GetError().Line;
    EXPECT_EQ(Walk(*good.Value(), false).size(), kRows.size());
  }
  EXPECT_TRUE(host.Empty());
}

// A copy of a built file with one page overwritten by garbage: the damage
// comes back as 1020 from the open or the walk, never as a halt.
TEST(ApiErrors, ADamagedFileIsAnError) {
  testing::ScratchDir dir("api-damage");
  const std::string table = WriteTable(dir);
  testing::ErrorCapture host;
  for (const char* ext : {"CDX", "MDX", "NTX", "NDX"}) {
    SCOPED_TRACE(ext);
    const std::string path = dir.file(std::string("P.") + ext);
    {
      auto opened = Index::Open(path, {.Table = table, .Create = true});
      ASSERT_TRUE(opened.Ok()) << opened.GetError().Line;
      ASSERT_TRUE(opened.Value()->Build({.Name = "NAME", .KeyExpr = "NAME"}).Ok());
    }
    std::string bytes = testing::ReadBytes(path);
    ASSERT_GE(bytes.size(), 1024u);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xE7 ^ (i * 31));
    testing::WriteBytes(path, bytes);

    auto opened = Index::Open(path);
    std::optional<api::Error> error;
    if (!opened.Ok()) {
      error = opened.GetError();
    } else {
      try {
        for (Tag* tag : opened.Value()->Tags()) Walk(*tag, false);
      } catch (const api::Exception& e) {
        error = e.GetError();
      }
    }
    ASSERT_TRUE(error.has_value()) << "garbage read as an index";
    EXPECT_EQ(error->Code, kErrDamagedIndex) << error->Line;
  }
  EXPECT_TRUE(host.Empty());
}

// A rebuild that meets an error changes nothing: here, on one record, a key
// longer than any key text.
TEST(ApiRebuild, AnErrorOnTheWayLeavesTheFileAsItWas) {
  testing::ScratchDir dir("api-rebuild-error");
  const std::string table = dir.file("T.dbf"), path = dir.file("T.ntx");
  testing::DbfWriter plain;
  plain.Field("NAME", 'C', 10).Field("N", 'N', 6);
  for (int i = 1; i <= 20; ++i) plain.Record({"P" + std::to_string(i), "1"});
  plain.Write(table);
  {
    auto created = Index::Open(path, {.Table = table, .Write = true, .Create = true});
    ASSERT_TRUE(created.Ok()) << created.GetError().Line;
    auto tag = created.Value()->Build({.Name = "K", .KeyExpr = "NAME+REPLICATE('x', N)"});
    ASSERT_TRUE(tag.Ok()) << tag.GetError().Line;
  }
  const std::string bytes = testing::ReadBytes(path);
  testing::DbfWriter bad;
  bad.Field("NAME", 'C', 10).Field("N", 'N', 6);
  for (int i = 1; i <= 20; ++i) bad.Record({"P" + std::to_string(i), i == 7 ? "300" : "1"});
  bad.Write(table);
  auto opened = Index::Open(path, {.Table = table, .Write = true});
  ASSERT_TRUE(opened.Ok()) << opened.GetError().Line;
  api::Result<void> rebuilt = opened.Value()->Rebuild();
  EXPECT_FALSE(rebuilt.Ok());
  EXPECT_EQ(rebuilt.GetError().Code, kErrExpression) << rebuilt.GetError().Line;
  EXPECT_TRUE(testing::ReadBytes(path) == bytes);
}

}  // namespace
}  // namespace keyscope
