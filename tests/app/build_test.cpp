// keyscope index and reindex: every format built from a table, tags added
// and replaced, single-order files written anew, and the failures.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <filesystem>

#include "app/run_cli.h"
#include "engine/api/inspect.h"
#include "engine/core/key_text.h"
#include "support/dbf_writer.h"
#include "support/fixtures.h"
#include "support/json.h"

namespace keyscope::testing {
namespace {

// Gives each test a fresh folder and sample table and reads results back through the command line
// itself, so the tests compare what a user would see.
class Build : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must stay a fatal assertion: a failure in SetUp keeps the test body from running without its
    // table.
    table_ = scratch_.file("sample.dbf");
    ASSERT_EQ(RunBounded(KEYSCOPE_SAMPLE_TABLE, {table_}, {}, 60000), 0);
  }
  // The record numbers of a walk of the tag, as keys --json gives them.
  std::vector<int64_t> Walk(const std::string& path, const std::string& tag = "") {
    std::vector<std::string> args = {"keys", path, "--json", "--table", table_};
    if (!tag.empty()) args.insert(args.end(), {"--tag", tag});
    CliResult r = RunCli(args);
    // A non-fatal check, since a fatal one cannot be used in a function that returns a value. A
    // failed run or unreadable JSON yields an empty or short list, and the caller's comparison
    // then fails as well.
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<int64_t> recnos;
    if (auto doc = ParseJson(r.out))
      for (const Json& e : (*doc)["entries"].items) recnos.push_back(e["recno"].Int());
    return recnos;
  }
  std::vector<std::string> TagNames(const std::string& path) {
    CliResult r = RunCli({"tags", path, "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names;
    if (auto doc = ParseJson(r.out))
      for (const Json& t : (*doc)["tags"].items) names.push_back(t["name"].text);
    return names;
  }

  ScratchDir scratch_{"build"};
  std::string table_;
};

// The sample table's records in order of NAME (byte order; equal names by
// record number), and of AMOUNT.
const std::vector<int64_t> kByName = {6, 5, 9, 3, 1, 8, 2, 11, 10, 4, 12, 7};
const std::vector<int64_t> kByAmount = {8, 2, 3, 7, 5, 10, 11, 9, 4, 1, 6, 12};

// The same table and key must give the same order in each format. The walk shows the order of the
// keys, and the check command compares the file with the table.
TEST_F(Build, EveryFormatFromTheTable) {
  for (const char* ext : {"cdx", "ndx", "mdx", "ntx"}) {
    SCOPED_TRACE(ext);
    std::string path = scratch_.file(std::string("name.") + ext);
    std::vector<std::string> args = {"index", table_, path, "--key", "NAME"};
    if (std::string(ext) == "cdx" || std::string(ext) == "mdx")
      args.insert(args.end(), {"--tag", "NAME"});
    CliResult r = RunCli(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");  // no terminal: no progress bar
    EXPECT_NE(r.out.find("12 keys"), std::string::npos) << r.out;
    EXPECT_EQ(Walk(path), kByName);
    CliResult check = RunCli({"check", path, "--table", table_});
    EXPECT_EQ(check.status, 0) << check.out;
  }
}

// The first command creates the file, the second finds it there and adds to it, and the third
// reuses a tag's name.
TEST_F(Build, MultiTagFilesAddAndReplaceTags) {
  for (const char* ext : {"cdx", "mdx"}) {
    SCOPED_TRACE(ext);
    std::string path = scratch_.file(std::string("multi.") + ext);
    ASSERT_EQ(RunCli({"index", table_, path, "--quiet", "--tag", "NAME", "--key", "NAME"}).status,
              0);
    CliResult second =
        RunCli({"index", table_, path, "--quiet", "--tag", "AMOUNT", "--key", "AMOUNT"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out, "");  // --quiet
    // Both tags are walked, because adding one must leave the order of the other as it was.
    EXPECT_EQ(Walk(path, "AMOUNT"), kByAmount);
    EXPECT_EQ(Walk(path, "NAME"), kByName);
    // The same name again replaces the tag: now descending.
    ASSERT_EQ(RunCli({"index", table_, path, "--quiet", "--tag", "AMOUNT", "--key", "AMOUNT",
                      "--descending"})
                  .status,
              0);
    // Still two tags: the third command replaced AMOUNT instead of adding a second one. Its walk
    // is now the reverse, starting 12, 6, 1 where it ended 1, 6, 12 before.
    EXPECT_EQ(TagNames(path).size(), 2u);
    std::vector<int64_t> down(kByAmount.rbegin(), kByAmount.rend());
    EXPECT_EQ(Walk(path, "AMOUNT"), down);
  }
}

// These formats hold one order per file, so a second index command on the same path leaves only
// the AMOUNT order and nothing of NAME.
TEST_F(Build, SingleOrderFilesAreWrittenAnew) {
  for (const char* ext : {"ndx", "ntx"}) {
    SCOPED_TRACE(ext);
    std::string path = scratch_.file(std::string("one.") + ext);
    ASSERT_EQ(RunCli({"index", table_, path, "--quiet", "--key", "NAME"}).status, 0);
    ASSERT_EQ(RunCli({"index", table_, path, "--quiet", "--key", "AMOUNT"}).status, 0);
    EXPECT_EQ(TagNames(path).size(), 1u);
    EXPECT_EQ(Walk(path), kByAmount);
  }
}

// Reindexing takes the records from the table given, not from the one the file was built on: the
// file grows to 13 keys and then shrinks back to 12.
TEST_F(Build, ReindexFollowsTheTable) {
  for (const char* ext : {"cdx", "ndx", "mdx", "ntx"}) {
    SCOPED_TRACE(ext);
    std::string path = scratch_.file(std::string("re.") + ext);
    ASSERT_EQ(RunCli({"index", table_, path, "--quiet", "--tag", "NAME", "--key", "NAME"}).status,
              0);
    // The same table with a 13th record, a copy of the first.
    std::string grown = scratch_.file("grown.dbf");
    {
      std::string dbf = ReadBytes(table_);
      // The header's length is at bytes 8 and 9 and a record's length at 10 and 11, low byte
      // first. The casts keep a byte of 0x80 or more from turning negative where char is signed:
      // 0xC1 0x01 must give 449.
      size_t header = static_cast<uint8_t>(dbf[8]) | (static_cast<uint8_t>(dbf[9]) << 8);
      size_t length = static_cast<uint8_t>(dbf[10]) | (static_cast<uint8_t>(dbf[11]) << 8);
      // Cuts the table right after its 12 records, which drops the old end mark, then adds the
      // copy and a new end mark.
      std::string bytes = dbf.substr(0, header + 12 * length) + dbf.substr(header, length) + "\x1A";
      // The record count takes four bytes from byte 4 on, low byte first. Going from 12 to 13
      // changes only the lowest.
      bytes[4] = 13;
      WriteBytes(grown, bytes);
    }
    CliResult r = RunCli({"reindex", path, "--table", grown});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("13 keys"), std::string::npos) << r.out;
    EXPECT_EQ(RunCli({"check", path, "--table", grown}).status, 0);
    // And back to the table's 12 records.
    ASSERT_EQ(RunCli({"reindex", path, "--table", table_, "--quiet"}).status, 0);
    // The key of the 13th record must be gone again, or the walk would have one number too many.
    EXPECT_EQ(Walk(path), kByName);
    CliResult quiet = RunCli({"reindex", path, "--table", table_, "--quiet"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
  }
}

// Several index files of one table in one command: each rebuilt as alone,
// byte for byte, whatever the number of jobs; files of two tables refused.
TEST_F(Build, ReindexOfSeveralFilesOfOneTable) {
  // Each file with the key it is first built on. The CDX file gets a second tag, AMOUNT, so one of
  // the files has more than one order to rebuild.
  const std::vector<std::pair<std::string, std::string>> files = {{"byname.ntx", "NAME"},
                                                                  {"byamount.ntx", "AMOUNT"},
                                                                  {"both.cdx", "NAME"},
                                                                  {"name.ndx", "NAME"}};
  std::vector<std::string> paths, alone;
  for (const auto& [name, key] : files) {
    const std::string path = scratch_.file(name);
    std::vector<std::string> index = {"index", table_, path, "--quiet", "--key", key};
    if (name.ends_with(".cdx")) index.insert(index.end(), {"--tag", "NAME"});
    ASSERT_EQ(RunCli(index).status, 0);
    if (name.ends_with(".cdx")) {
      ASSERT_EQ(
          RunCli({"index", table_, path, "--quiet", "--tag", "AMOUNT", "--key", "AMOUNT"}).status,
          0);
    }
    paths.push_back(path);
  }
  // The files as first built, kept so that each round below starts from the same bytes and not
  // from the previous round's result.
  const std::vector<std::string> built = [&] {
    std::vector<std::string> b;
    for (const std::string& p : paths) b.push_back(ReadBytes(p));
    return b;
  }();
  // The reference: each file reindexed by a command of its own with one job.
  for (const std::string& p : paths)
    ASSERT_EQ(RunCli({"reindex", p, "--table", table_, "--quiet", "--jobs", "1"}).status, 0);
  for (const std::string& p : paths) alone.push_back(ReadBytes(p));
  for (const char* jobs : {"1", "4"}) {
    SCOPED_TRACE(std::string("jobs ") + jobs);
    for (size_t i = 0; i < paths.size(); ++i) WriteBytes(paths[i], built[i]);
    std::vector<std::string> args = {"reindex"};
    args.insert(args.end(), paths.begin(), paths.end());
    args.insert(args.end(), {"--table", table_, "--jobs", jobs});
    CliResult r = RunCli(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("both.cdx: tag AMOUNT, 12 keys"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("name.ndx: tag NAME, 12 keys"), std::string::npos) << r.out;
    // Compared inside EXPECT_TRUE so that a mismatch names the file and does not print two binary
    // files.
    for (size_t i = 0; i < paths.size(); ++i)
      EXPECT_TRUE(ReadBytes(paths[i]) == alone[i]) << paths[i];
  }
  EXPECT_EQ(Walk(paths[0]), kByName);
  EXPECT_EQ(Walk(paths[1]), kByAmount);

  // Beside two tables, without --table: refused, nothing changed.
  const std::string other = scratch_.file("other.dbf");
  // A copy of the table under a second name gives other.ntx a table of its own, while sample.ntx
  // belongs to sample.dbf. Without --table, the two names are all that tells the tables apart.
  WriteBytes(other, ReadBytes(table_));
  const std::string otherIndex = scratch_.file("other.ntx");
  WriteBytes(otherIndex, built[0]);
  const std::string ownIndex = scratch_.file("sample.ntx");
  WriteBytes(ownIndex, built[0]);
  CliResult r = RunCli({"reindex", ownIndex, otherIndex});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("belong to different tables"), std::string::npos) << r.err;
  EXPECT_TRUE(ReadBytes(otherIndex) == built[0]);
}

// A failing command exits with 2, writes nothing to standard output and puts its message on
// standard error.
TEST_F(Build, FailuresGiveTheErrorLineOnly) {
  std::string path = scratch_.file("bad.cdx");
  // A function the expression language lacks.
  CliResult r = RunCli({"index", table_, path, "--tag", "T", "--key", "NOSUCHFN(NAME)"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(r.err.rfind("Ordix Error 1006, SubCode 5212", 0), 0u) << r.err;
  // The first line break is the last character, so there is exactly one line. An empty text would
  // pass too, as both sides would be npos, and the prefix test above rules that out.
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  // A missing table.
  CliResult m = RunCli({"index", scratch_.file("none.dbf"), path, "--tag", "T", "--key", "NAME"});
  EXPECT_EQ(m.status, 2);
  EXPECT_EQ(m.out, "");
  // A missing table is reported in keyscope's own words, with the path looked for, and not under
  // an Ordix error number as the other two failures are.
  EXPECT_EQ(m.err, "keyscope: " + scratch_.file("none.dbf") + ": no such table (looked for " +
                       scratch_.file("none.dbf") + ")\n");
  // A missing index file for reindex.
  CliResult n = RunCli({"reindex", scratch_.file("none.cdx"), "--table", table_});
  EXPECT_EQ(n.status, 2);
  EXPECT_EQ(n.out, "");
  EXPECT_EQ(n.err.rfind("Ordix Error 2, SubCode 1107", 0), 0u) << n.err;
}

}  // namespace
}  // namespace keyscope::testing

namespace keyscope::testing {
namespace {

#ifndef _WIN32
// What keyscope writes to a terminal: its standard error on a pseudo-terminal.
std::string RunOnTerminal(const std::vector<std::string>& args, int& status) {
  int master = -1;
  // The child gets the new terminal as its standard input, output and error, so the returned text
  // mixes what it writes to both output streams.
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    std::vector<std::string> all = {KEYSCOPE_CLI};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into the strings of all, which must therefore stay unchanged until
    // execv. The null pointer ends the list.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(KEYSCOPE_CLI, argv.data());
    // Reached only if execv fails. Plain exit would run the exit handlers and flush the buffers
    // copied from the test process, so _exit is used.
    _exit(127);
  }
  std::string out;
  char buf[4096];
  // Read to the end before waiting: a child whose output fills the terminal's buffer would block
  // and never exit. On Linux the read fails once the child has closed the terminal, so an error is
  // a normal end here.
  for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(master);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  // A child ended by a signal has no exit code and is given as -1, which fails the callers'
  // comparison with 0.
  status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  return out;
}

#endif

// The counterpart of the runs without a terminal: here the bar must appear, and --quiet must
// silence it even so.
TEST(BuildOnATerminal, ProgressBarUnlessQuiet) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a pseudo-terminal (POSIX only)";
#else
  ScratchDir scratch("terminal");
  std::string table = scratch.file("sample.dbf");
  ASSERT_EQ(RunBounded(KEYSCOPE_SAMPLE_TABLE, {table}, {}, 60000), 0);
  int status = -1;
  std::string shown =
      RunOnTerminal({"index", table, scratch.file("t.ntx"), "--key", "NAME"}, status);
  EXPECT_EQ(status, 0) << shown;
  // The text holds everything the bar wrote on its way, so its stages are searched for as parts
  // and not compared whole.
  EXPECT_NE(shown.find("reading records"), std::string::npos) << shown;
  EXPECT_NE(shown.find("writing keys"), std::string::npos) << shown;
  EXPECT_NE(shown.find("100%"), std::string::npos) << shown;
  EXPECT_NE(shown.find("12 keys"), std::string::npos) << shown;
  std::string quiet =
      RunOnTerminal({"reindex", scratch.file("t.ntx"), "--table", table, "--quiet"}, status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(quiet, "");
#endif
}

}  // namespace
}  // namespace keyscope::testing

namespace keyscope::testing {
namespace {

// keys writes its output as it walks once it is long: text and JSON stay
// whole across the pieces it goes out in.
TEST_F(Build, LongKeyListingsStayWhole) {
  constexpr int kRecords = 40000;  // well over a megabyte of JSON
  DbfWriter w;
  w.Field("CODE", 'C', 12);
  // 7919 has no factor in common with 40000, so each number below 40000 comes up exactly once, in
  // scattered order: K0, K7919, K15838 and so on. The largest product, 39999 * 7919, still fits an
  // int of 32 bits.
  for (int i = 0; i < kRecords; ++i) w.Record({"K" + std::to_string((i * 7919) % kRecords)});
  const std::string table = scratch_.file("codes.dbf"), path = scratch_.file("codes.ntx");
  w.Write(table);
  ASSERT_EQ(RunCli({"index", table, path, "--key", "CODE", "--quiet"}).status, 0);
  CliResult json = RunCli({"keys", path, "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  // Guards the test itself: shorter output might go out in one piece and prove nothing about the
  // joins.
  ASSERT_GT(json.out.size(), size_t{1} << 20);
  std::optional<Json> doc = ParseJson(json.out);
  ASSERT_TRUE(doc) << json.out.substr(0, 200);
  const Json& entries = (*doc)["entries"];
  ASSERT_EQ(entries.size(), static_cast<size_t>(kRecords));
  CliResult text = RunCli({"keys", path});
  ASSERT_EQ(text.status, 0) << text.err;
  size_t lines = 0, at = 0;
  // Walks the text by line breaks, with lines also serving as the index of the matching JSON
  // entry.
  for (size_t nl; (nl = text.out.find('\n', at)) != std::string::npos; at = nl + 1, ++lines) {
    const std::string line = text.out.substr(at, nl - at);
    // The record number fills the first ten columns and the key starts at the thirteenth
    // character. The key is compared to the line's end, so trailing blanks in one form only would
    // fail.
    ASSERT_EQ(std::stoll(line.substr(0, 10)), entries[lines]["recno"].Int()) << line;
    ASSERT_EQ(line.substr(12), entries[lines]["key"].text) << line;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kRecords));
  // Nothing may follow the last line break, so a cut-off last line is noticed.
  EXPECT_EQ(at, text.out.size());
}

// Keys that JSON must escape, a non-ASCII one, one of the full key length and
// one with a control byte (shown in hexadecimal) come out as the text and
// stored bytes they are, in every format.
TEST_F(Build, KeysJsonShowsEveryKindOfCharacterKey) {
  struct Case {
    // The bytes put into the table, and the text that the JSON output is to show for them.
    std::string stored, text;
  };
  const std::vector<Case> cases = {
      {"A\"B", "A\"B"},
      {"C\\D", "C\\D"},
      {"E\tF", "450946"},
      {"G\x82H", "G\u00e9H"},
      {"IJKLMNOPQR", "IJKLMNOPQR"},
      {"K", "K"},
      {"", ""},
  };
  DbfWriter w;
  // The width of 10 makes IJKLMNOPQR fill the key completely, while the other cases are padded.
  w.Field("NAME", 'C', 10);
  for (const Case& c : cases) w.Record({c.stored});
  const std::string table = scratch_.file("names.dbf");
  w.Write(table);
  for (const char* ext : {"ntx", "ndx", "cdx", "mdx"}) {
    SCOPED_TRACE(ext);
    const std::string path = scratch_.file(std::string("names.") + ext);
    // The code page is given here and again when reading. In code page 437 the byte 0x82 is the
    // letter é, which the JSON must hold as Unicode.
    ASSERT_EQ(RunCli({"index", table, path, "--tag", "NAME", "--key", "NAME", "--codepage", "437",
                      "--quiet"})
                  .status,
              0);
    CliResult json = RunCli({"keys", path, "--json", "--codepage", "437"});
    ASSERT_EQ(json.status, 0) << json.err;
    std::optional<Json> doc = ParseJson(json.out);
    ASSERT_TRUE(doc) << json.out;
    const Json& entries = (*doc)["entries"];
    ASSERT_EQ(entries.size(), cases.size());
    for (const Json& e : entries.items) {
      // Entries come in key order and the cases were written in record order, so the record number
      // leads back to the case: record 1 is cases[0].
      const Case& c = cases[static_cast<size_t>(e["recno"].Int() - 1)];
      EXPECT_EQ(e["key"].text, c.text);
      // The text form drops the padding but the hexadecimal form keeps the whole key: K is shown
      // as "K", and its bytes are 0x4B followed by nine blanks.
      std::string padded = c.stored;
      padded.resize(10, ' ');
      EXPECT_EQ(e["hex"].text, HexOf(padded));
    }
  }
}

}  // namespace
}  // namespace keyscope::testing
