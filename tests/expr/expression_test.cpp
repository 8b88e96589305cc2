// The compiled expression language: values, types, widths and decimals,
// rounding, comparisons, dates, dialect differences and the error of each
// bad text, over a small table held in memory.
#include "engine/expr/expression.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/base/errors.h"
#include "engine/base/settings.h"
#include "engine/base/text.h"
#include "engine/expr/dates.h"
#include "support/error_capture.h"
#include "support/memory_table.h"
#include "test_clock.h"

namespace keyscope {
namespace {

using keyscope::testing::ErrorCapture;
using keyscope::testing::FixedClock;
using keyscope::testing::MemoryTable;

constexpr TExprDialect kFox = TExprDialect::FoxPro;
constexpr TExprDialect kClip = TExprDialect::Clipper;
constexpr TExprDialect kDb = TExprDialect::dBase;

// A value as one text: C its text, N STR(n) at its own width and decimals
// (so the width and decimals are checked too), D its DTOS, L .T. or .F.
std::string Show(const TExprValue& v) {
  // A number is written at the value's own width, so 4/2 shows as a 2 behind nine blanks. A result
  // with the right value but the wrong width therefore fails, as it would change the length of an
  // index key.
  switch (v.Type) {
    case 'N':
      return NumberToStr(v.Number, DisplayWidth(v), v.Decimals);
    case 'L':
      return v.Logical ? ".T." : ".F.";
    default:
      return KeyText(v);
  }
}

// Writes the lowest byte first, whatever the machine's own byte order. The cast to unsigned makes
// the shift of a negative number well defined: -42 becomes D6 FF FF FF.
std::string Le32(int32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>(uint32_t(v) >> (8 * i));
  return s;
}

// Holds a two-record table, a fixed clock and catchers for errors and notes. Eval compiles a text
// anew and evaluates it on the table's current record, so a change of setting or record applies to
// the next call. The members are public because the free function RunCases calls Eval.
class ExpressionTest : public ::testing::Test {
 public:
  void SetUp() override {
    InitCaseTables();
    ExprNoteHandler = [this](const std::string& note) { notes.push_back(note); };
    // The values given to Append follow the order of these fields. The tests depend on it, and on
    // NAME being field 0.
    table.Field("NAME", 'C', 10)
        .Field("FIRST", 'C', 8)
        .Field("AMOUNT", 'N', 12, 2)
        .Field("QTY", 'N', 5)
        .Field("PRICE", 'N', 9, 3)
        .Field("DUE", 'D', 8)
        .Field("NODATE", 'D', 8)
        .Field("FLAG", 'L', 1)
        .Field("NOTE", 'C', 6)
        .Field("CONTACT_TY", 'C', 4);
    table.Append({"Smith", "Ann", "1234.56", "-7", "2.675", "20000229", "", "T", "  x\t ", "ab"});
    // An empty and deleted second record. It also makes the blank record number 3.
    table.Append({"", "", "", "", "", "", "", "", "", ""}, /*deleted=*/true);
    // Evaluation reads the current record, so without this move the cases would not be sure to see
    // Smith's values.
    table.Move(kMoveFirst);
  }
  void TearDown() override {
    // The handler holds a pointer to this fixture and must be gone before the fixture is
    // destroyed.
    ExprNoteHandler = nullptr;
    ExactCompare = false;
    DateFormat = 0;
    ShowCentury = false;
    DateEpoch = 1900;
    DecimalPlaces = 2;
  }

  // The value of text in dialect, shown; "error" after a failed compile or
  // evaluation.
  std::string Eval(const std::string& text, TExprDialect dialect = kClip, char* type = nullptr) {
    auto e = TExpression::Compile(text, &table, dialect);
    if (!e) return "error";
    TExprValue v;
    if (!e->Evaluate(v)) return "error";
    // Written only after a successful evaluation, so the '?' that RunCases puts in stays visible
    // when a case fails.
    if (type) *type = v.Type;
    return Show(v);
  }

  FixedClock clock{1995, 6, 15};
  MemoryTable table{"PEOPLE"};
  ErrorCapture errors;
  std::vector<std::string> notes;
};

// The value is a std::string and not a C string, so it can hold a zero byte, as the
// DESCEND(CHR(0)) case needs.
struct Case {
  const char* text;
  std::string value;
  char type;
  TExprDialect dialect = kClip;
};

void RunCases(ExpressionTest& t, const std::vector<Case>& cases, ErrorCapture& errors) {
  for (const Case& c : cases) {
    // Cleared for each case so that a report is blamed on the text that caused it. A right value
    // with an error reported beside it still fails.
    errors.Clear();
    char type = '?';
    EXPECT_EQ(t.Eval(c.text, c.dialect, &type), c.value) << c.text;
    EXPECT_EQ(type, c.type) << c.text;
    EXPECT_TRUE(errors.Empty()) << c.text << ": " << errors.Text();
  }
}

// Width and decimals come from the operation and not from the result's size. A product adds the
// decimals of its factors: AMOUNT has 2 and PRICE has 3, so 1234.56 * 2.675 shows as 3302.44800. A
// sum takes the larger count, here 3. The result of QTY+1 is ten wide although QTY alone is five.
TEST_F(ExpressionTest, NumbersCarryWidthsAndDecimals) {
  // Several cases guard against binary fractions. The double nearest to 1.005 lies just below it
  // and 0.29*100 gives 28.999999999999996, yet ROUND must give 1.01 and INT must give 29. Halves
  // round away from zero, so -2.5 becomes -3. An empty date counts as day 0, which makes
  // DUE-NODATE the plain day number 2451604, and DESCEND(DUE) is 5231808 - 2451604 = 2780204.
  RunCases(*this,
           {
               {"AMOUNT", "     1234.56", 'N'},  // a field keeps its width
               {"QTY", "   -7", 'N'},
               {"QTY+1", "        -6", 'N'},  // integers stay 10 wide
               {"QTY+QTY*2", "       -21", 'N'},
               {"AMOUNT*100", "    123456.00", 'N'},       // the NTX key of 13, 2 decimals
               {"AMOUNT*PRICE", "      3302.44800", 'N'},  // decimals add up
               {"AMOUNT+PRICE", "      1237.235", 'N'},    // the larger decimals
               {"12.50", "        12.50", 'N'},
               {"10/4", "         2.50", 'N'},  // SET DECIMALS
               {"4/2", "         2", 'N'},      // whole literals stay whole
               {"QTY/7", "        -1.00", 'N'},
               {"2**3", "         8", 'N'},
               {"2^3^2", "        64", 'N'},  // left to right
               {"-2**2", "         4", 'N'},  // unary minus binds tighter
               {"7%3", "         1", 'N'},
               {"1/0", "         0", 'N'},  // a zero divisor gives 0
               {"1+2*3", "         7", 'N'},
               {"(1+2)*3", "         9", 'N'},
               {"YEAR(DUE)", " 2000", 'N'},
               {"MONTH(DUE)", "  2", 'N'},
               {"DAY(DUE)", " 29", 'N'},
               {"RECNO()", "         1", 'N'},
               {"LEN(NAME)", "        10", 'N'},
               {"ASC(NOTE)", "        32", 'N'},
               {"AT('th',NAME)", "         4", 'N'},
               {"ROUND(PRICE,2)", "         2.68", 'N'},
               {"ROUND(1.005,2)", "         1.01", 'N'},
               {"ROUND(2.675,2)", "         2.68", 'N'},
               {"ROUND(-2.5,0)", "        -3", 'N'},
               {"ROUND(1235,-1)", "      1240", 'N'},
               {"INT(0.29*100)", "        29", 'N'},
               {"INT(AMOUNT)", "     1234", 'N'},  // its argument's integer places
               {"INT(-2.7)", "        -2", 'N'},
               {"ABS(QTY)", "         7", 'N'},
               {"ABS(AMOUNT)", "      1234.56", 'N'},
               {"MAX(QTY,0)", "         0", 'N'},  // the chosen operand's own width
               {"MIN(QTY,0)", "   -7", 'N'},
               {"VAL('12.34')", "12.34", 'N'},
               {"VAL(' 42')", " 42", 'N'},
               {"VAL('abc')", "  0", 'N'},
               {"DESCEND(QTY)", "         7.00", 'N'},
               {"DESCEND(DUE)", "   2780204", 'N'},  // 5231808 - the day
               {"DUE-NODATE", "   2451604", 'N'},
               {"DUE-CTOD('01/01/2000')", "        59", 'N'},
           },
           errors);
}

// STR with a width but no decimals rounds to a whole number, so AMOUNT gives 1235. STR with the
// number alone depends on the dialect: Clipper uses the value's own width and decimals, while
// FoxPro and dBase give ten characters and no decimals. A negative number that rounds to zero
// loses its sign.
TEST_F(ExpressionTest, StrStrzeroAndTransform) {
  // In a picture, a comma with no digit before it is not printed. For -123.45 under 999,999.99 the
  // sign takes the comma's place, giving three blanks and -123.45. A number too large fills the
  // digit and comma positions with asterisks but keeps the point. A text picture also limits the
  // length: '!X!' turns abcd into AbC and drops the d.
  RunCases(*this,
           {
               {"STR(1.005,8,2)", "    1.01", 'C'},
               {"STR(2.5,5)", "    3", 'C'},
               {"STR(-2.5,5)", "   -3", 'C'},
               {"STR(-0.001,8,2)", "    0.00", 'C'},
               {"STR(-12345,5)", "*****", 'C'},
               {"STR(5,0)", "         5", 'C'},  // a width below 1 means 10
               {"STR(1.7,1,1)", "2", 'C'},
               {"STR(AMOUNT,12)", "        1235", 'C'},
               {"STR(QTY)", "   -7", 'C'},
               {"STR(QTY)", "        -7", 'C', kFox},
               {"STR(AMOUNT)", "     1234.56", 'C'},
               {"STR(AMOUNT)", "      1235", 'C', kFox},
               {"STR(AMOUNT)", "      1235", 'C', kDb},
               {"STR(YEAR(DUE))", " 2000", 'C'},
               {"STR(10/4)", "         2.50", 'C'},
               {"STRZERO(-5,3)", "-05", 'C'},
               {"STRZERO(5)", "0000000005", 'C'},
               {"STRZERO(123,2)", "**", 'C'},
               {"STRZERO(QTY,6,1)", "-007.0", 'C'},
               {"TRANSFORM(-1234.56,'999,999.99')", " -1,234.56", 'C'},
               {"TRANSFORM(1234.56,'999,999.99')", "  1,234.56", 'C'},
               {"TRANSFORM(-123.45,'999,999.99')", "   -123.45", 'C'},
               {"TRANSFORM(12345678,'999,999.99')", "*******.**", 'C'},
               {"TRANSFORM(5,'999')", "  5", 'C'},
               {"TRANSFORM(5,REPLICATE('9',300))", std::string(300, '*'), 'C'},
               {"TRANSFORM('abc','@!')", "ABC", 'C'},
               {"TRANSFORM('abcd','!X!')", "AbC", 'C'},
           },
           errors);
}

// FoxPro's own rules for numbers turned into text: TRANSFORM with no
// picture, the PAD functions and a STR too short for its decimals.
TEST_F(ExpressionTest, FoxProNumbersAsText) {
  // FoxPro gives up decimals before it gives up the number. 12.345 with three decimals needs six
  // characters, so at width 5 it becomes 12.35, and 1234.5 at width 4 becomes 1235. Asterisks
  // appear when the whole part itself does not fit, as for 12345 at width 4. Clipper prints
  // asterisks for the first of these already.
  RunCases(*this,
           {
               {"TRANSFORM(AMOUNT)", "1234.56", 'C', kFox},
               {"TRANSFORM(12.50)", "12.50", 'C', kFox},
               {"TRANSFORM(QTY)", "-7", 'C', kFox},
               {"TRANSFORM(NAME)", "Smith     ", 'C', kFox},
               {"TRANSFORM(DUE)", "02/29/00", 'C', kFox},
               {"PADL(12.5,6)", "  12.5", 'C', kFox},
               {"PADR(AMOUNT,9)", "1234.56  ", 'C', kFox},
               {"PADL(AMOUNT+10000000000,14)", "10000001234.56", 'C', kFox},
               {"PADL(12.5,6)", "  12.5", 'C'},  // Clipper: STR at the value's width
               {"STR(12.345,5,3)", "12.35", 'C', kFox},
               {"STR(1234.5,4,2)", "1235", 'C', kFox},
               {"STR(AMOUNT,6,2)", "1234.6", 'C', kFox},
               {"STR(12345,4)", "****", 'C', kFox},
               {"STR(12.345,5,3)", "*****", 'C'},  // Clipper: asterisks
           },
           errors);
}

// NAME-FIRST keeps the full length of both fields, 10 + 8 = 18: the five blanks behind Smith move
// to the end. A negative start in SUBSTR counts from the end and a start of 0 acts like 1. In
// STRTRAN the fourth argument is the first occurrence to replace and the fifth is how many, so 2
// leaves the first dash of a-b-c alone.
TEST_F(ExpressionTest, TextFunctions) {
  // DESCEND replaces each byte b of a text by 256 - b, so 'A' (0x41) becomes 0xBF and 'B' becomes
  // 0xBE, while a zero byte stays zero. CHR takes its number modulo 256, so 321 gives 65, an A.
  // When PADC has an odd number of fill characters, the extra one goes to the right.
  RunCases(*this,
           {
               {"ALLTRIM(NOTE)", "x\t", 'C'},  // tabs go only on the left
               {"LTRIM(CHR(9)+CHR(13)+CHR(10)+' a ')", "a ", 'C'},
               {"TRIM(' a ')", " a", 'C'},
               {"RTRIM(NAME)+'|'", "Smith|", 'C'},
               {"NAME-FIRST", "SmithAnn          ", 'C'},  // trailing blanks move to the end
               {"PADL(QTY,4)", "  -7", 'C'},
               {"PADR(DUE,12)", "02/29/00    ", 'C'},
               {"PADC('ab',5,'*')", "*ab**", 'C'},
               {"PADR('abcdef',3)", "abc", 'C'},
               {"PADL('abcdef',3)", "abc", 'C'},
               {"PAD('a',3)", "a  ", 'C'},
               {"SUBSTR('abc',5)", "", 'C'},
               {"SUBSTR('abc',-2)", "bc", 'C'},
               {"SUBSTR('abc',0,2)", "ab", 'C'},
               {"LEFT('abc',-1)", "", 'C'},
               {"RIGHT('abc',5)", "abc", 'C'},
               {"AT('','abc')", "         0", 'N'},
               {"STRTRAN('a-b-c','-')", "abc", 'C'},
               {"STRTRAN('a-b-c','-','+',2)", "a-b+c", 'C'},
               {"STRTRAN('a-b-c','-','+',1,1)", "a+b-c", 'C'},
               {"REPLICATE('ab',3)", "ababab", 'C'},
               {"SPACE(3)+'|'", "   |", 'C'},
               {"CHR(65)+CHR(321)", "AA", 'C'},
               {"ASC('')", "         0", 'N'},
               {"UPPER('m\xF6ller')", "M\xF6LLER", 'C'},  // Clipper changes only a-z
               {"LOWER('ABC')", "abc", 'C'},
               {"DESCEND('AB')", "\xBF\xBE", 'C'},
               {"DESCEND(CHR(0))", std::string(1, '\0'), 'C'},
               {"\"it's\"+'a \"b\"'+[c]", "it'sa \"b\"c", 'C'},
               {"EMPTY(CHR(0))", ".F.", 'L'},
               {".FALSE. .OR. .true.", ".T.", 'L'},  // the spelled-out literals
               {"EMPTY(CHR(9)+CHR(13)+CHR(10)+' ')", ".T.", 'L'},
               {"EMPTY(NODATE+1)", ".F.", 'L'},  // day 1 is no empty date
           },
           errors);
}

TEST_F(ExpressionTest, ComparisonsUnderSetExact) {
  // With SET EXACT off the length of the right operand decides how much is compared. 'ABC' <= 'AB'
  // looks at two characters and finds them equal, and for the same reason BETWEEN(NAME,'A','S')
  // accepts Smith. Swapping the operands can change the answer: 'A' > '' is false, but '' < 'A' is
  // true. The == operator ignores this rule and compares the full texts.
  const std::vector<Case> off = {
      {"NAME = 'Sm'", ".T.", 'L'},
      {"'ABC' <= 'AB'", ".T.", 'L'},
      {"'A' > ''", ".F.", 'L'},
      {"'' < 'A'", ".T.", 'L'},
      {"'Smith' = NAME", ".F.", 'L'},  // the right side has 10 characters
      {"'AB' <> 'ABC'", ".T.", 'L'},
      {"'AB' # 'A'", ".F.", 'L'},
      {"'AB' != 'A'", ".F.", 'L'},
      {"'ABC' == 'AB'", ".F.", 'L'},
      {"'AB' == 'AB'", ".T.", 'L'},
      {"'AB' = 'AB  '", ".F.", 'L'},
      {"'AB' $ 'XABY'", ".T.", 'L'},
      {"'' $ 'A'", ".F.", 'L'},
      {"'A' $ ''", ".F.", 'L'},
      {"DUE > NODATE", ".T.", 'L'},
      {"FLAG = .T.", ".T.", 'L'},
      {".F. < .T.", ".T.", 'L'},
      {"QTY < 0 .AND. AMOUNT > 1000", ".T.", 'L'},
      {"!FLAG .OR. QTY < 0", ".T.", 'L'},
      {"!QTY < 0", ".F.", 'L'},  // .NOT. binds looser than a comparison
      {".NOT. FLAG .AND. .T.", ".F.", 'L'},
      {"BETWEEN(QTY,-10,0)", ".T.", 'L'},
      {"BETWEEN(NAME,'A','S')", ".T.", 'L'},
      {"IIF(FLAG,'a','b')", "a", 'C'},
      {"IF(FLAG,1,2)", "         1", 'N'},
      {"MAX('b','a')", "b", 'C'},
      {"QTY => -7", ".T.", 'L', kFox},
      {"QTY =< -8", ".F.", 'L', kFox},
      {"FLAG AND QTY < 0", ".T.", 'L', kFox},
      {"NOT FLAG OR .Y.", ".T.", 'L', kFox},
  };
  RunCases(*this, off, errors);
  // With SET EXACT on, trailing blanks do not count for = and <, so 'AB' equals 'AB  ' and is not
  // less than 'AB '. The == operator still counts them.
  ExactCompare = true;
  RunCases(*this,
           {
               {"'AB' = 'AB  '", ".T.", 'L'},
               {"'AB  ' = 'AB'", ".T.", 'L'},
               {"'AB' < 'AB '", ".F.", 'L'},
               {"NAME = 'Sm'", ".F.", 'L'},
               {"'AB' == 'AB  '", ".F.", 'L'},
           },
           errors);
}

// DUE is February 29, 2000, so one day more crosses into March, and 60 days less (29 + 31) lands
// on December 31, 1999. A text that is no date makes CTOD return the empty date without reporting
// an error. NODATE+30 is day 30, which is not empty, so DTOS gives zeros and not blanks.
TEST_F(ExpressionTest, DatesAndTheirSettings) {
  RunCases(*this,
           {
               {"DTOS(DUE)", "20000229", 'C'},
               {"DTOS(NODATE)", "        ", 'C'},
               {"DTOS(NODATE+30)", "00000000", 'C'},  // a day before the calendar
               {"DTOC(DUE)", "02/29/00", 'C'},
               {"DTOC(NODATE)", "  /  /  ", 'C'},
               {"DTOC(DUE,1)", "20000229", 'C'},
               {"DUE+1", "20000301", 'D'},
               {"1+DUE", "20000301", 'D'},
               {"DUE-60", "19991231", 'D'},
               {"DTOS(CTOD('12/31/1999'))", "19991231", 'C'},
               {"CTOD('02/30/2000')", "        ", 'D'},
               {"CTOD('')", "        ", 'D'},
               {"YEAR(NODATE)", "    0", 'N'},
               {"DTOS(DATE())", "19950615", 'C'},
               {"{^2000-02-29} = DUE", ".T.", 'L', kFox},
               {"EMPTY({})", ".T.", 'L', kFox},
               {"DTOS({^2024-01-31})", "20240131", 'C', kFox},
           },
           errors);
  DateFormat = 2;  // british
  // Widens DTOC to a four-digit year, for the empty date as well, so a key built from DTOC changes
  // its length with this setting.
  ShowCentury = true;
  RunCases(*this,
           {
               {"DTOC(DUE)", "29/02/2000", 'C'},
               {"DTOC(NODATE)", "  /  /    ", 'C'},
               {"DTOS(CTOD('31/12/1999'))", "19991231", 'C'},
               {"DTOS(CTOD('31.12.1999'))", "19991231", 'C'},  // any non-digit separates
           },
           errors);
  DateFormat = 0;
  // The epoch is the first year of the hundred that short years fall into: 49 becomes 2049 and 50
  // becomes 1950. It goes by the year's value and not by its digits, so 0049 also becomes 2049,
  // while 1949 is left as written.
  DateEpoch = 1950;
  RunCases(*this,
           {
               {"YEAR(CTOD('01/01/49'))", " 2049", 'N'},
               {"YEAR(CTOD('01/01/50'))", " 1950", 'N'},
               {"YEAR(CTOD('01/01/0049'))", " 2049", 'N'},
               {"YEAR(CTOD('01/01/1949'))", " 1949", 'N'},
           },
           errors);
}

// FIELD and the table's own name are accepted as aliases in upper or lower case, and none of these
// cases may leave a note. How far a function name can be cut depends on the dialect: ALLT works
// here in FoxPro, while SUBS, TRAN and REPL are accepted in Clipper.
TEST_F(ExpressionTest, FieldsAliasesAndNames) {
  RunCases(*this,
           {
               {"FIELD->NAME", "Smith     ", 'C'},
               {"people->name", "Smith     ", 'C'},
               {"People.Name", "Smith     ", 'C'},
               {"contact_type_id", "ab  ", 'C'},       // a long name cut to 10 letters
               {"UP(NAME)", "SMITH     ", 'C', kFox},  // the old abbreviations everywhere
               {"DE()", ".F.", 'L', kClip},
               {"ALLT(NAME)", "Smith", 'C', kFox},
               {"SUBS(NAME,2,3)", "mit", 'C', kFox},
               {"SUBS(NAME,2,3)", "mit", 'C', kClip},
               {"TRAN(5,'99')", " 5", 'C', kClip},
               {"REPL('-',2)", "--", 'C', kClip},
               {"STRT(NAME,'S')", "mith     ", 'C', kFox},
           },
           errors);
  EXPECT_TRUE(notes.empty());
  // CUST is neither FIELD nor this table's name, yet the field is still read from this table.
  EXPECT_EQ(Eval("CUST->NAME"), "Smith     ");
  ASSERT_EQ(notes.size(), 1u);  // a copied table's old name: a note, not an error
  EXPECT_NE(notes[0].find("CUST"), std::string::npos) << notes[0];
  EXPECT_TRUE(errors.Empty());
}

// A failed compile returns null and reports one error with the term at fault. For operands of the
// wrong type that is the operator, for bad arguments the function's name, and for an unclosed
// parenthesis the opening one. M->QTY, m.qty and MEMVAR->QTY name memory variables and must be
// refused although the table has a field QTY; reading the field instead would give wrong keys
// without a sign.
TEST_F(ExpressionTest, EachBadTextIsOneErrorNamingTheTerm) {
  const struct {
    const char* text;
    const char* term;
    TExprDialect dialect = kClip;
  } cases[] = {
      {"NOSUCH", "NOSUCH"},
      {"FROB(NAME)", "FROB"},
      {"M->QTY", "M->QTY"},
      {"m.qty", "m.qty"},
      {"MEMVAR->QTY", "MEMVAR->QTY"},
      {"&cVar", "&cVar"},
      {"NAME+&cVar.", "&cVar."},
      {"UPPER(NAME", "UPPER"},
      {"(NAME", "("},
      {"NAME)", ")"},
      {"NAME + 1", "+"},
      {"QTY .AND. FLAG", ".AND."},
      {"!QTY", "!"},
      {"-NAME", "-"},
      {"NAME $ 1", "$"},
      {"DUE = 1", "="},
      {"UPPER(QTY)", "UPPER"},
      {"SUBSTR(NAME)", "SUBSTR"},
      {"DTOS(NAME)", "DTOS"},
      {"IIF(QTY,1,2)", "IIF"},
      {"'abc", "'abc"},
      {"NAME AND FLAG", "AND"},  // bare AND: FoxPro only
      {"NAME @ 1", "@"},
      {"1 +", "+"},
      {"DUE-1E", "E"},
      {"{^2024-02-30}", "{^2024-02-30}", kFox},
      {"ALLT(NAME)", "ALLT"},  // Clipper cuts only its reserved names
      {"STRZ(QTY)", "STRZ"},
      {"STRT(NAME,'S')", "STRT"},
      {"DESCEND(NAME)", "DESCEND", kFox},  // not a FoxPro function
      {"STRZERO(QTY)", "STRZERO", kDb},
      {"LOW(NAME)", "LOW", kFox},  // FoxPro cuts to 4 letters or more
      {"", "\"\""},                // never an empty name
      {"   ", "   "},
  };
  for (const auto& c : cases) {
    errors.Clear();
    EXPECT_EQ(TExpression::Compile(c.text, &table, c.dialect), nullptr) << c.text;
    // Compares the whole list, so a second report about the same text fails the test too.
    EXPECT_EQ(errors.Lines(), std::vector<std::string>{std::string("1006/5212 ") + c.term})
        << c.text;
  }
}

// These texts compile, because the fault shows only in the values. IIF(FLAG,'a',1) has branches of
// different types, so its type depends on the record; with FLAG true the text 'a' meets + 1 and
// the operator is reported. A caller therefore has to check the result of Evaluate as well as that
// of Compile.
TEST_F(ExpressionTest, RecordDecidedErrorsAreReportedAtEvaluation) {
  const struct {
    const char* text;
    const char* term;
  } cases[] = {
      {"IIF(FLAG,'a',1)+1", "+"},  {"REPLICATE('x',70000)", "REPLICATE"},
      {"PADR('x',70000)", "PADR"}, {"UPPER(IIF(FLAG,1,'a'))", "UPPER"},
      {"DUE+999999999", "+"},  // beyond the days a date holds
  };
  for (const auto& c : cases) {
    errors.Clear();
    auto e = TExpression::Compile(c.text, &table, kClip);
    ASSERT_NE(e, nullptr) << c.text;
    // Picks the one case that starts with IIF. Its type is 'U' until a record decides it.
    if (c.text[0] == 'I') {
      EXPECT_EQ(e->Type(), 'U') << c.text;
    }
    TExprValue v;
    EXPECT_FALSE(e->Evaluate(v)) << c.text;
    EXPECT_EQ(errors.Lines(), std::vector<std::string>{std::string("1006/5212 ") + c.term})
        << c.text;
  }
}

TEST_F(ExpressionTest, TheBlankRecordDecidesLengthAndType) {
  const struct {
    const char* text;
    std::string value;
  } cases[] = {
      {"TRIM(NAME)+', '+FIRST", ",         "},  // 0 + 2 + 8 characters
      {"RECNO()", "         3"},                // one past the last record
      {"DELETED()", ".F."},
      {"AMOUNT*100", "         0.00"},
      {"DTOS(DUE)", "        "},
      {"EMPTY(NAME)", ".T."},
  };
  for (const auto& c : cases) {
    auto e = TExpression::Compile(c.text, &table, kClip);
    ASSERT_NE(e, nullptr) << c.text;
    TExprValue v;
    // The table still stands on Smith's record, so the blank results show that EvaluateBlank does
    // not take its values from the current one.
    ASSERT_TRUE(e->EvaluateBlank(v)) << c.text;
    EXPECT_EQ(Show(v), c.value) << c.text;
  }
  table.Move(2);  // a deleted record
  EXPECT_EQ(Eval("DELETED()"), ".T.");
  // Blank number, date and logical fields read as 0, the empty date and false, with no error.
  EXPECT_EQ(Eval("EMPTY(AMOUNT) .AND. EMPTY(DUE) .AND. !FLAG"), ".T.");
}

TEST_F(ExpressionTest, VisualFoxProFieldsAndMemos) {
  MemoryTable vfp("ORDERS");
  vfp.Field("ID", 'I', 4).Field("PRICE", 'Y', 8).Field("RATE", 'B', 8, 3).Field("AT", 'T', 8);
  vfp.Field("TEXT", 'M', 4);
  // The record is built byte by byte in field order: 4 for ID, 8 each for PRICE, RATE and AT, then
  // 4 for TEXT. Changing a field above means changing this part as well.
  std::string rec = Le32(-42);
  int64_t price = 123456;  // 12.3456 in ten-thousandths
  for (int i = 0; i < 8; ++i) rec += static_cast<char>(uint64_t(price) >> (8 * i));
  double rate = 0.125;
  char rb[8];
  std::memcpy(rb, &rate, 8);
  rec.append(rb, 8);
  // A date-time is two 32-bit numbers, the Julian day and then the milliseconds since midnight.
  // 13:05:09 is 47,109 seconds, so the second number is 47,109,000.
  rec += Le32(DateToJulian(1, 31, 2024)) + Le32((13 * 3600 + 5 * 60 + 9) * 1000);
  rec += Le32(1);
  vfp.AppendRaw(rec);
  // The memo's text comes from this callback and not from the record. Fields are counted from 0,
  // so TEXT is number 4.
  vfp.Memo = [](int field, std::string& out) {
    out = field == 4 ? "memo text" : "";
    return true;
  };
  vfp.Move(kMoveFirst);
  // The fixture's Eval is bound to its own table, so this test needs one for vfp. It also returns
  // "error" when either step fails.
  auto eval = [&](const char* text) {
    auto e = TExpression::Compile(text, &vfp, kFox);
    TExprValue v;
    if (!e || !e->Evaluate(v)) return std::string("error");
    return Show(v);
  };
  EXPECT_EQ(eval("ID+1"), "       -41");
  EXPECT_EQ(eval("PRICE*2"), "        24.6912");
  EXPECT_EQ(eval("RATE"), "         0.125");
  EXPECT_EQ(eval("TTOC(AT,1)"), "20240131130509");
  EXPECT_EQ(eval("DTOS(AT)"), "20240131");
  EXPECT_EQ(eval("YEAR(AT)"), " 2024");
  EXPECT_EQ(eval("PADR(TEXT,6)"), "memo t");
  EXPECT_EQ(eval("UPPER(TEXT)"), "MEMO TEXT");
  EXPECT_TRUE(errors.Empty()) << errors.Text();
  // A memo that cannot be read must give an error naming the field. An empty text in its place
  // would look like a valid key.
  vfp.Memo = [](int, std::string&) { return false; };
  EXPECT_EQ(eval("TEXT"), "error");
  EXPECT_EQ(errors.Lines(), std::vector<std::string>{"1006/5212 TEXT"});
}

TEST_F(ExpressionTest, ClipperCaseChangesOnlyAsciiLetters) {
  // Long enough for the eight-byte path; the bytes around a-z and A-Z and
  // those above 0x7F stay.
  const std::string text = "@AZ[`az{\xC1\xE1\xDF\x80\xFF\x7F mIxEd 0123456789";
  table.Field("LONG", 'C', 40);
  table.Append({});
  // The expected texts come from a plain loop over single bytes, independent of the faster path
  // under test. The text has 31 bytes, three groups of eight and seven more, so the bytes left
  // over after the last full group are covered too.
  std::string upper = text, lower = text;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  // A field value comes back padded to the field's width of 40, while a literal keeps its own
  // length. That is why the literal checks below cut the padding off again.
  upper.resize(40, ' ');
  lower.resize(40, ' ');
  const std::string literal = "'" + text + "'";
  EXPECT_EQ(Eval("UPPER(" + literal + ")"), upper.substr(0, text.size()));
  EXPECT_EQ(Eval("LOWER(" + literal + ")"), lower.substr(0, text.size()));
  // Repeats the check with the text read from a field, as an argument that is a field may be
  // handled differently from a literal.
  MemoryTable t("LONGTEXT");
  t.Field("LONG", 'C', 40).Append({text}).Move(kMoveFirst);
  auto up = TExpression::Compile("UPPER(LONG)", &t, kClip);
  auto low = TExpression::Compile("LOWER(LONG)", &t, kClip);
  ASSERT_NE(up, nullptr);
  ASSERT_NE(low, nullptr);
  TExprValue v;
  ASSERT_TRUE(up->Evaluate(v));
  EXPECT_EQ(v.Text, upper);
  ASSERT_TRUE(low->Evaluate(v));
  EXPECT_EQ(v.Text, lower);
}

TEST_F(ExpressionTest, DeepTextsAreRefusedNotRecursedInto) {
  // Nesting has a limit, so a long text ends in an ordinary error and not in an exhausted stack.
  // The tests do not fix the limit itself: 100 parentheses must work and 300 must fail.
  std::string parens = std::string(300, '(') + "1" + std::string(300, ')');
  errors.Clear();
  EXPECT_EQ(TExpression::Compile(parens, &table, kClip), nullptr);
  EXPECT_EQ(errors.Lines(), std::vector<std::string>{"1006/5212 ("});
  std::string chain = "QTY";
  // A flat chain of additions is limited as well: 500 operators must work and 2000 must be
  // refused, with the operator named.
  for (int i = 0; i < 2000; ++i) chain += "+QTY";
  errors.Clear();
  EXPECT_EQ(TExpression::Compile(chain, &table, kClip), nullptr);
  EXPECT_EQ(errors.Lines(), std::vector<std::string>{"1006/5212 +"});
  std::string minus = std::string(5000, '-') + "1";
  errors.Clear();
  EXPECT_EQ(TExpression::Compile(minus, &table, kClip), nullptr);
  // Counts the reports without looking at the term, so one error is enough whatever it names.
  EXPECT_EQ(errors.reports.size(), 1u);
  // Within the bounds all is evaluated.
  chain = "QTY";
  for (int i = 0; i < 500; ++i) chain += "+QTY";
  // 501 times -7 is -3507, five characters, and five blanks bring it to the usual width of ten.
  EXPECT_EQ(Eval(chain), std::to_string(-7 * 501).insert(0, 5, ' '));
  EXPECT_EQ(Eval(std::string(100, '(') + "1" + std::string(100, ')')), "         1");
}

// DATE() follows the clock, so the value of such an expression can change while the record stays
// the same. One call anywhere in the text is enough to mark the whole expression.
TEST_F(ExpressionTest, DateMakesTheValueVolatile) {
  auto e = TExpression::Compile("DTOS(DATE())+NAME", &table, kClip);
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(e->Volatile());
  e = TExpression::Compile("NAME", &table, kClip);
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->Volatile());
  // An expression that is nothing but a field reports that field's index, counted from 0, and NAME
  // is the first one.
  EXPECT_EQ(e->FieldIndex(), 0);
}

// Names and texts in the table's code page: letters past ASCII in field
// names (AÑO under 1252), and FoxPro's double-byte code pages, whose second
// byte may be any of 0x40-0xFE ('[' ']' '\\' 'a' ...) and stays as it is.
TEST(ExpressionCodepages, NamesAndTextsInTheTablesCodePage) {
  // These tests are outside the ExpressionTest fixture, so they have to prepare the case tables
  // themselves.
  InitCaseTables();
  ErrorCapture errors;
  struct Case {
    uint8_t mark;          // byte 29 of the table's header
    std::string field;     // the field's name as stored
    std::string value;     // its value
    std::string expr;      // the expression as the index stores it
    std::string expected;  // the value's text
  } const cases[] = {
      {0x03, "A\xD1O", "2024", "A\xD1O", "2024"},  // 1252: AÑO
      {0x03, "A\xD1O", "2024", "'x'+A\xD1O", "x2024"},
      // FoxPro upper-cases a name through 1252: a\u00F1o names A\u00D1O; so
      // do \u0161 and \u00FF their capitals.
      {0x03, "A\xD1O", "2024", "a\xF1o", "2024"},
      {0x00, "\x8A\x9F", "ok", "\x9A\xFF", "ok"},
      // 936: the bytes of a double-byte character as they are, the ASCII
      // letters beside them in either case.
      {0x7A, "\xB5\x5CX", "ok", "\xB5\x5Cx", "ok"},
      // 936 (GBK): a name whose second byte is '\\', a text whose second
      // byte is 'a', which UPPER leaves alone.
      {0x7A, "\xB5\x5C\xD6\xB7",
       "\xB0\x61"
       "b",
       "UPPER(\xB5\x5C\xD6\xB7)",
       "\xB0\x61"
       "B"},
      // 950 (Big5): ']' as a second byte inside a [...] literal.
      {0x78, "NAME", "x", "[\xA4\x5D]+NAME", "\xA4\x5Dx"},
      // 932 (Shift-JIS): a name of two double-byte characters.
      {0x7B, "\x83\x41\x83\x43", "ok", "\x83\x41\x83\x43", "ok"},
  };
  for (const Case& c : cases) {
    MemoryTable table{"T"};
    table.Field(c.field, 'C', 4);
    table.Append({c.value});
    // Must be set before Compile, because the code page decides how the bytes of a name are split
    // into characters and which of them are folded to upper case.
    table.HeaderImage[29] = c.mark;
    table.Move(kMoveFirst);
    errors.Clear();
    auto e = TExpression::Compile(c.expr, &table, kFox);
    ASSERT_NE(e, nullptr) << c.expr << ": " << errors.Text();
    TExprValue v;
    ASSERT_TRUE(e->Evaluate(v)) << c.expr;
    // The field is four characters wide, so a shorter value comes back with blanks that the
    // expected text leaves out.
    std::string text = v.Text;
    while (!text.empty() && text.back() == ' ') text.pop_back();
    EXPECT_EQ(text, c.expected) << c.expr;
  }
}

// Harbour folds ASCII letters of a name only, and FoxPro under a code page
// other than 1252 too.
TEST(ExpressionCodepages, OtherNamesFoldAsciiLettersOnly) {
  InitCaseTables();
  ErrorCapture errors;
  for (const auto& [mark, dialect] : {std::pair<uint8_t, TExprDialect>{0x03, TExprDialect::Clipper},
                                      {0x7A, kFox},
                                      {0x01, kFox}}) {
    MemoryTable table{"T"};
    table.Field("A\xD1O", 'C', 4);
    table.Append({"2024"});
    table.HeaderImage[29] = mark;
    table.Move(kMoveFirst);
    // Here \xF1 is not folded to \xD1, so no field matches. The next line differs only in that
    // byte and compiles, as the ASCII letters a and o still match in either case. The mark is
    // printed through int because a uint8_t would be written as a character.
    EXPECT_EQ(TExpression::Compile("a\xF1o", &table, dialect), nullptr) << int{mark};
    EXPECT_NE(TExpression::Compile("a\xD1O", &table, dialect), nullptr) << int{mark};
  }
}

// The index format alone picks the dialect here, and the two dBase formats share one. A change
// would alter how existing expressions are read: STR(AMOUNT), for example, gives 1234.56 in
// Clipper and 1235 in the other two.
TEST(ExpressionDialects, EachFormatHasItsOwn) {
  EXPECT_EQ(DefaultDialect("CDX"), TExprDialect::FoxPro);
  EXPECT_EQ(DefaultDialect("NTX"), TExprDialect::Clipper);
  EXPECT_EQ(DefaultDialect("NDX"), TExprDialect::dBase);
  EXPECT_EQ(DefaultDialect("MDX"), TExprDialect::dBase);
}

}  // namespace
}  // namespace keyscope
