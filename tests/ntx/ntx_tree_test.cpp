// Growing NTX trees key by key: page splits at every level, a moving root,
// the order kept across re-opening, and the header fields that must survive.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "ntx/ntx_support.h"
#include "support/manifest.h"
#include "support/tree_harness.h"

namespace keyscope::testing {
namespace {

class NtxTreeTest : public NtxTest {};

int PathDepth(TIndexTag& tag) {
  tag.Reset(false);
  int depth = 0;
  for (TIndexNode* n = tag.Root.get(); n != nullptr; n = n->Child.get()) ++depth;
  return depth;
}

std::string RandomKey(std::mt19937& rng, const std::string& alphabet, size_t minLen,
                      size_t maxLen) {
  std::uniform_int_distribution<size_t> len(minLen, maxLen);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string key(len(rng), ' ');
  for (char& c : key) c = alphabet[pick(rng)];
  return key;
}

std::unique_ptr<TNtxFile> NewFile(const std::string& path) {
  auto file = TNtxFile::Init(nullptr, path, 15);
  if (file == nullptr) return nullptr;
  if (file->AddTag("", "CODE", "", true, false) == nullptr) return nullptr;
  return file;
}

// With no owner table the key is the order name padded to 10 characters:
// key length 10, 50 items per page.
TEST_F(NtxTreeTest, FreshFileHasTheCapacityOfItsKeyLength) {
  ScratchDir dir("ntx-fresh");
  auto file = NewFile(dir.file("codes.ntx"));
  ASSERT_NE(file, nullptr) << ReportText();
  TNtxTag& tag = *file->Tag();
  EXPECT_EQ(tag.KeyLength, 10);
  EXPECT_EQ(tag.EntrySize, 18);
  EXPECT_EQ(tag.MaxKeys, 50);
  EXPECT_EQ(tag.MinKeys, 25);
  EXPECT_EQ(NtxHalfPage(100), 4);
  EXPECT_EQ(tag.TagName, "CODES");
  file.reset();
  std::string bytes = ReadBytes(dir.file("codes.ntx"));
  ASSERT_EQ(bytes.size(), 2048u);
  EXPECT_EQ(Le16(bytes, 0), 6u);
  EXPECT_EQ(Le32(bytes, 4), 1024u);
  EXPECT_EQ(bytes.substr(22, 5), std::string("CODE\0", 5));
  EXPECT_EQ(bytes.substr(1024), std::string(1024, '\0'));  // the empty root leaf

  // Without an extension the lower-case file is found when only it exists.
  auto again = TNtxFile::Init(nullptr, dir.file("codes"), 0);
  ASSERT_NE(again, nullptr);
  again.reset();
  auto quoted = TNtxFile::Init(nullptr, " \"" + dir.file("codes.ntx") + "\" ", 0);
  ASSERT_NE(quoted, nullptr);
  EXPECT_TRUE(Walk(*quoted->Tag(), true).empty());
  EXPECT_TRUE(reports.empty()) << ReportText();
}

TEST_F(NtxTreeTest, NameWithoutExtensionGetsNtx) {
  ScratchDir dir("ntx-ext");
  auto made = TNtxFile::Init(nullptr, dir.file("CUSTNAME"), 15);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->FileName, dir.file("CUSTNAME.NTX"));
  ASSERT_NE(made->AddTag("", "NAME", "", true, false), nullptr);
  made.reset();
  auto file = TNtxFile::Init(nullptr, dir.file("CUSTNAME"), 0);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->Tag()->TagName, "CUSTNAME");
  EXPECT_EQ(file->Tag()->KeyExpr, "NAME");
  EXPECT_TRUE(file->Tag()->ForExpr.empty());
}

// The rightmost leaf of 51 entries: entries 1 to 25 go to a new page, entry
// 26 moves up as the separator, 27 to 51 stay on the leaf's page.
TEST_F(NtxTreeTest, RightmostLeafSplitsInHalvesAroundTheSeparator) {
  ScratchDir dir("ntx-split");
  std::string path = dir.file("split.ntx");
  {
    auto file = NewFile(path);
    ASSERT_NE(file, nullptr);
    for (int i = 1; i <= 51; ++i) {
      char key[8];
      std::snprintf(key, sizeof key, "K%02d", i);
      // Aux 0: the record number of a key moving up must still survive.
      ASSERT_TRUE(file->Tag()->AddKey(key, i, 0));
    }
    std::vector<Entry> walk = Walk(*file->Tag(), true);
    ASSERT_EQ(walk.size(), 51u);
    for (int i = 0; i < 51; ++i) EXPECT_EQ(walk[static_cast<size_t>(i)].recNo, i + 1);
  }
  std::string b = ReadBytes(path);
  ASSERT_EQ(b.size(), 4 * 1024u);
  const size_t lower = 2048, leaf = 1024, root = 3072;
  EXPECT_EQ(Le32(b, 4), root);
  auto item = [&](size_t page, int k) { return page + Le16(b, page + 2 + 2 * k); };
  EXPECT_EQ(Le16(b, lower), 25u);
  EXPECT_EQ(b.substr(item(lower, 0) + 8, 10), "K01       ");
  EXPECT_EQ(b.substr(item(lower, 24) + 8, 3), "K25");
  EXPECT_EQ(Le16(b, leaf), 25u);
  EXPECT_EQ(b.substr(item(leaf, 0) + 8, 3), "K27");
  EXPECT_EQ(b.substr(item(leaf, 24) + 8, 3), "K51");
  EXPECT_EQ(Le32(b, item(leaf, 24)), 0u);  // leaf: no child
  EXPECT_EQ(Le16(b, root), 1u);
  EXPECT_EQ(Le32(b, item(root, 0)), lower);
  EXPECT_EQ(Le32(b, item(root, 0) + 4), 26u);
  EXPECT_EQ(b.substr(item(root, 0) + 8, 10), "K26       ");
  EXPECT_EQ(Le32(b, item(root, 1)), leaf);  // the rightmost child
  EXPECT_EQ(Le32(b, item(root, 1) + 4), 0u);

  auto file = TNtxFile::Init(nullptr, path, 0);
  ASSERT_NE(file, nullptr);
  std::vector<Entry> walk = Walk(*file->Tag(), true);
  ASSERT_EQ(walk.size(), 51u);
  EXPECT_EQ(walk[25].key, "K26");
  EXPECT_EQ(walk[25].recNo, 26);
  EXPECT_EQ(file->Tag()->Seek("K26"), 26);
  EXPECT_EQ(file->Tag()->Seek("K27"), 27);
  EXPECT_EQ(file->Tag()->Seek("K25"), 25);
}

// Many equal keys and short keys that are prefixes of others, inserted in
// random order, against the sorted model; then re-opened.
TEST_F(NtxTreeTest, RandomInsertsMatchASortedModel) {
  ScratchDir dir("ntx-random");
  std::string path = dir.file("random.ntx");
  std::mt19937 rng(12345);
  auto file = NewFile(path);
  ASSERT_NE(file, nullptr);
  TreeHarness harness(*file->Tag());
  for (int i = 1; i <= 4000; ++i) {
    harness.Insert(RandomKey(rng, "ABC", 1, 6), i, i);
    if (HasFatalFailure()) return;
  }
  harness.CheckWalks();
  EXPECT_GE(PathDepth(*file->Tag()), 3);
  file.reset();
  file = TNtxFile::Init(nullptr, path, 0);
  ASSERT_NE(file, nullptr);
  TNtxTag& tag = *file->Tag();
  harness.Rebind(tag);
  harness.CheckWalks();
  const std::vector<ModelEntry>& model = harness.Model();
  for (size_t i = 0; i < model.size(); i += 37) {
    EXPECT_EQ(tag.Seek(model[i].Key, model[i].RecNo), model[i].RecNo) << i;
  }
  ExactMatch = true;
  EXPECT_EQ(tag.Seek("ABCABCA"), 0);  // longer than any key: not found
  ExactMatch = false;
  EXPECT_TRUE(reports.empty()) << ReportText();
}

// A descending file keeps its keys from high to low; a new key equal to
// others goes before them.
TEST_F(NtxTreeTest, DescendingFileStaysDescending) {
  KEYSCOPE_REQUIRE_FIXTURES();
  ScratchDir dir("ntx-desc");
  std::string path = dir.file("a_nm_desc.ntx");
  CopyFixture(FixtureDir() / "peer" / "a_nm_desc.ntx", path);
  std::mt19937 rng(99);
  auto file = TNtxFile::Init(nullptr, path, 2);
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(file->Tag()->Descending);
  TreeHarness harness(*file->Tag());
  harness.Adopt();
  const std::vector<ModelEntry> initial = harness.Logical();
  ASSERT_FALSE(initial.empty());
  for (int i = 0; i < 3000; ++i) {
    int32_t rec = 3001 + i;
    std::string key = i % 10 == 0 ? initial[static_cast<size_t>(i) % initial.size()].Key
                                  : TrimBlanks(RandomKey(rng, "ABMZ ", 1, 12));
    harness.Insert(key, rec, rec);
    if (HasFatalFailure()) return;
  }
  file.reset();
  file = TNtxFile::Init(nullptr, path, 0);
  ASSERT_NE(file, nullptr);
  EXPECT_TRUE(file->Tag()->Descending);
  harness.Rebind(*file->Tag());
  harness.CheckWalks();
  const std::vector<ModelEntry>& model = harness.Model();
  for (size_t i = 0; i < model.size(); i += 101) {
    EXPECT_EQ(file->Tag()->Seek(model[i].Key, model[i].RecNo), model[i].RecNo) << i;
  }
  std::string b = ReadBytes(path);
  EXPECT_EQ(b[280], 1);
  EXPECT_EQ(b[279], 0);
  EXPECT_TRUE(reports.empty()) << ReportText();
}

// A header rewritten after the root moved keeps the FOR expression, the
// format mark 7 and the order name another program stored.
TEST_F(NtxTreeTest, RewrittenHeaderKeepsForExpressionAndOrderName) {
  KEYSCOPE_REQUIRE_FIXTURES();
  ScratchDir dir("ntx-for");
  std::string path = dir.file("a_nm_for.ntx");
  CopyFixture(FixtureDir() / "peer" / "a_nm_for.ntx", path);
  const std::string before = ReadBytes(path);
  {
    auto file = TNtxFile::Init(nullptr, path, 2);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->Tag()->ForExpr, "AMOUNT > 100");
    for (int i = 0; i < 12000; ++i) {
      ASSERT_TRUE(file->Tag()->AddKey("ZZ" + std::to_string(i), 5000 + i, 5000 + i));
    }
  }
  const std::string after = ReadBytes(path);
  EXPECT_NE(Le32(after, 4), Le32(before, 4));  // the root moved
  EXPECT_EQ(Le16(after, 0), 7u);
  EXPECT_GT(Le16(after, 2), Le16(before, 2));  // the update counter
  EXPECT_EQ(after.substr(12, 270), before.substr(12, 270));
  EXPECT_EQ(after.substr(282, 1024 - 282), before.substr(282, 1024 - 282));
  auto file = TNtxFile::Init(nullptr, path, 0);
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->Tag()->ForExpr, "AMOUNT > 100");
  EXPECT_EQ(Walk(*file->Tag(), true).size(), 1399u + 12000u);
}

TEST_F(NtxTreeTest, UniqueTagRefusesAKeyItHolds) {
  KEYSCOPE_REQUIRE_FIXTURES();
  ScratchDir dir("ntx-unique");
  std::string path = dir.file("a_nm_uniq.ntx");
  CopyFixture(FixtureDir() / "peer" / "a_nm_uniq.ntx", path);
  auto file = TNtxFile::Init(nullptr, path, 2);
  ASSERT_NE(file, nullptr);
  TNtxTag& tag = *file->Tag();
  ASSERT_TRUE(tag.Unique);
  std::vector<Entry> walk = Walk(tag, true);
  ASSERT_EQ(walk.size(), 25u);
  EXPECT_FALSE(tag.AddKey("Berlin", 3000, 3000));
  EXPECT_FALSE(tag.AddKey(walk.back().key, 3001, 3001));
  EXPECT_TRUE(tag.AddKey("\xFEnd", 3002, 3002));
  std::vector<Entry> now = Walk(tag, true);
  ASSERT_EQ(now.size(), 26u);
  EXPECT_EQ(now.back().key, "\xFEnd");
  EXPECT_TRUE(reports.empty()) << ReportText();
}

TEST_F(NtxTreeTest, ZapLeavesHeaderAndEmptyRoot) {
  ScratchDir dir("ntx-zap");
  std::string path = dir.file("zap.ntx");
  auto file = NewFile(path);
  ASSERT_NE(file, nullptr);
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(file->Tag()->AddKey(std::to_string(i), i + 1, 0));
  ASSERT_GT(ReadBytes(path).size(), 4096u);
  ASSERT_TRUE(file->Zap());
  EXPECT_EQ(std::filesystem::file_size(path), 2048u);
  EXPECT_TRUE(Walk(*file->Tag(), true).empty());
  std::string b = ReadBytes(path);
  EXPECT_EQ(Le32(b, 4), 1024u);
  EXPECT_EQ(b.substr(1024), std::string(1024, '\0'));
  // The tree grows again from the empty root.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(file->Tag()->AddKey(std::to_string(i), i + 1, 0));
  EXPECT_EQ(Walk(*file->Tag(), true).size(), 200u);
  EXPECT_TRUE(reports.empty()) << ReportText();
}

// A definition the format cannot hold is refused before anything is written.
TEST_F(NtxTreeTest, DefinitionsTheFormatCannotHoldAreRefused) {
  ScratchDir dir("ntx-define");
  struct Case {
    const char* label;
    std::string keyExpr, forExpr, sample;
    int16_t subCode;
    std::string named;  // the expression at fault
  };
  const std::vector<Case> cases = {
      {"key expression of 256 characters", std::string(256, 'A'), "", "KEY", kSubNtxDefExpr,
       std::string(256, 'A')},
      {"FOR expression of 256 characters", "NAME", std::string(256, 'X'), "KEY", kSubNtxDefExpr,
       std::string(256, 'X')},
      {"empty key", "NAME", "", "", kSubExpression, "NAME"},
      {"key of 256 characters", "NAME", "", std::string(256, 'k'), kSubExpression, "NAME"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    reports.clear();
    std::string path = dir.file("def.ntx");
    ScriptTable table(dir.file("def.dbf"));
    table.Sample = c.sample;
    auto file = TNtxFile::Init(&table, path, 15);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->AddTag("", c.keyExpr, c.forExpr, true, false), nullptr);
    EXPECT_EQ(file->TagCount(), 0);
    // A key the format cannot hold is the expression's fault.
    const int16_t code = c.subCode == kSubExpression ? kErrExpression : kErrBadDefinition;
    EXPECT_TRUE(Reported(code, c.subCode)) << ReportText();
    EXPECT_EQ(reports.at(0).name, c.named);
    file.reset();
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
  }
  // A file holds one order.
  reports.clear();
  auto file = NewFile(dir.file("one.ntx"));
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->AddTag("", "OTHER", "", true, false), nullptr);
  EXPECT_TRUE(Reported(kErrBadDefinition, kSubNtxDefOneTag));
}

// The stored text of numbers, as the peer program wrote it.
TEST_F(NtxTreeTest, NumericKeysTakeTheStoredFormOfThePeerFiles) {
  KEYSCOPE_REQUIRE_FIXTURES();
  int checked = 0;
  for (const FixtureIndex& index : HarbourIndexes()) {
    if (index.Format != "NTX" || index.Tags.empty() || index.Tags[0].KeyType != 'N') continue;
    auto file = TNtxFile::Init(nullptr, index.IndexFile.string(), 0);
    ASSERT_NE(file, nullptr);
    TNtxTag& tag = *file->Tag();
    tag.KeyType = 'N';
    for (const FixtureTag::KeySample& k : index.Tags[0].Keys) {
      EXPECT_EQ(tag.EncodeKey(k.Value), k.Bytes) << k.Value;
      // A key in stored form stays as it is.
      EXPECT_EQ(tag.EncodeKey(k.Bytes), k.Bytes);
      ++checked;
    }
  }
  EXPECT_GT(checked, 100);
}

TEST_F(NtxTreeTest, EncodeKeyByType) {
  ScratchDir dir("ntx-encode");
  auto file = NewFile(dir.file("enc.ntx"));
  ASSERT_NE(file, nullptr);
  TNtxTag& tag = *file->Tag();
  struct Case {
    char type;
    int16_t length, decimals;
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {'N', 8, 2, "12.5", "00012.50"},
      {'N', 6, 0, "-3", ",,,,,)"},
      {'N', 10, 2, "     -0.75", ",,,,,,,.%'"},
      {'N', 6, 0, "", "000000"},
      {'N', 6, 0, "abc", "000000"},
      {'N', 5, 0, "123456", "99999"},  // too wide: the largest the key holds
      {'N', 5, 0, "-123456", "#####"},
      {'N', 6, 2, "-0.001", "000.00"},  // rounds to zero: no negative zero
      {'N', 6, 2, "2.345", "002.35"},   // rounded half away from zero
      {'N', 6, 2, "9.995", "010.00"},
      {'N', 5, 1, ".5", "000.5"},
      {'N', 4, 0, "+7", "0007"},
      {'N', 4, 0, "1.2.3", "0000"},
      {'F', 8, 3, "  1.5", "0001.500"},
      {'D', 8, 0, "19991231", "19991231"},
      {'D', 8, 0, "        ", ""},         // the blank date
      {'D', 8, 0, "2451545", "20000101"},  // a day number
      {'D', 8, 0, "-4", "00000000"},
      {'C', 5, 0, "AB   ", "AB"},
      {'C', 5, 0, "ABCDEFG", "ABCDE"},  // cut to the key length
      {'C', 5, 0, std::string("A\0B  ", 5), std::string("A\0B", 3)},
  };
  for (const Case& c : cases) {
    tag.KeyType = c.type;
    tag.KeyLength = c.length;
    tag.KeyDecimals = c.decimals;
    EXPECT_EQ(tag.EncodeKey(c.in), c.out) << c.type << " '" << c.in << "'";
  }
  // Negative numbers sort below positive ones, larger magnitudes first.
  tag.KeyType = 'N';
  tag.KeyLength = 8;
  tag.KeyDecimals = 2;
  std::vector<std::string> values = {"-1000", "-99.99", "-1", "-0.01", "0", "0.01", "5", "12.5"};
  for (size_t i = 1; i < values.size(); ++i) {
    EXPECT_LT(tag.EncodeKey(values[i - 1]), tag.EncodeKey(values[i])) << values[i];
  }
}

}  // namespace
}  // namespace keyscope::testing
