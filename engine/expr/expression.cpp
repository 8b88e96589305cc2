// The expression compiler: the parser's tree (parser.cpp) of nodes
// (nodes.cpp) and function calls (functions*.cpp) over values (values.cpp),
// behind TExpression. Types are checked as the tree is built wherever the
// text decides them, and again per record where an IIF's branches differ.

#include "engine/expr/expression.h"

#include <memory>
#include <string>
#include <utility>

#include "engine/expr/nodes.h"
#include "engine/expr/parser.h"
#include "engine/expr/values.h"

namespace keyscope {

// Starts empty, and calling an empty std::function throws, so test it before a call.
std::function<void(const std::string& note)> ExprNoteHandler;

// Upper-cases first, so one prefix test covers both cases: m->total gives TOTAL. An empty result
// means the rest is no plain identifier.
std::string MemoryVariableKey(std::string_view name) {
  std::string s;
  for (char c : name) s += c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
  if (s.rfind("M.", 0) == 0)
    s.erase(0, 2);
  else if (s.rfind("M->", 0) == 0)
    s.erase(0, 3);
  if (s.empty() || !(s[0] == '_' || (s[0] >= 'A' && s[0] <= 'Z'))) return {};
  for (char c : s)
    if (!(c == '_' || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return {};
  return s;
}

TExprDialect DefaultDialect(std::string_view typeCode) {
  if (typeCode == "CDX") return TExprDialect::FoxPro;
  if (typeCode == "NTX") return TExprDialect::Clipper;
  return TExprDialect::dBase;
}

namespace {

using expr::Context;
using expr::FieldNode;
using expr::kMaxText;
using expr::NodePtr;
using expr::Report;

// Owns the node tree and evaluates it through Run, which both public entries share.
class TCompiled : public TExpression {
 public:
  TCompiled(std::string_view text, TTableFile* table, TExprDialect dialect, NodePtr root)
      : TExpression(text, table, dialect), root_(std::move(root)) {
    const auto* f = dynamic_cast<const FieldNode*>(root_.get());
    field_ = f ? f->Index() : -1;
  }

  bool Evaluate(TExprValue& out) override { return Run(out, false); }
  bool EvaluateBlank(TExprValue& out) override { return Run(out, true); }
  char Type() const override { return root_->Type; }
  bool Volatile() const override { return root_->Volatile; }
  int FieldIndex() const override { return field_; }

 private:
  bool Run(TExprValue& out, bool blank) {
    Context c;
    c.Table = Table();
    // Without a table there is no record to read, so evaluation is treated as blank.
    c.Blank = blank || !c.Table;
    if (root_->Type == 'C') {
      out.Type = 'C';
      // AppendText adds to what is there, so a text left in a reused out has to go first. The
      // length is checked only after the whole text is built; one over kMaxText is reported and
      // fails.
      out.Text.clear();
      if (!root_->AppendText(c, out.Text)) return false;
      if (out.Text.size() <= kMaxText) return true;
      Report(root_->Term.empty() ? Text() : root_->Term);
      return false;
    }
    return root_->EvalInto(c, out);
  }

  NodePtr root_;
  int field_ = -1;  // the whole expression is this field
};

}  // namespace

std::unique_ptr<TExpression> TExpression::Compile(std::string_view text, TTableFile* table,
                                                  TExprDialect dialect) {
  // The text ends at its first zero byte, if it has one; what follows is neither parsed nor kept.
  text = text.substr(0, text.find('\0'));
  expr::NodePtr root = expr::ParseExpression(text, table, dialect);
  if (!root) return nullptr;
  return std::make_unique<TCompiled>(text, table, dialect, std::move(root));
}

// Looks up by exact text, table and dialect. A failed compilation is stored as well, so asking
// again returns null without parsing again. The cache owns the result: with eight entries held,
// the next new expression destroys the one added first, however recently it was used, and pointers
// to it become invalid.
TExpression* TExprCache::Get(std::string_view text, TTableFile* table, TExprDialect dialect) {
  for (Entry& e : entries_)
    if (e.Table == table && e.Dialect == dialect && e.Text == text) return e.Compiled.get();
  if (entries_.size() >= 8) entries_.erase(entries_.begin());
  entries_.push_back(
      {std::string(text), table, dialect, TExpression::Compile(text, table, dialect)});
  return entries_.back().Compiled.get();
}

}  // namespace keyscope
