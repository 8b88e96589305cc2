// What the command line takes from the user: paths from the current
// directory, values typed in UTF-8 and checked against the key type, files
// that are not regular files, an output that is the table, and the lines
// that name what is wrong.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>

#include "app/run_cli.h"
#include "engine/api/inspect.h"
#include "engine/base/disk_file.h"
#include "engine/base/platform.h"
#include "support/file_bytes.h"
#include "support/fixtures.h"
#include "support/json.h"

namespace keyscope::testing {
namespace {

namespace fs = std::filesystem;

// The extension is all that tells the index command which format to build, since no call here
// passes a format option. Tests that pass --tag for all four still succeed, as NTX and NDX only
// add a note about it.
const char* const kFormats[] = {"cdx", "ndx", "mdx", "ntx"};

// The table is made anew for each test, so a test may move it or try to overwrite it without
// touching what the others see.
class CliInput : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = scratch_.file("t.dbf");
    // A separate program writes the sample table to the given path. A fatal failure in SetUp makes
    // gtest skip the test body, so no test runs without its table.
    ASSERT_EQ(RunBounded(KEYSCOPE_SAMPLE_TABLE, {table_}, {}, 60000), 0);
  }
  ScratchDir scratch_{"cli-input"};
  std::string table_;
};

// The one Ordix Error line of err, from its code on.
std::string OrdixLine(const std::string& err) {
  // If no newline follows, find gives npos, and npos - at is still at least the length that
  // remains, so substr returns everything to the end.
  size_t at = err.find("Ordix Error");
  // The empty string means that no such line was printed; callers compare with "" to require one.
  if (at == std::string::npos) return "";
  return err.substr(at, err.find('\n', at) - at);
}

TEST(CliSeek, ValuesAreConvertedToTheFilesCodePage) {
  KEYSCOPE_REQUIRE_FIXTURES();
  std::string cdx = (FixtureDir() / "peer/a_medium.cdx").string();
  // The key shown as "An Bäde" through code page 1252 is byte 0xE4, which
  // code page 437 shows as Σ.
  CliResult r = RunCli({"seek", cdx, "--tag", "NAME", "An Bäde"});
  // For seek, status 0 means that every value was found, 1 that one was missing and 2 that the
  // command or a value was refused.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "511\n");
  r = RunCli({"seek", cdx, "--tag", "NAME", "An BΣde", "--codepage", "437"});
  EXPECT_EQ(r.out, "511\n") << r.err;
  // A character that the code page has no byte for is refused, named.
  r = RunCli({"seek", cdx, "--tag", "NAME", "An Bąde"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("'ą'"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("1252"), std::string::npos) << r.err;
  // The literal is split because a hex escape takes in every hex digit that follows, and d and e
  // are hex digits. In UTF-8 the byte E4 must be followed by continuation bytes, which d is not.
  r = RunCli({"seek", cdx, "--tag", "NAME",
              "An B\xE4"
              "de"});  // not UTF-8
  EXPECT_EQ(r.status, 2) << r.out;
  // Lines of standard input the same way.
  r = RunCli({"seek", cdx, "--tag", "NAME", "-", "--json"}, "", std::string("An Bäde\r\nAn Bä\n"));
  EXPECT_EQ(r.status, 0) << r.err;
  // The CR before the newline is not part of the value, and the shorter "An Bä" finds record 511
  // as a prefix of its key.
  EXPECT_EQ(r.out, "{\"value\":\"An Bäde\",\"recno\":511}\n{\"value\":\"An Bä\",\"recno\":511}\n");
  r = RunCli({"seek", cdx, "--tag", "NAME", "--codepage", "437", "-"}, "",
             std::string("An BΣde\nAn Bäde"));
  // Code page 437 does have a byte for ä, but it is 0x84 and not 0xE4, so the second value is
  // accepted and simply not found. It also shows that a last line without a newline is still
  // answered.
  EXPECT_EQ(r.out, "511\n-\n") << r.err;
}

TEST_F(CliInput, ExpressionsAreConvertedToTheFilesCodePage) {
  std::string path = scratch_.file("x.cdx");
  CliResult r = RunCli({"index", table_, path, "--tag", "A", "--key", "UPPER(NAMEą)"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("'ą'"), std::string::npos) << r.err;
  // The refusal must leave no index file behind.
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(CliInput, PathsAreTakenFromTheCurrentDirectory) {
  fs::create_directories(scratch_.path() / "data");
  // From here on table_ names a path that no longer exists, so the commands below use data/t.dbf,
  // which only resolves from the scratch directory.
  fs::rename(table_, scratch_.file("data/t.dbf"));
  for (const char* ext : kFormats) {
    SCOPED_TRACE(ext);
    std::string out = std::string("out.") + ext;
    CliResult r = RunCli({"index", "data/t.dbf", out, "--tag", "NAME", "--key", "NAME", "--quiet"},
                         scratch_.path().string());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(scratch_.path() / out));
    // A bare output name belongs to the current directory, not to the directory of the table.
    EXPECT_FALSE(fs::exists(scratch_.path() / "data" / out));
    r = RunCli({"keys", out}, scratch_.path().string());
    EXPECT_EQ(r.status, 0) << r.err;
    r = RunCli({"check", out, "--table", "data/t.dbf"}, scratch_.path().string());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    r = RunCli({"reindex", out, "--table", "data/t.dbf", "--quiet"}, scratch_.path().string());
    EXPECT_EQ(r.status, 0) << r.err;
  }
}

TEST_F(CliInput, AFailedIndexRemovesTheFileItCreated) {
  for (const char* ext : kFormats) {
    SCOPED_TRACE(ext);
    std::string path = scratch_.file(std::string("bad.") + ext);
    CliResult r = RunCli({"index", table_, path, "--tag", "A", "--key", "BOGUS(NAME)"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(OrdixLine(r.err), "") << r.err;
    // Here the path was free before the command, so nothing may remain there; the next test covers
    // a path that already held an index.
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST_F(CliInput, AFailedIndexLeavesAFileThatWasThere) {
  // Expressions that cannot be built: each is refused before the file changes.
  struct Case {
    const char* key;
    const char* forExpr;  // empty: none
  };
  const Case cases[] = {
      {"BOGUS(NAME)", ""}, {"NAME+AMOUNT", ""},  // text plus number
      {"NAME", "NAME"},                          // a condition that is not logical
      {"NAME", "AMOUNT"},  {"NAME", "NOSUCH > 1"},
  };
  for (const char* ext : kFormats) {
    std::string path = scratch_.file(std::string("multi.") + ext);
    // A good index is built first, so that the failing commands below aim at an existing file.
    ASSERT_EQ(RunCli({"index", table_, path, "--tag", "NAME", "--key", "NAME", "--quiet"}).status,
              0);
    // Read once, before all the cases: a change made by any one of them shows in its own
    // comparison and in those after it.
    std::string before = ReadBytes(path);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(ext) + " " + c.key + " FOR " + c.forExpr);
      // NDX therefore runs only the first two of the five cases, those without a condition.
      if (std::string(ext) == "ndx" && *c.forExpr != '\0') continue;  // no FOR in NDX
      std::vector<std::string> args = {"index", table_, path, "--tag", "B", "--key", c.key};
      if (*c.forExpr != '\0') args.insert(args.end(), {"--for", c.forExpr});
      CliResult r = RunCli(args);
      EXPECT_EQ(r.status, 2) << r.out << r.err;
      EXPECT_NE(OrdixLine(r.err), "") << r.err;
      // Fatal, because the comparison of bytes below needs the file to be there.
      ASSERT_TRUE(fs::exists(path));
      EXPECT_EQ(ReadBytes(path), before);
    }
    EXPECT_EQ(RunCli({"check", path, "--table", table_}).status, 0);
  }
}

TEST_F(CliInput, SeekRefusesValuesThatAreNotOfTheKeysType) {
  std::string amount = scratch_.file("amount.ntx"), born = scratch_.file("born.ntx");
  ASSERT_EQ(RunCli({"index", table_, amount, "--key", "AMOUNT", "--quiet"}).status, 0);
  ASSERT_EQ(RunCli({"index", table_, born, "--key", "BORN", "--quiet"}).status, 0);
  struct Case {
    std::string file, value;
    bool bad;
  };
  // The bad numbers include forms that a plain strtod call would take: "nan", "inf", the leading
  // part of "12abc", and "1e400", which overflows a double. The bad dates have month 13, a 29
  // February outside a leap year (2023) or a month and day of one digit; 2024-02-29 is a real day
  // and passes.
  const Case cases[] = {
      {amount, "abc", true},      {amount, "12abc", true},     {amount, "1,5", true},
      {amount, "nan", true},      {amount, "inf", true},       {amount, "1e400", true},
      {amount, "", true},         {amount, "+", true},         {amount, "1.2.3", true},
      {amount, "12.50", false},   {amount, "-3", false},       {amount, "+7", false},
      {amount, "1e2", false},     {amount, ".5", false},       {born, "2024-13-45", true},
      {born, "2023-02-29", true}, {born, "20241301", true},    {born, "2024-1-5", true},
      {born, "yesterday", true},  {born, "2024-02-29", false}, {born, "19991231", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " '" + c.value + "'");
    CliResult r = RunCli({"seek", c.file, c.value, "--table", table_});
    if (c.bad) {
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      // The refused value is quoted even when it is empty, where the message must hold ''.
      EXPECT_NE(r.err.find("'" + c.value + "'"), std::string::npos) << r.err;
    } else {
      // An accepted value may be found (0) or missing (1); only a refusal would be wrong here.
      EXPECT_NE(r.status, 2) << r.err;
    }
  }
  // Read from standard input, a value of the wrong type is refused the same
  // way, after the answers to the lines before it.
  CliResult r = RunCli({"seek", amount, "-", "--table", table_}, "", std::string("-3\n-\n"));
  EXPECT_EQ(r.status, 2);
  // This dash is the answer to -3, which has no record. The dash on the second input line is a
  // value, not a request to read standard input, and it is refused as no number.
  EXPECT_EQ(r.out, "-\n");
  EXPECT_NE(r.err.find("'-' is not a number"), std::string::npos) << r.err;
}

// What one seek of value prints, as a line of a batch prints it.
std::string SingleAnswer(const std::vector<std::string>& args, const std::string& value,
                         bool json) {
  // args holds the index file first and then the options, so it must not be empty.
  std::vector<std::string> all = {"seek", args[0], value};
  all.insert(all.end(), args.begin() + 1, args.end());
  if (json) all.push_back("--json");
  CliResult r = RunCli(all);
  // With --json a missing value prints a line in both modes. As plain text a single seek prints
  // nothing and exits with 1, where a batch prints "-", so that case is translated. Output
  // together with status 1 becomes a text that no batch answer can equal.
  if (json || r.status != 1) return r.out;
  return r.out.empty() ? "-\n" : "unexpected: " + r.out;
}

// A batch answers each line as a seek of that value alone would, however
// the lines end and whatever they hold.
TEST_F(CliInput, BatchSeekAnswersEachLineAsASingleSeekWould) {
  std::string names = scratch_.file("names.ntx"), cdx = scratch_.file("names.cdx");
  std::string amount = scratch_.file("amount.ntx"), born = scratch_.file("born.ntx");
  ASSERT_EQ(RunCli({"index", table_, names, "--key", "NAME", "--quiet"}).status, 0);
  ASSERT_EQ(RunCli({"index", table_, cdx, "--tag", "NAME", "--key", "NAME", "--quiet"}).status, 0);
  ASSERT_EQ(RunCli({"index", table_, amount, "--key", "AMOUNT", "--quiet"}).status, 0);
  ASSERT_EQ(RunCli({"index", table_, born, "--key", "BORN", "--quiet"}).status, 0);
  const std::string longLine(70000, 'M');  // beyond one block of input
  // The values cover a prefix, an empty line, characters that JSON must escape, and a CR inside a
  // line, which has to stay part of the value because only a CR right before the newline belongs
  // to the line end.
  const std::vector<std::string> textValues = {
      "Okafor, Chidi", "nobody",    "",
      "miller",        "Zhou, Mei", "A\t\"q\" \\ \x01\x1f\x7f",
      "mid\rline",     longLine,    "Miller, Anna"};
  struct Case {
    std::vector<std::string> args;  // the file first
    std::vector<std::string> values;
    std::string newline;
    // A case whose last value is empty needs true here: without its newline that line would not
    // exist, and the batch would give one answer fewer than expected.
    bool lastEnds;  // the last line has its newline
  };
  const Case cases[] = {
      {{names}, textValues, "\n", true},
      {{names}, textValues, "\r\n", false},
      {{cdx, "--tag", "NAME"}, textValues, "\r\n", true},
      {{cdx, "--tag", "NAME"}, {"Zhou", "Tanaka, Hiro", ""}, "\n", true},  // ends in an empty line
      {{names}, {"Okafor", "Miller"}, "\n", false},                        // all found
      {{amount, "--table", table_}, {"-75.5", " 99.99 ", "+1250", "1", "3.1e3"}, "\r\n", true},
      {{born, "--table", table_}, {"19991231", "2000-01-01", "19000101"}, "\n", false},
  };
  for (const Case& c : cases) {
    for (bool json : {false, true}) {
      std::string input, want;
      bool missing = false;
      for (const std::string& v : c.values) {
        input += v + c.newline;
        std::string answer = SingleAnswer(c.args, v, json);
        // The two forms of a missing answer are "-" in plain text and a null recno in JSON. One of
        // them anywhere in the batch makes its status 1.
        missing = missing || answer == "-\n" || answer.find("\"recno\":null") != std::string::npos;
        want += answer;
      }
      // Cuts the whole line end, which is two bytes for CRLF, so no stray CR is left on the last
      // value.
      if (!c.lastEnds) input.resize(input.size() - c.newline.size());
      std::vector<std::string> args = {"seek", c.args[0], "-"};
      args.insert(args.end(), c.args.begin() + 1, c.args.end());
      if (json) args.push_back("--json");
      SCOPED_TRACE(c.args[0] + (json ? " json " : " ") + std::to_string(c.values.size()));
      CliResult r = RunCli(args, "", input);
      EXPECT_EQ(r.status, missing ? 1 : 0) << r.err;
      EXPECT_EQ(r.out, want);
      // Plain answers do not repeat the value, so only JSON output can be read back.
      if (!json) continue;
      // Each line reads back as the value it answers.
      size_t at = 0;
      for (const std::string& v : c.values) {
        const size_t end = r.out.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        // Each answer has to be one complete JSON document on one line, so splitting at newlines
        // is enough to pair answers with values by order.
        const std::optional<Json> doc = ParseJson(std::string_view(r.out).substr(at, end - at));
        ASSERT_TRUE(doc) << r.out.substr(at, end - at);
        EXPECT_EQ((*doc)["value"].text, v);
        at = end + 1;
      }
    }
  }
  // More answers than the output holds back at once; then a value that is
  // refused after them: what went out stays whole lines of answers.
  const std::string found = "Okafor, Chidi", none = "nobody at all, missing";
  // Two single seeks give the expected text for all 120000 lines. A found line has at least 36
  // bytes and a missing one 48, so the 60000 pairs come to more than 5 million bytes.
  const std::string pair = SingleAnswer({names}, found, true) + SingleAnswer({names}, none, true);
  std::string input, all;
  for (int i = 0; i < 60000; ++i) {
    input += found + "\n" + none + "\n";
    all += pair;
  }
  // The first round ends normally; the second adds a value with a character that the code page
  // lacks.
  for (const std::string& last : {std::string(), std::string("Bąd\n")}) {
    SCOPED_TRACE(last);
    CliResult r = RunCli({"seek", names, "-", "--json"}, "", input + last);
    if (last.empty()) {
      EXPECT_EQ(r.status, 1) << r.err;
      // EXPECT_TRUE rather than EXPECT_EQ, which would print both long strings on a failure.
      EXPECT_TRUE(r.out == all);
    } else {
      EXPECT_EQ(r.status, 2);
      EXPECT_NE(r.err.find("'ą' in 'Bąd'"), std::string::npos) << r.err;
      ASSERT_LE(r.out.size(), all.size());
      // How many answers went out before the refusal is left open; they only have to be the first
      // ones, unchanged and in order.
      EXPECT_TRUE(all.compare(0, r.out.size(), r.out) == 0);
      EXPECT_TRUE(r.out.empty() || r.out.back() == '\n');
    }
  }
}

// A program on the other end of a pipe gets each answer before it writes
// the next value.
TEST_F(CliInput, BatchSeekAnswersAPipeLineByLine) {
  const std::string names = scratch_.file("names.ntx");
  ASSERT_EQ(RunCli({"index", table_, names, "--key", "NAME", "--quiet"}).status, 0);
  ChildProcess seek;
  ChildIo io;
  io.pipeIn = io.pipeOut = true;
  ASSERT_TRUE(seek.Start(KEYSCOPE_CLI, {"seek", names, "-"}, io));
  // One line of output, waiting at most 10 s for it.
  const auto answer = [&]() {
    // The line comes back with its newline, so an empty string can only mean that no line arrived.
    const std::string line = seek.ReadLine(10000);
    return line.empty() ? std::string("(no answer)") : line;
  };
  const auto ask = [&](const std::string& value) { return seek.Write(value + "\n"); };
  EXPECT_TRUE(ask("Okafor, Chidi"));
  // This fails if the answer stays in an output buffer: the child would wait for the next value
  // while the test waits for this answer.
  EXPECT_EQ(answer(), SingleAnswer({names}, "Okafor, Chidi", false));
  {
    // Waiting for the next value, it holds no lock of the index: an
    // application can take the Clipper scheme's write lock meanwhile.
    const int32_t h = Env().OpenFile(names, kAccessReadWrite | kShareDenyNone);
    ASSERT_GT(h, 0);
    // LockBytes returns 0 when the lock is granted.
    EXPECT_EQ(Env().LockBytes(h, 1000000000, 1, true), 0)
        << "the index lock is held between values";
    // Closed before the next value is sent, so that the test's own lock cannot hold up the seek.
    Env().Close(h);
  }
  EXPECT_TRUE(ask("nobody"));
  EXPECT_EQ(answer(), "-\n");
  // The end of its input is what ends the batch; without it the wait below would run out.
  seek.CloseInput();
  const int status = seek.Wait(10000);  // -1: killed, or did not exit normally
  EXPECT_EQ(status, 1);                 // one value was missing
}

TEST_F(CliInput, OnlyRegularFilesAreOpened) {
#ifdef _WIN32
  GTEST_SKIP() << "makes named FIFOs (POSIX only)";
#else
  std::string fifo = scratch_.file("pipe.cdx"), fifoTable = scratch_.file("pipe.dbf");
  // Opening a FIFO for reading normally blocks until a writer comes, so a command that opened one
  // before looking at its type could hang instead of failing.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(fifoTable.c_str(), 0600), 0);
  fs::create_directories(scratch_.path() / "dir.ntx");
  std::string dir = scratch_.file("dir.ntx"), cdx = scratch_.file("ok.cdx");
  ASSERT_EQ(RunCli({"index", table_, cdx, "--tag", "NAME", "--key", "NAME", "--quiet"}).status, 0);
  // The odd file takes each role in turn: index to read, table to compare with, source table,
  // index to write and index to rebuild. Besides the FIFOs there are a directory and a character
  // device.
  const std::vector<std::vector<std::string>> cases = {
      {"tags", fifo},
      {"keys", dir},
      {"tags", cdx, "--table", fifoTable},
      {"check", cdx, "--table", "/dev/null"},
      {"index", table_, fifo, "--tag", "A", "--key", "NAME"},
      {"index", fifoTable, cdx, "--tag", "A", "--key", "NAME"},
      {"index", table_, dir, "--key", "NAME"},
      {"reindex", fifo, "--table", table_},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const auto& a : args) shown += a + " ";
    CliResult r = RunCli(args);
    EXPECT_EQ(r.status, 2) << shown;
    EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << shown << r.err;
  }
#endif
}

TEST_F(CliInput, AnIndexThatIsTheTableIsRefused) {
  std::string before = ReadBytes(table_);
  std::string hard = scratch_.file("hard.ntx"), soft = scratch_.file("soft.cdx");
  // Both links have names and extensions of their own, so comparing path texts would not show that
  // they lead to the table. Writing an index through either would overwrite its records.
  fs::create_hard_link(table_, hard);
  fs::create_symlink(table_, soft);
  const std::vector<std::vector<std::string>> cases = {
      {"index", table_, hard, "--key", "NAME"},
      {"index", table_, soft, "--tag", "A", "--key", "NAME"},
      {"reindex", hard, "--table", table_},
  };
  for (const auto& args : cases) {
    CliResult r = RunCli(args);
    EXPECT_EQ(r.status, 2) << args[2];
    EXPECT_NE(r.err.find("same file as the table"), std::string::npos) << r.err;
  }
  EXPECT_EQ(ReadBytes(table_), before);
}

TEST_F(CliInput, JsonNumbersAreWrittenAsNumbers) {
  for (const char* ext : kFormats) {
    SCOPED_TRACE(ext);
    std::string path = scratch_.file(std::string("amount.") + ext);
    std::vector<std::string> build = {"index", table_, path, "--key", "AMOUNT", "--quiet"};
    // Only the formats that hold several tags get a tag name.
    if (std::string(ext) == "cdx" || std::string(ext) == "mdx")
      build.insert(build.end(), {"--tag", "AMOUNT"});
    ASSERT_EQ(RunCli(build).status, 0);
    CliResult r = RunCli({"keys", path, "--table", table_, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Whole numbers without a fraction, others as short as they read.
    EXPECT_NE(r.out.find("\"key\":-1200,"), std::string::npos) << r.out;
    // The comma right after the digits makes this exact: -75.50 would not match. The next check
    // likewise rules out a whole number written as -1200.0.
    EXPECT_NE(r.out.find("\"key\":-75.5,"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(".0,"), std::string::npos) << r.out;
  }
}

TEST(CliMessages, AnUnknownCommandIsNamed) {
  CliResult r = RunCli({"frob", "a.cdx"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("unknown command 'frob'"), std::string::npos) << r.err;
}

TEST_F(CliInput, ATagNameForASingleOrderFormatGetsANote) {
  for (const char* ext : {"ntx", "ndx"}) {
    std::string path = scratch_.file(std::string("one.") + ext);
    CliResult r = RunCli({"index", table_, path, "--tag", "CUSTOM", "--key", "NAME", "--quiet"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The note appears in spite of --quiet and leaves the status at 0.
    EXPECT_NE(r.err.find("note:"), std::string::npos) << ext << r.err;
    EXPECT_NE(r.err.find("CUSTOM"), std::string::npos) << ext << r.err;
    r = RunCli({"index", table_, path, "--key", "NAME", "--quiet"});
    // The same path is built again without --tag and nothing is printed, so the note comes from
    // the tag name alone and not from replacing a file.
    EXPECT_EQ(r.err, "") << ext;
  }
}

TEST_F(CliInput, ErrorLinesNameTheOffendingTextInEveryFormat) {
  // Ends at 504 characters: 4 for the first NAME and 5 for each of the 100 added.
  std::string longKey = "NAME";
  while (longKey.size() < 500) longKey += "+NAME";
  std::string wideKey;  // 245 bytes of key: more than CDX and NDX keys hold
  // NAME is 20 characters wide, so twelve of them and the 5 from CITY make the 245 bytes.
  for (int i = 0; i < 12; ++i) wideKey += "NAME+";
  wideKey += "LEFT(CITY,5)";
  struct Case {
    std::vector<const char*> formats;
    std::vector<std::string> args;
    std::string named;
  };
  // Each case lists only the formats that must refuse it: NDX is left out where there is a FOR
  // expression, MDX and NTX where the key is merely wide.
  const Case cases[] = {
      {{"cdx", "ndx", "mdx", "ntx"}, {"--key", longKey}, longKey},
      {{"cdx", "mdx", "ntx"}, {"--key", "NAME", "--for", longKey}, longKey},
      {{"cdx", "ndx"}, {"--key", wideKey}, wideKey},
      {{"cdx", "mdx", "ntx"}, {"--key", "NAME", "--for", "!NOSUCH"}, "NOSUCH"},
      {{"cdx", "mdx", "ntx"}, {"--key", "NAME", "--for", "DELETED() .AND. 'x'"}, ".AND."},
      {{"cdx", "ndx", "mdx", "ntx"}, {"--key", "FROB(NAME)"}, "FROB(NAME)"},
  };
  for (const Case& c : cases) {
    for (const char* ext : c.formats) {
      SCOPED_TRACE(std::string(ext) + " " + c.named.substr(0, 40));
      std::vector<std::string> args = {"index", table_, scratch_.file(std::string("e.") + ext),
                                       "--tag", "T"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      CliResult r = RunCli(args);
      EXPECT_EQ(r.status, 2);
      std::string line = OrdixLine(r.err);
      // The line reads "Ordix Error 1020, SubCode 6105, text". Searching from SubCode skips the
      // first comma, so the text starts after the second. If SubCode is absent, both searches give
      // npos and the assertion below fails.
      size_t name = line.find(", ", line.find("SubCode"));
      ASSERT_NE(name, std::string::npos) << r.err;
      std::string shown = line.substr(name + 2);
      // Needed because an empty text would pass the prefix comparison that follows.
      EXPECT_FALSE(shown.empty()) << line;
      // The message may cut a long expression short, so only as many characters as it shows are
      // compared: 80 shown characters must equal the first 80 of the 504. A text longer than the
      // expected one fails.
      EXPECT_EQ(c.named.substr(0, shown.size()), shown) << line;
    }
  }
}

}  // namespace
}  // namespace keyscope::testing
