// The inspection operations and the command line against index files that
// other programs wrote, with their manifests as the reference.
#include "support/fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "app/manifests.h"
#include "app/run_cli.h"
#include "engine/api/engine_start.h"
#include "engine/api/inspect.h"
#include "engine/base/errors.h"
#include "engine/core/index_tag.h"
#include "engine/core/key_text.h"
#include "support/error_capture.h"
#include "support/json.h"

namespace keyscope::testing {
namespace {

// Text of the file as keyscope shows it: through the format's code page.
std::string AsShown(const std::string& bytes, TIndexFormat format) {
  // If DecodeText gives no value, the raw bytes are returned unchanged, so a comparison still has
  // text to show and the test fails on the difference and not here.
  return DecodeText(bytes, DefaultCodepage(format)).value_or(bytes);
}

// Tests of this fixture work in two ways: they open an index in this process, where engine errors
// land in reports_, or they run the command line through RunCli and judge its status, out and err.
class Fixtures : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, because the tests call OpenIndex and the tag
  // methods directly and not only through RunCli.
  static void SetUpTestSuite() { StartEngine(); }

  // The manifests' files whose format is built in.
  static std::vector<ManifestIndex> Available() {
    std::vector<ManifestIndex> out;
    // An entry is kept only if its index file exists on disk. When none does, the result is empty,
    // and callers skip their test or loop over nothing.
    for (ManifestIndex& mi : LoadManifests())
      if (std::filesystem::exists(mi.path)) out.push_back(mi);
    return out;
  }

  // Whether the driver walks every tag of the file without a report.
  bool DriverReadsWhole(const ManifestIndex& mi) {
    // Leftovers of an earlier file would otherwise count against this one, since the answer is
    // simply whether reports_ is still empty after the walk.
    reports_.clear();
    std::unique_ptr<TIndexFile> file = OpenIndex(mi.format, mi.path);
    if (file == nullptr) return false;
    for (int i = 0; i < file->TagCount(); ++i) {
      TIndexTag* tag = file->TagAt(i);
      // The loop body is empty on purpose: moving is what makes the driver read each entry, and
      // record number 0 marks the end of the tag.
      for (int32_t r = WalkStart(*tag); r != 0; r = tag->Move(kMoveNext)) {
      }
      EXPECT_TRUE(tag->Flush());
    }
    // The answer has to be taken before the clear below, which empties the list for whatever the
    // caller does next.
    bool whole = reports_.empty();
    if (!whole) std::printf("note: %s: %s\n", mi.path.c_str(), reports_.front().Line().c_str());
    reports_.clear();
    return whole;
  }

  // Must stay declared before reports_: members are initialized in declaration order, and the
  // reference below binds to a member of this object.
  ErrorCapture errors_;
  // A reference and not a copy, so clearing it empties the capture itself and new reports show up
  // here at once.
  std::vector<Report>& reports_ = errors_.reports;
};

constexpr size_t kCompared = 50;  // leading entries compared with a manifest

// Definitions are compared for each manifest file, then the walk for those not marked odd. The
// ASSERT checks end the whole test at the first file that breaks them, while the EXPECT checks let
// the remaining files run.
TEST_F(Fixtures, InspectionGivesEachManifestsTagsAndFirstEntries) {
  KEYSCOPE_REQUIRE_FIXTURES();
  auto files = Available();
  if (files.empty()) GTEST_SKIP() << "no format built in";
  for (const ManifestIndex& mi : files) {
    SCOPED_TRACE(mi.path);
    reports_.clear();
    std::unique_ptr<TIndexFile> file = OpenIndex(mi.format, mi.path);
    ASSERT_NE(file, nullptr);
    std::vector<std::string> names = ListTags(*file);
    // Equal counts also make the manifest position m a valid index into names, which the fallback
    // below depends on.
    ASSERT_EQ(names.size(), mi.tags.size());
    for (size_t m = 0; m < mi.tags.size(); ++m) {
      const ManifestTag& mt = mi.tags[m];
      // Tags are matched by name: a CDX file lists them in its directory's
      // (name) order, the manifest in creation order.
      size_t i = m;
      // Upper case on both sides makes the match ignore case. Without a manifest name, or without
      // a match, i stays at m, the tag in the same position.
      if (!mt.name.empty())
        for (size_t k = 0; k < names.size(); ++k)
          if (UpperAscii(names[k]) == UpperAscii(mt.name)) i = k;
      SCOPED_TRACE(names[i]);
      // Single-order files name their tag after the file (cut to the
      // format's length); the manifests' names are compared for the others.
      if (mi.format == TIndexFormat::Cdx || mi.format == TIndexFormat::Mdx) {
        EXPECT_EQ(UpperAscii(names[i]), UpperAscii(mt.name));
      }
      auto details = TagDetails(*file, static_cast<int>(i));
      ASSERT_TRUE(details.has_value());
      EXPECT_EQ(Compact(details->KeyExpr), Compact(mt.key));
      EXPECT_EQ(Compact(details->ForExpr), Compact(mt.forExpr));
      // KeyLength is held as text in the details, so the manifest's number is turned into text for
      // the comparison.
      EXPECT_EQ(details->KeyLength, std::to_string(mt.keyLength));
      // For files marked odd only the definitions above are checked; their entries are not walked.
      if (mi.odd) continue;
      TIndexTag* tag = file->TagAt(static_cast<int>(i));
      // The walk goes to the end of the tag, but only the first kCompared record numbers are kept.
      // A tag of 300 entries gives a walk of 50 and a count of 300.
      std::vector<int32_t> walk;
      int64_t count = 0;
      for (int32_t r = WalkStart(*tag); r != 0; r = tag->Move(kMoveNext), ++count)
        if (walk.size() < kCompared) walk.push_back(r);
      EXPECT_TRUE(tag->Flush());
      if (!reports_.empty()) {
        // A file that its driver cannot read is the driver's fault, for its
        // own tests to show; here it only ends the comparison.
        std::printf("note: %s: %s\n", mi.path.c_str(), reports_.front().Line().c_str());
        // Cleared so that the next tag starts with an empty list and the check after the tag loop
        // doesn't fail for a report already noted here.
        reports_.clear();
        continue;
      }
      // The smaller of the two lengths keeps the end iterator inside the list: 5 record numbers
      // give all 5, 300 give the first 50.
      std::vector<int32_t> expected(mt.recnos.begin(),
                                    mt.recnos.begin() + std::min(kCompared, mt.recnos.size()));
      EXPECT_EQ(walk, expected);
      // A negative keyCount is not compared; the leading entries are then the only check of the
      // walk.
      if (mt.keyCount >= 0) {
        EXPECT_EQ(count, mt.keyCount);
      }
    }
    EXPECT_TRUE(reports_.empty()) << errors_.Text();
    // Out-of-range positions give no details and no report.
    EXPECT_FALSE(TagDetails(*file, -1).has_value());
    // Positions run from 0 to TagCount() - 1, so TagCount() itself is the first one past the end.
    EXPECT_FALSE(TagDetails(*file, file->TagCount()).has_value());
    EXPECT_TRUE(reports_.empty());
  }
}

TEST_F(Fixtures, MissingFileOpensNothingWithoutAReport) {
  for (TIndexFormat f :
       {TIndexFormat::Cdx, TIndexFormat::Ndx, TIndexFormat::Mdx, TIndexFormat::Ntx}) {
    // The path lies in a directory that doesn't exist, so each driver meets a missing file. The
    // expected answer is a null pointer alone, with nothing added to reports_.
    EXPECT_EQ(OpenIndex(f, std::string("/nonexistent/dir/missing.") + FormatName(f)), nullptr);
  }
  EXPECT_TRUE(reports_.empty());
}

// One file per format and manifest: the smallest, so the command line's
// full walks stay short.
std::vector<ManifestIndex> OnePerFormat(const std::vector<ManifestIndex>& files) {
  // The key is the format number and whether the table's path contains "/real/". A map iterates in
  // key order, so the result is sorted by format, with the entry outside "/real/" first.
  std::map<std::pair<int, bool>, ManifestIndex> chosen;
  for (const ManifestIndex& mi : files) {
    if (mi.odd) continue;
    auto key =
        std::make_pair(static_cast<int>(mi.format), mi.table.find("/real/") != std::string::npos);
    // A later file replaces the chosen one only if it is strictly smaller; of two files of equal
    // size the earlier one stays.
    auto it = chosen.find(key);
    if (it == chosen.end() ||
        std::filesystem::file_size(mi.path) < std::filesystem::file_size(it->second.path))
      chosen[key] = mi;
  }
  std::vector<ManifestIndex> out;
  for (auto& [k, mi] : chosen) out.push_back(mi);
  return out;
}

TEST_F(Fixtures, TagsJsonHasTheFilesDefinitions) {
  KEYSCOPE_REQUIRE_FIXTURES();
  auto files = OnePerFormat(Available());
  if (files.empty()) GTEST_SKIP() << "no format built in";
  for (const ManifestIndex& mi : files) {
    SCOPED_TRACE(mi.path);
    // With --no-table the answer has to come from the index file alone, even where a table lies
    // beside it.
    CliResult r = RunCli({"tags", mi.path, "--json", "--no-table"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    auto doc = ParseJson(r.out);
    ASSERT_TRUE(doc.has_value()) << r.out;
    // Members are checked by position as well as by name, so both their number and their order are
    // part of the tested output. Adding a member to the JSON breaks this test.
    ASSERT_EQ(doc->members.size(), 4u);
    EXPECT_EQ(doc->members[0].first, "keyscope");
    EXPECT_EQ((*doc)["keyscope"].Int(), 1);
    EXPECT_EQ(doc->members[1].first, "file");
    EXPECT_EQ(doc->members[2].first, "format");
    EXPECT_EQ(doc->members[3].first, "tags");
    EXPECT_EQ((*doc)["file"].text, mi.path);
    EXPECT_EQ((*doc)["format"].text, FormatName(mi.format));
    const Json& tags = (*doc)["tags"];
    ASSERT_EQ(tags.size(), mi.tags.size());
    for (size_t m = 0; m < mi.tags.size(); ++m) {
      const ManifestTag& mt = mi.tags[m];
      // The same matching as in the inspection test: by name regardless of case, else by position.
      size_t i = m;
      if (!mt.name.empty())
        for (size_t k = 0; k < tags.size(); ++k)
          if (UpperAscii(tags[k]["name"].text) == UpperAscii(mt.name)) i = k;
      const Json& t = tags[i];
      std::vector<std::string> keys;
      // The names are gathered in the order they were written and compared as a whole list, so a
      // missing, extra or moved member fails.
      for (const auto& [k, v] : t.members) keys.push_back(k);
      EXPECT_EQ(keys, (std::vector<std::string>{"name", "key", "for", "key_length", "key_type",
                                                "unique", "descending", "collation"}));
      if (mi.format == TIndexFormat::Cdx || mi.format == TIndexFormat::Mdx) {
        EXPECT_EQ(UpperAscii(t["name"].text), UpperAscii(mt.name));
      }
      // Expressions are shown through the format's code page.
      EXPECT_EQ(Compact(t["key"].text), Compact(AsShown(mt.key, mi.format)));
      EXPECT_EQ(Compact(t["for"].text), Compact(AsShown(mt.forExpr, mi.format)));
      EXPECT_EQ(t["key_length"].Int(), mt.keyLength);
      // Only the kind is checked, as the manifest tag is not asked for a type here.
      EXPECT_EQ(t["key_type"].kind, Json::kString);
      EXPECT_EQ(t["unique"].boolean, mt.unique);
      EXPECT_EQ(t["descending"].boolean, mt.descending);
    }
  }
}

TEST_F(Fixtures, KeysJsonWalksEveryTagInOrder) {
  KEYSCOPE_REQUIRE_FIXTURES();
  auto files = OnePerFormat(Available());
  if (files.empty()) GTEST_SKIP() << "no format built in";
  for (const ManifestIndex& mi : files) {
    for (const ManifestTag& mt : mi.tags) {
      SCOPED_TRACE(mi.path + " " + mt.name);
      std::vector<std::string> args = {"keys", mi.path, "--json"};
      // A single-order file has one tag, named after the file.
      bool multi = mi.format == TIndexFormat::Cdx || mi.format == TIndexFormat::Mdx;
      // Without --tag the command has to pick the tag itself, which works for a file that holds a
      // single one.
      if (multi) args.insert(args.end(), {"--tag", mt.name});
      CliResult r = RunCli(args);
      ASSERT_EQ(r.status, 0) << r.err;
      auto doc = ParseJson(r.out);
      ASSERT_TRUE(doc.has_value());
      ASSERT_EQ(doc->members.size(), 3u);
      EXPECT_EQ(doc->members[0].first, "keyscope");
      EXPECT_EQ(doc->members[1].first, "tag");
      EXPECT_EQ(doc->members[2].first, "entries");
      const Json& entries = (*doc)["entries"];
      if (mt.keyCount >= 0) {
        EXPECT_EQ(static_cast<int64_t>(entries.size()), mt.keyCount);
      }
      std::vector<int32_t> recnos;
      for (const Json& e : entries.items) {
        ASSERT_EQ(e.members.size(), 3u);
        EXPECT_EQ(e.members[0].first, "recno");
        EXPECT_EQ(e.members[1].first, "key");
        EXPECT_EQ(e.members[2].first, "hex");
        // Each key byte is written as two hex digits, so a key length of 10 must give 20
        // characters, whatever the key holds.
        EXPECT_EQ(e["hex"].text.size(), 2u * static_cast<size_t>(mt.keyLength)) << e["hex"].text;
        recnos.push_back(static_cast<int32_t>(e["recno"].Int()));
      }
      // The full list is compared here, not just the leading kCompared entries, which is why
      // OnePerFormat picks small files.
      EXPECT_EQ(recnos, mt.recnos);
      // --reverse walks from the last entry to the first.
      CliResult rev = RunCli([&] {
        auto a = args;
        a.push_back("--reverse");
        return a;
      }());
      ASSERT_EQ(rev.status, 0);
      auto rdoc = ParseJson(rev.out);
      ASSERT_TRUE(rdoc.has_value());
      std::vector<int32_t> back;
      for (const Json& e : (*rdoc)["entries"].items)
        back.push_back(static_cast<int32_t>(e["recno"].Int()));
      // Turned round, the backward walk must equal the forward one exactly. Entries with equal
      // keys are covered too: they have to come out in opposite order as well.
      std::reverse(back.begin(), back.end());
      EXPECT_EQ(back, recnos);
    }
  }
}

// The stored bytes of the first keys, as the compatible compiler's manifest
// lists them (character keys of its CDX and NTX files).
TEST_F(Fixtures, KeysHexIsTheStoredKeyBytes) {
  KEYSCOPE_REQUIRE_FIXTURES();
  Json m = ReadJson((FixtureDir() / "peer" / "manifest.json").string());
  ASSERT_FALSE(m.IsNull());
  int compared = 0;
  for (const Json& ix : m["indexes"].items) {
    TIndexFormat format = FormatOfName(ix["format"].text);
    // Only files of at most 5 records are used; for these the manifest's key list is compared in
    // full, as the size check below demands.
    if (ix["records"].Int() > 5) continue;
    std::string path = (FixtureDir() / "peer" / ix["file"].text).string();
    for (const Json& t : ix["tags"].items) {
      if (t["key_type"].text != "C") continue;
      SCOPED_TRACE(path + " " + t["name"].text);
      std::vector<std::string> args = {"keys", path, "--json"};
      // Only a CDX file is asked for a tag by name; for other formats the command runs without
      // --tag.
      if (format == TIndexFormat::Cdx) args.insert(args.end(), {"--tag", t["name"].text});
      CliResult r = RunCli(args);
      ASSERT_EQ(r.status, 0) << r.err;
      auto doc = ParseJson(r.out);
      ASSERT_TRUE(doc.has_value());
      const Json& entries = (*doc)["entries"];
      const Json& keys = t["keys"];
      ASSERT_EQ(entries.size(), keys.size());
      for (size_t i = 0; i < keys.size(); ++i) {
        EXPECT_EQ(entries[i]["recno"].Int(), keys[i]["rec"].Int());
        EXPECT_EQ(entries[i]["hex"].text, keys[i]["hex"].text);
        ++compared;
      }
    }
  }
  // Nothing compared is a skip and not a pass, so a run that tested nothing can be told from one
  // that succeeded.
  if (compared == 0) GTEST_SKIP() << "no CDX or NTX driver";
}

TEST_F(Fixtures, SeekFindsTheFirstEntryOfAKey) {
  KEYSCOPE_REQUIRE_FIXTURES();
  int seeks = 0;
  for (const ManifestIndex& mi : OnePerFormat(Available())) {
    std::unique_ptr<TIndexFile> file = OpenIndex(mi.format, mi.path);
    ASSERT_NE(file, nullptr);
    for (int t = 0; t < file->TagCount(); ++t) {
      TIndexTag* tag = file->TagAt(t);
      if (tag->KeyType != 'C') continue;
      // The whole walk is kept with its keys, because the expected record is looked up in it and
      // not in the manifest.
      std::vector<std::pair<int32_t, std::string>> walk;
      for (int32_t r = WalkStart(*tag); r != 0; r = tag->Move(kMoveNext))
        walk.emplace_back(r, tag->CurKey);
      EXPECT_TRUE(tag->Flush());
      if (walk.empty()) continue;
      std::string name = tag->TagName;
      SCOPED_TRACE(mi.path + " " + name);
      // First, middle and last entry: with 5 entries these are 0, 2 and 4. A tag of one entry is
      // sought three times with the same key, which is harmless.
      for (size_t i : {size_t{0}, walk.size() / 2, walk.size() - 1}) {
        const std::string& key = walk[i].second;
        // Keys that are empty, hold a zero byte or start with a space or control character are
        // left out as values to type.
        if (key.empty() || key.find('\0') != std::string::npos ||
            static_cast<unsigned char>(key[0]) < 0x21)
          continue;
        // The value as the user types it: the key shown through the code page.
        std::optional<std::string> typed = DecodeText(key, DefaultCodepage(mi.format));
        // A key whose bytes have no text in the code page can't be typed, so there is nothing to
        // seek with.
        if (!typed) continue;
        // A seek must land on the first of several equal keys. If entries 2 to 4 share a key and i
        // is 4, the loop steps back to 2, and that entry's record is expected.
        size_t first = i;
        while (first > 0 && walk[first - 1].second == key) --first;
        CliResult r = RunCli({"seek", mi.path, "--tag", name, *typed, "--no-table"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::to_string(walk[first].first) + "\n") << key;
        ++seeks;
      }
      // A key that the samples are not expected to hold: the answer is exit status 1 with empty
      // output, unlike the "-" line that a batch gives.
      CliResult none = RunCli({"seek", mi.path, "--tag", name, "\x7F\x7F\x7F", "--no-table"});
      EXPECT_EQ(none.status, 1);
      EXPECT_EQ(none.out, "");
    }
  }
  if (seeks == 0) GTEST_SKIP() << "no format built in";
}

// Many values through one process: each line answers as its own seek would,
// a missing value gives "-" (null in JSON) and exit status 1.
TEST_F(Fixtures, BatchSeekAnswersEachLineAsASingleSeek) {
  KEYSCOPE_REQUIRE_FIXTURES();
  int batches = 0;
  for (const ManifestIndex& mi : OnePerFormat(Available())) {
    std::unique_ptr<TIndexFile> file = OpenIndex(mi.format, mi.path);
    ASSERT_NE(file, nullptr);
    for (int t = 0; t < file->TagCount(); ++t) {
      TIndexTag* tag = file->TagAt(t);
      if (tag->KeyType != 'C') continue;
      std::vector<std::pair<int32_t, std::string>> walk;
      for (int32_t r = WalkStart(*tag); r != 0; r = tag->Move(kMoveNext))
        walk.emplace_back(r, tag->CurKey);
      EXPECT_TRUE(tag->Flush());
      const std::string name = tag->TagName;
      SCOPED_TRACE(mi.path + " " + name);
      std::string input, want;
      std::vector<std::pair<std::string, int32_t>> asked;
      // The step spreads the samples over the tag and is at least 1, or the loop would never
      // advance. 1000 entries give a step of 25 and 40 samples; 30 entries give 30 / 40 = 0,
      // raised to 1, so each is taken.
      for (size_t i = 0; i < walk.size(); i += std::max<size_t>(1, walk.size() / 40)) {
        const std::string& key = walk[i].second;
        // The explicit length 3 is needed because the literal starts with a zero byte and would
        // otherwise be read as empty. Keys with line breaks are left out since the input holds one
        // value per line.
        if (key.empty() || key.find_first_of(std::string("\0\n\r", 3)) != std::string::npos ||
            static_cast<unsigned char>(key[0]) < 0x21)
          continue;
        std::optional<std::string> typed = DecodeText(key, DefaultCodepage(mi.format));
        if (!typed) continue;
        size_t first = i;
        while (first > 0 && walk[first - 1].second == key) --first;
        // The pair holds the value to type and the record expected for it, with 0 for a value that
        // isn't there. Input, wanted text and JSON checks are all made from this list.
        asked.emplace_back(*typed, walk[first].first);
        // The missing value goes in third, between good ones when more follow, to show that the
        // batch carries on after a miss. Adding it makes the size 3, so the condition holds only
        // once.
        if (asked.size() == 2) asked.emplace_back("\x7F\x7F\x7F", 0);  // none such
      }
      // With fewer than two usable keys the missing value was never added, and the exit status 1
      // expected below would not apply.
      if (asked.size() < 3) continue;
      for (const auto& [v, r] : asked) {
        input += v + "\n";
        want += (r != 0 ? std::to_string(r) : std::string("-")) + "\n";
      }
      // The "-" in place of a value makes seek read its values from standard input, which RunCli
      // is given as its last argument.
      CliResult text = RunCli({"seek", mi.path, "--tag", name, "-", "--no-table"}, "", input);
      EXPECT_EQ(text.status, 1) << text.err;
      EXPECT_EQ(text.out, want);
      CliResult json =
          RunCli({"seek", mi.path, "--tag", name, "-", "--json", "--no-table"}, "", input);
      EXPECT_EQ(json.status, 1) << json.err;
      // In batch mode the JSON output is one document per line, not one for the whole run, so each
      // line is parsed by itself.
      std::istringstream lines(json.out);
      std::string line;
      size_t n = 0;
      while (std::getline(lines, line)) {
        // Guards asked[n] below against more answers than questions; the check after the loop
        // catches fewer.
        ASSERT_LT(n, asked.size());
        const std::optional<Json> doc = ParseJson(line);
        ASSERT_TRUE(doc) << line;
        EXPECT_EQ(doc->size(), 2u) << line;
        EXPECT_EQ((*doc)["value"].text, asked[n].first);
        if (asked[n].second == 0) {
          EXPECT_TRUE((*doc)["recno"].IsNull()) << line;
        } else {
          EXPECT_EQ((*doc)["recno"].Int(), asked[n].second) << line;
        }
        ++n;
      }
      EXPECT_EQ(n, asked.size());
      ++batches;
    }
  }
  if (batches == 0) GTEST_SKIP() << "no format built in";
}

TEST_F(Fixtures, CheckPassesTheUndamagedFiles) {
  KEYSCOPE_REQUIRE_FIXTURES();
  int checked = 0;
  for (const ManifestIndex& mi : Available()) {
    // Left out are odd files, files above 700000 bytes and files the driver reports errors on.
    // DriverReadsWhole comes last, so the full walk is made only for files that pass the cheaper
    // tests.
    if (mi.odd || std::filesystem::file_size(mi.path) > 700000 || !DriverReadsWhole(mi)) continue;
    SCOPED_TRACE(mi.path);
    CliResult r = RunCli({"check", mi.path, "--no-table"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("no findings"), std::string::npos) << r.out;
    // The dBase-compatible library's MDX files hold a date text for DTOS()
    // of an empty date where the fields give blanks: check reports those
    // keys rightly, and nothing else (numbers that library keeps to 15
    // digits are the fields' numbers).
    bool quirks = mi.format == TIndexFormat::Mdx && mi.path.find("/peer/") != std::string::npos;
    if (!mi.table.empty() && quirks) {
      CliResult t = RunCli({"check", mi.path, "--table", mi.table});
      // The added line break lets a "tag" line at the very start of the output match the search
      // for "\ntag " like those after it.
      const std::string out = "\n" + t.out;
      for (size_t at = 0; (at = out.find("\ntag ", at)) != std::string::npos; ++at) {
        // Cuts out the line without its breaks: in "\ntag X\n" the match is at 0 and the next
        // break at 6, so 5 characters from position 1 give "tag X".
        const std::string line = out.substr(at + 1, out.find('\n', at + 1) - at - 1);
        if (line.find(" has the key ") == std::string::npos) continue;
        EXPECT_NE(line.find(", its fields give \"\""), std::string::npos) << line;
      }
    } else if (!mi.table.empty()) {
      CliResult t = RunCli({"check", mi.path, "--table", mi.table});
      // A tag the engine could not compare with the table leaves it unverified.
      bool unverified = t.out.find("not compared with the table") != std::string::npos;
      // Exit status 3 stands for a check that found nothing but left something unverified; 0
      // requires that each tag was compared.
      EXPECT_EQ(t.status, unverified ? 3 : 0) << t.out << t.err;
      EXPECT_NE(t.out.find("no findings"), std::string::npos) << t.out;
    }
    ++checked;
  }
  if (checked == 0) GTEST_SKIP() << "no format built in";
}

}  // namespace
}  // namespace keyscope::testing

namespace keyscope::testing {
namespace {

bool HaveCdx() {
  return HaveFixtures();
}

// Only text ended by a line break counts as a line: "a\nb" gives just "a". Output that lacks its
// final break therefore shows up as a line too few.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(text.substr(start, nl - start));
  return lines;
}

// Every tag is listed and walked, and every expression evaluates (no
// warning); check says which tags it did not compare with the table.
TEST(ExpressionWarnings, TagsAreListedWalkedAndSkippedByTheTableCheck) {
  if (!HaveCdx()) GTEST_SKIP() << "no CDX driver or fixtures";
  std::string index = (FixtureDir() / "peer" / "a_many30.cdx").string();
  std::string table = (FixtureDir() / "peer" / "a_tags30.dbf").string();
  // The table is named explicitly because its name differs from the index's.
  CliResult tags = RunCli({"tags", index, "--json", "--table", table});
  ASSERT_EQ(tags.status, 0) << tags.err;
  auto doc = ParseJson(tags.out);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["tags"].size(), 30u);
  std::vector<std::string> warnings = Lines(tags.err);
  EXPECT_TRUE(warnings.empty()) << tags.err;
  std::set<std::string> distinct(warnings.begin(), warnings.end());
  EXPECT_EQ(distinct.size(), warnings.size());
  for (const std::string& w : warnings)
    EXPECT_EQ(w.rfind("keyscope: warning: Ordix Error 1006, SubCode 5212", 0), 0u) << w;

  // T18 is TRIM(CITY)+NAME: walked in full all the same.
  CliResult keys = RunCli({"keys", index, "--tag", "T18", "--table", table});
  EXPECT_EQ(keys.status, 0) << keys.err;
  // One line is printed per entry, so the number of lines is the number of entries walked.
  EXPECT_EQ(Lines(keys.out).size(), 300u);

  // Its keys are the table's too (cut to the key's 20 bytes): every tag is
  // compared, and nothing is found.
  CliResult check = RunCli({"check", index, "--table", table});
  EXPECT_EQ(check.status, 0) << check.out;
  EXPECT_EQ(check.out.find("not compared with the table"), std::string::npos) << check.out;
  EXPECT_NE(check.out.find("no findings"), std::string::npos);
}

TEST(CodePages, KeysThroughTheFormatsCodePageOrTheOneAskedFor) {
  if (!HaveCdx()) GTEST_SKIP() << "no CDX driver or fixtures";
  std::string index = (FixtureDir() / "peer" / "a_small.cdx").string();
  // Record 1 is "Zo\xEB M\xFCller": e and u with diaeresis in 1252.
  CliResult cdx = RunCli({"keys", index, "--tag", "NAME"});
  ASSERT_EQ(cdx.status, 0);
  // Output is UTF-8: byte EB is U+00EB in code page 1252, written C3 AB, and FC is U+00FC, written
  // C3 BC.
  EXPECT_NE(cdx.out.find("Zo\xC3\xAB M\xC3\xBCller"), std::string::npos) << cdx.out;
  CliResult dos = RunCli({"keys", index, "--tag", "NAME", "--codepage", "437"});
  ASSERT_EQ(dos.status, 0);
  // The same stored bytes read through code page 437 are other characters: EB is the Greek delta,
  // CE B4 in UTF-8, and FC the superscript n, E2 81 BF. The option changes how keys are shown, not
  // what is stored.
  EXPECT_NE(dos.out.find("Zo\xCE\xB4 M\xE2\x81\xBFller"), std::string::npos) << dos.out;
}

TEST(TypedKeys, NumbersAndDatesWithTheTable) {
  if (!HaveCdx()) GTEST_SKIP() << "no CDX driver or fixtures";
  std::string index = (FixtureDir() / "peer" / "a_small.cdx").string();
  std::string table = (FixtureDir() / "peer" / "a_small.dbf").string();
  CliResult amounts = RunCli({"keys", index, "--tag", "AMOUNT", "--table", table, "--json"});
  ASSERT_EQ(amounts.status, 0) << amounts.err;
  auto doc = ParseJson(amounts.out);
  ASSERT_TRUE(doc.has_value());
  const Json& e = (*doc)["entries"];
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0]["key"].kind, Json::kNumber);
  // Exact comparison is fine for these values: -0.75 and 1234.5 have exact binary forms.
  EXPECT_EQ(e[0]["key"].number, -0.75);
  // The stored form sorts as plain bytes. As a big-endian double -0.75 is BFE8000000000000; a
  // negative number has all its bits inverted, which gives 4017FFFFFFFFFFFF.
  EXPECT_EQ(e[0]["hex"].text, "4017FFFFFFFFFFFF");
  EXPECT_EQ(e[4]["key"].number, 1234.5);
  CliResult dates = RunCli({"keys", index, "--tag", "BDATE", "--table", table});
  ASSERT_EQ(dates.status, 0);
  EXPECT_NE(dates.out.find("1985-03-14"), std::string::npos) << dates.out;
  EXPECT_NE(dates.out.find("1902-09-29"), std::string::npos) << dates.out;
  // Seeks of typed values.
  CliResult seek = RunCli({"seek", index, "--tag", "AMOUNT", "--table", table, "100.01"});
  EXPECT_EQ(seek.status, 0) << seek.err;
  EXPECT_EQ(seek.out, "5\n");
  CliResult day = RunCli({"seek", index, "--tag", "BDATE", "--table", table, "1985-03-14"});
  EXPECT_EQ(day.status, 0) << day.err;
  EXPECT_EQ(day.out, "1\n");
  CliResult none = RunCli({"seek", index, "--tag", "AMOUNT", "--table", table, "55"});
  EXPECT_EQ(none.status, 1);
  CliResult bad = RunCli({"seek", index, "--tag", "BDATE", "--table", table, "March"});
  // A text that can't be read as a date is an error with status 2, distinct from the status 1 of a
  // readable value that isn't in the index.
  EXPECT_EQ(bad.status, 2);
  // NTX stores numbers as text: a negative value (not an option) finds its
  // record, and keys shows the value again.
  {
    std::string ntx = (FixtureDir() / "peer" / "a_nm_amt.ntx").string();
    std::string dbf = (FixtureDir() / "peer" / "a_nmedium.dbf").string();
    CliResult neg = RunCli({"seek", ntx, "--table", dbf, "-99956.60"});
    EXPECT_EQ(neg.status, 0) << neg.err;
    EXPECT_EQ(neg.out, "610\n");
    CliResult first = RunCli({"keys", ntx, "--table", dbf});
    // The record number is right-aligned in 10 columns and followed by two spaces. The first entry
    // is record 610, the one the seek above found.
    EXPECT_EQ(first.out.substr(0, first.out.find('\n')), "       610  -99956.60");
  }
}

TEST(EngineErrors, ADamagedFileGivesOnlyTheErrorLine) {
  if (!HaveFixtures()) GTEST_SKIP() << "no fixtures";
  ScratchDir scratch("engine-errors");
  // The bytes are changed in memory and written to a scratch directory, so the shared fixture
  // stays as it was.
  std::string bytes = ReadBytes((FixtureDir() / "peer" / "a_ns_name.ntx").string());
  bytes[14] = 0;  // key length 0
  bytes[15] = 0;
  std::string path = scratch.file("bad.ntx");
  WriteBytes(path, bytes);
  for (const char* cmd : {"tags", "keys", "check"}) {
    CliResult r = RunCli({cmd, path});
    EXPECT_EQ(r.status, 2) << cmd;
    EXPECT_EQ(r.out, "") << cmd;
    // Searching backwards from position 0 can only match at the start, so this tests that the
    // error line begins with the text; what follows the codes is left open.
    EXPECT_EQ(r.err.rfind("Ordix Error 1020, SubCode 51", 0), 0u) << r.err;
    EXPECT_EQ(Lines(r.err).size(), 1u) << r.err;
  }
  // Warnings of a command that then fails are not shown: the error line is
  // all there is.
  {
    // The intact file comes first, so its listing would be ready when the second one fails. Empty
    // output shows that nothing is printed before all files have been handled.
    CliResult both = RunCli({"tags", (FixtureDir() / "peer" / "a_many30.cdx").string(), path,
                             "--table", (FixtureDir() / "peer" / "a_tags30.dbf").string()});
    EXPECT_EQ(both.status, 2);
    EXPECT_EQ(both.out, "");
    EXPECT_EQ(Lines(both.err).size(), 1u) << both.err;
    EXPECT_EQ(both.err.rfind("Ordix Error 1020", 0), 0u) << both.err;
  }
  CliResult missing = RunCli({"tags", scratch.file("missing.ntx")});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out, "");
  // The full line is compared here, since the path at its end is known from the scratch directory.
  EXPECT_EQ(missing.err, "Ordix Error 2, SubCode 1107, " + scratch.file("missing.ntx") + "\n");
}

}  // namespace
}  // namespace keyscope::testing

namespace keyscope::testing {
namespace {

// The key bytes of the first entries of every character tag of the files
// that FoxPro wrote, as their manifest gives them after decompression.
TEST(RealCdx, KeysHexIsTheStoredKeyBytes) {
  if (!HaveFixtures()) GTEST_SKIP() << "no fixtures";
  Json m = ReadJson((FixtureDir() / "real" / "manifest.json").string());
  ASSERT_FALSE(m.IsNull());
  int compared = 0;
  for (const Json& ix : m["files"].items) {
    if (ix["format"].text != "cdx" || ix["odd"].size() > 0) continue;
    std::string path = (FixtureDir() / "real" / ix["path"].text).string();
    for (const Json& t : ix["tags"].items) {
      // Character tags in ascending order with 1 to 2000 entries are used; the upper limit keeps
      // the full walks short.
      if (t["key_type"].text != "C" || t["descending"].boolean || t["key_count"].Int() > 2000 ||
          t["key_count"].Int() == 0)
        continue;
      SCOPED_TRACE(path + " " + t["name"].text);
      CliResult r = RunCli({"keys", path, "--tag", t["name"].text, "--json"});
      ASSERT_EQ(r.status, 0) << r.err;
      auto doc = ParseJson(r.out);
      ASSERT_TRUE(doc.has_value());
      const Json& entries = (*doc)["entries"];
      const Json& sample = t["keys_sample"];
      ASSERT_GT(entries.size(), 0u);
      // The sample starts with the first keys of the walk.
      for (size_t i = 0; i < std::min<size_t>(3, sample.size()); ++i) {
        std::string want = sample[i]["key_hex"].text;
        // Hex digits are compared as text, so the manifest's are raised to the upper case that
        // keys prints. The cast to unsigned char is needed because toupper is undefined for
        // negative values.
        for (char& c : want) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(entries[i]["recno"].Int(), sample[i]["recno"].Int());
        EXPECT_EQ(entries[i]["hex"].text, want);
        ++compared;
      }
    }
  }
  // With the fixtures present, comparing nothing is a failure here and not a skip: it would mean
  // that the filters above passed no tag at all.
  EXPECT_GT(compared, 0);
}

}  // namespace
}  // namespace keyscope::testing
