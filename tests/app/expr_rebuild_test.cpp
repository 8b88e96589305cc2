// Indexes rebuilt from their tables reproduce the files other programs
// wrote: every tag of the Harbour-written expression set, built anew with
// `keyscope index` under the set's settings, has Harbour's key length, key
// type, record order and key bytes; and `reindex` of a copy of each real
// file reproduces the record order of every tag that is in step with its
// table.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/run_cli.h"
#include "support/fixtures.h"
#include "support/json.h"

namespace keyscope::testing {
namespace {

namespace fs = std::filesystem;

// The command-line settings that reproduce a set's SET DATE, SET CENTURY,
// SET EPOCH, SET DECIMALS and SET EXACT.
std::vector<std::string> SettingArgs(const Json& settings) {
  std::string picture = settings["date_format"].text;
  const bool fourDigits = picture.find("yyyy") != std::string::npos;
  std::string shortPicture = picture;
  if (fourDigits) shortPicture.replace(shortPicture.find("yyyy"), 4, "yy");
  struct Named {
    const char* picture;
    const char* name;
  } names[] = {{"mm/dd/yy", "american"}, {"yy.mm.dd", "ansi"},    {"dd/mm/yy", "british"},
               {"dd.mm.yy", "german"},   {"dd-mm-yy", "italian"}, {"yy/mm/dd", "japan"},
               {"mm-dd-yy", "usa"}};
  std::vector<std::string> args;
  for (const Named& n : names)
    if (shortPicture == n.picture) args = {"--date", n.name};
  if (fourDigits || settings["century"].boolean) args.push_back("--century");
  if (settings.Has("epoch"))
    args.insert(args.end(), {"--epoch", std::to_string(settings["epoch"].Int())});
  if (settings.Has("decimals"))
    args.insert(args.end(), {"--decimals", std::to_string(settings["decimals"].Int())});
  if (settings["exact"].boolean) args.push_back("--exact");
  return args;
}

struct Walk {
  bool ok = false;
  std::string error;
  std::vector<int32_t> recnos;
  std::vector<std::string> hex;
};

Walk KeysOf(const std::string& file, const std::string& tag) {
  Walk w;
  std::vector<std::string> args = {"keys", file, "--json", "--no-table"};
  if (!tag.empty()) args.insert(args.end(), {"--tag", tag});
  CliResult r = RunCli(args);
  if (r.status != 0) {
    w.error = r.err;
    return w;
  }
  auto doc = ParseJson(r.out);
  if (!doc) {
    w.error = "not JSON: " + r.out.substr(0, 200);
    return w;
  }
  for (const Json& e : (*doc)["entries"].items) {
    w.recnos.push_back(static_cast<int32_t>(e["recno"].Int()));
    w.hex.push_back(e["hex"].text);
  }
  w.ok = true;
  return w;
}

// Key length and type of one tag as `tags --table --json` gives them.
bool TagShape(const std::string& file, const std::string& table, const std::string& tag,
              const std::vector<std::string>& settings, int& length, std::string& type,
              std::string& err) {
  std::vector<std::string> args = {"tags", file, "--table", table, "--json"};
  args.insert(args.end(), settings.begin(), settings.end());
  CliResult r = RunCli(args);
  err = r.err;
  if (r.status != 0 || !r.err.empty()) return false;
  auto doc = ParseJson(r.out);
  if (!doc) return false;
  for (const Json& t : (*doc)["tags"].items) {
    if (!tag.empty() && t["name"].text != tag) continue;
    length = static_cast<int>(t["key_length"].Int());
    type = t["key_type"].text;
    return true;
  }
  return false;
}

struct HarbourTag {
  std::string format, indexFile, table, name, key, forExpr, keyType;
  int keyLength = 0;
  bool unique = false, descending = false;
  std::vector<std::string> settings;
};

void PrintTo(const HarbourTag& t, std::ostream* os) {
  *os << t.indexFile << ":" << t.name;
}

std::vector<HarbourTag> HarbourTags() {
  std::vector<HarbourTag> out;
  if (!HaveFixtures()) return out;
  const fs::path dir = FixtureDir() / "expr";
  const Json m = ReadJson((dir / "manifest.json").string());
  const std::vector<std::string> settings = SettingArgs(m["settings"]);
  for (const Json& ix : m["indexes"].items) {
    for (const Json& t : ix["tags"].items) {
      HarbourTag h;
      h.format = ix["format"].text;
      h.indexFile = (dir / ix["file"].text).string();
      h.table = (dir / ix["table"].text).string();
      h.name = t["name"].text;
      h.key = t["key"].text;
      h.forExpr = t["for"].text;
      h.keyType = t["key_type"].text;
      h.keyLength = static_cast<int>(t["key_size"].Int());
      h.unique = t["unique"].boolean;
      h.descending = t["descending"].boolean;
      h.settings = settings;
      out.push_back(std::move(h));
    }
  }
  return out;
}

class HarbourRebuild : public ::testing::TestWithParam<HarbourTag> {};

TEST_P(HarbourRebuild, GivesHarbourKeysInHarbourOrder) {
  KEYSCOPE_REQUIRE_FIXTURES();
  const HarbourTag& h = GetParam();
  const bool cdx = h.format == "CDX";
  ScratchDir dir("expr-rebuild");
  const std::string table = dir.file(fs::path(h.table).filename().string());
  fs::copy_file(h.table, table);
  // One file per tag; a CDX file named after its table would be attached
  // to it as its production index.
  const std::string built =
      dir.file(cdx ? "T_" + h.name + ".cdx" : fs::path(h.indexFile).filename().string());
  std::vector<std::string> args = {"index", table,       built,     "--key",
                                   h.key,   "--dialect", "clipper", "--quiet"};
  if (cdx) args.insert(args.end(), {"--tag", h.name});
  if (!h.forExpr.empty()) args.insert(args.end(), {"--for", h.forExpr});
  if (h.unique) args.push_back("--unique");
  if (h.descending) args.push_back("--descending");
  args.insert(args.end(), h.settings.begin(), h.settings.end());
  CliResult r = RunCli(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");

  int length = 0;
  std::string type, err;
  std::vector<std::string> settings = {"--dialect", "clipper"};
  settings.insert(settings.end(), h.settings.begin(), h.settings.end());
  ASSERT_TRUE(TagShape(built, table, cdx ? h.name : "", settings, length, type, err)) << err;
  EXPECT_EQ(length, h.keyLength);
  EXPECT_EQ(type, h.keyType);

  const Walk theirs = KeysOf(h.indexFile, cdx ? h.name : "");
  ASSERT_TRUE(theirs.ok) << theirs.error;
  const Walk ours = KeysOf(built, cdx ? h.name : "");
  ASSERT_TRUE(ours.ok) << ours.error;
  EXPECT_EQ(ours.recnos, theirs.recnos);
  ASSERT_EQ(ours.hex.size(), theirs.hex.size());
  for (size_t i = 0; i < ours.hex.size(); ++i) {
    if (ours.hex[i] != theirs.hex[i]) {
      ADD_FAILURE() << "entry " << i << " (record " << theirs.recnos[i] << "): " << ours.hex[i]
                    << " where Harbour has " << theirs.hex[i];
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, HarbourRebuild, ::testing::ValuesIn(HarbourTags()),
                         [](const ::testing::TestParamInfo<HarbourTag>& info) {
                           std::string n = fs::path(info.param.indexFile).stem().string() + "_" +
                                           info.param.name;
                           for (char& c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(HarbourRebuild);

// ---------------------------------------------------------------------------
// The original products' files: every tag evaluates with its table, and a
// rebuild of a copy walks in the file's own order.

struct RealFile {
  std::string index, table, format;
  struct Tag {
    std::string name;
    bool inStep;  // the manifest found every key in step with the table
  };
  std::vector<Tag> tags;
};

void PrintTo(const RealFile& f, std::ostream* os) {
  *os << f.index;
}

std::vector<RealFile> RealFiles() {
  std::vector<RealFile> out;
  if (!HaveFixtures()) return out;
  const fs::path dir = FixtureDir() / "real";
  const Json m = ReadJson((dir / "manifest.json").string());
  for (const Json& f : m["files"].items) {
    RealFile r;
    r.index = (dir / f["path"].text).string();
    r.table = r.index.substr(0, r.index.size() - 4) + ".dbf";
    r.format = f["format"].text;
    if (!fs::exists(r.table)) continue;
    for (const Json& t : f["tags"].items) {
      // Orders of collations other than MACHINE and GENERAL, and bitmap
      // tags, are not built here.
      const std::string collation = t["collation"].text;
      const bool built = (collation.empty() || collation == "MACHINE" || collation == "GENERAL") &&
                         t["signature"].Int() != 5;
      r.tags.push_back({t["name"].text, built && t["dbf_check"]["all_match"].boolean});
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Tags whose writer's order a rebuild does not give, and why.
struct KnownDifference {
  const char* file;  // file name; tag empty: every tag of the file
  const char* tag;
  const char* why;
} const kKnownDifferences[] = {
    {"", "", ""},  // none: every writer's order of equal keys is kept
};

const KnownDifference* Known(const std::string& index, const std::string& tag) {
  const std::string name = fs::path(index).filename().string();
  for (const KnownDifference& k : kKnownDifferences)
    if (name == k.file && (*k.tag == 0 || tag == k.tag)) return &k;
  return nullptr;
}

class RealRebuild : public ::testing::TestWithParam<RealFile> {};

TEST_P(RealRebuild, EveryTagEvaluatesAndARebuildKeepsTheOrder) {
  KEYSCOPE_REQUIRE_FIXTURES();
  const RealFile& f = GetParam();
  // Every tag's key and FOR expressions evaluate: no warning (a note on an
  // alias is no warning).
  CliResult tags = RunCli({"tags", f.index, "--table", f.table});
  ASSERT_EQ(tags.status, 0) << tags.err;
  EXPECT_EQ(tags.err.find("warning"), std::string::npos) << tags.err;
  // A file whose tags are all in step with the table checks clean against
  // it, every tag compared (null flags and integer keys included).
  bool allInStep = !f.tags.empty();
  for (const RealFile::Tag& t : f.tags)
    allInStep = allInStep && t.inStep && Known(f.index, t.name) == nullptr;
  if (allInStep) {
    CliResult check = RunCli({"check", f.index, "--table", f.table});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
  }

  ScratchDir dir("real-rebuild");
  const std::string stem = fs::path(f.index).stem().string();
  for (const auto& entry : fs::directory_iterator(fs::path(f.index).parent_path())) {
    if (entry.path().stem().string() != stem) continue;
    const fs::path copy = dir.path() / entry.path().filename();
    fs::copy_file(entry.path(), copy);
    fs::permissions(copy, fs::perms::owner_write, fs::perm_options::add);
  }
  const std::string index = dir.file(fs::path(f.index).filename().string());
  const std::string table = dir.file(fs::path(f.table).filename().string());
  const CliResult reindex = RunCli({"reindex", index, "--table", table, "--quiet"});
  const bool rebuilt = reindex.status == 0;
  // A file with a tag under a collation keyscope has no weights for is
  // refused whole, never rebuilt in another order.
  if (!rebuilt && reindex.err.find("whose weights keyscope does not have") != std::string::npos)
    GTEST_SKIP() << "refused: " << reindex.err;
  const bool multi = f.format == "cdx" || f.format == "mdx";
  int compared = 0;
  for (const RealFile::Tag& t : f.tags) {
    if (!t.inStep || Known(f.index, t.name) != nullptr) continue;
    SCOPED_TRACE(t.name);
    ASSERT_TRUE(rebuilt) << "reindex failed";
    const Walk theirs = KeysOf(f.index, multi ? t.name : "");
    const Walk ours = KeysOf(index, multi ? t.name : "");
    ASSERT_TRUE(theirs.ok && ours.ok) << theirs.error << ours.error;
    EXPECT_EQ(ours.recnos, theirs.recnos);
    ++compared;
  }
  if (compared == 0) GTEST_SKIP() << "no tag of this file is rebuilt to its writer's order";
}

INSTANTIATE_TEST_SUITE_P(Fixtures, RealRebuild, ::testing::ValuesIn(RealFiles()),
                         [](const ::testing::TestParamInfo<RealFile>& info) {
                           std::string n = fs::path(info.param.index).filename().string();
                           for (char& c : n)
                             if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                           return n;
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(RealRebuild);

}  // namespace
}  // namespace keyscope::testing
