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

// Holds a parsed value as a tagged record: kind tells which of the other fields carries the
// content, and the rest keep their defaults. Parse and Load run a recursive descent over the text,
// in which ParseValue calls itself for nested values and shares one cursor, i, with the helpers;
// each moves it past what it has consumed. The free functions below turn parsed strings into raw
// bytes.
struct Json {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<Json> items;
  std::map<std::string, Json> members;

  // An absent key yields a shared null value instead of throwing or inserting, so lookups can be
  // chained through missing levels.
  const Json& operator[](const std::string& key) const {
    static const Json none;
    auto it = members.find(key);
    return it == members.end() ? none : it->second;
  }
  // Unlike the lookup by key, an index out of range throws std::out_of_range.
  const Json& operator[](size_t i) const { return items.at(i); }
  bool Has(const std::string& key) const { return members.count(key) != 0; }
  // Scalars have no members and so report 0, even a string with text in it.
  size_t size() const { return kind == kArray ? items.size() : members.size(); }
  int Int() const { return static_cast<int>(number); }
  bool Truthy() const { return kind == kBool ? boolean : kind == kNumber ? number != 0 : false; }
  const std::string& Str() const { return text; }

  static Json Parse(const std::string& s) {
    size_t i = 0;
    return ParseValue(s, i);
  }
  // A file that cannot be opened leaves the stream empty, and empty text parses to null.
  static Json Load(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return Parse(ss.str());
  }

 private:
  static void Skip(const std::string& s, size_t& i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
  }
  // Three bytes are enough, as the caller passes at most four hex digits. For example, 0xE9 is
  // below 0x800 and becomes 0xC3 0xA9.
  static void PutUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  static std::string ParseString(const std::string& s, size_t& i) {
    std::string out;
    ++i;  // opening quote
    while (i < s.size() && s[i] != '"') {
      if (s[i] == '\\' && i + 1 < s.size()) {
        char e = s[++i];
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
            // Here i is on the 'u'. Adding 4 puts it on the last digit, and the increment after
            // the switch steps past that.
            unsigned cp =
                static_cast<unsigned>(std::strtoul(s.substr(i + 1, 4).c_str(), nullptr, 16));
            i += 4;
            PutUtf8(out, cp);
            break;
          }
          // Quote, backslash and slash stand for themselves once escaped.
          default:
            out += e;
        }
        ++i;
      } else {
        out += s[i++];
      }
    }
    ++i;  // closing quote
    return out;
  }
  static Json ParseValue(const std::string& s, size_t& i) {
    Skip(s, i);
    Json v;
    if (i >= s.size()) return v;
    char c = s[i];
    if (c == '{') {
      v.kind = kObject;
      ++i;
      Skip(s, i);
      if (s[i] == '}') {
        ++i;
        return v;
      }
      for (;;) {
        Skip(s, i);
        std::string key = ParseString(s, i);
        Skip(s, i);
        ++i;  // colon
        // A repeated key overwrites the earlier value, so the last one wins.
        v.members[key] = ParseValue(s, i);
        Skip(s, i);
        if (s[i] == ',') {
          ++i;
          continue;
        }
        ++i;  // closing brace
        return v;
      }
    }
    if (c == '[') {
      v.kind = kArray;
      ++i;
      Skip(s, i);
      if (s[i] == ']') {
        ++i;
        return v;
      }
      for (;;) {
        v.items.push_back(ParseValue(s, i));
        Skip(s, i);
        if (s[i] == ',') {
          ++i;
          continue;
        }
        ++i;
        return v;
      }
    }
    if (c == '"') {
      v.kind = kString;
      v.text = ParseString(s, i);
      return v;
    }
    // compare clips the count at the end of the text, so a shorter remainder is simply unequal.
    if (s.compare(i, 4, "true") == 0) {
      v.kind = kBool;
      v.boolean = true;
      i += 4;
      return v;
    }
    // boolean is already false by default, so setting the kind is enough.
    if (s.compare(i, 5, "false") == 0) {
      v.kind = kBool;
      i += 5;
      return v;
    }
    if (s.compare(i, 4, "null") == 0) {
      i += 4;
      return v;
    }
    v.kind = kNumber;
    char* end = nullptr;
    v.number = std::strtod(s.c_str() + i, &end);
    // strtod reports where the number ended; the offset from the start of the text becomes the new
    // cursor.
    i = static_cast<size_t>(end - s.c_str());
    return v;
  }
};

// Bytes from hexadecimal digits.
inline std::string FromHex(const std::string& hex) {
  std::string out;
  // Stopping at the last full pair drops an odd final digit: "4A6" gives the single byte 0x4A.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16));
  }
  return out;
}

// Latin-1 bytes of a UTF-8 text (the manifests hold code page 1252 data as UTF-8).
inline std::string Latin1(const std::string& utf8) {
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(utf8[i]);
    // Lead bytes 0xC0 to 0xDF open a two-byte sequence, which folds into one byte: 0xC3 0xA9 gives
    // (3 << 6) | 0x29 = 0xE9. Other bytes are copied unchanged.
    if (c >= 0xC0 && c < 0xE0 && i + 1 < utf8.size()) {
      out +=
          static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace keyscope::testing
