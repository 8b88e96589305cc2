/*
 * Turns the text of an expression into a tree of nodes by recursive descent. Next cuts one token
 * at a time into tok_, and a chain of methods from OrExpr down to Primary, one for each level of
 * precedence, consumes the tokens and joins the nodes. Types are checked as each node is built,
 * and arithmetic on literals is evaluated at once. Names are resolved against the table's field
 * descriptors and then the memory variables of the settings. A null node means failure and unwinds
 * every level, while failed_ keeps Error from reporting twice.
 */
#include "engine/expr/parser.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "engine/base/dbf_table.h"
#include "engine/base/platform.h"
#include "engine/base/settings.h"
#include "engine/expr/dates.h"
#include "engine/expr/expr_text.h"
#include "engine/expr/functions.h"

namespace keyscope::expr {

namespace {

constexpr int kMaxDepth = 1000;  // the deepest tree an expression may build
constexpr int kMaxNesting =
    600;  // parser levels: 3 for each parenthesis or call, 1 for each unary operator

// Bad marks text that starts no valid token. It is not reported by the lexer but by whichever
// grammar method meets it, and Name gives one Bad token, a lone dot, a meaning of its own.
enum class Tok { End, Number, String, Ident, Date, Logical, And, Or, Not, Op, Bad };

// Text is a view into the parsed string, so it outlives the token; Value is a copy of its own and
// is lost when the token is replaced.
struct Token {
  Tok Kind = Tok::End;
  std::string_view Text;  // as written
  size_t Pos = 0;
  std::string Value;   // the string's characters, the operator's canonical form
  bool Glued = false;  // no blank before the token
};

// One parser serves one text. Loosest to tightest, the levels are OR, AND, NOT, comparison, + and
// -, * / %, power, sign, then operands. Each method starts with tok_ on its first token and leaves
// tok_ on the first one it did not use.
class Parser {
 public:
  Parser(std::string_view text, TTableFile* table, TExprDialect dialect)
      : s_(text),
        table_(table),
        dialect_(dialect),
        lead_(LeadBytesOf(table)),
        foldAnsi_(dialect == TExprDialect::FoxPro && table != nullptr &&
                  (table->HeaderImage[29] == 0x03 || table->HeaderImage[29] == 0)) {}

  NodePtr Parse() {
    Next();
    NodePtr n = OrExpr();
    if (!n) return nullptr;
    // Anything left over is an error, which is how "1 2" or a stray closing parenthesis is caught.
    if (tok_.Kind != Tok::End) return Error(tok_.Text);
    return n;
  }

 private:
  // Lexer.
  static bool IsIdentStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  }
  // Letters of the table's code page (AÑO under 1252) are letters of a name.
  static bool IsCodepageLetter(char c) { return static_cast<uint8_t>(c) >= 0x80; }
  // The end of the name that begins at p: a double-byte character whole.
  size_t NameEnd(size_t p) const {
    while (p < s_.size()) {
      // The second byte of a double-byte character may equal an ASCII sign, so the pair is skipped
      // together; testing it alone could end the name in mid-character. A lead byte at the very
      // end of the text has no partner and is tested as a single byte.
      if (lead_ != nullptr && lead_(static_cast<uint8_t>(s_[p])) && p + 1 < s_.size())
        p += 2;
      else if (IsIdentChar(s_[p]) || IsCodepageLetter(s_[p]))
        ++p;
      else
        break;
    }
    return p;
  }
  // The first close at or after p, past double-byte characters.
  size_t FindClose(char close, size_t p) const {
    for (; p < s_.size(); ++p) {
      if (s_[p] == close) return p;
      // In some double-byte code pages the second byte can be the same as ']', which must not
      // close a bracketed string.
      if (lead_ != nullptr && lead_(static_cast<uint8_t>(s_[p]))) ++p;
    }
    return std::string_view::npos;
  }
  static bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }

  // A dotted word at p (.T. .AND. ...): its length, or 0.
  size_t DottedWord(size_t p, std::string& word) const {
    if (p >= s_.size() || s_[p] != '.') return 0;
    size_t q = p + 1;
    while (q < s_.size() && IsIdentStart(s_[q]) && s_[q] != '_') ++q;
    if (q >= s_.size() || s_[q] != '.' || q == p + 1) return 0;
    word = AsciiUpper(s_.substr(p + 1, q - p - 1));
    // dBase also spells the logical literals out.
    if (word == "TRUE") word = "T";
    if (word == "FALSE") word = "F";
    if (word == "T" || word == "F" || word == "Y" || word == "N" || word == "AND" || word == "OR" ||
        word == "NOT")
      return q + 1 - p;
    return 0;
  }

  void Next() {
    // Kept so that an expression that stops too early can name its last token: "A +" reports the
    // plus sign.
    prev_ = tok_;
    size_t p = pos_;
    while (p < s_.size() && (s_[p] == ' ' || s_[p] == '\t' || s_[p] == '\r' || s_[p] == '\n')) ++p;
    tok_ = Token{};
    tok_.Glued = p == pos_;
    tok_.Pos = p;
    if (p >= s_.size()) {
      pos_ = p;
      tok_.Kind = Tok::End;
      return;
    }
    const char c = s_[p];
    size_t q = p + 1;
    std::string word;
    if (IsDigit(c) || (c == '.' && p + 1 < s_.size() && IsDigit(s_[p + 1]))) {
      q = p;
      while (q < s_.size() && IsDigit(s_[q])) ++q;
      // The dot belongs to the number unless it opens a dotted word. In "1.AND.X" the number is
      // "1" and .AND. follows, while "1.5" and "1." are taken whole.
      if (q < s_.size() && s_[q] == '.' && !DottedWord(q, word)) {
        ++q;
        while (q < s_.size() && IsDigit(s_[q])) ++q;
      }
      tok_.Kind = Tok::Number;
    } else if (c == '"' || c == '\'' || c == '[') {
      const char close = c == '[' ? ']' : c;
      const size_t end = FindClose(close, p + 1);
      if (end == std::string_view::npos) {
        // An unclosed string swallows the rest of the text, so the error shows it from its opening
        // quote on.
        q = s_.size();
        tok_.Kind = Tok::Bad;
      } else {
        q = end + 1;
        tok_.Kind = Tok::String;
        tok_.Value.assign(s_.substr(p + 1, end - p - 1));
      }
    } else if (c == '{') {
      const size_t end = s_.find('}', p);
      q = end == std::string_view::npos ? s_.size() : end + 1;
      tok_.Kind = end == std::string_view::npos ? Tok::Bad : Tok::Date;
      if (end != std::string_view::npos) tok_.Value.assign(s_.substr(p + 1, end - p - 1));
    } else if (c == '.') {
      // Dotted words win over alias.field: "PAID.AND.DUE" is an AND of two names, whereas in
      // "CUST.NAME" the dot becomes a Bad token of one character, which Name looks for.
      const size_t n = DottedWord(p, word);
      if (n == 0) {
        tok_.Kind = Tok::Bad;
      } else {
        q = p + n;
        if (word == "AND")
          tok_.Kind = Tok::And;
        else if (word == "OR")
          tok_.Kind = Tok::Or;
        else if (word == "NOT")
          tok_.Kind = Tok::Not;
        else
          tok_.Kind = Tok::Logical, tok_.Value = word;
      }
    } else if (IsIdentStart(c) || IsCodepageLetter(c)) {
      q = NameEnd(p);
      tok_.Kind = Tok::Ident;
    } else if (c == '&') {
      while (q < s_.size() && (IsIdentChar(s_[q]) || s_[q] == '.')) ++q;
      tok_.Kind = Tok::Bad;  // macros are not evaluated
    } else {
      static constexpr std::string_view kTwo[] = {
          "->", "**", "==", "<>", "!=", "<=", ">=", "=>", "=<"};
      tok_.Kind = Tok::Op;
      bool two = false;
      // Pairs are tried before single signs, otherwise "<=" would split into "<" and "=", and "!="
      // would begin with a NOT.
      for (std::string_view op : kTwo)
        if (s_.substr(p, 2) == op) two = true;
      // Outside FoxPro "=>" is cut as "=" alone, and the ">" after it then fails as the start of
      // an operand.
      if (two && (s_.substr(p, 2) == "=>" || s_.substr(p, 2) == "=<") &&
          dialect_ != TExprDialect::FoxPro)
        two = false;
      if (two) {
        q = p + 2;
      } else if (std::string_view("+-*/%^=<>#$!(),").find(c) == std::string_view::npos) {
        tok_.Kind = Tok::Bad;
      }
      std::string v(s_.substr(p, q - p));
      // Spellings of one operator are merged here, so the grammar methods test a single form. Text
      // keeps the spelling as written for error reports.
      if (v == "^") v = "**";
      if (v == "#" || v == "!=") v = "<>";
      if (v == "=>") v = ">=";
      if (v == "=<") v = "<=";
      if (v == "!") tok_.Kind = Tok::Not;
      tok_.Value = v;
    }
    tok_.Text = s_.substr(p, q - p);
    pos_ = q;
  }

  bool IsOp(std::string_view op) const { return tok_.Kind == Tok::Op && tok_.Value == op; }
  // A bare AND, OR or NOT, which only FoxPro reads as an operator.
  bool IsBareWord(std::string_view word) const {
    return dialect_ == TExprDialect::FoxPro && tok_.Kind == Tok::Ident && SameName(tok_.Text, word);
  }

  // Only the first call reports; later ones just return null, so callers can write return
  // Error(...) at any level while a failure unwinds.
  NodePtr Error(std::string_view term) {
    if (!failed_) {
      failed_ = true;
      // Never an empty name: the whole text, or "" for an empty one.
      Report(!term.empty() ? term : !s_.empty() ? s_ : std::string_view("\"\""));
    }
    return nullptr;
  }

  // Builds a binary node after checking the types the text decides.
  NodePtr Binary(Op op, std::string_view term, NodePtr a, NodePtr b) {
    // An undecided side passes this test, and BinaryNode checks it again for each record.
    const char t = ResultType(op, a->Type, b->Type);
    if (t == 0) return Error(term);
    // Nesting alone does not bound the tree: a long chain such as A + B + C adds a level for each
    // operator while the parser's recursion stays flat. Evaluation recurses through those levels.
    // A chain of literals stays at depth 1, because each step is folded.
    if (std::max(a->Depth, b->Depth) >= kMaxDepth) return Error(term);
    // Read before the operands are moved into the new node, after which a and b are null.
    const bool constant = a->Constant && b->Constant;
    NodePtr n = std::make_unique<BinaryNode>(op, std::move(a), std::move(b), t);
    n->Term = std::string(term);
    return constant ? Fold(std::move(n)) : std::move(n);
  }

  // Bounds the parser's recursion (parentheses, calls, unary chains).
  class Nest {
   public:
    explicit Nest(Parser& p) : p_(p) { ++p_.nesting_; }
    ~Nest() { --p_.nesting_; }
    bool TooDeep() const { return p_.nesting_ > kMaxNesting; }

   private:
    Parser& p_;
  };

  NodePtr OrExpr() {
    Nest nest(*this);
    if (nest.TooDeep()) return Error(tok_.Text);
    NodePtr a = AndExpr();
    // The loop makes the operator group to the left, and the methods below follow the same
    // pattern. term is a view into the text, so it survives the call to Next.
    while (a && (tok_.Kind == Tok::Or || IsBareWord("OR"))) {
      const std::string_view term = tok_.Text;
      Next();
      NodePtr b = AndExpr();
      if (!b) return nullptr;
      a = Binary(Op::Or, term, std::move(a), std::move(b));
    }
    return a;
  }

  NodePtr AndExpr() {
    NodePtr a = NotExpr();
    while (a && (tok_.Kind == Tok::And || IsBareWord("AND"))) {
      const std::string_view term = tok_.Text;
      Next();
      NodePtr b = NotExpr();
      if (!b) return nullptr;
      a = Binary(Op::And, term, std::move(a), std::move(b));
    }
    return a;
  }

  // NOT stands above comparison, so NOT A = B negates the whole comparison. It calls itself for
  // its operand, which allows NOT NOT A.
  NodePtr NotExpr() {
    Nest nest(*this);
    if (nest.TooDeep()) return Error(tok_.Text);
    if (tok_.Kind == Tok::Not || IsBareWord("NOT")) {
      const std::string_view term = tok_.Text;
      Next();
      NodePtr a = NotExpr();
      if (!a) return nullptr;
      if (a->Type != 'L' && a->Type != 'U') return Error(term);
      auto n = std::make_unique<UnaryNode>('!', std::move(a));
      // This holds even for an undecided operand, since UnaryNode::Eval returns a logical value or
      // reports a mismatch.
      n->Type = 'L';
      n->Term = std::string(term);
      return n;
    }
    return Comparison();
  }

  NodePtr Comparison() {
    NodePtr a = Sum();
    for (;;) {
      if (!a || tok_.Kind != Tok::Op) return a;
      Op op;
      // This refers to the current token's own string, so op has to be settled before Next
      // replaces the token.
      const std::string& v = tok_.Value;
      if (v == "=")
        op = Op::Eq;
      else if (v == "==")
        op = Op::ExactEq;
      else if (v == "<>")
        op = Op::Ne;
      else if (v == "<")
        op = Op::Lt;
      else if (v == "<=")
        op = Op::Le;
      else if (v == ">")
        op = Op::Gt;
      else if (v == ">=")
        op = Op::Ge;
      else if (v == "$")
        op = Op::Contains;
      else
        return a;
      const std::string_view term = tok_.Text;
      Next();
      NodePtr b = Sum();
      if (!b) return nullptr;
      // The loop goes on with the result as the new left side: A = B = C compares the logical
      // value of A = B with C.
      a = Binary(op, term, std::move(a), std::move(b));
    }
  }

  NodePtr Sum() {
    NodePtr a = Product();
    while (a && (IsOp("+") || IsOp("-"))) {
      const Op op = IsOp("+") ? Op::Add : Op::Sub;
      const std::string_view term = tok_.Text;
      Next();
      NodePtr b = Product();
      if (!b) return nullptr;
      a = Binary(op, term, std::move(a), std::move(b));
    }
    return a;
  }

  NodePtr Product() {
    NodePtr a = Power();
    while (a && (IsOp("*") || IsOp("/") || IsOp("%"))) {
      const Op op = IsOp("*") ? Op::Mul : IsOp("/") ? Op::Div : Op::Mod;
      const std::string_view term = tok_.Text;
      Next();
      NodePtr b = Power();
      if (!b) return nullptr;
      a = Binary(op, term, std::move(a), std::move(b));
    }
    return a;
  }

  // Powers group to the left, so 2 ** 3 ** 2 is 8 ** 2 = 64. The sign binds tighter than the
  // power, so -2 ** 2 is 4, and 2 ** -1 is accepted.
  NodePtr Power() {
    NodePtr a = Unary();
    while (a && IsOp("**")) {
      const std::string_view term = tok_.Text;
      Next();
      NodePtr b = Unary();
      if (!b) return nullptr;
      a = Binary(Op::Pow, term, std::move(a), std::move(b));
    }
    return a;
  }

  NodePtr Unary() {
    Nest nest(*this);
    if (nest.TooDeep()) return Error(tok_.Text);
    if (IsOp("-") || IsOp("+")) {
      const char op = tok_.Value[0];
      const std::string_view term = tok_.Text;
      Next();
      NodePtr a = Unary();
      if (!a) return nullptr;
      // Dates and text take no sign, not even a plus. An undecided operand is left to
      // UnaryNode::Eval.
      if (a->Type != 'N' && a->Type != 'U') return Error(term);
      const bool constant = a->Constant;
      NodePtr n = std::make_unique<UnaryNode>(op, std::move(a));
      n->Term = std::string(term);
      return constant ? Fold(std::move(n)) : std::move(n);
    }
    return Primary();
  }

  // Arithmetic on literals becomes a literal (a whole result stays whole, as
  // xBase's compiler folds it).
  NodePtr Fold(NodePtr n) {
    // The Context has no table, so only nodes built from constants may be passed in; a field would
    // read through a null pointer.
    Context c;
    const TExprValue* v = n->Eval(c);
    // Literals can still fail when evaluated, for instance a date moved out of range; the node has
    // then reported it with its own Term.
    if (!v) return nullptr;
    auto k = std::make_unique<ConstNode>(*v);
    k->Term = n->Term;
    return k;
  }

  NodePtr Primary() {
    switch (tok_.Kind) {
      case Tok::Number: {
        // The view is taken first, because Next replaces tok_ with the following token.
        const std::string_view t = tok_.Text;
        Next();
        return Literal(NumberLiteral(t));
      }
      case Tok::String: {
        TExprValue v;
        v.Type = 'C';
        v.Text = tok_.Value;
        Next();
        return Literal(v);
      }
      case Tok::Logical: {
        TExprValue v;
        SetLogical(v, tok_.Value == "T" || tok_.Value == "Y");
        Next();
        return Literal(v);
      }
      case Tok::Date: {
        const std::string_view term = tok_.Text;
        TExprValue v;
        if (!DateLiteral(tok_.Value, v)) return Error(term);
        Next();
        return Literal(v);
      }
      case Tok::Ident:
        return Name();
      case Tok::Op:
        if (IsOp("(")) {
          const std::string_view open = tok_.Text;
          Next();
          NodePtr n = OrExpr();
          if (!n) return nullptr;
          // When the text ends too soon, the opening parenthesis is named, since there is no
          // offending token to show.
          if (!IsOp(")")) return Error(tok_.Kind == Tok::End ? open : tok_.Text);
          Next();
          return n;
        }
        return Error(tok_.Text);
      case Tok::End:
        // For a text with no tokens prev_ is empty too, and Error falls back to the whole text.
        return Error(prev_.Text);
      default:
        return Error(tok_.Text);
    }
  }

  NodePtr Literal(const TExprValue& v) { return std::make_unique<ConstNode>(v); }

  static TExprValue NumberLiteral(std::string_view t) {
    TExprValue v;
    v.Type = 'N';
    const size_t dot = t.find('.');
    int decimals = 0;
    double value = 0, scale = 0;
    for (char c : t) {
      if (c == '.') {
        scale = 1;
        continue;
      }
      // The digits are gathered as one whole number and divided once at the end, which avoids
      // adding up a rounding error for each decimal. "12.50" gives value 1250, scale 100 and
      // decimals 2, so 12.5.
      value = value * 10 + (c - '0');
      if (scale) scale *= 10, ++decimals;
    }
    if (scale) value /= scale;
    (void)dot;
    v.Number = value;
    v.Decimals = static_cast<int16_t>(std::min(decimals, kMaxDecimals));
    // A trailing dot adds no decimals, so "1." is still whole.
    v.Integer = decimals == 0 && value < 9.0e15;
    v.Width = NumberLength(value);
    return v;
  }

  // {^2024-01-31}, {^2024-01-31 10:30:00}, {} and {01/31/2024}.
  static bool DateLiteral(std::string_view body, TExprValue& v) {
    size_t i = 0;
    while (i < body.size() && body[i] == ' ') ++i;
    body.remove_prefix(i);
    while (!body.empty() && body.back() == ' ') body.remove_suffix(1);
    // These spellings are valid literals for the empty date, as opposed to a date that cannot be
    // read, which returns false.
    if (body.empty() || body == "/ /" || body == "//" || body == "^") {
      SetDate(v, 0);
      return true;
    }
    if (body[0] != '^') {
      const int32_t day = expr::CtodToDay(body);
      SetDate(v, day);
      // Day 0 is the empty date, so here it can only mean that the text was not a date.
      return day != 0;
    }
    int parts[6] = {0, 0, 0, 0, 0, 0};
    int count = 0;
    bool pm = false, am = false;
    for (size_t k = 1; k < body.size() && count < 6;) {
      // Whatever is not a digit separates the numbers, so the parts may be written with dashes,
      // slashes, colons or blanks.
      if (!IsDigit(body[k])) {
        const char u = AsciiUpper(body[k]);
        if (u == 'P') pm = true;
        if (u == 'A') am = true;
        ++k;
        continue;
      }
      int64_t n = 0;
      for (; k < body.size() && IsDigit(body[k]); ++k)
        if (n < 100000) n = n * 10 + (body[k] - '0');
      parts[count++] = static_cast<int>(n);
    }
    if (count < 3) return false;
    const int32_t day = expr::DayOf(parts[0], parts[1], parts[2]);
    if (day == 0) return false;
    // Three numbers make a date, more make a datetime whose missing parts are 0: {^2024-01-31 10}
    // means 10:00:00.
    if (count == 3) {
      SetDate(v, day);
      return true;
    }
    int h = parts[3];
    if (pm && h < 12) h += 12;
    if (am && h == 12) h = 0;
    if (h > 23 || parts[4] > 59 || parts[5] > 59) return false;
    v.Type = 'T';
    v.Julian = day;
    // The largest value is 23:59:59, or 86399000 ms, which fits the field. 10:30 gives (10 * 60 +
    // 30) * 60 * 1000 = 37800000.
    v.Millis = ((h * 60 + parts[4]) * 60 + parts[5]) * 1000;
    return true;
  }

  // A field, an aliased field, or a function call.
  NodePtr Name() {
    // A copy, since both the token and its Value are replaced by the next call. Whether the name
    // is a function, an alias or a plain field depends on what follows it.
    const Token name = tok_;
    Next();
    // An opening parenthesis always means a call, even if a field has the same name.
    if (IsOp("(")) return Call(name);
    if (IsOp("->")) {
      Next();
      if (tok_.Kind != Tok::Ident) return Error(s_.substr(name.Pos, pos_ - name.Pos));
      const Token field = tok_;
      Next();
      return Aliased(name.Text, field.Text,
                     s_.substr(name.Pos, field.Pos + field.Text.size() - name.Pos));
    }
    // alias.field, written without blanks.
    if (tok_.Pos == name.Pos + name.Text.size() && tok_.Kind == Tok::Bad && tok_.Text == "." &&
        pos_ < s_.size() && IsIdentStart(s_[pos_])) {
      // This token is sure to be a name, because the character right after the dot was checked
      // above.
      Next();
      const Token field = tok_;
      Next();
      return Aliased(name.Text, field.Text,
                     s_.substr(name.Pos, field.Pos + field.Text.size() - name.Pos));
    }
    // Without an alias a field comes first, and a memory variable is tried only when the table has
    // no such field.
    return Field(name.Text, name.Text, true);
  }

  // A memory variable the settings give: its value, a literal of the
  // dialect compiled on its own (no field, no other variable); null when
  // there is no such variable, or after the error its value gave.
  NodePtr Variable(std::string_view name) {
    // Set on the parser of a variable's own value, so two variables that mention each other cannot
    // recurse without end.
    if (noVariables_) return nullptr;
    const auto& vars = Settings().MemoryVariables;
    const auto it = vars.find(AsciiUpper(name));
    if (it == vars.end()) return nullptr;
    // The value is compiled into the tree now, so a later change of the setting does not reach an
    // expression already parsed.
    Parser value(it->second, nullptr, dialect_);
    value.noVariables_ = true;
    NodePtr n = value.Parse();
    if (!n) failed_ = true;  // reported with the value's text
    return n;
  }

  NodePtr Aliased(std::string_view alias, std::string_view field, std::string_view term) {
    if (SameName(alias, "M") || SameName(alias, "MEMVAR")) {
      if (NodePtr v = Variable(field)) return v;
      // A variable whose value failed has been reported already; only an unknown one is reported
      // here.
      return failed_ ? nullptr : Error(term);
    }
    if (SameName(alias, "FIELD") || SameName(alias, "_FIELD")) return Field(field, term, false);
    NodePtr n = Field(field, term, false);
    // The field is looked up before the note, so an unknown field gives just the error. An alias
    // of another table does not fail, it is read as this table.
    if (!n) return nullptr;
    const std::string own = table_ ? TableAlias(table_->FileName) : std::string();
    if (!SameName(alias, own) && ExprNoteHandler)
      ExprNoteHandler("alias " + std::string(alias) + " in \"" + std::string(s_) +
                      "\" taken as the table " + own);
    return n;
  }

  static std::string TableAlias(const std::string& path) {
    std::string name = NameOf(path);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.resize(dot);
    return name;
  }

  // Turns a found name into a node carrying the field's position, type and length. The node keeps
  // no pointer to the table, so the table given in the Context at evaluation must have the same
  // record layout.
  NodePtr Field(std::string_view name, std::string_view term, bool orVariable) {
    const int f = FindField(name);
    if (f < 0 && orVariable)
      if (NodePtr v = Variable(name)) return v;
    if (f < 0) return failed_ ? nullptr : Error(term);
    // table_ is not null here, because FindField returns -1 without a table.
    const char* d = table_->Fields.data() + static_cast<size_t>(f) * kFieldDescriptorSize;
    const auto* u = reinterpret_cast<const uint8_t*>(d);
    // The offset is stored low byte first: 2C 01 00 00 is 0x12C = 300. The bytes are read as
    // unsigned, since a signed char of 0x80 or more would spoil the sum.
    const size_t offset = static_cast<size_t>(u[kFieldOffset]) | size_t{u[kFieldOffset + 1]} << 8 |
                          size_t{u[kFieldOffset + 2]} << 16 | size_t{u[kFieldOffset + 3]} << 24;
    const char type = static_cast<char>(AsciiUpper(d[kFieldType]));
    // A field type with no value type cannot be used in an expression, even though the name was
    // found.
    if (ValueTypeOfField(type) == 0) return Error(term);
    auto n = std::make_unique<FieldNode>(f, type, offset, u[kFieldLength], u[kFieldDecimals]);
    n->Term = std::string(term);
    n->Nullable = table_->FieldNullable(f);
    n->Volatile = static_cast<size_t>(f) < table_->FieldFlags.size() &&
                  table_->FieldFlags[static_cast<size_t>(f)] != 0;
    return n;
  }

  // A letter of a name in the case it is compared in. FoxPro upper-cases a
  // name through the table's code page: under 1252 (header mark 0x03, or
  // none) the accented small letters too (0xE0-0xFE but 0xF7, and 0x9A,
  // 0x9C, 0x9E, 0xFF: \u0161 \u0153 \u017E \u00FF). Harbour's default
  // code page, and FoxPro's others here, fold ASCII letters only.
  uint8_t NameFold(uint8_t c) const {
    if (c >= 'a' && c <= 'z') return static_cast<uint8_t>(c - 0x20);
    if (!foldAnsi_ || c < 0x80) return c;
    // For example 0xE9 becomes 0xC9. 0xF7 is the division sign, not a letter, and 0xFF has its
    // capital at 0x9F, outside the regular distance of 0x20.
    if (c >= 0xE0 && c != 0xF7 && c != 0xFF) return static_cast<uint8_t>(c - 0x20);
    if (c == 0x9A || c == 0x9C || c == 0x9E) return static_cast<uint8_t>(c - 0x10);
    return c == 0xFF ? 0x9F : c;
  }
  // Two names alike under those rules; the two bytes of a double-byte
  // character compare as they are.
  bool SameFieldName(std::string_view a, std::string_view b) const {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      const auto x = static_cast<uint8_t>(a[i]), y = static_cast<uint8_t>(b[i]);
      // The second byte can look like a small ASCII letter, and folding it would make two
      // different characters equal.
      if (lead_ != nullptr && lead_(x) && i + 1 < a.size()) {
        if (x != y || a[i + 1] != b[i + 1]) return false;
        ++i;
      } else if (NameFold(x) != NameFold(y)) {
        return false;
      }
    }
    return true;
  }

  // The field of that name: its descriptor name, its long name, or a long
  // name whose first 10 letters name exactly one field.
  int FindField(std::string_view name) const {
    if (!table_) return -1;
    // Bounded by the descriptors really present, so a header that counts more fields than it holds
    // is not read past its end.
    const int count = static_cast<int>(
        std::min<size_t>(table_->FieldCount, table_->Fields.size() / kFieldDescriptorSize));
    auto fieldName = [&](int f) {
      const char* d = table_->Fields.data() + static_cast<size_t>(f) * kFieldDescriptorSize;
      // A name may fill all 11 bytes with no zero after it, which is why its length is limited
      // here.
      return std::string_view(d + kFieldName, strnlen(d + kFieldName, 11));
    };
    // Descriptor names of all fields are tried before any long name, so a short name wins over
    // another field's equal long name. Among duplicates the first field is taken.
    for (int f = 0; f < count; ++f)
      if (SameFieldName(fieldName(f), name)) return f;
    for (int f = 0; f < count; ++f) {
      const std::string longName = table_->LongFieldName(f);
      if (!longName.empty() && SameFieldName(longName, name)) return f;
    }
    // CUSTOMER_NAME is tried as CUSTOMER_N. Two fields with that same short name make it
    // ambiguous, and the name then counts as not found.
    if (name.size() > 10) {
      int found = -1;
      for (int f = 0; f < count; ++f)
        if (SameFieldName(fieldName(f), name.substr(0, 10))) {
          if (found >= 0) return -1;
          found = f;
        }
      return found;
    }
    return -1;
  }

  // Entered with tok_ on the opening parenthesis. Each argument is a full expression, and a comma
  // must be followed by another one, so F(A,) fails in Primary at the closing parenthesis.
  NodePtr Call(const Token& name) {
    const FnInfo* info = LookUpFunction(name.Text, dialect_);
    if (!info) return Error(name.Text);
    Next();  // past "("
    std::vector<NodePtr> args;
    if (!IsOp(")")) {
      for (;;) {
        NodePtr a = OrExpr();
        if (!a) return failed_ ? nullptr : Error(name.Text);
        args.push_back(std::move(a));
        if (IsOp(",")) {
          Next();
          continue;
        }
        break;
      }
    }
    if (!IsOp(")")) return Error(tok_.Kind == Tok::End ? name.Text : tok_.Text);
    Next();
    // Counted before the arguments are moved into the node.
    if (static_cast<int>(args.size()) < info->MinArgs ||
        static_cast<int>(args.size()) > info->MaxArgs)
      return Error(name.Text);
    auto n = std::make_unique<CallNode>(*info, std::move(args), dialect_);
    n->Lead = lead_;
    if (n->Depth > kMaxDepth) return Error(name.Text);
    n->Term = std::string(name.Text);
    // Check yields the static type of the call or 0 for arguments that do not suit; it runs last,
    // once the arguments, Lead and Term are in place.
    const char t = n->Check();
    if (t == 0) return Error(name.Text);
    n->Type = t;
    return n;
  }

  std::string_view s_;
  TTableFile* table_;
  TExprDialect dialect_;
  // Offset just past tok_, where Next resumes. Name also uses it to look at the character after a
  // dot.
  size_t pos_ = 0;
  Token tok_, prev_;
  bool failed_ = false;
  bool noVariables_ = false;  // a variable's own value: literals only
  TLeadByte lead_ = nullptr;  // the table's double-byte code page, if it has one
  // FoxPro names under code page 1252: accented letters fold too.
  bool foldAnsi_ = false;
  int nesting_ = 0;
};

}  // namespace

// Returns the root of the tree, which the caller owns, or null after an error. The table may be
// null, in which case only literals, variables and functions can be resolved. The text has to last
// only for this call, since the nodes copy their terms.
NodePtr ParseExpression(std::string_view text, TTableFile* table, TExprDialect dialect) {
  Parser p(text, table, dialect);
  return p.Parse();
}

}  // namespace keyscope::expr
