// A tag's key evaluation (EvaluateKey, BindTagExpr) against a small table
// written by the test.
#include "engine/core/tag_evaluation.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "engine/base/dbf_table.h"
#include "engine/base/errors.h"
#include "engine/base/settings.h"
#include "engine/base/text.h"
#include "engine/expr/dates.h"
#include "engine/expr/evaluator.h"
#include "expr/test_clock.h"
#include "support/dbf_writer.h"
#include "support/error_capture.h"
#include "support/fixtures.h"
#include "test_tag.h"

namespace keyscope {
namespace {

using namespace keyscope::testing;

// Checks what key expressions evaluate to: the text, its type letter, whether the value is
// volatile and which errors are reported. The fixture writes a four-record table for every test,
// opens it on its first record and hangs a storage-less index file and tag on it. Eval sends one
// expression through EvaluateKey with that tag, so its result depends on the table's current
// record, the tag's type code and the global date settings. Tests move the table or change the tag
// first and then compare the result. Reports collect in one shared list, which the tests clear
// wherever an earlier report would blur the next check.
struct Result {
  bool ok;
  std::string out;
  char type;
  bool isVolatile;
};

// The lengths are chosen around the limit of 255 characters: 200 and 55 just fit, 200 and 100 do
// not. The different letters show which part of a joined text survived.
const std::string kBig1(200, 'x');
const std::string kBig2(100, 'y');

class EvaluatorTest : public ::testing::Test {
 protected:
  // The date settings are globals that another test may have changed. With these values 31
  // December 1999 is written 12/31/99.
  void SetUp() override {
    InitCaseTables();
    DateFormat = 0;
    ShowCentury = false;
    CenturyPivot = 0;
    DbfWriter w;
    // Order and widths both matter to the tests: CITY must stay the second field for
    // VolatileFields, and the expected texts count the blanks that pad each value to its field's
    // width.
    w.Field("NAME", 'C', 10)
        .Field("CITY", 'C', 15)
        .Field("CODE", 'C', 6)
        .Field("AMOUNT", 'N', 8, 2)
        .Field("BORN", 'D', 8)
        .Field("FLAG", 'L', 1)
        .Field("BIG1", 'C', 200)
        .Field("BIG2", 'C', 100)
        .Field("F54", 'C', 54)
        .Field("F55", 'C', 55);
    // Record 1 fills every field; most expected texts are derived from it.
    w.Record({"Smith", "Berlin", "ABCDEF", "12.50", "19991231", "T", kBig1, kBig2,
              std::string(54, 'a'), std::string(55, 'b')});
    w.Record({}, /*deleted=*/true);
    w.Record({"m\x81ller", "", "X", "-0.75", "", "F"});
    // A stored zero, as against the blank AMOUNT of record 2; both must count as empty.
    w.Record({"Zero", "", "", "0.00", "", "?"});
    w.Write(dir.file("PEOPLE.DBF"));
    table = TDbfTable::Init(dir.file("PEOPLE.DBF"));
    ASSERT_NE(table, nullptr);
    // Fields are read from the current record, so the table has to stand on one before anything is
    // evaluated.
    table->Move(kMoveFirst);
    file = std::make_unique<TestIndexFile>(table.get(), dir.file("PEOPLE.IDX"));
    tag = std::make_unique<TestTag>(file.get(), "PEOPLE");
  }
  Result Eval(std::string_view expr) {
    // The text and type preset here match no expected result, and volatile starts as true, so a
    // value that EvaluateKey fails to set shows up in the comparisons.
    Result r{false, "unset", '?', true};
    r.ok = EvaluateKey(*tag, tag->TagName, expr, r.out, r.type, r.isVolatile);
    return r;
  }

  ScratchDir dir{"evaluator"};
  // Pins DATE() to 15 June 1995, so that expected texts such as 19950615 hold on any day.
  FixedClock clock{1995, 6, 15};
  // The index file points to the table and the tag to the file. Members are destroyed in reverse
  // order, so this order lets the tag go first and the table last.
  std::unique_ptr<TDbfTable> table;
  std::unique_ptr<TestIndexFile> file;
  std::unique_ptr<TestTag> tag;
  ErrorCapture errors;
  // Another name for the list inside errors, not a copy: clearing it clears the capture itself.
  std::vector<Report>& reports = errors.reports;
};

// Some results need working out. NAME-CITY moves the 5 trailing blanks of NAME to the end, so the
// length stays 10 + 15 = 25. AMOUNT*2 is 10 places, the point and 2 decimals, 13 characters in
// all. STR(AMOUNT) rounds 12.50 up to 13, and in a width of 1 that becomes a star. NAME = 'Sm' is
// true because the comparison ends with the shorter right-hand text.
TEST_F(EvaluatorTest, TermsAndFunctions) {
  struct Case {
    const char* expr;
    std::string out;
    char type;
  } cases[] = {
      {"NAME", "Smith     ", 'C'},
      {"NAME+CITY", "Smith     Berlin         ", 'C'},
      {"NAME + CITY", "Smith     Berlin         ", 'C'},
      {"name+city", "Smith     Berlin         ", 'C'},
      {"NAME-CITY", "SmithBerlin              ", 'C'},
      {"AMOUNT", "   12.50", 'N'},  // a field alone keeps its bytes
      {"BORN", " 2451544", 'D'},    // through the tag's DateToKey
      {"FLAG", "T", 'L'},
      {"AMOUNT*2", "        25.00", 'N'},  // a computed number: 10 places and the decimals
      {"AMOUNT+1", "        13.50", 'N'},
      {"BORN+1", " 2451545", 'D'},
      {"STR(AMOUNT)+NAME", "        13Smith     ", 'C'},
      {"UPPER(NAME)", "SMITH     ", 'C'},
      {"UP(NAME)", "SMITH     ", 'C'},
      {"upper(name)", "SMITH     ", 'C'},
      {"SUBSTR(CODE,2,3)", "BCD", 'C'},
      {"SUB(CODE,2,3)", "BCD", 'C'},
      {"SUBSTR(CODE,6)", "F", 'C'},
      {"SUBSTR(CODE,0)", "ABCDEF", 'C'},
      {"SUBSTR(CODE,-3,2)", "DE", 'C'},  // a negative start counts from the end
      {"SUBSTR(CODE,2,10)", "BCDEF", 'C'},
      {"SUBSTR(UPPER(NAME),2,3)", "MIT", 'C'},
      {"SUBSTR(CODE,2,3)+NAME", "BCDSmith     ", 'C'},
      {"LEFT(CODE,3)", "ABC", 'C'},
      {"LE(CODE,3)", "ABC", 'C'},
      {"LEFT(CODE,10)", "ABCDEF", 'C'},
      {"RIGHT(CODE,2)", "EF", 'C'},
      {"RI(CODE,2)", "EF", 'C'},
      {"RIGHT(CODE,10)", "ABCDEF", 'C'},
      {"STR(AMOUNT,8)", "      13", 'C'},  // a width alone rounds to no decimals
      {"STR(AMOUNT,10,3)", "    12.500", 'C'},
      {"STR(AMOUNT,12,0)", "          13", 'C'},
      {"STR(AMOUNT,1)", "*", 'C'},
      {"STR(AMOUNT,8,2)", "   12.50", 'C'},
      {"STR(AMOUNT)", "        13", 'C'},  // dBase: 10 places, no decimals
      {"STR(AMOUNT,31,15)", std::string(13, ' ') + "12.500000000000000", 'C'},
      {"DTOS(BORN)", "19991231", 'C'},
      {"DTOC(BORN)", "12/31/99", 'C'},
      {"DT(BORN)", "12/31/99", 'C'},
      {"DTOC(BORN,1)", "19991231", 'C'},
      {"DTOS(DATE())", "19950615", 'C'},
      {"DELETED()", "F", 'L'},
      {"DE()", "F", 'L'},
      {"RECNO()", "         1", 'N'},
      {"REC()", "         1", 'N'},
      {"EMPTY(NAME)", "F", 'L'},
      {"EMPTY(FLAG)", "F", 'L'},
      {"EMPTY(AMOUNT)", "F", 'L'},
      {"EM(NAME)", "F", 'L'},
      {"STR(RECNO(),3)+NAME", "  1Smith     ", 'C'},
      {"\"A\"+'b'+[C]", "AbC", 'C'},  // quoted text keeps its case
      {"NAME = 'Sm'", "T", 'L'},
      {"NAME = 'SM'", "F", 'L'},
      {"AMOUNT > 12 .AND. FLAG", "T", 'L'},
  };
  for (const Case& c : cases) {
    reports.clear();
    Result r = Eval(c.expr);
    EXPECT_TRUE(r.ok) << c.expr;
    EXPECT_EQ(r.out, c.out) << c.expr;
    EXPECT_EQ(r.type, c.type) << c.expr;
    // The expectation is read off the expression's text, and only DTOS(DATE()) contains DATE. A
    // new case with a lower-case date(), or with DATE inside quotes, would need another way to
    // state it.
    EXPECT_EQ(r.isVolatile, std::string_view(c.expr).find("DATE") != std::string_view::npos)
        << c.expr;
    EXPECT_TRUE(reports.empty()) << c.expr;
  }
}

TEST_F(EvaluatorTest, EmptyValuesAndDeletedRecords) {
  // Moving by record number reaches a deleted record as well.
  table->Move(2);  // deleted, every field blank
  EXPECT_EQ(Eval("DELETED()").out, "T");
  EXPECT_EQ(Eval("EMPTY(NAME)").out, "T");
  EXPECT_EQ(Eval("EMPTY(BORN)").out, "T");
  EXPECT_EQ(Eval("EMPTY(AMOUNT)").out, "T");
  EXPECT_EQ(Eval("EMPTY(FLAG)").out, "T");
  EXPECT_EQ(Eval("RECNO()").out, "         2");
  EXPECT_EQ(Eval("BORN").out, "        ");  // empty date key
  EXPECT_EQ(Eval("DTOS(BORN)").out, "        ");
  // A blank date keeps its separators in DTOC, while DTOS gives 8 plain blanks.
  EXPECT_EQ(Eval("DTOC(BORN)").out, "  /  /  ");
  table->Move(3);
  EXPECT_EQ(Eval("UPPER(NAME)").out,
            "M\x9A"
            "LLER    ");  // code page 437: 129 to 154
  // Rounding goes away from zero here: -0.75 without decimals becomes -1, set right in 6 places.
  EXPECT_EQ(Eval("STR(AMOUNT,6)").out, "    -1");
  EXPECT_EQ(Eval("STR(AMOUNT,6,2)").out, " -0.75");
  EXPECT_EQ(Eval("EMPTY(FLAG)").out, "T");  // false
  EXPECT_EQ(Eval("EMPTY(AMOUNT)").out, "F");
  EXPECT_EQ(Eval("EMPTY(SUBSTR(CITY,1,3))").out, "T");  // blanks
  EXPECT_EQ(Eval("EMPTY(CODE)").out, "F");
  table->Move(4);
  EXPECT_EQ(Eval("EMPTY(AMOUNT)").out, "T");  // zero
  EXPECT_EQ(Eval("EMPTY(CODE)").out, "T");
  EXPECT_EQ(Eval("EMPTY(FLAG)").out, "T");  // "?" is no true value
  EXPECT_TRUE(reports.empty());
}

// False without a report is how an empty key differs from a bad expression. CODE has 6 characters,
// so position 7 is past its end; Berlin has 6 letters too, so from position 7 CITY holds only
// blanks and TRIM removes them all.
TEST_F(EvaluatorTest, EmptyResultsProduceNothing) {
  // Values that are empty texts: the evaluation succeeds but the key is empty.
  for (const char* expr :
       {"SUBSTR(CODE,7)", "SUBSTR(CODE,2,0)", "SUBSTR(CODE,2,-1)", "LEFT(CODE,0)", "LEFT(CODE,-1)",
        "RIGHT(CODE,0)", "RIGHT(CODE,-5)", "TRIM(SUBSTR(CITY,7))"}) {
    Result r = Eval(expr);
    EXPECT_FALSE(r.ok) << expr;
    EXPECT_EQ(r.out, "") << expr;
  }
  EXPECT_TRUE(reports.empty());
}

TEST_F(EvaluatorTest, DateIsVolatileAndDated) {
  Result r = Eval("DATE()");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.type, 'D');
  EXPECT_TRUE(r.isVolatile);
  // A date key is the Julian day number in 8 places; the day has 7 digits, hence the one leading
  // blank.
  EXPECT_EQ(r.out, " " + std::to_string(DateToJulian(6, 15, 1995)));
  // DTOS turns the date into text, but the result stays volatile because its source is.
  r = Eval("DTOS(DATE())");
  EXPECT_EQ(r.type, 'C');
  EXPECT_TRUE(r.isVolatile);
}

TEST_F(EvaluatorTest, VolatileFields) {
  // FieldFlags counts from 0, so index 1 is the second field. One flagged field makes the whole
  // expression volatile, also from inside a function call.
  table->FieldFlags[1] = 1;  // CITY
  EXPECT_FALSE(Eval("NAME").isVolatile);
  EXPECT_TRUE(Eval("NAME+CITY").isVolatile);
  EXPECT_TRUE(Eval("UPPER(CITY)").isVolatile);
}

// The named term depends on the kind of error: an unknown name is named itself, a type mismatch
// names the operator or function, an unclosed call names the function, and a result that is too
// long names the whole expression.
TEST_F(EvaluatorTest, Errors) {
  // Each bad text gives one report naming the offending term, and no key.
  struct Case {
    const char* expr;
    const char* reported;
  } cases[] = {
      {"NOSUCH", "NOSUCH"},
      {"NAME+NOSUCH+CITY", "NOSUCH"},
      {"TOC(NAME)", "TOC"},
      {"S(NAME)", "S"},
      {"E(NAME)", "E"},
      {"XYZ(CODE,2)", "XYZ"},
      {"UPPER(NAME", "UPPER"},
      {"(NAME", "("},
      {"NAME)", ")"},
      {"UPPER(NOSUCH)", "NOSUCH"},
      {"LEFT(CODE,X)", "X"},
      {"AMOUNT+NAME", "+"},
      {"NAME*2", "*"},
      {"UPPER(AMOUNT)", "UPPER"},
      {"STR(NAME,5)", "STR"},
      {"UPPER()", "UPPER"},
      {"SUBSTR(CODE)", "SUBSTR"},
      {"+NAME", "+"},
      {"NAME+", "+"},
      {"M->NAME", "M->NAME"},
      {"m.name", "m.name"},
      {"&cKey", "&cKey"},
      {"NAME AND FLAG", "AND"},  // bare AND is FoxPro's
      {"'open", "'open"},
      {"BIG1+BIG2", "BIG1+BIG2"},  // over 255 characters
  };
  for (const Case& c : cases) {
    reports.clear();
    Result r = Eval(c.expr);
    EXPECT_FALSE(r.ok) << c.expr;
    EXPECT_EQ(r.out, "") << c.expr;
    // The whole list is compared, so a second, follow-up report for the same text fails the test
    // as well.
    EXPECT_EQ(reports, (std::vector<Report>{{1006, 5212, c.reported}})) << c.expr;
  }
}

// The limit is inclusive: 200 + 55 and 200 + 50 + 5 both give 255 characters and pass. One more
// character makes 256, and the key is then refused, not cut.
TEST_F(EvaluatorTest, ResultsStopAt255Characters) {
  Result r = Eval("BIG1+F55");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.out.size(), 255u);
  r = Eval("BIG1+LEFT(BIG2,50)+RIGHT(BIG2,5)");
  EXPECT_EQ(r.out.size(), 255u);
  EXPECT_TRUE(reports.empty());
  r = Eval("BIG1+F55+'x'");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(reports, (std::vector<Report>{{1006, 5212, "BIG1+F55+'x'"}}));
  // Inside the expression a text may be longer.
  reports.clear();
  // The inner text has 200 + 100 + 200 = 500 characters; only the final 10 count against the
  // limit.
  r = Eval("LEFT(BIG1+BIG2+BIG1,10)");
  EXPECT_EQ(r.out, std::string(10, 'x'));
  EXPECT_TRUE(reports.empty());
}

// The name is padded with blanks to 10 characters but not cut: AGE gets 7 blanks, while
// CUSTOMERNAME keeps its 12 letters.
TEST_F(EvaluatorTest, WithoutTableOrExpressionTheTagNameIsTheKey) {
  Result r = Eval("");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.out, "PEOPLE    ");
  EXPECT_EQ(r.type, 'C');
  EXPECT_FALSE(r.isVolatile);

  TestIndexFile lone(nullptr, dir.file("LONE.IDX"));
  const std::pair<const char*, const char*> names[] = {{"AGE", "AGE       "},
                                                       {"CUSTOMERNAME", "CUSTOMERNAME"}};
  for (auto [name, key] : names) {
    TestTag t(&lone, name);
    std::string out;
    char type = 0;
    bool vol = true;
    // With a table AMOUNT+NAME is a type error, as the Errors test shows. Success here means that
    // the expression was not evaluated at all.
    EXPECT_TRUE(EvaluateKey(t, t.TagName, "AMOUNT+NAME", out, type, vol));
    EXPECT_EQ(out, key);
    EXPECT_EQ(type, 'C');
    EXPECT_FALSE(vol);
  }
  EXPECT_TRUE(reports.empty());
}

TEST_F(EvaluatorTest, NtxKeysAreTypedAndClipper) {
  // The type code selects the dialect. With it STR(AMOUNT) gives 8 places and 2 decimals, where
  // the other tests get a rounded 13 in 10 places.
  tag->TypeCode = "NTX";
  Result r = Eval("AMOUNT");
  EXPECT_EQ(r.type, 'N');
  EXPECT_EQ(r.out, "   12.50");
  r = Eval("UPPER(NAME)");
  EXPECT_EQ(r.type, 'C');
  r = Eval("STR(AMOUNT)");  // Clipper's STR keeps the field's width and decimals
  EXPECT_EQ(r.out, "   12.50");
  r = Eval("DESCEND(NAME)");  // Clipper's own function
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.out.size(), 10u);
  EXPECT_TRUE(reports.empty());
}

TEST_F(EvaluatorTest, TheTableHookComesFirst) {
  std::string seenExpr, seenOut;
  char seenType = 0;
  // The hook returns -1 to leave an expression to the engine and 0 when it has supplied the value.
  // It notes what it was given before deciding, so declined expressions are seen too.
  table->OnEvaluate = [&](std::string_view, std::string_view expr, std::string& out, char& type,
                          bool& vol) -> int16_t {
    seenExpr = expr;
    seenOut = out;
    seenType = type;
    if (expr != "HOOKED") return -1;
    out = "from hook";
    type = '+';
    vol = true;
    return 0;
  };
  std::string out = "^";
  char type = '@';
  bool vol = false;
  // Called directly, because Eval would put its own presets in place of these.
  EXPECT_TRUE(EvaluateKey(*tag, tag->TagName, "HOOKED", out, type, vol));
  EXPECT_EQ(seenOut, "^");  // the caller's presets reach the hook
  EXPECT_EQ(seenType, '@');
  EXPECT_EQ(out, "from hook");
  // The plus sign is no type the engine gives, so the hook's answer is passed on unchanged.
  EXPECT_EQ(type, '+');
  EXPECT_TRUE(vol);
  // Left to the engine: its own evaluation overwrites the presets.
  EXPECT_TRUE(EvaluateKey(*tag, tag->TagName, "CODE", out, type, vol));
  EXPECT_EQ(seenExpr, "CODE");
  EXPECT_EQ(out, "ABCDEF");
  EXPECT_EQ(type, 'C');
  EXPECT_FALSE(vol);
}

TEST_F(EvaluatorTest, BindTagExprNamesWhereTheValueComesFrom) {
  table->OnEvaluate = [](std::string_view, std::string_view expr, std::string& out, char& type,
                         bool&) -> int16_t {
    if (expr != "HOOKED") return -1;
    out = "from hook";
    type = 'C';
    return 0;
  };
  TestIndexFile lone(nullptr, dir.file("LONE.IDX"));
  TestTag alone(&lone, "ALONE");
  struct Case {
    TestTag* tag;
    const char* expr;
    TTagExprSource source;
    const char* out;  // the text the source gives, or the compiled value's
    // Number of reports expected from this one binding.
    size_t reports;
  } cases[] = {
      {&alone, "CODE", TTagExprSource::TagName, "ALONE     ", 0},
      {tag.get(), "HOOKED", TTagExprSource::Hook, "from hook", 0},
      {tag.get(), "CODE", TTagExprSource::Compiled, "ABCDEF", 0},
      {tag.get(), "UPPER(NAME", TTagExprSource::Failed, "", 1},
  };
  for (const Case& c : cases) {
    reports.clear();
    std::string out;
    char type = 0;
    bool vol = true;
    TExpression* compiled = nullptr;
    ASSERT_EQ(BindTagExpr(*c.tag, c.tag->TagName, c.expr, out, type, vol, compiled), c.source)
        << c.expr;
    // For this source BindTagExpr hands back an expression instead of a text, so the test
    // evaluates it to have something to compare.
    if (c.source == TTagExprSource::Compiled) {
      ASSERT_NE(compiled, nullptr);
      TExprValue value;
      ASSERT_TRUE(compiled->Evaluate(value));
      out = value.Text;
    }
    EXPECT_EQ(out, c.out) << c.expr;
    EXPECT_EQ(reports.size(), c.reports) << c.expr << ": " << errors.Text();
  }

  // The tag keeps what it compiled: a text that failed is not reported
  // again, unless it is compiled anew.
  TExpression* compiled = nullptr;
  std::string out;
  char type = 0;
  bool vol = false;
  reports.clear();
  // The last case above already compiled this text and reported it, so the tag answers from what
  // it kept.
  EXPECT_EQ(BindTagExpr(*tag, tag->TagName, "UPPER(NAME", out, type, vol, compiled),
            TTagExprSource::Failed);
  EXPECT_TRUE(reports.empty()) << errors.Text();
  std::unique_ptr<TExpression> fresh;
  // Passing fresh asks for a new compilation, which fails and reports once more.
  EXPECT_EQ(BindTagExpr(*tag, tag->TagName, "UPPER(NAME", out, type, vol, compiled, &fresh),
            TTagExprSource::Failed);
  EXPECT_EQ(reports.size(), 1u) << errors.Text();
  // A compiled expression given is used as it is.
  TExpression* code = CompiledFor(*tag, "CODE");
  compiled = code;
  // The text says NAME but the expression passed in was compiled from CODE; the unchanged pointer
  // below shows that the text was not compiled.
  EXPECT_EQ(BindTagExpr(*tag, tag->TagName, "NAME", out, type, vol, compiled),
            TTagExprSource::Compiled);
  EXPECT_EQ(compiled, code);
}

TEST_F(EvaluatorTest, EmptyTableGivesBlankFields) {
  DbfWriter w;
  w.Field("NAME", 'C', 12).Field("BORN", 'D', 8);
  w.Write(dir.file("EMPTY.DBF"));
  auto empty = TDbfTable::Init(dir.file("EMPTY.DBF"));
  ASSERT_NE(empty, nullptr);
  // 0 means that there is no record to stand on. Evaluation must still work, with blanks in each
  // field's full width.
  EXPECT_EQ(empty->Move(kMoveFirst), 0);
  TestIndexFile f(empty.get(), dir.file("EMPTY.IDX"));
  TestTag t(&f, "E");
  std::string out;
  char type;
  bool vol;
  EXPECT_TRUE(EvaluateKey(t, t.TagName, "UPPER(NAME)", out, type, vol));
  EXPECT_EQ(out, std::string(12, ' '));
  EXPECT_EQ(type, 'C');
  EXPECT_TRUE(EvaluateKey(t, t.TagName, "BORN", out, type, vol));
  EXPECT_EQ(type, 'D');
  EXPECT_EQ(out, std::string(8, ' '));
}

TEST_F(EvaluatorTest, ArbitraryTextsStayWithinTheKeyBuffer) {
  // Random token soup: every evaluation ends, reports only 1006/5212 and
  // keeps its result within 255 characters.
  const char* tokens[] = {"NAME", "BIG1", "BIG2", "CODE",   "AMOUNT", "BORN", "(",          ")",
                          ",",    "+",    "'",    "\"",     " ",      "-3",   "0",          "300",
                          "1",    "2",    "UP",   "SUBSTR", "STR",    "LEFT", "RIGHT",      "DTOC",
                          "DTOS", "DATE", "EM",   "REC",    "DE",     "X",    "99999999999"};
  // A fixed seed yields the same 20000 expressions on every run, so a failure can be repeated.
  uint32_t seed = 12345;
  // Steps a linear congruential generator and returns 15 of its upper bits, 0 to 32767; the low
  // bits of such a generator repeat too quickly.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
  for (int i = 0; i < 20000; ++i) {
    std::string expr;
    const int n = 1 + static_cast<int>(next() % 12);
    // Tokens are joined without separators, so neighbours can merge into new names, such as CODE
    // and 1 into CODE1.
    for (int k = 0; k < n; ++k) expr += tokens[next() % std::size(tokens)];
    reports.clear();
    Result r = Eval(expr);
    ASSERT_LE(r.out.size(), kMaxKeyText) << expr;
    for (const Report& rep : reports) ASSERT_EQ(rep.code, kErrExpression) << expr;
  }
}

// Clipper index keys are the expression's text: the keys another program
// wrote into the peer NTX files must be what the evaluator computes for the
// same records. The manifest is read through Perl's JSON::PP.
TEST_F(EvaluatorTest, KeysOfThePeerNtxFiles) {
  KEYSCOPE_REQUIRE_FIXTURES();
  const auto peer = keyscope::testing::FixtureDir() / "peer";
  // Prints one line per key: table, key expression, record number and key bytes in hex. Where the
  // manifest has no hex, it is made from the value, one byte per character.
  const std::string cmd =
      "perl -MJSON::PP -e 'local $/; open F, $ARGV[0] or die; $m = decode_json(<F>); "
      "for $ix (@{$m->{indexes}}) { next unless $ix->{format} eq \"NTX\"; "
      "for $t (@{$ix->{tags}}) { for $k (@{$t->{keys}}) { "
      "$h = $k->{hex} || unpack(\"H*\", pack(\"C*\", map { ord } split //, $k->{val})); "
      "print \"$ix->{table}|$t->{key}|$k->{rec}|$h\\n\" } } }' '" +
      (peer / "manifest.json").string() + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  // pclose comes first in the condition so that the pipe is closed in every case. A missing Perl
  // module or an unreadable manifest skips the test instead of failing it.
  if (pclose(p) != 0 || text.empty()) GTEST_SKIP() << "manifest not readable";

  auto hex = [](std::string_view s) {
    static const char* digits = "0123456789ABCDEF";
    std::string h;
    for (unsigned char c : s) h += digits[c >> 4], h += digits[c & 15];
    return h;
  };
  // Tables and index files are opened once and reused for all their lines. The files point to the
  // tables, so they are declared second and destroyed first.
  std::map<std::string, std::unique_ptr<TDbfTable>> tables;
  std::map<std::string, std::unique_ptr<TestIndexFile>> files;
  int checked = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> part;
    // At the last part find gives npos, substr then takes the rest of the line, and the break
    // comes before npos + 1 could be used as a start.
    for (size_t from = 0, bar;; from = bar + 1) {
      bar = line.find('|', from);
      part.push_back(line.substr(from, bar - from));
      if (bar == std::string::npos) break;
    }
    // A bar inside a key expression would give more than four parts and stop the test here.
    ASSERT_EQ(part.size(), 4u) << line;
    auto& table = tables[part[0]];
    if (!table) {
      table = TDbfTable::Init((peer / part[0]).string());
      ASSERT_NE(table, nullptr) << part[0];
    }
    auto& file = files[part[0]];
    if (!file) file = std::make_unique<TestIndexFile>(table.get(), dir.file(part[0] + ".NTX"));
    // A new tag for each line, so nothing compiled for one expression is carried over to the next.
    TestTag ntx(file.get(), "PEER");
    ntx.TypeCode = "NTX";
    // Move returns the record it reached, which proves that the record exists before its key is
    // compared.
    ASSERT_EQ(table->Move(std::stoi(part[2])), std::stoi(part[2]));
    std::string out;
    char type;
    bool vol;
    ASSERT_TRUE(EvaluateKey(ntx, ntx.TagName, part[1], out, type, vol)) << line;
    std::string expected = part[3];
    // Perl's unpack writes hex in lower case, the hex lambda in upper case.
    for (char& c : expected) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(hex(out), expected) << part[1] << " record " << part[2];
    EXPECT_NE(std::string_view("CNDL").find(type), std::string_view::npos) << part[1];
    ++checked;
  }
  // Guards against passing on a manifest that holds hardly any NTX keys.
  EXPECT_GT(checked, 500);
  EXPECT_TRUE(reports.empty());
}

}  // namespace
}  // namespace keyscope
