// Whether a key or FOR expression written for another xBase program means
// the same in the engine's expression language: field names and DTOC, DTOS,
// SUBSTR, STR, UPPER, LEFT, RIGHT, DELETED, RECNO, DATE and EMPTY joined by
// "+". Anything else (other functions, comparisons, .AND., "!", aliases,
// literals) is outside the language.
//
// Some expressions parse in both and still mean different things; those are
// refused too:
//   - "+" between terms that are not all text (xBase adds numbers, dates);
//   - STR with one argument (xBase: width 10), and STR(n, w) of a number with
//     decimals (xBase rounds to no decimals; the engine keeps the field's);
//   - SUBSTR with a start beyond the text (xBase gives nothing, the engine
//     keeps the text whole);
//   - DTOC without its second argument 1 (its form depends on settings);
//   - memo fields (the key would be the memo block number).
#pragma once

#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keyscope::testing {

struct FieldInfo {
  char Type = 'C';
  int Length = 0;
  int Decimals = 0;
};

// Name (upper case) to the field's description, or nullopt.
using FieldLookup = std::function<std::optional<FieldInfo>(const std::string&)>;

class KeyLanguage {
 public:
  explicit KeyLanguage(FieldLookup fields) : fields_(std::move(fields)) {}

  // True when the engine evaluates expr as the xBase programs do; why says
  // what is outside the language otherwise.
  bool Understands(std::string_view expr, std::string* why = nullptr) {
    char type = 0;
    return Parse(expr, type, why);
  }

  // A FOR expression the language can evaluate to a logical value.
  bool UnderstandsCondition(std::string_view expr, std::string* why = nullptr) {
    char type = 0;
    if (!Parse(expr, type, why)) return false;
    if (type == 'L') return true;
    if (why != nullptr) *why = "not a logical value";
    return false;
  }

 private:
  struct Value {
    char Type = 'C';
    int Length = 0;
    int Decimals = 0;
    bool Integer = false;  // an integer literal (a function's count argument)
    int IntValue = 0;
  };

  bool Parse(std::string_view expr, char& type, std::string* why) {
    s_ = std::string(expr);
    p_ = 0;
    why_.clear();
    Value v;
    bool ok = Sum(v);
    Blank();
    if (ok && p_ != s_.size()) ok = Fail("unexpected '" + s_.substr(p_, 1) + "'");
    if (ok && v.Integer) ok = Fail("a number alone");
    type = v.Type;
    if (why != nullptr) *why = why_;
    return ok;
  }

  bool Fail(const std::string& why) {
    if (why_.empty()) why_ = why;
    return false;
  }
  void Blank() {
    while (p_ < s_.size() && s_[p_] == ' ') ++p_;
  }
  bool Eat(char c) {
    Blank();
    if (p_ < s_.size() && s_[p_] == c) return ++p_, true;
    return false;
  }

  // term { "+" term }: a sum of several terms is text, and only text may be joined.
  bool Sum(Value& out) {
    if (!Term(out)) return false;
    while (Eat('+')) {
      Value next;
      if (!Term(next)) return false;
      if (out.Type != 'C' || next.Type != 'C') return Fail("'+' between values that are not text");
      out.Length += next.Length;
    }
    return true;
  }

  bool Term(Value& out) {
    Blank();
    const size_t start = p_;
    if (p_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p_]))) {
      while (p_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p_]))) ++p_;
      out = Value{'N', 0, 0, true, std::stoi(s_.substr(start, p_ - start))};
      return true;
    }
    while (p_ < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[p_])) || s_[p_] == '_'))
      ++p_;
    if (p_ == start)
      return Fail(p_ < s_.size() ? "unexpected '" + s_.substr(p_, 1) + "'" : "empty term");
    std::string name = s_.substr(start, p_ - start);
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (Eat('(')) return Call(name, out);
    const std::optional<FieldInfo> f = fields_(name);
    if (!f) return Fail("unknown field " + name);
    if (f->Type == 'M' || f->Type == 'G' || f->Type == 'W') return Fail("memo field " + name);
    out = Value{f->Type, f->Length, f->Decimals, false, 0};
    return true;
  }

  bool Call(const std::string& name, Value& out) {
    std::vector<Value> args;
    if (!Eat(')')) {
      do {
        args.emplace_back();
        if (!Sum(args.back())) return false;
      } while (Eat(','));
      if (!Eat(')')) return Fail("unbalanced parentheses in " + name);
    }
    auto count = [&](size_t i) { return i < args.size() && args[i].Integer; };
    auto text = [&](const Value& v) { return v.Type == 'C' && !v.Integer; };
    const size_t n = args.size();
    if (name == "DELETED" && n == 0) return out = Value{'L', 1}, true;
    if (name == "RECNO" && n == 0) return out = Value{'N', 10}, true;
    if (name == "DATE" && n == 0) return out = Value{'D', 8}, true;
    if (name == "EMPTY" && n == 1 && !args[0].Integer) return out = Value{'L', 1}, true;
    if (name == "DTOS" && n == 1 && args[0].Type == 'D') return out = Value{'C', 8}, true;
    if (name == "DTOC" && n == 2 && args[0].Type == 'D' && count(1) && args[1].IntValue == 1) {
      return out = Value{'C', 8}, true;
    }
    if (name == "UPPER" && n == 1 && text(args[0])) return out = args[0], true;
    if ((name == "LEFT" || name == "RIGHT") && n == 2 && text(args[0]) && count(1) &&
        args[1].IntValue >= 1) {
      out = args[0];
      out.Length = std::min(out.Length, args[1].IntValue);
      return true;
    }
    if (name == "SUBSTR" && (n == 2 || n == 3) && text(args[0]) && count(1) &&
        args[1].IntValue >= 1 && args[1].IntValue < args[0].Length && (n == 2 || count(2))) {
      out = args[0];
      out.Length -= args[1].IntValue - 1;
      if (n == 3) out.Length = std::min(out.Length, args[2].IntValue);
      return true;
    }
    if (name == "STR" && (n == 2 || n == 3) && (args[0].Type == 'N' || args[0].Type == 'F') &&
        !args[0].Integer && count(1) && (n == 3 ? count(2) : args[0].Decimals == 0)) {
      return out = Value{'C', args[1].IntValue}, true;
    }
    return Fail("function " + name + " with these arguments");
  }

  FieldLookup fields_;
  std::string s_;
  size_t p_ = 0;
  std::string why_;
};

}  // namespace keyscope::testing
