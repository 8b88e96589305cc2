// The nodes of a compiled expression: constants, fields, the unary and
// binary operators. Each keeps its own value buffer, so that an evaluation
// allocates nothing once the buffers have grown. Field nodes hold the
// field's offset, length, type and decimals.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/base/table_file.h"
#include "engine/expr/expression.h"
#include "engine/expr/values.h"

namespace keyscope::expr {

struct Context {
  TTableFile* Table = nullptr;
  bool Blank = false;  // the blank record past the end
};

class Node {
 public:
  virtual ~Node() = default;
  // The value, or null after a report.
  virtual const TExprValue* Eval(Context& c) = 0;
  // A text value appended to out (the node's Type is 'C'); false after a
  // report. Concatenations of fields and functions of fields write each
  // byte once this way.
  virtual bool AppendText(Context& c, std::string& out) {
    const TExprValue* v = Eval(c);
    if (!v) return false;
    if (v->Type != 'C') {
      Report(Term);
      return false;
    }
    out.append(v->Text);
    return true;
  }
  // The value copied into out; false after a report.
  virtual bool EvalInto(Context& c, TExprValue& out) {
    const TExprValue* v = Eval(c);
    if (!v) return false;
    CopyValue(*v, out);
    return true;
  }

  char Type = 'U';        // static result type; 'U' when the record decides
  int Depth = 1;          // levels of the tree below and including this node
  bool Constant = false;  // a literal, or folded from literals
  bool Volatile = false;
  std::string Term;  // the text naming this node in a report

 protected:
  TExprValue v_;
};

using NodePtr = std::unique_ptr<Node>;

class ConstNode : public Node {
 public:
  explicit ConstNode(TExprValue v) {
    v_ = std::move(v);
    Type = v_.Type;
    Constant = true;
  }
  const TExprValue* Eval(Context&) override { return &v_; }
};

class FieldNode : public Node {
 public:
  FieldNode(int index, char fieldType, size_t offset, size_t length, int decimals)
      : index_(index),
        fieldType_(fieldType),
        offset_(offset),
        length_(length),
        decimals_(decimals) {
    Type = ValueTypeOfField(fieldType);
  }

  bool Nullable = false;  // the table keeps null flags for the field
  int Index() const { return index_; }

  char FieldType() const { return fieldType_; }

  // The field's bytes in the current record; empty for a blank or null field.
  std::string_view Raw(const Context& c) const {
    const std::string& rec = c.Table->RecordBuffer;
    const bool blank =
        c.Blank || offset_ + length_ > rec.size() || (Nullable && c.Table->FieldIsNull(index_));
    return blank ? std::string_view() : std::string_view(rec).substr(offset_, length_);
  }

  bool AppendText(Context& c, std::string& out) override;
  const TExprValue* Eval(Context& c) override;

 private:
  // A number field's text: leading blanks, a sign, digits with '.' or ','
  // as the point; the correctly rounded double ("-0.00" keeps its sign).
  static double ReadNumber(std::string_view s);
  // YYYYMMDD; anything else is the empty date.
  static int32_t ReadDate(std::string_view s);

  int index_;
  char fieldType_;
  size_t offset_, length_;
  int decimals_;
};

// .NOT., unary minus and plus.
class UnaryNode : public Node {
 public:
  UnaryNode(char op, NodePtr a) : op_(op), a_(std::move(a)) {
    Type = a_->Type;
    Depth = a_->Depth + 1;
    Volatile = a_->Volatile;
  }
  const TExprValue* Eval(Context& c) override;

 private:
  const TExprValue* Mismatch() {
    Report(Term);
    return nullptr;
  }
  char op_;
  NodePtr a_;
};

enum class Op { Add, Sub, Mul, Div, Mod, Pow, Eq, ExactEq, Ne, Lt, Le, Gt, Ge, Contains, And, Or };

// The result type of a binary operation on two known types; 0 for a mismatch.
char ResultType(Op op, char a, char b);

class BinaryNode : public Node {
 public:
  BinaryNode(Op op, NodePtr a, NodePtr b, char type) : op_(op), a_(std::move(a)), b_(std::move(b)) {
    Type = type;
    Volatile = a_->Volatile || b_->Volatile;
    Depth = std::max(a_->Depth, b_->Depth) + 1;
    // Whole literals divide into a whole number where they can.
    wholeLiterals_ = a_->Constant && b_->Constant && a_->Type == 'N' && b_->Type == 'N';
  }

  const TExprValue* Eval(Context& c) override;

 private:
  const TExprValue* Mismatch() {
    Report(Term);
    return nullptr;
  }

  // A concatenation appends both sides straight to the caller's text.
  bool AppendText(Context& c, std::string& out) override;

  const TExprValue* Add(const TExprValue& a, const TExprValue& b);
  // A date moved by n days, a datetime by n seconds.
  // A result outside the days a date can hold is an error of the operator.
  const TExprValue* Shift(const TExprValue& d, double n);
  const TExprValue* Subtract(const TExprValue& a, const TExprValue& b);
  const TExprValue* Quotient(const TExprValue& a, const TExprValue& b);

  Op op_;
  NodePtr a_, b_;
  bool wholeLiterals_ = false;
};

}  // namespace keyscope::expr
