// A small JSON reader for tests: the fixture manifests and any JSON a test reads back.
//
// Strings come back as bytes: \uXXXX escapes below U+0100 become that single
// byte (the manifests write raw key bytes that way), larger code points and
// surrogate pairs become UTF-8, and unescaped bytes are kept as they are.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace keyscope::testing {

struct Json {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  double number = 0;
  std::string text;  // a string's value, or a number as written
  std::vector<Json> items;
  std::map<std::string, Json> members;

  bool Has(const std::string& key) const { return members.count(key) != 0; }
  // A missing member reads as null.
  const Json& operator[](const std::string& key) const {
    static const Json none;
    auto it = members.find(key);
    return it == members.end() ? none : it->second;
  }
  const Json& operator[](size_t i) const { return items.at(i); }
  size_t size() const { return kind == kArray ? items.size() : members.size(); }
  bool IsNull() const { return kind == kNull; }
  // True, or a number other than zero.
  bool Truthy() const { return kind == kBool ? boolean : kind == kNumber && number != 0; }
  int64_t Int() const { return static_cast<int64_t>(number); }
  // The items of an array of numbers.
  std::vector<int32_t> Ints() const {
    std::vector<int32_t> out;
    for (const Json& j : items) out.push_back(static_cast<int32_t>(j.number));
    return out;
  }
};

class JsonParser {
 public:
  explicit JsonParser(std::string text) : s_(std::move(text)) {}

  // False unless the whole text is one well-formed value.
  bool Parse(Json& out) {
    if (!Value(out, 0)) return false;
    Blank();
    return pos_ == s_.size();
  }

 private:
  static constexpr int kMaxDepth = 64;

  void Blank() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t')) {
      ++pos_;
    }
  }
  bool Eat(char c) {
    Blank();
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool Word(const char* w) {
    size_t n = std::char_traits<char>::length(w);
    if (s_.compare(pos_, n, w) != 0) return false;
    pos_ += n;
    return true;
  }
  bool Hex4(uint32_t& cp) {
    if (pos_ + 4 > s_.size()) return false;
    cp = static_cast<uint32_t>(std::strtoul(s_.substr(pos_, 4).c_str(), nullptr, 16));
    pos_ += 4;
    return true;
  }
  static void Put(std::string& out, uint32_t cp) {
    if (cp < 0x100) {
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
  bool String(std::string& out) {
    if (!Eat('"')) return false;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) return false;
      char e = s_[pos_++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          uint32_t cp = 0;
          if (!Hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00 && Word("\\u")) {  // a surrogate pair
            uint32_t low = 0;
            if (!Hex4(low)) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          Put(out, cp);
          break;
        }
        default:
          out += e;
      }
    }
    return false;
  }
  bool Value(Json& v, int depth) {
    if (depth > kMaxDepth) return false;
    Blank();
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (c == '{') {
      ++pos_;
      v.kind = Json::kObject;
      if (Eat('}')) return true;
      do {
        std::string key;
        Blank();
        if (!String(key) || !Eat(':')) return false;
        if (!Value(v.members[key], depth + 1)) return false;
      } while (Eat(','));
      return Eat('}');
    }
    if (c == '[') {
      ++pos_;
      v.kind = Json::kArray;
      if (Eat(']')) return true;
      do {
        v.items.emplace_back();
        if (!Value(v.items.back(), depth + 1)) return false;
      } while (Eat(','));
      return Eat(']');
    }
    if (c == '"') {
      v.kind = Json::kString;
      return String(v.text);
    }
    if (Word("true")) {
      v.kind = Json::kBool;
      v.boolean = true;
      return true;
    }
    if (Word("false")) {
      v.kind = Json::kBool;
      return true;
    }
    if (Word("null")) return true;
    size_t start = pos_;
    while (pos_ < s_.size() &&
           std::string_view("+-.eE0123456789").find(s_[pos_]) != std::string_view::npos) {
      ++pos_;
    }
    if (pos_ == start) return false;
    v.kind = Json::kNumber;
    v.text = s_.substr(start, pos_ - start);
    v.number = std::strtod(v.text.c_str(), nullptr);
    return true;
  }

  std::string s_;
  size_t pos_ = 0;
};

// Parses the file into out; false when it is missing or not JSON.
inline bool ReadJsonFile(const std::string& path, Json& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  return JsonParser(ss.str()).Parse(out);
}

// The parsed file, or a null value when it is missing or not JSON.
inline Json ReadJson(const std::string& path) {
  Json out;
  if (!ReadJsonFile(path, out)) return Json();
  return out;
}

}  // namespace keyscope::testing
