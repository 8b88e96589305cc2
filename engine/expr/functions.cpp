/*
 * Finds the function a written name calls and turns the call into a node that checks and evaluates
 * it. LookUpFunction gives the table row, whose id the CallNode keeps, and Check derives the
 * call's static type from its arguments' types. For each record, Eval tries the field shortcuts
 * and IIF first, then evaluates the arguments from left to right into values_ and calls Apply.
 * Apply checks the types that were still open and passes on to the function's family. Those bodies
 * read their arguments through values_, which holds plain pointers, so they work only after Eval
 * has filled it.
 */
#include "engine/expr/functions.h"

#include <algorithm>
#include <utility>

namespace keyscope::expr {

namespace {

constexpr uint8_t kFox = 1, kClip = 2, kDb = 4, kAll = 7;

// Several spellings may share one Fn (TRIM and RTRIM, IIF and IF), and the node cannot tell which
// was written. An abbreviation takes the first row it fits, so a new name sharing its first four
// letters with another makes the row order matter.
const FnInfo kFunctions[] = {
    {"ALLTRIM", Fn::Alltrim, 1, 1, kAll, false},
    {"TRIM", Fn::Trim, 1, 1, kAll, true},
    {"RTRIM", Fn::Trim, 1, 1, kAll, true},
    {"LTRIM", Fn::Ltrim, 1, 1, kAll, true},
    {"UPPER", Fn::Upper, 1, 1, kAll, true},
    {"LOWER", Fn::Lower, 1, 1, kAll, true},
    {"PADR", Fn::Padr, 2, 3, kAll, false},
    {"PADL", Fn::Padl, 2, 3, kAll, false},
    {"PADC", Fn::Padc, 2, 3, kAll, false},
    {"PAD", Fn::Padr, 2, 3, kClip, false},
    {"SUBSTR", Fn::Substr, 2, 3, kAll, true},
    {"LEFT", Fn::Left, 2, 2, kAll, true},
    {"RIGHT", Fn::Right, 2, 2, kAll, false},
    {"LEN", Fn::Len, 1, 1, kAll, true},
    {"AT", Fn::At, 2, 2, kAll, true},
    {"STRTRAN", Fn::Strtran, 2, 5, kAll, false},
    {"REPLICATE", Fn::Replicate, 2, 2, kAll, true},
    {"SPACE", Fn::Space, 1, 1, kAll, true},
    {"CHR", Fn::Chr, 1, 1, kAll, true},
    {"ASC", Fn::Asc, 1, 1, kAll, true},
    {"STR", Fn::Str, 1, 3, kAll, true},
    {"STRZERO", Fn::Strzero, 1, 3, kClip, false},
    {"VAL", Fn::Val, 1, 1, kAll, true},
    {"TRANSFORM", Fn::Transform, 1, 2, kAll, true},
    {"DTOS", Fn::Dtos, 1, 1, kAll, true},
    {"DTOC", Fn::Dtoc, 1, 2, kAll, true},
    {"CTOD", Fn::Ctod, 1, 1, kAll, true},
    {"YEAR", Fn::Year, 1, 1, kAll, true},
    {"MONTH", Fn::Month, 1, 1, kAll, true},
    {"DAY", Fn::Day, 1, 1, kAll, true},
    {"DATE", Fn::Date, 0, 0, kAll, true},
    {"TTOC", Fn::Ttoc, 1, 2, kAll, false},
    {"IIF", Fn::Iif, 3, 3, kAll, false},
    {"IF", Fn::Iif, 3, 3, kClip, false},
    {"EMPTY", Fn::Empty, 1, 1, kAll, true},
    {"BETWEEN", Fn::Between, 3, 3, kAll, false},
    {"MAX", Fn::Max, 2, 2, kAll, true},
    {"MIN", Fn::Min, 2, 2, kAll, true},
    {"INT", Fn::Int, 1, 1, kAll, true},
    {"ROUND", Fn::Round, 2, 2, kAll, true},
    {"ABS", Fn::Abs, 1, 1, kAll, true},
    {"DELETED", Fn::Deleted, 0, 0, kAll, true},
    {"RECNO", Fn::Recno, 0, 0, kAll, true},
    {"DESCEND", Fn::Descend, 1, 1, kClip, false},
};

const FnInfo* FindInfo(std::string_view name) {
  for (const FnInfo& f : kFunctions)
    if (name == f.Name) return &f;
  return nullptr;
}

uint8_t DialectBit(TExprDialect d) {
  return d == TExprDialect::FoxPro ? kFox : d == TExprDialect::Clipper ? kClip : kDb;
}

// The eleven original functions are found by where their name first occurs
// in this text, so that their old abbreviations (UP, SUB, DE, REC) keep working.
constexpr std::string_view kOriginalNames = "DTOCDTOSSUBSTRUPPERLEFTRIGHTDELETEDRECNODATEEMPTY";

}  // namespace

// Tries three rules in order: a piece of the original names, an exact name of the dialect, then an
// abbreviation. The first rule wins, so DE is DELETED even in Clipper, which also has DESCEND.
const FnInfo* LookUpFunction(std::string_view written, TExprDialect dialect) {
  const std::string name = AsciiUpper(written);
  if (name.empty()) return nullptr;
  // The first occurrence decides: STR is found at 11, inside SUBSTR, which is why 11 stands for
  // STR below. S is found at 7, inside DTOS, where no name starts, so it falls through to the
  // later rules.
  const size_t at = kOriginalNames.find(name);
  if (at != std::string_view::npos) {
    static constexpr std::pair<size_t, const char*> kPositions[] = {
        {0, "DTOC"},   {4, "DTOS"},     {8, "SUBSTR"}, {11, "STR"},  {14, "UPPER"}, {19, "LEFT"},
        {23, "RIGHT"}, {28, "DELETED"}, {35, "RECNO"}, {40, "DATE"}, {44, "EMPTY"}};
    for (auto [pos, full] : kPositions)
      if (pos == at) return FindInfo(full);
  }
  const uint8_t bit = DialectBit(dialect);
  for (const FnInfo& f : kFunctions)
    if ((f.Dialects & bit) && name == f.Name) return &f;
  if (name.size() < 4) return nullptr;
  for (const FnInfo& f : kFunctions) {
    if (!(f.Dialects & bit)) continue;
    // ALLT finds ALLTRIM in FoxPro and dBase but nothing in Clipper, since that row lacks the
    // flag.
    if (dialect == TExprDialect::Clipper && !f.ClipperReserved) continue;
    if (std::string_view(f.Name).starts_with(name)) return &f;
  }
  return nullptr;
}

// Volatility and depth rise from the arguments, so the root of a tree speaks for all of it.
// values_ gets its size here, and Eval only overwrites its slots.
CallNode::CallNode(const FnInfo& info, std::vector<NodePtr> args, TExprDialect dialect)
    : fn_(info.Id), args_(std::move(args)), dialect_(dialect) {
  for (const NodePtr& a : args_) {
    Volatile = Volatile || a->Volatile;
    Depth = std::max(Depth, a->Depth + 1);
  }
  if (fn_ == Fn::Date) Volatile = true;
  values_.resize(args_.size());
  // The shortcuts need a single argument that is itself a field: UPPER(TRIM(f)) has a call there
  // and takes the general path.
  auto* f = args_.size() == 1 ? dynamic_cast<FieldNode*>(args_[0].get()) : nullptr;
  if (f && fn_ == Fn::Dtos && f->FieldType() == 'D') dtosField_ = f;
  if (f && (fn_ == Fn::Upper || fn_ == Fn::Lower) && f->FieldType() == 'C') caseField_ = f;
}

// Works from static types alone. 'U' means that the record decides, which leaves the matter to
// Eval and Apply.
char CallNode::Check() const {
  auto t = [this](size_t i) { return i < args_.size() ? args_[i]->Type : 'U'; };
  // An argument that is left out or of type 'U' passes, so optional arguments need no case of
  // their own and open types wait for ArgTypeFits.
  auto is = [&](size_t i, std::string_view types) {
    return i >= args_.size() || t(i) == 'U' || types.find(t(i)) != std::string_view::npos;
  };
  switch (fn_) {
    case Fn::Alltrim:
    case Fn::Trim:
    case Fn::Ltrim:
    case Fn::Upper:
    case Fn::Lower:
      return is(0, "C") ? 'C' : 0;
    case Fn::Padr:
    case Fn::Padl:
    case Fn::Padc:
      return is(0, "CNDLT") && is(1, "N") && is(2, "C") ? 'C' : 0;
    case Fn::Substr:
      return is(0, "C") && is(1, "N") && is(2, "N") ? 'C' : 0;
    case Fn::Left:
    case Fn::Right:
      return is(0, "C") && is(1, "N") ? 'C' : 0;
    case Fn::Len:
      return is(0, "C") ? 'N' : 0;
    case Fn::At:
      return is(0, "C") && is(1, "C") ? 'N' : 0;
    case Fn::Strtran:
      return is(0, "C") && is(1, "C") && is(2, "C") && is(3, "N") && is(4, "N") ? 'C' : 0;
    case Fn::Replicate:
      return is(0, "C") && is(1, "N") ? 'C' : 0;
    case Fn::Space:
    case Fn::Chr:
      return is(0, "N") ? 'C' : 0;
    case Fn::Asc:
      return is(0, "C") ? 'N' : 0;
    case Fn::Str:
    case Fn::Strzero:
      return is(0, "N") && is(1, "N") && is(2, "N") ? 'C' : 0;
    case Fn::Val:
      return is(0, "C") ? 'N' : 0;
    case Fn::Transform:
      return is(0, "CNDLT") && is(1, "C") ? 'C' : 0;
    case Fn::Dtos:
      return is(0, "DT") ? 'C' : 0;
    case Fn::Dtoc:
      return is(0, "DT") && is(1, "N") ? 'C' : 0;
    case Fn::Ctod:
      return is(0, "C") ? 'D' : 0;
    case Fn::Year:
    case Fn::Month:
    case Fn::Day:
      return is(0, "DT") ? 'N' : 0;
    case Fn::Date:
      return 'D';
    case Fn::Ttoc:
      return is(0, "DT") && is(1, "N") ? 'C' : 0;
    case Fn::Iif:
      if (!is(0, "L")) return 0;
      return t(1) == t(2) ? t(1) : 'U';
    case Fn::Empty:
      return 'L';
    case Fn::Between:
      if (ResultType(Op::Le, t(0), t(1)) == 0 || ResultType(Op::Le, t(0), t(2)) == 0) return 0;
      return 'L';
    case Fn::Max:
    case Fn::Min:
      if (!is(0, "CNDLT") || ResultType(Op::Lt, t(0), t(1)) == 0) return 0;
      // Two types that differ but compare give 'U', because the result is a copy of whichever
      // argument wins, with that argument's type.
      return t(0) == t(1) ? t(0) : 'U';
    case Fn::Int:
    case Fn::Abs:
      return is(0, "N") ? 'N' : 0;
    case Fn::Round:
      return is(0, "N") && is(1, "N") ? 'N' : 0;
    case Fn::Deleted:
      return 'L';
    case Fn::Recno:
      return 'N';
    case Fn::Descend:
      if (!is(0, "CNDLT")) return 0;
      return t(0) == 'C' ? 'C' : t(0) == 'L' ? 'L' : t(0) == 'U' ? 'U' : 'N';
  }
  return 0;
}

// Writes straight to the end of out instead of filling v_ first. For UPPER and LOWER this is
// limited to Clipper, whose case change needs neither a table nor lead bytes.
bool CallNode::AppendText(Context& c, std::string& out) {
  if (dtosField_) {
    const std::string_view raw = dtosField_->Raw(c);
    if (IsPlainDate(raw)) {
      out.append(raw);
      return true;
    }
  }
  if (caseField_ && dialect_ == TExprDialect::Clipper) {
    const std::string_view raw = caseField_->Raw(c);
    if (!raw.empty()) {
      const size_t at = out.size();
      out.resize(at + raw.size());
      SwapAsciiCase(raw.data(), out.data() + at, raw.size(), fn_ == Fn::Upper);
      return true;
    }
  }
  return Node::AppendText(c, out);
}

// The result points to this node's v_ or, for IIF, to what the branch returned. The next Eval may
// overwrite it, so a caller that needs the value longer must copy it. Null means failure.
const TExprValue* CallNode::Eval(Context& c) {
  // DTOS of a date field whose bytes already are a valid YYYYMMDD.
  if (dtosField_) {
    const std::string_view raw = dtosField_->Raw(c);
    if (IsPlainDate(raw)) return Text(raw);
  }
  // UPPER and LOWER of a character field translate its bytes directly.
  if (caseField_) {
    const std::string_view raw = caseField_->Raw(c);
    if (!raw.empty()) {
      v_.Type = 'C';
      v_.Text.resize(raw.size());
      char* to = v_.Text.data();
      const size_t n = raw.size();
      // Clipper changes ASCII letters byte by byte whatever the code page; the other dialects step
      // over double-byte characters.
      if (dialect_ == TExprDialect::Clipper) {
        SwapAsciiCase(raw.data(), to, n, fn_ == Fn::Upper);
      } else {
        MapCase(CaseTable(fn_ == Fn::Upper), Lead, raw.data(), to, n);
      }
      return &v_;
    }
  }
  // IIF evaluates only the branch it takes.
  if (fn_ == Fn::Iif) {
    const TExprValue* cond = args_[0]->Eval(c);
    if (!cond) return nullptr;
    // Check lets a condition of type 'U' through, so its type is tested here. An error in the
    // branch not taken cannot fail the call.
    if (cond->Type != 'L') return Fail();
    return args_[cond->Logical ? 1 : 2]->Eval(c);
  }
  for (size_t i = 0; i < args_.size(); ++i) {
    values_[i] = args_[i]->Eval(c);
    // A failed argument is passed up without calling Fail, which would report a second term for
    // the same error.
    if (!values_[i]) return nullptr;
  }
  return Apply(c);
}

// The type check must come before the dispatch: the bodies read Text, Number or Julian without
// looking at Type, so a number given to TRIM would be read through its Text.
const TExprValue* CallNode::Apply(Context& c) {
  // Argument types the text could not decide are checked here.
  for (size_t i = 0; i < values_.size(); ++i)
    if (args_[i]->Type == 'U' && !ArgTypeFits(i)) return Fail();
  switch (fn_) {
    case Fn::Alltrim:
    case Fn::Trim:
    case Fn::Ltrim:
    case Fn::Upper:
    case Fn::Lower:
    case Fn::Padr:
    case Fn::Padl:
    case Fn::Padc:
    case Fn::Substr:
    case Fn::Left:
    case Fn::Right:
    case Fn::Len:
    case Fn::At:
    case Fn::Strtran:
    case Fn::Replicate:
    case Fn::Space:
    case Fn::Chr:
    case Fn::Asc:
    case Fn::Transform:
      return ApplyText();
    case Fn::Str:
    case Fn::Strzero:
    case Fn::Val:
    case Fn::Int:
    case Fn::Round:
    case Fn::Abs:
      return ApplyNumber();
    case Fn::Dtos:
    case Fn::Dtoc:
    case Fn::Ctod:
    case Fn::Year:
    case Fn::Month:
    case Fn::Day:
    case Fn::Date:
    case Fn::Ttoc:
      return ApplyDate();
    case Fn::Iif:
    case Fn::Empty:
    case Fn::Between:
    case Fn::Max:
    case Fn::Min:
    case Fn::Deleted:
    case Fn::Recno:
    case Fn::Descend:
      return ApplyOther(c);
  }
  return Fail();
}

// The run-time counterpart of Check, asked only about arguments of static type 'U'. A change to a
// function's argument types has to be made in both.
bool CallNode::ArgTypeFits(size_t i) const {
  const char t = A(i).Type;
  switch (fn_) {
    case Fn::Padr:
    case Fn::Padl:
    case Fn::Padc:
    case Fn::Transform:
      // The first argument may have any type. For the padding functions, argument 1 is the length
      // (N) and argument 2 the fill (C); for TRANSFORM, argument 1 is the picture (C).
      return i == 0 || t == (i == 1 && fn_ != Fn::Transform ? 'N' : 'C');
    case Fn::Substr:
    case Fn::Left:
    case Fn::Right:
    case Fn::Replicate:
      return t == (i == 0 ? 'C' : 'N');
    case Fn::Strtran:
      return t == (i < 3 ? 'C' : 'N');
    case Fn::Alltrim:
    case Fn::Trim:
    case Fn::Ltrim:
    case Fn::Upper:
    case Fn::Lower:
    case Fn::Len:
    case Fn::At:
    case Fn::Asc:
    case Fn::Val:
    case Fn::Ctod:
      return t == 'C';
    case Fn::Space:
    case Fn::Chr:
    case Fn::Str:
    case Fn::Strzero:
    case Fn::Int:
    case Fn::Abs:
    case Fn::Round:
      return t == 'N';
    case Fn::Dtos:
    case Fn::Dtoc:
    case Fn::Year:
    case Fn::Month:
    case Fn::Day:
    case Fn::Ttoc:
      return i == 0 ? (t == 'D' || t == 'T') : t == 'N';
    default:
      return true;  // compared or tested by the function itself
  }
}

}  // namespace keyscope::expr
