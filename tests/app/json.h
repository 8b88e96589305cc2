// A strict JSON reader for the command line's --json output and the tests
// that check a document is well-formed: members keep their order, and
// anything that is not valid JSON is refused.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keyscope::testing {

// One struct serves every kind, and only the fields belonging to kind are filled in. A
// default-constructed value is a Null, which the parser and the key lookup both rely on.
struct JsonValue {
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  bool b = false;
  double number = 0;
  std::string text;      // a String as UTF-8; a Number's own text
  std::u32string chars;  // a String's code points
  std::vector<JsonValue> items;
  std::vector<std::pair<std::string, JsonValue>> members;  // in their order

  // A linear search in which the first of several equal names wins, as the parser keeps
  // duplicates. The pointer refers into members and lasts only while that vector is unchanged.
  const JsonValue* Find(std::string_view key) const {
    for (const auto& [k, v] : members)
      if (k == key) return &v;
    return nullptr;
  }
  // A missing name gives a shared Null value instead of failing, so chained lookups such as
  // doc["a"]["b"] work on absent members and end in a Null.
  const JsonValue& operator[](std::string_view key) const {
    static const JsonValue none;
    const JsonValue* v = Find(key);
    return v ? *v : none;
  }
  // Unlike the lookup by name, an index out of range throws std::out_of_range.
  const JsonValue& operator[](size_t i) const { return items.at(i); }
  // Strings, numbers and other scalars have no members, so their size is 0.
  size_t size() const { return kind == Array ? items.size() : members.size(); }
  // The fraction is cut off, so 2.9 gives 2, and a value that is not a Number gives 0. The number
  // must fit in int64_t.
  int64_t Int() const { return static_cast<int64_t>(number); }
  // A String whose code points are bytes 0..255 (the manifests' convention).
  std::string Bytes() const {
    // Built from the code points, not from text: U+00E9 gives the single byte E9, whereas text
    // holds its two UTF-8 bytes.
    std::string out;
    for (char32_t c : chars) out += static_cast<char>(c & 0xFF);
    return out;
  }
};

// A recursive-descent parser in which each method reads at pos_ and moves it past what it accepts.
// A false result ends the whole parse, so failing methods need not restore pos_. An object serves
// one Parse call, because pos_ is not reset.
class StrictJsonParser {
 public:
  explicit StrictJsonParser(std::string_view text) : s_(text) {}

  // The document, or nullopt when it is not valid JSON (whole text consumed).
  std::optional<JsonValue> Parse() {
    JsonValue v;
    if (!Value(v)) return std::nullopt;
    Space();
    // Without this test a valid start would be enough, and "1 2" would pass as 1.
    if (pos_ != s_.size()) return std::nullopt;
    return v;
  }

 private:
  void Space() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t'))
      ++pos_;
  }
  // Moves on only when the whole word matches, so Value can try one word after another from the
  // same place. substr shortens itself at the end of the text, so a cut-off word simply does not
  // match.
  bool Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  // Appends one code point in one to four bytes. U+20AC takes the three-byte branch: 0xE0 | 2,
  // 0x80 | 0x02 and 0x80 | 0x2C give E2 82 AC.
  static void Utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  // Reads exactly four hex digits, highest first, in either case: "00e9" gives 0xE9.
  bool Hex4(uint32_t& v) {
    if (pos_ + 4 > s_.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9')
        v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f')
        v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        v |= static_cast<uint32_t>(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }
  // Expects pos_ on the opening quote and leaves it after the closing one. Every character goes
  // into both chars and text, which therefore describe the same string.
  bool Str(JsonValue& v) {
    v.kind = JsonValue::String;
    ++pos_;
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      // JSON allows control characters in a string only as escapes, so a raw line break or tab is
      // refused.
      if (c < 0x20) return false;
      char32_t cp;
      if (c == '\\') {
        if (++pos_ >= s_.size()) return false;
        char e = s_[pos_++];
        switch (e) {
          case '"':
            cp = '"';
            break;
          case '\\':
            cp = '\\';
            break;
          case '/':
            cp = '/';
            break;
          case 'b':
            cp = '\b';
            break;
          case 'f':
            cp = '\f';
            break;
          case 'n':
            cp = '\n';
            break;
          case 'r':
            cp = '\r';
            break;
          case 't':
            cp = '\t';
            break;
          case 'u': {
            uint32_t u;
            if (!Hex4(u)) return false;
            if (u >= 0xD800 && u < 0xDC00 && Literal("\\u")) {
              uint32_t lo;
              if (!Hex4(lo)) return false;
              u = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
            }
            cp = u;
            break;
          }
          default:
            return false;
        }
      } else {
        // Decode one UTF-8 sequence.
        int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        // The shifted mask drops the length bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two
        // or three following bytes. For C3 A9 this leaves 3, and (3 << 6) | 0x29 is U+00E9.
        cp = extra == 0 ? c : (c & (0x3F >> extra));
        ++pos_;
        for (int i = 0; i < extra; ++i) {
          if (pos_ >= s_.size()) return false;
          cp = (cp << 6) | (static_cast<unsigned char>(s_[pos_++]) & 0x3F);
        }
      }
      v.chars += cp;
      Utf8(v.text, cp);
    }
    return false;
  }
  // Chooses the form from the first character after any blanks and calls itself for nested values,
  // so stack use grows with the nesting. v must be freshly constructed, because null and false
  // leave the defaults in place.
  bool Value(JsonValue& v) {
    Space();
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (c == '{') {
      v.kind = JsonValue::Object;
      ++pos_;
      Space();
      // The empty object is handled before the loop. After a comma the loop insists on another
      // name, so {"a":1,} is refused.
      if (pos_ < s_.size() && s_[pos_] == '}') return ++pos_, true;
      while (true) {
        Space();
        JsonValue key;
        if (pos_ >= s_.size() || s_[pos_] != '"' || !Str(key)) return false;
        Space();
        if (pos_ >= s_.size() || s_[pos_++] != ':') return false;
        JsonValue item;
        if (!Value(item)) return false;
        v.members.emplace_back(key.text, std::move(item));
        Space();
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < s_.size() && s_[pos_] == '}') return ++pos_, true;
        return false;
      }
    }
    if (c == '[') {
      v.kind = JsonValue::Array;
      ++pos_;
      Space();
      // As with objects, only an empty array may close here. In [1,] the bracket after the comma
      // reaches Value, which finds no value there.
      if (pos_ < s_.size() && s_[pos_] == ']') return ++pos_, true;
      while (true) {
        JsonValue item;
        if (!Value(item)) return false;
        v.items.push_back(std::move(item));
        Space();
        if (pos_ < s_.size() && s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (pos_ < s_.size() && s_[pos_] == ']') return ++pos_, true;
        return false;
      }
    }
    if (c == '"') return Str(v);
    if (Literal("true")) {
      v.kind = JsonValue::Bool;
      v.b = true;
      return true;
    }
    if (Literal("false")) {
      v.kind = JsonValue::Bool;
      return true;
    }
    if (Literal("null")) return true;
    size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    size_t digits = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    // Any character that starts no JSON value also ends up here, as does a lone minus sign,
    // because no digit was read.
    if (pos_ == digits) return false;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      size_t frac = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      // A point needs a digit after it, so "1." is refused. The exponent below follows the same
      // rule.
      if (pos_ == frac) return false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      size_t exp = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      if (pos_ == exp) return false;
    }
    v.kind = JsonValue::Number;
    // The spelling is kept beside the number, so "1.50" can still be told from "1.5".
    v.text = std::string(s_.substr(start, pos_ - start));
    v.number = std::stod(v.text);
    return true;
  }

  // A view only: the caller's text has to outlive the parser. The parsed values own copies.
  std::string_view s_;
  size_t pos_ = 0;
};

inline std::optional<JsonValue> ParseJson(std::string_view text) {
  return StrictJsonParser(text).Parse();
}

}  // namespace keyscope::testing
