// A small JSON reader for the fixture manifests.
#pragma once

#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace keyscope::testing {

// One node type for every kind of value; kind tells which of the other members were filled, and
// the rest keep their defaults.
struct Json {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  double number = 0;
  std::string text;  // string value, or the number as written
  std::vector<Json> items;
  std::map<std::string, Json> members;

  // An absent key yields a shared null value instead of an exception or an insertion, so a lookup
  // such as t["tags"].items simply gives an empty list. The index form below throws when out of
  // range.
  const Json& operator[](const std::string& key) const {
    static const Json none;
    auto it = members.find(key);
    return it == members.end() ? none : it->second;
  }
  const Json& operator[](size_t i) const { return items.at(i); }
  size_t size() const { return kind == kArray ? items.size() : members.size(); }
  bool has(const std::string& key) const { return members.count(key) != 0; }
  // Cuts off any fraction and gives 0 for anything but a number.
  int Int() const { return static_cast<int>(number); }
};

// Recursive descent over its own copy of the text. p_ only moves forward and Parse does not rewind
// it, so a parser serves one call. Errors clear ok_, and callers test it after each nested value
// to unwind.
class JsonParser {
 public:
  explicit JsonParser(std::string text) : s_(std::move(text)) {}
  bool Parse(Json& out) {
    ok_ = true;
    Value(out);
    Space();
    // Anything but blanks after the first value is an error.
    return ok_ && p_ == s_.size();
  }

 private:
  void Space() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\n' || s_[p_] == '\r' || s_[p_] == '\t'))
      ++p_;
  }
  // Leading blanks are consumed even when the character does not match.
  bool Eat(char c) {
    Space();
    if (p_ < s_.size() && s_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  void Fail() { ok_ = false; }
  void Value(Json& v) {
    Space();
    if (p_ >= s_.size()) return Fail();
    char c = s_[p_];
    if (c == '{') {
      ++p_;
      v.kind = Json::kObject;
      // Must come before the loop, which insists on at least one key.
      if (Eat('}')) return;
      do {
        Json key;
        Space();
        String(key);
        if (!ok_ || !Eat(':')) return Fail();
        Value(v.members[key.text]);
        if (!ok_) return;
      } while (Eat(','));
      if (!Eat('}')) Fail();
    } else if (c == '[') {
      ++p_;
      v.kind = Json::kArray;
      if (Eat(']')) return;
      do {
        v.items.emplace_back();
        // The reference stays valid during the recursion, since nested values grow only their own
        // lists.
        Value(v.items.back());
        if (!ok_) return;
      } while (Eat(','));
      if (!Eat(']')) Fail();
    } else if (c == '"') {
      String(v);
    } else if (s_.compare(p_, 4, "true") == 0) {
      v.kind = Json::kBool, v.boolean = true, p_ += 4;
    } else if (s_.compare(p_, 5, "false") == 0) {
      v.kind = Json::kBool, p_ += 5;
    } else if (s_.compare(p_, 4, "null") == 0) {
      p_ += 4;
    } else {
      size_t start = p_;
      while (p_ < s_.size() && std::string("+-0123456789.eE").find(s_[p_]) != std::string::npos)
        ++p_;
      // No number character here means an unknown token.
      if (p_ == start) return Fail();
      v.kind = Json::kNumber;
      v.text = s_.substr(start, p_ - start);
      v.number = std::strtod(v.text.c_str(), nullptr);
    }
  }
  // Does not skip blanks itself, so the caller must stand on the opening quote.
  void String(Json& v) {
    if (p_ >= s_.size() || s_[p_] != '"') return Fail();
    ++p_;
    v.kind = Json::kString;
    while (p_ < s_.size() && s_[p_] != '"') {
      char c = s_[p_++];
      if (c != '\\') {
        v.text += c;
        continue;
      }
      if (p_ >= s_.size()) return Fail();
      char e = s_[p_++];
      switch (e) {
        case 'n':
          v.text += '\n';
          break;
        case 't':
          v.text += '\t';
          break;
        case 'r':
          v.text += '\r';
          break;
        case 'b':
          v.text += '\b';
          break;
        case 'f':
          v.text += '\f';
          break;
        case 'u': {
          if (p_ + 4 > s_.size()) return Fail();
          unsigned code =
              static_cast<unsigned>(std::strtoul(s_.substr(p_, 4).c_str(), nullptr, 16));
          p_ += 4;
          // Writes the code as UTF-8 in one, two or three bytes: 00E9 becomes C3 A9, and 20AC
          // becomes E2 82 AC.
          if (code < 0x80) {
            v.text += static_cast<char>(code);
          } else if (code < 0x800) {
            v.text += static_cast<char>(0xC0 | (code >> 6));
            v.text += static_cast<char>(0x80 | (code & 0x3F));
          } else {
            v.text += static_cast<char>(0xE0 | (code >> 12));
            v.text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            v.text += static_cast<char>(0x80 | (code & 0x3F));
          }
          break;
        }
        default:
          // Quote, backslash and slash stand for themselves.
          v.text += e;
      }
    }
    if (p_ >= s_.size()) return Fail();
    ++p_;
  }

  std::string s_;
  size_t p_ = 0;
  bool ok_ = true;
};

// After a false result, out may hold the part read before the error.
inline bool ReadJsonFile(const std::string& path, Json& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  return JsonParser(ss.str()).Parse(out);
}

}  // namespace keyscope::testing
