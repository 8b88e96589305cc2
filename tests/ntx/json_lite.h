// A small JSON reader for the fixture manifests. Strings decode \uXXXX
// escapes below U+0100 to single bytes (the manifests write raw key bytes
// that way) and larger ones to UTF-8.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace keyscope::testing {

// Turns manifest text into a tree of nodes that tests then read by chained lookups. A
// recursive-descent parser holds the text and one cursor, which moves past whatever has been
// consumed. ReadJsonFile loads the file and parses into a node the caller supplies. That node
// should be fresh, because parsing sets the members its kind uses and does not clear the others.
// Reading is lenient: a missing key or a member of another kind reads as empty or zero, so callers
// can compare values without checking presence first.
struct Json {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Json> items;
  std::map<std::string, Json> fields;

  const Json& operator[](const std::string& key) const {
    // One shared null node stands in for a missing key, so a chain such as a["x"]["y"].text yields
    // an empty string and the returned reference stays valid.
    static const Json none;
    auto it = fields.find(key);
    return it == fields.end() ? none : it->second;
  }
  // Unlike a missing key, an index past the end throws std::out_of_range, also on the shared null
  // node.
  const Json& operator[](size_t i) const { return items.at(i); }
  bool Has(const std::string& key) const { return fields.count(key) != 0; }
  size_t size() const { return kind == kArray ? items.size() : fields.size(); }
  int64_t Int() const { return static_cast<int64_t>(number); }
  std::vector<int32_t> Ints() const {
    std::vector<int32_t> out;
    for (const Json& j : items) out.push_back(static_cast<int32_t>(j.number));
    return out;
  }
};

class JsonParser {
 public:
  explicit JsonParser(std::string text) : s_(std::move(text)) {}
  bool Parse(Json& out) {
    pos_ = 0;
    return Value(out);
  }

 private:
  void Skip() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t')) {
      ++pos_;
    }
  }
  // Moves the cursor only on a full match, so after a failed attempt Value can try the next word
  // at the same place.
  bool Literal(const char* word) {
    size_t n = std::char_traits<char>::length(word);
    if (s_.compare(pos_, n, word) != 0) return false;
    pos_ += n;
    return true;
  }
  bool String(std::string& out) {
    if (s_[pos_] != '"') return false;
    ++pos_;
    while (pos_ < s_.size() && s_[pos_] != '"') {
      char c = s_[pos_++];
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (pos_ >= s_.size()) return false;
      char e = s_[pos_++];
      switch (e) {
        case 'n':
          out.push_back('\n');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'u': {
          if (pos_ + 4 > s_.size()) return false;
          uint32_t cp =
              static_cast<uint32_t>(std::strtoul(s_.substr(pos_, 4).c_str(), nullptr, 16));
          pos_ += 4;
          if (cp < 0x100) {
            out.push_back(static_cast<char>(cp));
          } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          } else {
            // Three bytes carry 4, 6 and 6 bits: U+20AC gives 0xE0|2, 0x80|2 and 0x80|0x2C, that
            // is E2 82 AC.
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
          }
          break;
        }
        default:
          out.push_back(e);
          break;
      }
    }
    if (pos_ >= s_.size()) return false;
    ++pos_;
    return true;
  }
  bool Value(Json& out) {
    Skip();
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (c == '{') {
      out.kind = Json::kObject;
      ++pos_;
      Skip();
      // An empty object must be caught here, since the loop demands a key first. At the end of the
      // text s_[pos_] reads as a null character, which matches nothing and ends in false.
      if (s_[pos_] == '}') return ++pos_, true;
      while (true) {
        Skip();
        std::string key;
        if (!String(key)) return false;
        Skip();
        if (s_[pos_++] != ':') return false;
        // The node enters the map before its value is parsed, so a failed parse leaves a partly
        // filled tree.
        if (!Value(out.fields[key])) return false;
        Skip();
        if (s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (s_[pos_] == '}') return ++pos_, true;
        return false;
      }
    }
    if (c == '[') {
      out.kind = Json::kArray;
      ++pos_;
      Skip();
      if (s_[pos_] == ']') return ++pos_, true;
      while (true) {
        out.items.emplace_back();
        if (!Value(out.items.back())) return false;
        Skip();
        if (s_[pos_] == ',') {
          ++pos_;
          continue;
        }
        if (s_[pos_] == ']') return ++pos_, true;
        return false;
      }
    }
    if (c == '"') {
      out.kind = Json::kString;
      return String(out.text);
    }
    if (Literal("true")) {
      out.kind = Json::kBool;
      out.boolean = true;
      return true;
    }
    if (Literal("false")) {
      out.kind = Json::kBool;
      return true;
    }
    if (Literal("null")) return true;
    char* end = nullptr;
    // Whatever is left must be a number. strtod sets end to the first unread character, so end
    // equal to the start means nothing was read.
    out.number = std::strtod(s_.c_str() + pos_, &end);
    if (end == s_.c_str() + pos_) return false;
    out.kind = Json::kNumber;
    pos_ = static_cast<size_t>(end - s_.c_str());
    return true;
  }

  std::string s_;
  size_t pos_ = 0;
};

inline bool ReadJsonFile(const std::string& path, Json& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  return JsonParser(ss.str()).Parse(out);
}

}  // namespace keyscope::testing
